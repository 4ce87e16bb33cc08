// Saves a PNG of the whole X screen ($DISPLAY): x11shot <file.png>.
// Tests keep what the examinee sees, browser content included.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    if (argc < 2 || !QGuiApplication::primaryScreen()) {
        std::fprintf(stderr, "usage: x11shot <file.png> (with $DISPLAY set)\n");
        return 2;
    }
    return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0
                                                                                                        : 1;
}
