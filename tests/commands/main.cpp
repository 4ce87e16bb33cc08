// Commands and flows cross to the main thread through the Qt bridge and wait
// with nested event loops, so the tests run with an application object.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "foundation/uMainThread.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A flow or command entry point reached on the wrong thread stops the test run.
    SetThreadChecksFatal(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
