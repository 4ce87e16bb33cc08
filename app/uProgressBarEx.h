// A progress bar drawn with two pictures: the back picture shows the whole
// bar, the fore picture the part done. Two panels of the same size lie on top
// of each other; the one on top is cut to the part it shows. Main thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

class TProgressBarEx : public QWidget {
  public:
    // 1 left to right, 2 right to left, 3 top to bottom, 4 bottom to top.
    enum TPgBarDirection { pdLeftToRight = 1, pdRightToLeft = 2, pdTopToBottom = 3, pdBottomToTop = 4 };
    // 1 none, 2 percentage, 3 value, 4 value and maximum.
    enum TPgBarHintMode { hmNone = 1, hmPercent = 2, hmValue = 3, hmValueAndMax = 4 };

    explicit TProgressBarEx(QWidget* AParent = nullptr);

    // Sets direction and hint mode, range 0..100, progress 0, and lays out.
    void Init(int ADirection, int AHintMode);
    // Back to the empty state of the current direction.
    void Clear();

    int Progress() const { return FProgress; }
    void SetProgress(int AValue);
    int MinValue() const { return FMinValue; }
    void SetMinValue(int AValue);
    int MaxValue() const { return FMaxValue; }
    void SetMaxValue(int AValue);
    int Direction() const { return FPgBarDirection; }

    const QString& BackPicture() const { return FBackPicture; }
    void SetBackPicture(const QString& AFile);
    const QString& ForePicture() const { return FForePicture; }
    void SetForePicture(const QString& AFile);
    QColor BackColor() const;
    void SetBackColor(const QColor& AColor);
    QColor ForeColor() const;
    void SetForeColor(const QColor& AColor);

    // The panels as laid out (tests and painting order).
    QWidget* BackBody() const { return FBackBody; }
    QWidget* ForeBody() const { return FForeBody; }
    QString HintText() const;
    bool HintVisible() const;

  protected:
    void resizeEvent(QResizeEvent* AEvent) override;

  private:
    void LayoutBar();
    void SetHint(const QString& AText);
    static void SetPanelColor(QWidget* APanel, const QColor& AColor);

    int FPgBarDirection = pdLeftToRight;
    int FMaxValue = 100;
    int FMinValue = 0;
    int FProgress = 0;
    QString FBackPicture;
    QString FForePicture;
    int FPgBarHintMode = hmNone;

    QWidget* FBackBody;  // pnl_BackBody
    QWidget* FForeBody;  // pnl_ForeBody
    QLabel* FImgBack;
    QLabel* FImgFore;
    QLabel* FHintBack;
    QLabel* FHintFore;
};
