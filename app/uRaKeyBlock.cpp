/*
 * Locks the keyboard on an X11 seat through Qt's xcb connection. SetActive grabs the keyboard on
 * the window FWindow returns, installs a native event filter that swallows the key events
 * TKeyBlockRules matches, and starts a watchdog that takes the grab back. Power and sleep rules
 * are backed by a logind inhibitor, and the Ctrl+Alt+Delete rule by a shell lock. Keys are matched
 * by keysym through a table read from the server and reread when the mapping changes. All of it
 * runs on the main thread.
 */
#include "app/uRaKeyBlock.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "app/uPowerInhibitor.h"
#include "app/uShellLock.h"
#include "foundation/uLogger.h"

namespace {

// Three attempts with growing pauses: 250 ms after the first failure and 500 ms after the second,
// blocking the main thread for up to 750 ms.
constexpr int kGrabAttempts = 3;
constexpr std::chrono::milliseconds kGrabPause{250};
// Safety net for grab losses no event tells of (an ungrab by Qt itself when a
// popup closes over the grab window).
constexpr int kWatchdogMs = 500;

// Null when there is no application or the platform is not xcb.
xcb_connection_t* QtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

bool IsEnter(uint32_t AKeysym) {
    return AKeysym == XK_Return || AKeysym == XK_KP_Enter;
}

}  // namespace

// F1 to F11 are swallowed whatever the flags; every other key only when its flag is set. The Ctrl
// rule takes presses only and lets the Control keys themselves through. The custom key is compared
// with the keysym, and 0 disables it.
bool TKeyBlockRules::Blocks(uint32_t AKeysym, uint16_t AState, bool APress) const {
    const bool ctrl = AState & XCB_MOD_MASK_CONTROL;
    const bool alt = AState & XCB_MOD_MASK_1;
    if (AKeysym >= XK_F1 && AKeysym <= XK_F11) return true;
    if (WinApps && (AKeysym == XK_Super_L || AKeysym == XK_Super_R || AKeysym == XK_Menu)) return true;
    if (CtrlEsc && AKeysym == XK_Escape && ctrl) return true;
    if (AltTab && (AKeysym == XK_Tab || AKeysym == XK_ISO_Left_Tab) && alt) return true;
    if (AltEsc && AKeysym == XK_Escape && alt) return true;
    if (AltF4 && AKeysym == XK_F4 && alt) return true;
    if (Ctrl && APress && ctrl && AKeysym != XK_Control_L && AKeysym != XK_Control_R) return true;
    if (CtrlEnter && IsEnter(AKeysym) && ctrl) return true;
    if (CtrlAltEnter && IsEnter(AKeysym) && alt && ctrl) return true;
    if (Power && (AKeysym == XF86XK_PowerOff || AKeysym == XF86XK_PowerDown)) return true;
    if (CtrlAltDelete && (AKeysym == XK_Delete || AKeysym == XK_KP_Delete) && alt && ctrl) return true;
    if (Sleep && (AKeysym == XF86XK_Sleep || AKeysym == XF86XK_Suspend)) return true;
    if (CustomKey && CustomKeyCode != 0 && AKeysym == CustomKeyCode) return true;
    return false;
}

TRaKeyBlock::TRaKeyBlock(std::function<uintptr_t()> AWindow, std::string AProgramDir)
    : FWindow(std::move(AWindow)), FProgramDir(std::move(AProgramDir)) {}

// Exceptions are caught because a destructor must not throw.
TRaKeyBlock::~TRaKeyBlock() {
    // The owner switches the lock off first; a lock still on here is released
    // rather than left on a seat nobody can leave.
    if (FActive) {
        try {
            SetActive(false);
        } catch (const std::exception& e) {
            GlobalLogError("TRaKeyBlock: release failed: %s", e.what());
        }
    }
}

// While active, the inhibitor is rebuilt at once; otherwise the flag takes effect on the next
// activation.
void TRaKeyBlock::SetBlockPower(bool AValue) {
    FRules.Power = AValue;
    if (FActive) UpdateInhibitor();
}

void TRaKeyBlock::SetBlockSleep(bool AValue) {
    FRules.Sleep = AValue;
    if (FActive) UpdateInhibitor();
}

void TRaKeyBlock::SetActive(bool AValue) {
    if (AValue) {
        if (FActive) return;
        xcb_connection_t* conn = QtConnection();
        if (!conn)
            throw std::runtime_error("the keyboard lock needs an X11 session (platform \"" +
                                     QGuiApplication::platformName().toStdString() + "\")");
        // The keymap and the filter come first, so the first key after the grab is already judged.
        LoadKeymap();
        QCoreApplication::instance()->installNativeEventFilter(this);
        bool grabbed = false;
        for (int attempt = 1; attempt <= kGrabAttempts && !grabbed; ++attempt) {
            grabbed = Grab();
            if (!grabbed && attempt < kGrabAttempts) {
                GlobalLogWarning("TRaKeyBlock: keyboard grab attempt %d failed", attempt);
                // The window manager may not have mapped the window yet.
                std::this_thread::sleep_for(kGrabPause * attempt);
            }
        }
        // On failure the filter is removed again and FActive stays false, so a later call starts
        // over.
        if (!grabbed) {
            QCoreApplication::instance()->removeNativeEventFilter(this);
            throw std::runtime_error("尝试3次锁键盘失败！");
        }
        FActive = true;
        FSwallowed = 0;
        FWatchdog = std::make_unique<QTimer>();
        FWatchdog->setInterval(kWatchdogMs);
        QObject::connect(FWatchdog.get(), &QTimer::timeout, FWatchdog.get(), [this] { Regrab(); });
        FWatchdog->start();
        UpdateInhibitor();
        if (FRules.CtrlAltDelete) {
            if (!FShellLock) FShellLock = std::make_unique<TShellLock>(FProgramDir);
            FShellLock->Lock();
            // Read again so the table matches the server's mapping after the shell lock has run.
            LoadKeymap();
        }
        GlobalLogInfo("TRaKeyBlock: keyboard locked on window 0x%x", FGrabWindow);
        return;
    }
    // This runs before the FActive check, so a release with the rule set reaches the shell lock
    // even when no grab is held.
    if (FRules.CtrlAltDelete) {
        if (!FShellLock) FShellLock = std::make_unique<TShellLock>(FProgramDir);
        FShellLock->Release();
    }
    if (!FActive) return;
    FActive = false;
    // Destroying the watchdog also drops any Regrab calls queued with it as context.
    FWatchdog.reset();
    FInhibitor.reset();
    QCoreApplication::instance()->removeNativeEventFilter(this);
    if (xcb_connection_t* conn = QtConnection()) {
        xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
        xcb_flush(conn);
    }
    FGrabWindow = 0;
    GlobalLogInfo("TRaKeyBlock: keyboard released (%d key event(s) swallowed)", FSwallowed);
}

bool TRaKeyBlock::Grab() {
    xcb_connection_t* conn = QtConnection();
    const uintptr_t win = FWindow ? FWindow() : 0;
    if (!conn || win == 0) return false;
    // With owner_events 1, events for the application's own windows reach them as usual. The
    // window is asked for again on each grab, so the grab follows a new window.
    const auto cookie = xcb_grab_keyboard(conn, 1, static_cast<xcb_window_t>(win), XCB_CURRENT_TIME,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> reply(
        xcb_grab_keyboard_reply(conn, cookie, nullptr), &std::free);
    if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS) return false;
    if (FGrabWindow != win) {
        if (FGrabWindow != 0) GlobalLogInfo("TRaKeyBlock: keyboard grab moved to window 0x%x", unsigned(win));
        FGrabWindow = static_cast<uint32_t>(win);
    }
    return true;
}

// Main thread (watchdog, or posted by the filter on a sign of a lost grab).
void TRaKeyBlock::Regrab() {
    if (!FActive) return;
    // A popup of ours holds its own grab on our connection: keys still come here.
    if (QApplication::activePopupWidget()) return;
    if (!Grab()) GlobalLogVerbose("TRaKeyBlock: keyboard grab not taken back yet");
}

void TRaKeyBlock::LoadKeymap() {
    xcb_connection_t* conn = QtConnection();
    if (!conn) return;
    const xcb_setup_t* setup = xcb_get_setup(conn);
    FMinKeycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, FMinKeycode, count), nullptr),
        &std::free);
    // Unmapped keycodes stay 0, which matches no rule. Only the first keysym of each keycode is
    // kept, so shift levels are not told apart.
    FKeysyms.assign(count, 0);
    if (!map || map->keysyms_per_keycode == 0) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    const int n = std::min(count, xcb_get_keyboard_mapping_keysyms_length(map.get()) / per);
    for (int i = 0; i < n; ++i) FKeysyms[i] = syms[static_cast<std::ptrdiff_t>(i) * per];
}

uint32_t TRaKeyBlock::KeysymOf(uint8_t AKeycode) const {
    const int i = int(AKeycode) - FMinKeycode;
    // Keycodes outside the table give 0.
    return i >= 0 && i < int(FKeysyms.size()) ? FKeysyms[i] : 0;
}

void TRaKeyBlock::UpdateInhibitor() {
    QStringList what;
    if (FRules.Power) what << QStringLiteral("handle-power-key");
    if (FRules.Sleep) what << QStringLiteral("handle-suspend-key") << QStringLiteral("handle-hibernate-key");
    if (FRules.Power || FRules.Sleep) what << QStringLiteral("handle-lid-switch");
    // The old inhibitor is closed before the new one is asked for. For example, Power alone gives
    // "handle-power-key:handle-lid-switch", and with neither rule set no inhibitor is held.
    FInhibitor.reset();
    if (!what.isEmpty()) FInhibitor = std::make_unique<TPowerInhibitor>(what.join(u':'));
}

// Main thread (Qt's event dispatch).
bool TRaKeyBlock::nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr*) {
    if (!FActive || AEventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(AMessage);
    // Masking with 0x7f clears the bit X sets on events sent by another client, so those are
    // handled too.
    switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            const bool press = (event->response_type & 0x7f) == XCB_KEY_PRESS;
            if (!FRules.Blocks(KeysymOf(key->detail), key->state, press)) return false;
            ++FSwallowed;
            // Returning true stops Qt from delivering the event.
            return true;
        }
        case XCB_MAPPING_NOTIFY:
            LoadKeymap();
            return false;
        case XCB_FOCUS_OUT:
            if (reinterpret_cast<xcb_focus_out_event_t*>(event)->mode == XCB_NOTIFY_MODE_UNGRAB)
                QTimer::singleShot(0, FWatchdog.get(), [this] { Regrab(); });
            return false;
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
            QTimer::singleShot(0, FWatchdog.get(), [this] { Regrab(); });
            return false;
        default:
            return false;
    }
}
