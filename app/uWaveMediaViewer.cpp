/*
 * Shows a waveform on a grid in the style of an oscilloscope, kept in a widget-sized QImage that
 * paintEvent only copies. DrawGrid clears the image and draws the grid, so it wipes every trace.
 * GenerateWaveForm appends '|'-separated integer samples from the running offset. DoCursor draws a
 * red column and restores the columns it covered the previous time. A resize or a new time length
 * rebuilds the scale and the grid and restarts the trace at the left edge.
 */
#include "app/uWaveMediaViewer.h"

#include <QPainter>
#include <QStringList>

#include <cmath>
#include <stdexcept>

namespace {
const QColor kGridColor(0x00, 0x35, 0x00);    // dark green
const QColor kCentreColor(0x00, 0xFF, 0x00);  // lime
const QColor kWaveColor(0x66, 0xD1, 0x95);    // colour value 9818470 (BGR)
const QColor kCursorColor(0xFF, 0x00, 0x00);
constexpr int kCursorColumns = 3;
}  // namespace

TWaveMediaViewer::TWaveMediaViewer(QWidget* AParent) : QWidget(AParent) {
    resize(105, 105);
    ComputeProportions();
    DrawGrid();
}

void TWaveMediaViewer::ComputeProportions() {
    // Pixels per sample. Width 105, interval 10 and length 5 give 2.1. A zero product gives 0,
    // which puts every point at x = 0.
    xProportion = FInterval * FTimeLength > 0 ? double(width()) / (double(FInterval) * FTimeLength) : 0;
    // Maps a value of FMaxValue to half the height, measured above or below the centre line.
    yProportion = double(height()) / FMaxValue / 2;
}

void TWaveMediaViewer::SetTimeLength(int ALen, int AInv) {
    FTimeLength = ALen;
    FInterval = AInv;
    ComputeProportions();
    DrawGrid();
    _offset = 0;
    FLastCursor = 0;
    update();
}

void TWaveMediaViewer::Clear() {
    FLastCursor = 0;
    _offset = 0;
    DrawGrid();
    update();
}

void TWaveMediaViewer::DrawGrid() {
    // At least 1x1, so a zero-sized widget still has a canvas to paint on. This replaces the whole
    // image.
    FCanvas = QImage(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
    FCanvas.fill(Qt::black);
    QPainter p(&FCanvas);
    const int w = width();
    const int h = height();
    p.setPen(kGridColor);
    // FTimeLength-1 vertical lines split the width evenly, four horizontal lines mark fifths of
    // the height, and the centre line is drawn over them.
    for (int i = 1; i < FTimeLength; ++i) {
        const int x = i * w / FTimeLength;
        p.drawLine(x, 0, x, h - 1);
    }
    for (int i = 1; i <= 4; ++i) {
        const int y = i * h / 5;
        p.drawLine(0, y, w - 1, y);
    }
    p.setPen(kCentreColor);
    p.drawLine(0, h / 2, w - 1, h / 2);
}

bool TWaveMediaViewer::GenerateWaveForm(const QString& APointStr) {
    if (APointStr.isEmpty()) return true;
    const int mid = height() / 2;
    QPainter p(&FCanvas);
    p.setPen(kWaveColor);
    // Each call starts its first segment at the centre line at the current offset, not at the
    // previous call's last value.
    QPoint from(static_cast<int>(std::lround(_offset * xProportion)), mid);
    const QStringList values = APointStr.split(QLatin1Char('|'));
    for (const QString& text : values) {
        bool ok = false;
        const int v = text.trimmed().toInt(&ok);
        // Samples before the bad one are already drawn and counted in _offset. The repaint is
        // requested before the throw.
        if (!ok) {
            update();
            throw std::invalid_argument("not an integer wave value: " + text.toStdString());
        }
        ++_offset;
        const QPoint to(static_cast<int>(std::lround(_offset * xProportion)),
                        static_cast<int>(std::lround(mid - v * yProportion)));
        p.drawLine(from, to);
        from = to;
    }
    update();
    return true;
}

void TWaveMediaViewer::DoCursor(double APos) {
    // APos is a fraction of the width. A cursor landing on x = 0 is ignored and leaves the
    // previous one in place.
    const int x = static_cast<int>(std::lround(width() * APos));
    if (x == 0) return;
    QPainter p(&FCanvas);
    // The old columns are put back before new ones are saved, or the saved strip would contain the
    // previous red line.
    if (FLastCursor != 0 && !_tmpImg.isNull()) p.drawImage(FLastCursor - 1, 0, _tmpImg);
    _tmpImg = FCanvas.copy(x - 1, 0, kCursorColumns, height());
    p.setPen(kCursorColor);
    p.drawLine(x, 0, x, height() - 1);
    FLastCursor = x;
    update();
}

void TWaveMediaViewer::paintEvent(QPaintEvent*) {
    QPainter(this).drawImage(0, 0, FCanvas);
}

void TWaveMediaViewer::resizeEvent(QResizeEvent* AEvent) {
    QWidget::resizeEvent(AEvent);
    ComputeProportions();
    DrawGrid();
    _offset = 0;
    // No repaint is requested here; the old trace is gone because DrawGrid replaced the canvas.
    FLastCursor = 0;
}
