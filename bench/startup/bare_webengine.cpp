// The reference of the start-up benchmark: the least program that shows a
// page full screen in Qt WebEngine. Prints "loaded" when the page has loaded
// and runs until it is terminated. Usage: bare_webengine <page.html>
#include <QApplication>
#include <QScreen>
#include <QUrl>
#include <QWebEngineView>

#include <csignal>
#include <cstdio>

#include "container/uWebEngineEnv.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    PrepareWebEngine();
    QApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    QWebEngineView view;
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool AOk) {
        std::printf("%s\n", AOk ? "loaded" : "failed");
        std::fflush(stdout);
    });
    if (const QScreen* screen = QGuiApplication::primaryScreen()) view.setGeometry(screen->geometry());
    view.showFullScreen();
    view.load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    return app.exec();
}
