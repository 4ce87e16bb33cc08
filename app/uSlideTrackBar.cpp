/*
 * A horizontal skinned slider. TBarBack fills one area with a colour, gradient or picture plus an
 * optional frame, and repaints its owner on every change. TSlideTrackBar owns three of them (whole
 * control, track, thumb) and paints them in that order into an off-screen pixmap. The track is
 * centred in the control, and the thumb's left edge maps Min..Max linearly onto the free track
 * width. PositionFromPoint inverts that mapping for mouse input. Mouse and key input change the
 * position and report through OnChange; SetMin, SetMax and SetPosition change it silently.
 */
#include "app/uSlideTrackBar.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------- TBarBack

void TBarBack::RefrshControl() const {
    // FControl may be null, and then nothing is repainted. update only schedules a paint.
    if (FControl) FControl->update();
}

void TBarBack::SetBackStyle(TBackStyle AValue) {
    FBackStyle = AValue;
    RefrshControl();
}
void TBarBack::SetBackColor(const QColor& AValue) {
    FBackColor = AValue;
    RefrshControl();
}
// The path must be an existing regular file that loads as an image. On failure both the picture
// and the style stay as they were.
bool TBarBack::LoadBackPic(const QString& AFile) {
    QPixmap pic;
    if (!QFileInfo(AFile).isFile() || !pic.load(AFile)) return false;
    FBackPic = pic;
    FBackStyle = stPic;
    RefrshControl();
    return true;
}
void TBarBack::SetBackPicStyle(TPicStyle AValue) {
    FBackPicStyle = AValue;
    RefrshControl();
}
void TBarBack::SetGrdOption(const TCellGrdColorOption& AValue) {
    FGrdOption = AValue;
    RefrshControl();
}
void TBarBack::SetFrame(const TBaseCellFrame& AValue) {
    FFrame = AValue;
    RefrshControl();
}
void TBarBack::SetActive(bool AValue) {
    FActive = AValue;
    RefrshControl();
}
void TBarBack::SetTranSparent(bool AValue) {
    FTranSparent = AValue;
    RefrshControl();
}

void TBarBack::DrawBack(QPainter& ACanvas, const QRect& ARect) const {
    // An inactive description or an empty rect draws nothing, not even the frame.
    if (!FActive || ARect.isEmpty()) return;
    QRect inner = ARect;
    // The frame is drawn only if it leaves some interior. Width 3 on a 5-pixel-high rect gives 6 <
    // 5, false, so there is no frame and the fill covers the whole rect.
    const bool drawFrame = FFrame.Active && FFrame.Width > 0 && FFrame.Width * 2 < ARect.width() &&
                           FFrame.Width * 2 < ARect.height();
    if (drawFrame) inner = ARect.adjusted(FFrame.Width, FFrame.Width, -FFrame.Width, -FFrame.Width);

    switch (FBackStyle) {
        case stSingColor:
            // A transparent single colour leaves the area as it is; in the paint buffer that means
            // transparent.
            if (!FTranSparent) ACanvas.fillRect(inner, FBackColor);
            break;
        // The gradient ignores both FTranSparent and the option's Active flag. Horizontally it
        // runs from the left edge to one past the right edge.
        case stGrdColor: {
            const QPointF end = FGrdOption.GrdDirection == stH ? QPointF(inner.right() + 1, inner.top())
                                                               : QPointF(inner.left(), inner.bottom() + 1);
            QLinearGradient grad(inner.topLeft(), end);
            grad.setColorAt(0, FGrdOption.StartColor);
            grad.setColorAt(1, FGrdOption.EndColor);
            ACanvas.fillRect(inner, grad);
            break;
        }
        case stPic:
            // A style of picture with no picture loaded falls back to the single colour, honouring
            // FTranSparent.
            if (FBackPic.isNull()) {
                if (!FTranSparent) ACanvas.fillRect(inner, FBackColor);
                break;
            }
            switch (FBackPicStyle) {
                case stTitl:
                    ACanvas.drawTiledPixmap(inner, FBackPic);
                    break;
                case stStrecth:
                    ACanvas.drawPixmap(inner, FBackPic);
                    break;
                case stNormal:
                    ACanvas.drawPixmap(inner.topLeft(), FBackPic);
                    break;
                // Drawn at natural size, centred. Nothing clips it here, so a picture larger than
                // the area spreads past it.
                case stCen: {
                    QRect r(QPoint(0, 0), FBackPic.size());
                    r.moveCenter(inner.center());
                    ACanvas.drawPixmap(r.topLeft(), FBackPic);
                    break;
                }
            }
            break;
    }
    // The frame is drawn after the fill as Width nested one-pixel rectangles, moving inward. The
    // -1 is there because a 1-pixel pen's drawRect covers one pixel more than the rect's width.
    if (drawFrame) {
        ACanvas.save();
        ACanvas.setPen(FFrame.Color);
        ACanvas.setBrush(Qt::NoBrush);
        QRect r = ARect.adjusted(0, 0, -1, -1);
        for (int i = 0; i < FFrame.Width; ++i, r.adjust(1, 1, -1, -1)) ACanvas.drawRect(r);
        ACanvas.restore();
    }
}

// ---------------------------------------------------------------- TSlideTrackBar

TSlideTrackBar::TSlideTrackBar(QWidget* AParent)
    : QWidget(AParent),
      FBarBack(this, palette().color(QPalette::Button)),
      FSliderPanelBack(this, palette().color(QPalette::Light)),
      FSliderBack(this, Qt::white) {
    // At the default 250x40 the default 200x10 track sits at (25,15). StrongFocus gives the
    // control key input both by Tab and by click.
    resize(250, 40);
    setFocusPolicy(Qt::StrongFocus);
}

// Example: with Max 10 and Position 3, SetMin(5) gives min(5,10,3) = 3, so Min never ends up above
// Position or Max.
void TSlideTrackBar::SetMin(int AValue) {
    // A new Min above Max or Position is lowered to the smaller of them.
    FMin = std::min({AValue, FMax, FPosition});
    update();
}

void TSlideTrackBar::SetMax(int AValue) {
    // Raises to the largest of the three, so Max never ends up below Min or Position.
    FMax = std::max({AValue, FMin, FPosition});
    update();
}

void TSlideTrackBar::SetPosition(int AValue) {
    // Out-of-range values are dropped silently rather than clamped.
    if (AValue == FPosition || AValue < FMin || AValue > FMax) return;
    FPosition = AValue;
    update();
}

void TSlideTrackBar::SetShowBarBack(bool AValue) {
    FShowBarBack = AValue;
    update();
}
void TSlideTrackBar::SetSliderPanelWidth(int AValue) {
    FSliderPanelWidth = AValue;
    update();
}
void TSlideTrackBar::SetSliderPanelHeight(int AValue) {
    FSliderPanelHeight = AValue;
    update();
}
void TSlideTrackBar::SetSliderWidth(int AValue) {
    FSliderWidth = AValue;
    update();
}
void TSlideTrackBar::SetSliderHeight(int AValue) {
    FsliderHeight = AValue;
    update();
}

// Centred in the control using integer halves; an odd leftover pixel goes to the right and bottom.
QRect TSlideTrackBar::TrackRect() const {
    return QRect((width() - FSliderPanelWidth) / 2, (height() - FSliderPanelHeight) / 2, FSliderPanelWidth,
                 FSliderPanelHeight);
}

// Example with the defaults and Position 5 of 0..10: d = 190, so left = 25 + round(5*190/10) =
// 120. The thumb's top is (40-20)/2 = 10. When Min equals Max the thumb sits at the track's left
// edge.
QRect TSlideTrackBar::ThumbRect() const {
    const int l = TrackRect().left();
    const int d = FSliderPanelWidth - FSliderWidth;
    const int span = FMax - FMin;
    const int left = span > 0 ? l + static_cast<int>(std::lround(double(FPosition - FMin) * d / span)) : l;
    return QRect(left, (height() - FsliderHeight) / 2, FSliderWidth, FsliderHeight);
}

// The inverse of ThumbRect on the thumb centre. With the defaults, half = 5, and x from 30 to 220
// maps to round((x-30)*10/190). x = 125 gives 5, whose thumb ThumbRect puts at 120..129.
int TSlideTrackBar::PositionFromPoint(int AX) const {
    const int l = TrackRect().left();
    const int d = FSliderPanelWidth - FSliderWidth;
    // The thumb's centre in whole pixels, as ThumbRect places it: a click on that pixel gives its position
    // back.
    const int half = FSliderWidth / 2;
    // Anything left of the first centre gives Min; anything right of the last centre, or a track
    // no wider than the thumb, gives Max.
    if (AX < l + half) return FMin;
    if (AX > l + FSliderPanelWidth - half || d <= 0) return FMax;
    return FMin + static_cast<int>(std::lround(double(AX - l - half) * (FMax - FMin) / d));
}

bool TSlideTrackBar::MoveTo(int APosition) {
    // Clamped first, so callers may pass any value. An unchanged result fires no OnChange.
    APosition = std::clamp(APosition, FMin, FMax);
    if (APosition == FPosition) return false;
    FPosition = APosition;
    if (FOnChange) FOnChange();
    update();
    return true;
}

void TSlideTrackBar::mousePressEvent(QMouseEvent* AEvent) {
    if (AEvent->button() != Qt::LeftButton) return QWidget::mousePressEvent(AEvent);
    if (isEnabled()) setFocus(Qt::MouseFocusReason);
    const QPoint p = AEvent->position().toPoint();
    // A press on the thumb always moves it and starts a drag. A press on the track does so only
    // when it lands on a different position. Any other left press just takes focus.
    if (ThumbRect().contains(p) || (TrackRect().contains(p) && PositionFromPoint(p.x()) != FPosition)) {
        MoveTo(PositionFromPoint(p.x()));
        FDroging = true;
    }
}

void TSlideTrackBar::mouseMoveEvent(QMouseEvent* AEvent) {
    // Without mouse tracking, move events arrive only while a button is held; FDroging limits them
    // to a drag begun on the thumb or track.
    if (FDroging) MoveTo(PositionFromPoint(qRound(AEvent->position().x())));
}

void TSlideTrackBar::mouseReleaseEvent(QMouseEvent* AEvent) {
    // Releasing any other button leaves a left-button drag running.
    if (!FDroging || AEvent->button() != Qt::LeftButton) return;
    MoveTo(PositionFromPoint(qRound(AEvent->position().x())));
    FDroging = false;
}

void TSlideTrackBar::keyPressEvent(QKeyEvent* AEvent) {
    int pos = FPosition;
    switch (AEvent->key()) {
        case Qt::Key_PageUp:
            // PageUp is floored at Min here; PageDown relies on the clamp below.
            pos = std::max(FPosition - FPageSize, FMin);
            break;
        case Qt::Key_PageDown:
            pos = FPosition + FPageSize;
            break;
        case Qt::Key_End:
            pos = FMax;
            break;
        case Qt::Key_Home:
            pos = FMin;
            break;
        case Qt::Key_Left:
        case Qt::Key_Up:
            // A line step is taken only when it fits whole. At 9 of 0..10 with LineSize 2, Right
            // does nothing rather than moving to 10.
            if (FPosition - FLineSize >= FMin) pos = FPosition - FLineSize;
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            if (FPosition + FLineSize <= FMax) pos = FPosition + FLineSize;
            break;
        default:
            break;
    }
    // Writes the position directly instead of going through MoveTo, so OnChange fires even for
    // keys that change nothing.
    FPosition = std::clamp(pos, FMin, FMax);
    // Every key-down reports, also one that changed nothing.
    if (FOnChange) FOnChange();
    update();
}

void TSlideTrackBar::paintEvent(QPaintEvent*) {
    // Drawn off screen first and copied in one step, so the thumb never flickers.
    QPixmap buffer(size());
    // Areas that no background paints stay transparent in the copy.
    buffer.fill(Qt::transparent);
    {
        QPainter canvas(&buffer);
        if (FShowBarBack) FBarBack.DrawBack(canvas, rect());
        FSliderPanelBack.DrawBack(canvas, TrackRect());
        FSliderBack.DrawBack(canvas, ThumbRect());
        // The focus frame covers the whole control and is drawn only while it has focus under a
        // policy that includes Tab.
        if (hasFocus() && focusPolicy() & Qt::TabFocus) {
            QStyleOptionFocusRect opt;
            opt.initFrom(this);
            opt.rect = rect().adjusted(0, 0, -1, -1);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &canvas, this);
        }
    }
    QPainter(this).drawPixmap(0, 0, buffer);
}
