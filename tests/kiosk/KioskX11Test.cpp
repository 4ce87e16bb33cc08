// The lock under Xvfb and openbox, keys injected through XTest (xdotool) so
// they take the path real keys take: the server, the window manager's key
// bindings, the grab. Each blocked key is followed by F12, which passes: once
// F12 has arrived, a blocked key sent before it would have arrived too.
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KioskDisplay.h"
#include "app/uRaKeyBlock.h"
#include "app/uShellLock.h"
#include "foundation/uIniFile.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for every wait in these tests.
constexpr auto kWait = 60s;  // a loaded 2-core machine

// Polls APred, keeping the Qt event loop going, until it holds or ATimeout passes.
bool WaitFor(const std::function<bool()>& APred, std::chrono::milliseconds ATimeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (!APred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Lets Qt handle events for up to 20 ms between checks, so window state and key events
        // arrive while polling.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Returns the program's trimmed stdout, waiting at most 30 seconds.
std::string Run(const QString& AProgram, const QStringList& AArgs) {
    QProcess p;
    p.start(AProgram, AArgs);
    p.waitForFinished(30000);
    return p.readAllStandardOutput().trimmed().toStdString();
}

void Key(const char* ACombo) {
    Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(ACombo)});
}

unsigned long ActiveWindow() {
    // The leading "0" makes empty output parse as window 0 instead of throwing. "0" followed by
    // digits still parses to the same decimal number.
    return std::stoul("0" + Run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}));
}

xcb_connection_t* QtConn() {
    // Qt's own X connection, the one whose grab the lock holds.
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t Atom(xcb_connection_t* AConn, const char* AName) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(AConn, xcb_intern_atom(AConn, 0, std::strlen(AName), AName), nullptr),
        &std::free);
    // 0 when the server returned no reply.
    return r ? r->atom : 0;
}

// The fifth of the root window's XKB names: the options.
std::string XkbOptions() {
    xcb_connection_t* c = QtConn();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The property holds NUL-separated strings: rules, model, layout, variant, options. The length
    // argument counts 4-byte units.
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> p(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, Atom(c, "_XKB_RULES_NAMES"), XCB_ATOM_STRING, 0, 1024), nullptr),
        &std::free);
    // "?" distinguishes a missing property from empty options.
    if (!p) return "?";
    const char* v = static_cast<const char*>(xcb_get_property_value(p.get()));
    // Each NUL starts a new part, so parts[4] is the text after the fourth NUL. The result is ""
    // when there are fewer than five parts.
    std::vector<std::string> parts(1);
    for (int i = 0; i < xcb_get_property_value_length(p.get()); ++i) {
        if (v[i] == '\0')
            parts.emplace_back();
        else
            parts.back() += v[i];
    }
    return parts.size() > 4 ? parts[4] : "";
}

std::vector<int> Policy(const std::string& ADir) {
    const TIniFile ini(TShellLock::PolicyFile(ADir));
    std::vector<int> v;
    for (const char* n : {"DisableTaskMgr", "DisableLockWorkstation", "DisableChangePassword"})
        v.push_back(ini.ReadInteger("System", n, -1));
    for (const char* n : {"NoChangeStartMenu", "NoClose", "NoLogOff", "NoRun", "NoSetFolders"})
        v.push_back(ini.ReadInteger("Explorer", n, -1));
    return v;
}

// Whether some client holds the keyboard: another client's grab attempt is
// refused then.
bool KeyboardGrabbed() {
    // A separate connection, so Qt's grab counts as another client's. If this attempt succeeds it
    // is undone at once by the ungrab below.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> r(
        xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr),
        &std::free);
    const bool held = r && r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_disconnect(c);
    return held;
}

// A panel of another client: a dock-type window on a connection of its own.
class Dock {
  public:
    // A 1280×30 strip at the top of the screen, typed as a dock so the window manager treats it as
    // a panel. The lock is expected to unmap it.
    Dock() : FConn(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
        FWin = xcb_generate_id(FConn);
        xcb_create_window(FConn, XCB_COPY_FROM_PARENT, FWin, s->root, 0, 0, 1280, 30, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
        const xcb_atom_t dock = Atom(FConn, "_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FWin, Atom(FConn, "_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &dock);
        xcb_map_window(FConn, FWin);
        xcb_flush(FConn);
    }
    // Disconnecting destroys the window with it.
    ~Dock() { xcb_disconnect(FConn); }
    bool Viewable() const {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> a(
            xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, FWin), nullptr),
            &std::free);
        // True only while the window is mapped and viewable.
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }

  private:
    xcb_connection_t* FConn;
    xcb_window_t FWin;
};

// A top-level window that records what reaches it: keys as the window system
// hands them to Qt, and close requests (refused, so the window stays).
class TRecWindow : public QWidget {
  public:
    explicit TRecWindow(const QString& ATitle) {
        setWindowTitle(ATitle);
        resize(640, 480);
    }
    int Count(int AKey, Qt::KeyboardModifiers AMods = Qt::NoModifier) const {
        int n = 0;
        // With AModS left at NoModifier every press of AKey counts. Otherwise a press counts when
        // it shares any modifier bit with AMods.
        for (const auto& [key, mods] : Keys) n += key == AKey && (AMods == Qt::NoModifier || (mods & AMods));
        return n;
    }
    std::vector<std::pair<int, Qt::KeyboardModifiers>> Keys;
    int Closes = 0;

  protected:
    void keyPressEvent(QKeyEvent* AEvent) override { Keys.emplace_back(AEvent->key(), AEvent->modifiers()); }
    void closeEvent(QCloseEvent* AEvent) override {
        ++Closes;
        // Ignoring the close keeps the window up, so Alt+F4 reaching the window manager shows up
        // as a count.
        AEvent->ignore();
    }
};

class KioskX11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipped without Xvfb and openbox, for example when main fell back to offscreen.
        if (!kiosk::Display::Current || !kiosk::Display::Current->Ready())
            GTEST_SKIP() << "no Xvfb with openbox on this machine";
        std::string tmpl = (fs::temp_directory_path() / "ec_kiosk_XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
        FDir = tmpl + "/";
    }
    void TearDown() override {
        std::error_code ec;
        if (!FDir.empty()) fs::remove_all(FDir, ec);
    }
    // Sends ACombo, then F12, and waits for that F12 to reach AWin.
    void KeyThenMark(TRecWindow& AWin, const char* ACombo) {
        // The F12 count is taken before sending. Only an F12 sent after ACombo can raise it, which
        // shows the server has already delivered or dropped ACombo.
        const int marks = AWin.Count(Qt::Key_F12);
        Key(ACombo);
        Key("F12");
        ASSERT_TRUE(WaitFor([&] { return AWin.Count(Qt::Key_F12) > marks; })) << "F12 after " << ACombo;
    }
    std::string FDir;
};

TEST_F(KioskX11Test, LockedSeatHoldsEveryBlockedKeyAndReleaseGivesThemBack) {
    TRecWindow other(QStringLiteral("other"));
    other.show();
    // The other window is activated first so that Alt+Tab, once allowed, has a window to switch
    // to.
    ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == other.winId(); }));
    TRecWindow main(QStringLiteral("main"));
    main.show();
    ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == main.winId() && main.isActiveWindow(); }));
    const std::string optionsBefore = XkbOptions();

    LogCapture log;
    // The lock is given a callable returning the window id, not the id itself.
    TRaKeyBlock lock([&] { return static_cast<uintptr_t>(main.winId()); }, FDir);
    // What the service manager switches on.
    lock.SetBlockCtrlAltDelete(true);
    lock.SetBlockCtrl(true);
    lock.SetBlockAltTab(true);
    lock.SetBlockAltEsc(true);
    lock.SetBlockAltF4(true);
    lock.SetBlockWinApps(true);
    // logind holds the power key where it runs; where it does not (a
    // container) the lock says so and goes on.
    lock.SetBlockPower(true);
    lock.SetActive(true);
    // A second activation must not grab again; the log check below counts one lock.
    lock.SetActive(true);
    EXPECT_TRUE(lock.Active());
    EXPECT_TRUE(KeyboardGrabbed());
    EXPECT_EQ(1, log.Count("keyboard locked")) << "a second activation grabs again";
    EXPECT_EQ(1, log.Count("TPowerInhibitor: ")) << "power key neither inhibited nor reported";
    // Locking appends srvrkeys:none to whatever XKB options were set before.
    EXPECT_EQ(optionsBefore.empty() ? "srvrkeys:none" : optionsBefore + ",srvrkeys:none", XkbOptions());
    // All eight policy values are written as 1 while locked, and as 0 after release.
    EXPECT_EQ(std::vector<int>(8, 1), Policy(FDir));

    struct Case {
        const char* Combo;
        int Key;
    };
    // Each key press must reach neither window. F5 is blocked by the Ctrl rule not at all, so its
    // absence is expected from other rules or the grab.
    for (const Case& c : {Case{"F5", Qt::Key_F5}, Case{"alt+F4", Qt::Key_F4}, Case{"ctrl+a", Qt::Key_A},
                          Case{"ctrl+r", Qt::Key_R}, Case{"alt+Tab", Qt::Key_Tab},
                          Case{"super", Qt::Key_Super_L}, Case{"F1", Qt::Key_F1}}) {
        KeyThenMark(main, c.Combo);
        EXPECT_EQ(0, main.Count(c.Key)) << c.Combo << " reached the window";
        EXPECT_EQ(0, other.Count(c.Key)) << c.Combo << " reached the other window";
    }
    // The press of Ctrl itself is not swallowed, as in the rules table.
    EXPECT_GT(main.Count(Qt::Key_Control), 0) << "the press of Ctrl itself passes";
    EXPECT_EQ(0, main.Closes) << "the window manager saw Alt+F4";
    EXPECT_TRUE(main.isVisible());
    EXPECT_EQ(main.winId(), ActiveWindow()) << "Alt+Tab switched windows";
    // At least one swallowed event per case above.
    EXPECT_GE(lock.Swallowed(), 7);

    lock.SetActive(false);
    EXPECT_FALSE(lock.Active());
    EXPECT_FALSE(KeyboardGrabbed());
    // Release restores the XKB options exactly, removes the record file, and resets the policy to
    // 0.
    EXPECT_EQ(optionsBefore, XkbOptions());
    EXPECT_EQ(std::vector<int>(8, 0), Policy(FDir));
    EXPECT_FALSE(fs::exists(TShellLock::RecordFile(FDir)));

    // Counts of 1 show F5 and Ctrl+A now reach the window. Alt+F4 and Alt+Tab reach openbox again.
    KeyThenMark(main, "F5");
    EXPECT_EQ(1, main.Count(Qt::Key_F5));
    KeyThenMark(main, "ctrl+a");
    EXPECT_EQ(1, main.Count(Qt::Key_A, Qt::ControlModifier));
    Key("alt+F4");
    EXPECT_TRUE(WaitFor([&] { return main.Closes == 1; })) << "Alt+F4 did not reach the window manager";
    Key("alt+Tab");
    EXPECT_TRUE(WaitFor([&] { return ActiveWindow() == other.winId(); })) << "Alt+Tab did not switch";
}

TEST_F(KioskX11Test, GrabTakenBackAfterItWasLost) {
    TRecWindow main(QStringLiteral("main"));
    main.show();
    ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == main.winId(); }));
    TRaKeyBlock lock([&] { return static_cast<uintptr_t>(main.winId()); }, FDir);
    lock.SetBlockAltF4(true);
    lock.SetActive(true);
    ASSERT_TRUE(KeyboardGrabbed());
    // Unmapping the grab window ends the grab; so does an ungrab on our own
    // connection (Qt's, when a popup closes).
    main.hide();
    // Hiding the grab window ends the grab as seen from another client.
    ASSERT_TRUE(WaitFor([&] { return !KeyboardGrabbed(); }));
    main.show();
    EXPECT_TRUE(WaitFor([&] { return KeyboardGrabbed(); })) << "not taken back after the window came back";
    // Qt's connection drops the grab itself. The lock must notice and grab again.
    xcb_ungrab_keyboard(QtConn(), XCB_CURRENT_TIME);
    xcb_flush(QtConn());
    EXPECT_TRUE(WaitFor([&] { return KeyboardGrabbed(); })) << "not taken back after an ungrab";
    ASSERT_TRUE(WaitFor([&] { return ActiveWindow() == main.winId(); }));
    KeyThenMark(main, "alt+F4");
    EXPECT_EQ(0, main.Count(Qt::Key_F4));
    EXPECT_EQ(0, main.Closes);
    lock.SetActive(false);
}

TEST_F(KioskX11Test, ActivationGivesUpAfterThreeAttemptsAndChangesNothing) {
    // Never shown, so no grab can succeed on it.
    TRecWindow hidden(QStringLiteral("never shown"));  // a grab needs a viewable window
    LogCapture log;
    TRaKeyBlock lock([&] { return static_cast<uintptr_t>(hidden.winId()); }, FDir);
    lock.SetBlockCtrlAltDelete(true);
    const std::string optionsBefore = XkbOptions();
    try {
        lock.SetActive(true);
        ADD_FAILURE() << "activation succeeded";
    } catch (const std::runtime_error& e) {
        // The exact message thrown after the third failed attempt.
        EXPECT_STREQ("尝试3次锁键盘失败！", e.what());
    }
    EXPECT_FALSE(lock.Active());
    // Two logged attempts before the final failure.
    EXPECT_EQ(2, log.Count("keyboard grab attempt"));
    EXPECT_FALSE(KeyboardGrabbed());
    // A failed activation leaves no trace: no XKB change, no policy file, no record file.
    EXPECT_EQ(optionsBefore, XkbOptions()) << "the shell was locked without the keyboard";
    EXPECT_FALSE(fs::exists(TShellLock::PolicyFile(FDir)));
    EXPECT_FALSE(fs::exists(TShellLock::RecordFile(FDir)));
}

TEST_F(KioskX11Test, KilledLockedClientIsReleasedByTheNextStart) {
    Dock dock;
    ASSERT_TRUE(WaitFor([&] { return dock.Viewable(); }));
    const std::string optionsBefore = XkbOptions();

    QProcess child;
    // The same test program started with --lock-child runs RunLockChild on this display.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--lock-child"), QString::fromStdString(FDir)});
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(WaitFor([&] {
        // Waits up to 50 ms for output on each poll until the child prints "locked".
        child.waitForReadyRead(50);
        return child.readAllStandardOutput().contains("locked");
    })) << child.readAllStandardError().toStdString();
    // While the child holds the lock, the other client's dock is unmapped.
    EXPECT_TRUE(WaitFor([&] { return !dock.Viewable(); })) << "the dock stayed";
    EXPECT_NE(std::string::npos, XkbOptions().find("srvrkeys:none"));
    EXPECT_EQ(std::vector<int>(8, 1), Policy(FDir));

    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_NE(std::string::npos, XkbOptions().find("srvrkeys:none")) << "nothing was left to release";
    ASSERT_TRUE(fs::exists(TShellLock::RecordFile(FDir)));

    LogCapture log;
    // The next start finds the record and undoes it: XKB options, policy, the dock, and the record
    // file. A second call finds nothing and returns false.
    EXPECT_TRUE(TShellLock::ReleaseStale(FDir));
    EXPECT_TRUE(log.Contains("[WAN]", "releasing the lock an earlier run left behind"));
    EXPECT_EQ(optionsBefore, XkbOptions());
    EXPECT_TRUE(WaitFor([&] { return dock.Viewable(); })) << "the dock was not mapped again";
    EXPECT_EQ(std::vector<int>(8, 0), Policy(FDir));
    EXPECT_FALSE(fs::exists(TShellLock::RecordFile(FDir)));
    EXPECT_FALSE(TShellLock::ReleaseStale(FDir)) << "released twice";
}

TEST(KioskPlatform, LockOutsideX11FailsWithAClearError) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform gives the child no X11 connection.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    const std::string dir = (fs::temp_directory_path() / "ec_kiosk_offscreen").string() + "/";
    fs::create_directories(dir);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--lock-child"), QString::fromStdString(dir)});
    ASSERT_TRUE(child.waitForFinished(60000));
    const std::string out = child.readAllStandardOutput().toStdString();
    // RunLockChild exits with 3 and prints the thrown message, without leaving a record file.
    EXPECT_EQ(3, child.exitCode()) << out;
    EXPECT_NE(std::string::npos, out.find("needs an X11 session")) << out;
    EXPECT_FALSE(fs::exists(TShellLock::RecordFile(dir)));
    fs::remove_all(dir);
}

}  // namespace

// The crash test's client: locks a window of its own as the program does,
// says so, and waits to be killed. Exit 3 when the lock cannot be taken.
int RunLockChild(const char* ADir) {
    // Locks its own window the way the program does. Prints "locked" and runs the event loop until
    // killed. Returns 3 with the error printed if the lock cannot be taken.
    QWidget w;
    w.setWindowTitle(QStringLiteral("locked child"));
    w.resize(400, 300);
    w.show();
    TRaKeyBlock lock([&] { return static_cast<uintptr_t>(w.winId()); }, ADir);
    lock.SetBlockCtrlAltDelete(true);
    lock.SetBlockAltTab(true);
    try {
        const auto end = std::chrono::steady_clock::now() + 30s;
        // Waits up to 30 seconds for the window to be exposed, since a grab needs a viewable
        // window. On other platforms it skips the wait so SetActive fails at once.
        while (!w.windowHandle()->isExposed() && std::chrono::steady_clock::now() < end &&
               QGuiApplication::platformName() == QLatin1String("xcb"))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        lock.SetActive(true);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 3;
    }
    // Flushed so the parent, reading a pipe, sees the line immediately.
    std::printf("locked\n");
    std::fflush(stdout);
    return QApplication::exec();
}
