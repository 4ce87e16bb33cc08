// Qt WebEngine needs a QApplication on the main thread, created after the
// process settings it reads at start.
#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

#include "container/uWebEngineEnv.h"

int main(int argc, char** argv) {
    // Test discovery runs the program without the test environment.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    PrepareWebEngine();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
