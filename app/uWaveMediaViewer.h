// Draws the sound library's wave-form points on a dark grid, with a red play
// cursor. Points are appended (one text per call) until Clear; the view is
// drawn into an image so the cursor can restore the column it covered.
// Main thread only.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

class TWaveMediaViewer : public QWidget {
  public:
    explicit TWaveMediaViewer(QWidget* AParent = nullptr);

    // len steps of inv points across the width (the window uses 10 and 500).
    void SetTimeLength(int ALen, int AInv);
    // Empty grid; the next points start at the left edge again.
    void Clear();
    // Appends the points of one "v|v|..." text. Raises std::invalid_argument
    // when a value is not an integer (the points before it stay drawn).
    bool GenerateWaveForm(const QString& APointStr);
    // Moves the cursor to the fraction APos of the width.
    void DoCursor(double APos);

    int Interval() const { return FInterval; }
    void SetInterval(int AValue) { FInterval = AValue; }
    int TimeLength() const { return FTimeLength; }
    int LastCursor() const { return FLastCursor; }
    int Offset() const { return _offset; }
    // What is on screen (tests look at its pixels).
    const QImage& Canvas() const { return FCanvas; }

  protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;

  private:
    void ComputeProportions();
    void DrawGrid();

    int FMaxValue = 32767;
    // The wave is drawn symmetrically from FMaxValue; the lower bound is kept
    // beside it for completeness.
    [[maybe_unused]] int FMinValue = -32767;
    int FTimeLength = 10;
    int FInterval = 3000;
    int _offset = 0;
    int FLastCursor = 0;
    QImage _tmpImg;  // the 3 columns under the cursor
    double xProportion = 0;
    double yProportion = 0;
    QImage FCanvas;
};
