// Widgets need a QApplication. With --x11-child the program instead shows an
// automation control on the X display it is given and prints its window id
// (the X11 test drives it from outside).
#include <QApplication>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "foundation/uMainThread.h"

int RunX11Child(int argc, char** argv);

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--x11-child") == 0) return RunX11Child(argc, argv);
    // Test discovery runs the program without the test environment.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quellar"));
    // A flow or command entry point reached on the wrong thread stops the test run.
    SetThreadChecksFatal(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
