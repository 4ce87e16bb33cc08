/*
 * Draws a progress bar from two stacked panels, each holding a full-size picture label and a hint
 * label. Every state setter and every resize calls LayoutBar. LayoutBar sizes the lower panel to
 * the whole bar, cuts the upper one to its share, raises it and writes the hint into both hint
 * labels.
 */
#include "app/uProgressBarEx.h"

#include <QFileInfo>
#include <QLabel>
#include <QPalette>
#include <QPixmap>

TProgressBarEx::TProgressBarEx(QWidget* AParent)
    : QWidget(AParent),
      FBackBody(new QWidget(this)),
      FForeBody(new QWidget(this)),
      FImgBack(new QLabel(FBackBody)),
      FImgFore(new QLabel(FForeBody)),
      FHintBack(new QLabel(FBackBody)),
      FHintFore(new QLabel(FForeBody)) {
    for (QLabel* img : {FImgBack, FImgFore}) img->setScaledContents(true);
    // Hint labels are see-through so the picture shows around the text; they stay hidden while the
    // mode is hmNone.
    for (QLabel* hint : {FHintBack, FHintFore}) {
        hint->setAlignment(Qt::AlignCenter);
        hint->setAttribute(Qt::WA_TranslucentBackground);
        hint->hide();
    }
    resize(150, 16);
    LayoutBar();
}

void TProgressBarEx::Init(int ADirection, int AHintMode) {
    FPgBarDirection = ADirection;
    FPgBarHintMode = AHintMode;
    FMinValue = 0;
    FMaxValue = 100;
    FProgress = 0;
    LayoutBar();
}

void TProgressBarEx::Clear() {
    FProgress = FMinValue;
    LayoutBar();
    // The hint is written here as well, so it reads as empty even when LayoutBar returned without
    // laying out.
    switch (FPgBarHintMode) {
        case hmPercent:
            SetHint(QStringLiteral("0%"));
            break;
        case hmValue:
            SetHint(QStringLiteral("0"));
            break;
        case hmValueAndMax:
            SetHint(QStringLiteral("( 0 / %1 )").arg(FMaxValue));
            break;
        default:
            break;
    }
}

void TProgressBarEx::SetProgress(int AValue) {
    FProgress = AValue;
    LayoutBar();
}

// Setters store the value even when it breaks the range, and LayoutBar then keeps the last layout.
// For example, min 150 with max 100 changes nothing until the max is raised above 150.
void TProgressBarEx::SetMinValue(int AValue) {
    FMinValue = AValue;
    LayoutBar();
}

void TProgressBarEx::SetMaxValue(int AValue) {
    FMaxValue = AValue;
    LayoutBar();
}

void TProgressBarEx::SetBackPicture(const QString& AFile) {
    // The path is kept even when loading fails, so BackPicture returns what was asked.
    FBackPicture = AFile;
    QPixmap pic;
    // A missing file or one that does not decode leaves the picture as it was.
    if (QFileInfo(AFile).isFile() && pic.load(AFile)) FImgBack->setPixmap(pic);
}

void TProgressBarEx::SetForePicture(const QString& AFile) {
    FForePicture = AFile;
    QPixmap pic;
    if (QFileInfo(AFile).isFile() && pic.load(AFile)) FImgFore->setPixmap(pic);
}

QColor TProgressBarEx::BackColor() const {
    return FBackBody->palette().color(QPalette::Window);
}
void TProgressBarEx::SetBackColor(const QColor& AColor) {
    SetPanelColor(FBackBody, AColor);
}
QColor TProgressBarEx::ForeColor() const {
    return FForeBody->palette().color(QPalette::Window);
}
void TProgressBarEx::SetForeColor(const QColor& AColor) {
    SetPanelColor(FForeBody, AColor);
}

void TProgressBarEx::SetPanelColor(QWidget* APanel, const QColor& AColor) {
    QPalette pal = APanel->palette();
    pal.setColor(QPalette::Window, AColor);
    APanel->setPalette(pal);
    // Without auto fill, the palette's Window colour is not painted on the panel.
    APanel->setAutoFillBackground(true);
}

QString TProgressBarEx::HintText() const {
    return FHintFore->text();
}
bool TProgressBarEx::HintVisible() const {
    return !FHintFore->isHidden();
}

void TProgressBarEx::resizeEvent(QResizeEvent* AEvent) {
    QWidget::resizeEvent(AEvent);
    LayoutBar();
}

void TProgressBarEx::SetHint(const QString& AText) {
    FHintBack->setText(AText);
    FHintFore->setText(AText);
}

void TProgressBarEx::LayoutBar() {
    // Guards the divisions below: an empty or inverted range, or progress outside it, leaves the
    // panels and hint as they were.
    if (FMinValue >= FMaxValue || FProgress < FMinValue || FProgress > FMaxValue) return;
    const int range = FMaxValue - FMinValue;
    const int done = FProgress - FMinValue;
    const int w = width();
    const int h = height();
    // The panel on top is cut; the pictures inside keep the whole bar's size
    // so that the cut shows part of the picture instead of squeezing it.
    QWidget* under = FBackBody;
    QWidget* over = FForeBody;
    QRect top;
    switch (FPgBarDirection) {
        // Example with width 150, range 0..100 and progress 40: left to right cuts the fore panel
        // to 60. Right to left puts the back panel on top, cut to 150 - 60 = 90, so the fore
        // picture shows on the right 60.
        case pdRightToLeft:
            under = FForeBody;
            over = FBackBody;
            top = QRect(0, 0, w - done * w / range, h);
            break;
        case pdTopToBottom:
            top = QRect(0, 0, w, h * done / range);
            break;
        case pdBottomToTop:
            under = FForeBody;
            over = FBackBody;
            top = QRect(0, 0, w, h - done * h / range);
            break;
        default:
            top = QRect(0, 0, w * done / range, h);
            break;
    }
    under->setGeometry(0, 0, w, h);
    over->setGeometry(top);
    over->raise();
    // Each panel's hint spans the whole bar, so the cut upper panel clips its hint at the same
    // line as its picture.
    for (QLabel* child : {FImgBack, FImgFore, FHintBack, FHintFore}) child->setGeometry(0, 0, w, h);

    QString hint;
    switch (FPgBarHintMode) {
        case hmPercent:
            // Integer percent of the range, e.g. 40 of 100 gives "40%".
            hint = QStringLiteral("%1%").arg(done * 100 / range);
            break;
        case hmValue:
            hint = QString::number(FProgress);
            break;
        case hmValueAndMax:
            hint = QStringLiteral("( %1 / %2 )").arg(FProgress).arg(FMaxValue);
            break;
        default:
            break;
    }
    const bool showHint = FPgBarHintMode != hmNone;
    FHintBack->setVisible(showHint);
    FHintFore->setVisible(showHint);
    SetHint(hint);
}
