// A slider painted from background descriptions: TBarBack for the whole
// control, the track and the thumb (one colour, a gradient or a picture).
// Only the horizontal orientation is built; the text and glyph parts of a
// background description are not (the window never turns them on).
// Main thread only.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QWidget>

#include <functional>

class QPainter;

enum TBackStyle { stSingColor, stGrdColor, stPic };
enum TPicStyle { stTitl, stStrecth, stNormal, stCen };
enum TGrdDirection { stH, stV };
enum TBarOrientation { ssHorizontal, ssVertical };

struct TCellGrdColorOption {
    QColor StartColor = Qt::white;
    QColor EndColor = Qt::black;
    TGrdDirection GrdDirection = stH;
    bool Active = false;
};

struct TBaseCellFrame {
    int Width = 1;
    QColor Color = Qt::black;
    bool Active = false;
};

// How one area of a skinned control is filled. Every setter stores the value
// and repaints the owning control.
class TBarBack {
  public:
    explicit TBarBack(QWidget* AControl, const QColor& AColor) : FControl(AControl), FBackColor(AColor) {}

    // Paints the description into ARect (nothing when not active).
    void DrawBack(QPainter& ACanvas, const QRect& ARect) const;

    TBackStyle BackStyle() const { return FBackStyle; }
    void SetBackStyle(TBackStyle AValue);
    const QColor& BackColor() const { return FBackColor; }
    void SetBackColor(const QColor& AValue);
    const QPixmap& BackPic() const { return FBackPic; }
    // Loads a picture file; a missing or broken file keeps the old picture.
    // Also switches the style to the picture. False when nothing was loaded.
    bool LoadBackPic(const QString& AFile);
    TPicStyle BackPicStyle() const { return FBackPicStyle; }
    void SetBackPicStyle(TPicStyle AValue);
    const TCellGrdColorOption& GrdOption() const { return FGrdOption; }
    void SetGrdOption(const TCellGrdColorOption& AValue);
    const TBaseCellFrame& Frame() const { return FFrame; }
    void SetFrame(const TBaseCellFrame& AValue);
    bool Active() const { return FActive; }
    void SetActive(bool AValue);
    bool TranSparent() const { return FTranSparent; }
    void SetTranSparent(bool AValue);

  private:
    void RefrshControl() const;

    QWidget* FControl;
    QPixmap FBackPic;
    TBackStyle FBackStyle = stSingColor;
    QColor FBackColor;
    TPicStyle FBackPicStyle = stStrecth;
    TCellGrdColorOption FGrdOption;
    TBaseCellFrame FFrame;
    bool FActive = true;
    bool FTranSparent = false;
};

class TSlideTrackBar : public QWidget {
  public:
    explicit TSlideTrackBar(QWidget* AParent = nullptr);

    int Min() const { return FMin; }
    void SetMin(int AValue);
    int Max() const { return FMax; }
    void SetMax(int AValue);
    int Position() const { return FPosition; }
    // Accepted only when it differs and lies within Min..Max; never calls OnChange.
    void SetPosition(int AValue);

    bool ShowBarBack() const { return FShowBarBack; }
    void SetShowBarBack(bool AValue);
    int SliderPanelWidth() const { return FSliderPanelWidth; }
    void SetSliderPanelWidth(int AValue);
    int SliderPanelHeight() const { return FSliderPanelHeight; }
    void SetSliderPanelHeight(int AValue);
    int SliderWidth() const { return FSliderWidth; }
    void SetSliderWidth(int AValue);
    int SliderHeight() const { return FsliderHeight; }
    void SetSliderHeight(int AValue);
    int PageSize() const { return FPageSize; }
    void SetPageSize(int AValue) { FPageSize = AValue; }
    int LineSize() const { return FLineSize; }
    void SetLineSize(int AValue) { FLineSize = AValue; }
    TBarOrientation BarOrientation() const { return FBarOrientation; }

    TBarBack& BarBack() { return FBarBack; }
    TBarBack& SliderPanelBack() { return FSliderPanelBack; }
    TBarBack& SliderBack() { return FSliderBack; }

    // The user moved the thumb (mouse or keys).
    void SetOnChange(std::function<void()> AValue) { FOnChange = std::move(AValue); }

    // Geometry in control coordinates.
    QRect TrackRect() const;
    QRect ThumbRect() const;
    int PositionFromPoint(int AX) const;
    bool Dragging() const { return FDroging; }

  protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;

  private:
    // Sets the position from the user; calls OnChange and repaints when it changed.
    bool MoveTo(int APosition);

    TBarBack FBarBack;
    TBarBack FSliderPanelBack;
    bool FDroging = false;
    TBarOrientation FBarOrientation = ssHorizontal;
    int FMin = 0;
    int FMax = 10;
    int FPosition = 0;
    bool FShowBarBack = true;
    int FSliderPanelWidth = 200;
    int FSliderPanelHeight = 10;
    TBarBack FSliderBack;
    int FSliderWidth = 10;
    int FsliderHeight = 20;
    int FPageSize = 2;
    int FLineSize = 1;
    std::function<void()> FOnChange;
};
