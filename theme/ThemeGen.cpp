// Draws the seat's theme pictures (theme/image) at the sizes the main window
// gives its picture controls, in one calm design: navy top bar, light examinee
// panel, dark slate status bar. Run at build time: ThemeGen <image folder>.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

// Qt reads GIF but does not write it.
bool WriteGif(const QImage& AImage, const QString& AFile);

namespace {

// The palette shared by every picture: kNavy fills the top bar and the digits, kPanel the light
// examinee-side pictures, kBar the bottom bar and everything placed on it, kNavyDark sits behind
// the close buttons, kMuted colours the labels, and kGreen, kAmber, kRed and kBlue colour the
// phase and status badges.
const QColor kNavy(0x24, 0x3B, 0x55);
const QColor kNavyDark(0x1A, 0x2B, 0x3F);
const QColor kPanel(0xEE, 0xF2, 0xF6);
const QColor kBar(0x2B, 0x3A, 0x4A);
const QColor kMuted(0x5F, 0x6F, 0x80);
const QColor kGreen(0x3F, 0xA3, 0x5B);
const QColor kAmber(0xE8, 0xA3, 0x3D);
const QColor kRed(0xD6, 0x45, 0x45);
const QColor kBlue(0x3D, 0x7E, 0xC8);
const QColor kLight(0xF4, 0xF7, 0xFA);

// Set once by main from the command line before any picture is drawn; every Save path and the GIF
// path are built on it, so no picture function may run before main assigns it. gFailures counts
// failed writes and decides main's exit code without stopping the other pictures.
QString gOut;
int gFailures = 0;

// Sizes are in pixels, not points, so the text keeps the same size in the fixed-size pictures
// whatever the screen's resolution. If the named family is not installed, Qt's font matching picks
// a substitute.
QFont Font(int APixelSize, bool ABold = false) {
    QFont f(QStringLiteral("WenQuanYi Micro Hei"));
    f.setPixelSize(APixelSize);
    f.setBold(ABold);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// The format follows the name: ".png" gives PNG, which keeps transparency; any other name gives
// JPEG at quality 93. Subfolders such as numb/ and statusfiles/ are created first. A failed write
// is printed and counted but does not stop the run.
void Save(const QImage& AImage, const QString& AName) {
    const QString path = gOut + QLatin1Char('/') + AName;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const char* format = AName.endsWith(QLatin1String(".png")) ? "PNG" : "JPEG";
    if (!AImage.save(path, format, 93)) {
        std::fprintf(stderr, "ThemeGen: cannot write %s\n", qPrintable(path));
        ++gFailures;
    }
}

// Every pixel is filled, so pictures built on it have no transparent area; the pro_ pictures in
// Meters skip it so that they start out transparent.
QImage Canvas(int AW, int AH, const QColor& AFill) {
    QImage img(AW, AH, QImage::Format_ARGB32_Premultiplied);
    img.fill(AFill);
    return img;
}

// Pen and brush stay set on the painter after the call, so a caller that draws text afterwards
// must set its own pen first, as each one here does.
void RoundRect(QPainter& AP, const QRectF& AR, qreal ARadius, const QBrush& ABrush,
               const QPen& APen = Qt::NoPen) {
    AP.setPen(APen);
    AP.setBrush(ABrush);
    AP.drawRoundedRect(AR, ARadius, ARadius);
}

// ---------------------------------------------------------------- icons

void DrawSpeaker(QPainter& AP, const QRectF& AR, const QColor& AColor) {
    // Every point is a fraction of the rectangle, so one shape serves all sizes. For w = 28 the
    // two sound arcs have radii 28 × 0.27 = 7.56 and 28 × 0.40 = 11.2, centred at 0.55w. Each arc
    // starts at −45° and spans 90°, in Qt's sixteenths of a degree, so the arcs open to the right.
    const qreal w = AR.width(), h = AR.height();
    QPainterPath body;
    body.moveTo(AR.left() + w * 0.10, AR.top() + h * 0.36);
    body.lineTo(AR.left() + w * 0.32, AR.top() + h * 0.36);
    body.lineTo(AR.left() + w * 0.58, AR.top() + h * 0.12);
    body.lineTo(AR.left() + w * 0.58, AR.top() + h * 0.88);
    body.lineTo(AR.left() + w * 0.32, AR.top() + h * 0.64);
    body.lineTo(AR.left() + w * 0.10, AR.top() + h * 0.64);
    body.closeSubpath();
    AP.setPen(Qt::NoPen);
    AP.setBrush(AColor);
    AP.drawPath(body);
    AP.setBrush(Qt::NoBrush);
    // The 1.2-pixel floor only applies below about 17 pixels of width; at 22 pixels the stroke is
    // 22 × 0.07 = 1.54.
    AP.setPen(QPen(AColor, std::max<qreal>(1.2, w * 0.07), Qt::SolidLine, Qt::RoundCap));
    for (int i = 1; i <= 2; ++i) {
        const qreal r = w * (0.14 + 0.13 * i);
        AP.drawArc(QRectF(AR.left() + w * 0.55 - r, AR.center().y() - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
    }
}

// A filled capsule at the top, then a stroked arc that starts at 180° (left) and runs 180°
// counter-clockwise through the bottom, making the U-shaped holder. A stem and a base line follow
// under it.
void DrawMic(QPainter& AP, const QRectF& AR, const QColor& AColor) {
    const qreal w = AR.width(), h = AR.height();
    AP.setPen(Qt::NoPen);
    AP.setBrush(AColor);
    AP.drawRoundedRect(QRectF(AR.left() + w * 0.36, AR.top() + h * 0.08, w * 0.28, h * 0.52), w * 0.14,
                       w * 0.14);
    AP.setBrush(Qt::NoBrush);
    AP.setPen(QPen(AColor, std::max<qreal>(1.2, w * 0.07), Qt::SolidLine, Qt::RoundCap));
    AP.drawArc(QRectF(AR.left() + w * 0.24, AR.top() + h * 0.20, w * 0.52, h * 0.52), 180 * 16, 180 * 16);
    AP.drawLine(QPointF(AR.center().x(), AR.top() + h * 0.72), QPointF(AR.center().x(), AR.top() + h * 0.88));
    AP.drawLine(QPointF(AR.left() + w * 0.34, AR.top() + h * 0.90),
                QPointF(AR.left() + w * 0.66, AR.top() + h * 0.90));
}

// The ring is inset 8% on each side so that its thick pen stays inside the rectangle. The long
// hand points straight up to 26% of the height; the short hand points right and slightly below the
// centre.
void DrawClock(QPainter& AP, const QRectF& AR, const QColor& AColor) {
    AP.setPen(QPen(AColor, AR.width() * 0.08));
    AP.setBrush(Qt::NoBrush);
    AP.drawEllipse(
        AR.adjusted(AR.width() * 0.08, AR.height() * 0.08, -AR.width() * 0.08, -AR.height() * 0.08));
    AP.setPen(QPen(AColor, AR.width() * 0.07, Qt::SolidLine, Qt::RoundCap));
    AP.drawLine(AR.center(), QPointF(AR.center().x(), AR.top() + AR.height() * 0.26));
    AP.drawLine(AR.center(), QPointF(AR.left() + AR.width() * 0.70, AR.center().y() + AR.height() * 0.06));
}

// The path crosses the centre twice, giving two triangles that meet at their tips. The fill is the
// same colour at alpha 90 of 255, so the outline, with a fixed 2-pixel pen, stands out against the
// fill.
void DrawHourglass(QPainter& AP, const QRectF& AR, const QColor& AColor) {
    QPainterPath p;
    p.moveTo(AR.topLeft());
    p.lineTo(AR.topRight());
    p.lineTo(AR.center());
    p.lineTo(AR.bottomRight());
    p.lineTo(AR.bottomLeft());
    p.lineTo(AR.center());
    p.closeSubpath();
    AP.setPen(QPen(AColor, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    AP.setBrush(QColor(AColor.red(), AColor.green(), AColor.blue(), 90));
    AP.drawPath(p);
}

// Three rows, each a circle and a line, are placed at 12%, 44% and 76% of the height. Afterwards
// only the middle circle is filled, inset by 2 pixels: for h = 26 the circles are 5.72 pixels wide
// and the dot is 1.72.
void DrawCheckList(QPainter& AP, const QRectF& AR, const QColor& AColor) {
    AP.setPen(QPen(AColor, 2));
    AP.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        const qreal y = AR.top() + AR.height() * (0.12 + 0.32 * i);
        AP.drawEllipse(QRectF(AR.left(), y, AR.height() * 0.22, AR.height() * 0.22));
        AP.drawLine(QPointF(AR.left() + AR.height() * 0.34, y + AR.height() * 0.11),
                    QPointF(AR.right(), y + AR.height() * 0.11));
    }
    AP.setBrush(AColor);
    AP.drawEllipse(QRectF(AR.left() + 2, AR.top() + AR.height() * 0.44 + 2, AR.height() * 0.22 - 4,
                          AR.height() * 0.22 - 4));
}

// save and restore keep the translate and rotate from leaking into the text that StatusPictures
// draws next. The pencil is drawn about the origin in the rotated frame: a body over 75% of the
// length and a triangular tip over the rest. The length is 1.1 × the width, so for w = 26 it is
// 28.6 pixels long and 6.76 thick.
void DrawPencil(QPainter& AP, const QRectF& AR, const QColor& AColor) {
    AP.save();
    AP.translate(AR.center());
    AP.rotate(-45);
    const qreal len = AR.width() * 1.1, th = AR.width() * 0.26;
    AP.setPen(Qt::NoPen);
    AP.setBrush(AColor);
    AP.drawRect(QRectF(-len / 2, -th / 2, len * 0.75, th));
    QPainterPath tip;
    tip.moveTo(len * 0.25, -th / 2);
    tip.lineTo(len / 2, 0);
    tip.lineTo(len * 0.25, th / 2);
    tip.closeSubpath();
    AP.drawPath(tip);
    AP.restore();
}

// ---------------------------------------------------------------- pictures

void TopBar() {
    // One flat colour, so the GIF's palette holds every shade of the text exactly.
    QImage img = Canvas(1024, 27, kNavy);
    // The bottom rule is drawn before antialiasing is switched on, so it stays one sharp row of
    // pixels at y = 26.
    QPainter p(&img);
    p.setPen(QColor(0x3A, 0x56, 0x76));
    p.drawLine(0, 26, 1024, 26);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0xF2, 0xF5, 0xF8));
    p.setFont(Font(14, true));
    p.drawText(QRect(14, 0, 700, 27), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("英语听说考试   English Listening and Speaking Test"));
    p.end();
    // Saved through WriteGif rather than Save, because Save only produces PNG or JPEG; a false
    // return is counted like any other failed write.
    if (!WriteGif(img, gOut + QStringLiteral("/top_bg.gif"))) ++gFailures;
}

// A one-pixel rule at x = 0 separates the panel from whatever sits to its left. The photo frame
// uses half-pixel coordinates so that its 1-pixel pen covers whole pixels; it reaches about 6
// pixels beyond the photo on each side (34.5 to 165.5 around 40 to 160).
void RightPanel() {
    QImage img = Canvas(204, 663, kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0xD5, 0xDC, 0xE4));
    p.drawLine(0, 0, 0, 663);
    p.setPen(kMuted);
    p.setFont(Font(13, true));
    p.drawText(QRect(0, 96, 204, 24), Qt::AlignCenter, QStringLiteral("考生信息  Examinee"));
    // Frame behind the photo (40,128 120x160).
    RoundRect(p, QRectF(34.5, 122.5, 131, 171), 6, Qt::white, QPen(QColor(0xC9, 0xD2, 0xDC)));
    // The divider at y = 420 separates the examinee block above from the seat heading below.
    p.setPen(QColor(0xD5, 0xDC, 0xE4));
    p.drawLine(16, 420, 188, 420);
    p.setPen(kMuted);
    p.setFont(Font(13, true));
    p.drawText(QRect(0, 448, 204, 24), Qt::AlignCenter, QStringLiteral("座位号  Seat"));
    p.end();
    Save(img, QStringLiteral("right_bg.jpg"));
}

// Only the two labels are drawn, at the top and at y = 60; the space between them is left empty in
// the panel colour.
void NameExamId() {
    QImage img = Canvas(135, 96, kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(kMuted);
    p.setFont(Font(12, true));
    p.drawText(QRect(12, 4, 123, 22), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("姓名  Name"));
    p.drawText(QRect(12, 60, 123, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("准考证号  Number"));
    p.end();
    Save(img, QStringLiteral("name_examid.jpg"));
}

// A single lighter row across the top edge separates the bar from the panel above it.
void BottomBar() {
    QImage img = Canvas(1024, 78, kBar);
    QPainter p(&img);
    p.setPen(QColor(0x3C, 0x50, 0x66));
    p.drawLine(0, 0, 1024, 0);
    p.end();
    Save(img, QStringLiteral("bottom_bg.jpg"));
}

// The map's order only decides which file is written first. Each button is a rounded rectangle on
// half-pixel coordinates with a white cross whose strokes span 13.5–22.5 by 5–14, so the cross is
// centred on the 36 × 19 button.
void CloseButtons() {
    const std::map<QString, QColor> states{{QStringLiteral("close_normal.jpg"), QColor(0x9E, 0x3B, 0x3B)},
                                           {QStringLiteral("close_hover.jpg"), QColor(0xC8, 0x4B, 0x4B)},
                                           {QStringLiteral("close_press.jpg"), QColor(0x7A, 0x2C, 0x2C)}};
    for (const auto& [name, color] : states) {
        QImage img = Canvas(36, 19, kNavyDark);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        RoundRect(p, QRectF(0.5, 0.5, 35, 18), 4, color);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(13.5, 5), QPointF(22.5, 14));
        p.drawLine(QPointF(22.5, 5), QPointF(13.5, 14));
        p.end();
        Save(img, name);
    }
}

// A radius of 18 on a 37-pixel-high rectangle rounds the ends almost fully into a pill. The
// Chinese line, 15 px bold, sits above the English line, 11 px.
void PhasePictures() {
    struct Phase {
        const char* File;
        QString Zh, En;
        QColor Color;
    };
    const std::vector<Phase> phases{
        {"audiotest.jpg", QStringLiteral("设备试音"), QStringLiteral("Audio test"), kBlue},
        {"listening.jpg", QStringLiteral("听力部分"), QStringLiteral("Listening"), kGreen},
        {"oral.jpg", QStringLiteral("口语部分"), QStringLiteral("Speaking"), kAmber}};
    for (const Phase& ph : phases) {
        QImage img = Canvas(140, 45, kPanel);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        RoundRect(p, QRectF(2, 4, 136, 37), 18, ph.Color);
        p.setPen(Qt::white);
        p.setFont(Font(15, true));
        p.drawText(QRect(0, 5, 140, 20), Qt::AlignCenter, ph.Zh);
        p.setFont(Font(11));
        p.drawText(QRect(0, 23, 140, 15), Qt::AlignCenter, ph.En);
        p.end();
        Save(img, QString::fromLatin1(ph.File));
    }
}

// The canvas is the same 120 × 160 as the photo area that RightPanel frames. The shoulders'
// rounded rectangle reaches y = 172, past the bottom edge, so only its top shows under the head.
void DefaultPhoto() {
    QImage img = Canvas(120, 160, QColor(0xE3, 0xE8, 0xEE));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xB4, 0xBF, 0xCB));
    p.drawEllipse(QRectF(36, 30, 48, 52));
    p.drawRoundedRect(QRectF(16, 92, 88, 80), 40, 40);
    p.setPen(kMuted);
    p.setFont(Font(11));
    p.drawText(QRect(0, 136, 120, 20), Qt::AlignCenter, QStringLiteral("照片 Photo"));
    p.end();
    Save(img, QStringLiteral("defaultphoto.jpg"));
}

// Writes numb/0.jpg to numb/9.jpg, each a white card with the digit centred in 64-pixel bold type.
void Digits() {
    for (int d = 0; d <= 9; ++d) {
        QImage img = Canvas(61, 100, kPanel);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        RoundRect(p, QRectF(2.5, 2.5, 56, 95), 8, Qt::white, QPen(QColor(0xC9, 0xD2, 0xDC)));
        p.setPen(kNavy);
        p.setFont(Font(64, true));
        p.drawText(QRect(0, 0, 61, 100), Qt::AlignCenter, QString::number(d));
        p.end();
        Save(img, QStringLiteral("numb/%1.jpg").arg(d));
    }
}

// Icon is a std::function so that each of the plain Draw functions, which all share this
// signature, can be stored in the table.
void StatusPictures() {
    struct Status {
        const char* File;
        QString Zh, En;
        QColor Color;
        std::function<void(QPainter&, const QRectF&, const QColor&)> Icon;
    };
    const std::vector<Status> list{
        {"Choose.jpg", QStringLiteral("请选择"), QStringLiteral("Choose"), kBlue, DrawCheckList},
        {"ListenPrompt.jpg", QStringLiteral("请听"), QStringLiteral("Listen"), kGreen, DrawSpeaker},
        {"Prepare.jpg", QStringLiteral("准备"), QStringLiteral("Prepare"), kAmber, DrawPencil},
        {"Wait.jpg", QStringLiteral("请等待"), QStringLiteral("Please wait"), QColor(0x7A, 0x8A, 0x9C),
         DrawHourglass},
        {"Recording.jpg", QStringLiteral("录音中"), QStringLiteral("Recording"), kRed, DrawMic},
    };
    // Blank.jpg is the bare bar colour with no badge.
    Save(Canvas(123, 57, kBar), QStringLiteral("statusfiles/Blank.jpg"));
    for (const Status& s : list) {
        QImage img = Canvas(123, 57, kBar);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // Every badge has the same geometry: a 26-pixel icon at (9,15) in white and two text lines
        // starting at x = 40, the Chinese at 16 px and the English at 11 px.
        RoundRect(p, QRectF(1.5, 6.5, 120, 44), 10, s.Color);
        s.Icon(p, QRectF(9, 15, 26, 26), Qt::white);
        p.setPen(Qt::white);
        p.setFont(Font(16, true));
        p.drawText(QRect(40, 9, 80, 22), Qt::AlignLeft | Qt::AlignVCenter, s.Zh);
        p.setFont(Font(11));
        p.drawText(QRect(40, 30, 80, 16), Qt::AlignLeft | Qt::AlignVCenter, s.En);
        p.end();
        Save(img, QStringLiteral("statusfiles/") + QString::fromLatin1(s.File));
    }
}

void Meters() {
    {
        QImage img = Canvas(45, 45, kBar);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        DrawClock(p, QRectF(4, 4, 37, 37), kLight);
        p.end();
        Save(img, QStringLiteral("clock.jpg"));
    }
    {
        // The background track and the gradient-filled foreground share the same size and the same
        // rounded rectangle. The gradient runs across the full 500-pixel width, from green to
        // teal.
        QImage back = Canvas(500, 21, kBar);
        QPainter p(&back);
        p.setRenderHint(QPainter::Antialiasing);
        RoundRect(p, QRectF(0.5, 3.5, 499, 14), 7, QColor(0x46, 0x58, 0x6B));
        p.end();
        Save(back, QStringLiteral("time_bg.jpg"));
        QImage fore = Canvas(500, 21, kBar);
        QPainter q(&fore);
        q.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, 500, 0);
        g.setColorAt(0, QColor(0x4F, 0xB8, 0x6A));
        g.setColorAt(1, QColor(0x2F, 0x8F, 0x9E));
        RoundRect(q, QRectF(0.5, 3.5, 499, 14), 7, g);
        q.end();
        Save(fore, QStringLiteral("time_up_begin.jpg"));
    }
    {
        // Ten bars with x = 2 + 10.6i and height 8 + 2.2i, all ending at y = 30. For i = 9 that is
        // x = 97.4 and height 27.8, reaching x = 105.4, inside the 109-pixel width. On the
        // foreground, bars 0–5 are green, 6–7 amber and 8–9 red; on the background all are grey.
        QImage back = Canvas(109, 32, kBar);
        QImage fore = Canvas(109, 32, kBar);
        QPainter pb(&back), pf(&fore);
        pb.setRenderHint(QPainter::Antialiasing);
        pf.setRenderHint(QPainter::Antialiasing);
        const int n = 10;
        for (int i = 0; i < n; ++i) {
            const qreal x = 2 + i * 10.6;
            const qreal h = 8 + i * 2.2;
            const QRectF r(x, 30 - h, 8, h);
            RoundRect(pb, r, 2, QColor(0x46, 0x58, 0x6B));
            const QColor c = i < 6 ? kGreen : (i < 8 ? kAmber : kRed);
            RoundRect(pf, r, 2, c);
        }
        pb.end();
        pf.end();
        Save(back, QStringLiteral("voice_bg.jpg"));
        Save(fore, QStringLiteral("voice_up.jpg"));
    }
    // The bool in each tuple chooses the microphone icon over the speaker; the label sits to the
    // right of a 28-pixel icon.
    for (const auto& [name, text, mic] : std::vector<std::tuple<QString, QString, bool>>{
             {QStringLiteral("play.jpg"), QStringLiteral("放音"), false},
             {QStringLiteral("record.jpg"), QStringLiteral("录音"), true}}) {
        QImage img = Canvas(78, 42, kBar);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        if (mic)
            DrawMic(p, QRectF(4, 7, 28, 28), kLight);
        else
            DrawSpeaker(p, QRectF(4, 7, 28, 28), kLight);
        p.setPen(kLight);
        p.setFont(Font(15, true));
        p.drawText(QRect(36, 0, 42, 42), Qt::AlignLeft | Qt::AlignVCenter, text);
        p.end();
        Save(img, name);
    }
    // 24-pixel icons with no text; recorder_dis uses grey for the disabled look.
    const std::vector<std::tuple<QString, bool, QColor>> small{
        {QStringLiteral("recorder.jpg"), true, kLight},
        {QStringLiteral("recorder_dis.jpg"), true, QColor(0x80, 0x80, 0x80)},
        {QStringLiteral("player.jpg"), false, kLight}};
    for (const auto& [name, mic, color] : small) {
        QImage img = Canvas(24, 24, kBar);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        if (mic)
            DrawMic(p, QRectF(1, 1, 22, 22), color);
        else
            DrawSpeaker(p, QRectF(1, 1, 22, 22), color);
        p.end();
        Save(img, name);
    }
    for (const auto& [name, color] : std::vector<std::pair<QString, QColor>>{
             {QStringLiteral("pro_angl.png"), QColor(0xFA, 0xFB, 0xFC)},
             {QStringLiteral("pro_anhx.png"), QColor(0xA0, 0xA0, 0xA0)}}) {
        // Filled with transparency and saved under a .png name, so Save keeps the alpha channel
        // around the rounded shape; JPEG could not.
        QImage img(12, 20, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        RoundRect(p, QRectF(0.5, 0.5, 11, 19), 4, color, QPen(QColor(0x55, 0x65, 0x75)));
        p.end();
        Save(img, name);
    }
}

}  // namespace

// A GIF89a writer (Qt reads GIF but does not write it): the picture reduced
// to at most 256 colours, LZW-coded.
bool WriteGif(const QImage& AImage, const QString& AFile) {
    // The picture's own colours when there are few enough, else Qt's reduction.
    QVector<QRgb> colours;
    {
        // Counts the distinct colours, stopping as soon as a 257th is found. Alpha is forced to
        // opaque so that pixels differing only in alpha count once. With 256 or fewer, the exact
        // colours become the palette; otherwise the list stays empty.
        std::map<QRgb, int> seen;
        const QImage rgb = AImage.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height() && seen.size() <= 256; ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
            for (int x = 0; x < rgb.width() && seen.size() <= 256; ++x)
                seen.emplace(line[x] | 0xFF000000u, 0);
        }
        if (seen.size() <= 256)
            for (const auto& [c, unused] : seen) colours.push_back(c);
    }
    // With an exact palette each pixel finds its own entry. Only when the list is empty does Qt
    // choose the reduced colours itself, with dithering avoided.
    const QImage idx =
        colours.isEmpty()
            ? AImage.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither)
            : AImage.convertToFormat(QImage::Format_Indexed8, colours, Qt::ThresholdDither);
    // The header below always declares 256 entries, so a shorter table is padded with black. No
    // pixel index refers to the padding.
    QVector<QRgb> table = idx.colorTable();
    while (table.size() < 256) table.push_back(qRgb(0, 0, 0));
    QByteArray out("GIF89a");
    // GIF stores 16-bit numbers low byte first.
    auto put16 = [&out](int v) {
        out.append(char(v & 0xFF));
        out.append(char((v >> 8) & 0xFF));
    };
    put16(idx.width());
    put16(idx.height());
    // 0xF7 sets the global-table flag, colour resolution 7 and size field 7, which means 2^(7+1) =
    // 256 entries. The two zero bytes that follow are the background index and the aspect ratio.
    out.append(char(0xF7));  // global table of 256 entries
    out.append(char(0));
    out.append(char(0));
    for (QRgb c : table) {
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    // The image descriptor: one image at 0,0 covering the whole screen area, with flags 0 (no
    // local table, not interlaced).
    out.append(',');
    put16(0);
    put16(0);
    put16(idx.width());
    put16(idx.height());
    out.append(char(0));
    // Indices are 8-bit, so clear = 256, end = 257, the first free code is 258, and codes start 9
    // bits wide.
    const int minCode = 8;
    out.append(char(minCode));

    QByteArray data;
    int bitBuf = 0, bitCount = 0;
    // Codes are packed least-significant bit first, as GIF requires. At most 7 bits are left
    // pending between calls, and codes are at most 12 bits, so the buffer never exceeds 19 bits.
    auto putCode = [&](int code, int size) {
        bitBuf |= code << bitCount;
        bitCount += size;
        while (bitCount >= 8) {
            data.append(char(bitBuf & 0xFF));
            bitBuf >>= 8;
            bitCount -= 8;
        }
    };
    const int clear = 1 << minCode, eoi = clear + 1;
    // Each table string is identified by its prefix code plus one more index. Single indices are
    // their own codes, so they never enter the map.
    std::map<std::pair<int, int>, int> dict;
    int next = eoi + 1, size = minCode + 1;
    putCode(clear, size);
    int prefix = -1;
    for (int y = 0; y < idx.height(); ++y) {
        const uchar* line = idx.constScanLine(y);
        for (int x = 0; x < idx.width(); ++x) {
            const int k = line[x];
            // The first pixel only starts the current string.
            if (prefix < 0) {
                prefix = k;
                continue;
            }
            // A known string plus this pixel becomes the new current string, without output.
            const auto it = dict.find({prefix, k});
            if (it != dict.end()) {
                prefix = it->second;
                continue;
            }
            // Emits the longest known string. Unless the table is full, the extension is added and
            // the code width grows once next passes 2^size, capped at 12. For example, adding code
            // 512 makes next 513 > 512, so later codes take 10 bits.
            putCode(prefix, size);
            if (next < 4096) {
                dict[{prefix, k}] = next++;
                if (next > (1 << size) && size < 12) ++size;
            } else {
                putCode(clear, size);
                dict.clear();
                next = eoi + 1;
                size = minCode + 1;
            }
            prefix = k;
        }
    }
    // Flushes the last string, then the end code, then any leftover partial byte.
    if (prefix >= 0) putCode(prefix, size);
    putCode(eoi, size);
    if (bitCount > 0) data.append(char(bitBuf & 0xFF));
    // The code stream is split into sub-blocks of at most 255 bytes, each preceded by its length.
    // A zero-length block ends the image and ';' ends the file.
    for (qsizetype i = 0; i < data.size(); i += 255) {
        const qsizetype n = std::min<qsizetype>(255, data.size() - i);
        out.append(char(n));
        out.append(data.mid(i, n));
    }
    out.append(char(0));
    out.append(';');
    QFile f(AFile);
    // False when the file cannot be opened or the write is short.
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

int main(int argc, char** argv) {
    // The offscreen platform must be set before QGuiApplication is created, so no display is
    // needed. The application object itself has to exist for QPainter to draw text.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // A missing folder argument exits with 2, before any picture is drawn.
    if (argc < 2) {
        std::fprintf(stderr, "usage: ThemeGen <image folder>\n");
        return 2;
    }
    // Every picture function below builds its path on gOut, so it is set first; their order among
    // themselves does not matter.
    gOut = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(gOut);
    TopBar();
    RightPanel();
    NameExamId();
    BottomBar();
    CloseButtons();
    PhasePictures();
    DefaultPhoto();
    Digits();
    StatusPictures();
    Meters();
    return gFailures == 0 ? 0 : 1;
}
