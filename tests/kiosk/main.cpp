// Runs the tests on a private X display with a real window manager: Xvfb and
// openbox are started before the QApplication (the display cannot change
// later). With --lock-child DIR the program instead locks a window of its own
// on that display and waits to be killed (the crash test's client).
#include <QApplication>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "KioskDisplay.h"

int RunLockChild(const char* ADir);

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--lock-child") == 0) {
        QApplication app(argc, argv);
        return RunLockChild(argv[2]);
    }
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    std::unique_ptr<kiosk::Display> display;
    if (!listing) display = std::make_unique<kiosk::Display>();
    if (display && display->Ready()) {
        ::setenv("DISPLAY", display->Name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    kiosk::Display::Current = display.get();
    int rc = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    return rc;
}
