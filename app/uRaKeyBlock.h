// The desk lockdown on X11. While active the client holds an active keyboard
// grab on its own viewable window (on Qt's X connection, owner events on), so
// every key reaches this process first whatever has the focus and whatever
// the window manager binds; a native event filter drops the blocked
// combinations and leaves every other key to Qt and the page. A lost grab
// (focus taken, window re-mapped or re-created, a popup's ungrab) is taken
// back at once. With BlockPower/BlockSleep a logind inhibitor keeps the power
// and sleep keys from acting; with BlockCtrlAltDelete the shell lock
// (uShellLock) is applied.
//
// Everything here runs on the main thread.
#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/uServiceManager.h"

class QTimer;
class TPowerInhibitor;
class TShellLock;

// The blocking rules, separate from the X plumbing so they can be checked alone.
struct TKeyBlockRules {
    bool CtrlAltDelete = false, AltTab = false, CtrlEsc = false, AltEsc = false, CtrlEnter = false,
         CustomKey = false, Power = false, Sleep = false, WinApps = false, CtrlAltEnter = false,
         AltF4 = false, Ctrl = false;
    uint32_t CustomKeyCode = 0;  // a keysym

    // AKeysym: the key's unshifted keysym; AState: the X modifier state before
    // the event (ControlMask, Mod1Mask for Alt); APress: press or release.
    bool Blocks(uint32_t AKeysym, uint16_t AState, bool APress) const;
};

class TRaKeyBlock : public TRaKeyBlockBase, public QAbstractNativeEventFilter {
  public:
    // AWindow: the native id of the window to grab on (asked each time, the
    // window may be created again). AProgramDir: where ShellPolicy.ini and the
    // lock record live.
    TRaKeyBlock(std::function<uintptr_t()> AWindow, std::string AProgramDir);
    ~TRaKeyBlock() override;
    TRaKeyBlock(const TRaKeyBlock&) = delete;
    TRaKeyBlock& operator=(const TRaKeyBlock&) = delete;

    void SetBlockCtrlAltDelete(bool AValue) override { FRules.CtrlAltDelete = AValue; }
    void SetBlockCtrl(bool AValue) override { FRules.Ctrl = AValue; }
    void SetBlockAltTab(bool AValue) override { FRules.AltTab = AValue; }
    void SetBlockAltEsc(bool AValue) override { FRules.AltEsc = AValue; }
    void SetBlockAltF4(bool AValue) override { FRules.AltF4 = AValue; }
    void SetBlockWinApps(bool AValue) override { FRules.WinApps = AValue; }
    void SetBlockCtrlEsc(bool AValue) { FRules.CtrlEsc = AValue; }
    void SetBlockCtrlEnter(bool AValue) { FRules.CtrlEnter = AValue; }
    void SetBlockCtrlAltEnter(bool AValue) { FRules.CtrlAltEnter = AValue; }
    void SetBlockCustomKey(bool AValue) { FRules.CustomKey = AValue; }
    void SetCustomKeyCode(uint32_t AKeysym) { FRules.CustomKeyCode = AKeysym; }
    void SetBlockPower(bool AValue);
    void SetBlockSleep(bool AValue);
    const TKeyBlockRules& Rules() const { return FRules; }

    // True: grab taken (three attempts, else std::runtime_error
    // "尝试3次锁键盘失败！"), then the shell lock when BlockCtrlAltDelete is
    // set. A second true does nothing. False: shell lock released (when
    // BlockCtrlAltDelete), grab and inhibitor dropped. Outside X11 true raises.
    void SetActive(bool AValue) override;
    bool Active() const override { return FActive; }
    // Keys the filter dropped since activation (for the log at release).
    int Swallowed() const { return FSwallowed; }

    bool nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr* AResult) override;

  private:
    // Whether the keyboard is ours now; false when the window is not viewable
    // or another client holds a grab.
    bool Grab();
    void Regrab();
    void LoadKeymap();
    uint32_t KeysymOf(uint8_t AKeycode) const;
    void UpdateInhibitor();

    std::function<uintptr_t()> FWindow;
    std::string FProgramDir;
    TKeyBlockRules FRules;
    bool FActive = false;
    int FSwallowed = 0;
    uint32_t FGrabWindow = 0;
    // Column 0 of the server's keymap: unshifted keysym per keycode.
    uint8_t FMinKeycode = 0;
    std::vector<uint32_t> FKeysyms;
    std::unique_ptr<QTimer> FWatchdog;
    std::unique_ptr<TPowerInhibitor> FInhibitor;
    std::unique_ptr<TShellLock> FShellLock;
};
