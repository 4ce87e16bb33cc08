// A scripted exam page for flow and command tests, without a browser.
//
// ScriptedPage is a page container (on FakeWebComm) that a test drives as the
// page would: Send() delivers a page command synchronously on the main thread
// and returns the command's answer; every page callback (PostCmd name + args)
// is recorded; each Load reports its load end (":PageLoadCompleted") on a later
// turn of the event loop. Attached to a TInvokeHelper it also records every UI
// notification. The waits spin the Qt event loop (no sleeps) until what they
// wait for has happened or the time is up.
//
// ScriptedSeat is a headless service manager whose page container is a
// ScriptedPage, with its UI bridge initialised and notifications recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "content/uGlobVar.h"
#include "engines/uEngineManager.h"
#include "foundation/InvokeHelper.h"
#include "service/uServiceManager.h"
#include "support/FakeWebComm.h"

class ScriptedPage : public FakeWebComm {
  public:
    // One recorded UI notification: its values and whether it ran on the main thread.
    struct TNotification {
        TVarArray Values;
        bool OnMainThread = false;
        int Code() const { return Values.empty() ? -1 : static_cast<int>(Values[0].AsInt()); }
    };

    ScriptedPage() = default;
    ~ScriptedPage() override;

    // Sends a page command as the page's script does (main thread only).
    std::string Send(const std::string& CmdName, const std::string& CmdArgs = "");

    // Records every notification of AHelper (replaces its receiver); detached
    // again by the destructor or DetachUi.
    void AttachUi(TInvokeHelper& AHelper);
    // AttachUi for a seat just started: the calls it queued while starting
    // (such as the missing kernel's error box) run first, and the records are
    // cleared, so a test sees only what it caused.
    void AttachUiAfterStartUp(TInvokeHelper& AHelper);
    void DetachUi();

    std::vector<TNotification> Notifications() const;
    std::vector<int> NotificationCodes() const;
    void ClearRecords();

    // Names of the recorded page callbacks, in order.
    std::vector<std::string> CallbackNames() const;
    // Recorded calls of the page function AName.
    std::vector<TPostedCmd> Callbacks(const std::string& AName) const;

    // Spin the event loop until the page function AName has been called
    // ACount times in all / a notification with ACode has arrived ACount times
    // / APred holds. True when it happened within ATimeoutMs.
    bool WaitForCallback(const std::string& AName, int ATimeoutMs, size_t ACount = 1) const;
    bool WaitForNotification(int ACode, int ATimeoutMs, size_t ACount = 1) const;
    static bool WaitUntil(const std::function<bool()>& APred, int ATimeoutMs);
    // Spins the event loop for AMs (lets queued calls that must NOT come run).
    static void RunEventsFor(int AMs);

  private:
    mutable std::mutex FUiLock;
    std::vector<TNotification> FNotifications;
    TInvokeHelper* FHelper = nullptr;
    // Callbacks before this index were cleared by ClearRecords.
    size_t FCallbackBase = 0;
};

// A service manager with a scripted page, headless: no configuration file,
// services or engines (module mn_Ecs), so nothing but the bridge and the page
// container is set up. AProgramDir is the program folder (bin/) of a seat tree.
struct ScriptedSeat {
    explicit ScriptedSeat(const std::string& AProgramDir = "") {
        if (!GlobVar) GlobVar = std::make_unique<TGlobVar>();
        Serv = std::make_unique<TServiceManager>(AProgramDir);
        Serv->SetWebCommFactory([this](uintptr_t, void*) {
            auto page = std::make_unique<ScriptedPage>();
            Page = page.get();
            return page;
        });
        Serv->SetEngineFactory([](const std::string&, int) { return std::unique_ptr<TEngineManager>(); });
        Serv->Init(0, mn_Ecs, nullptr);
        if (Page != nullptr && Serv->InvHelper() != nullptr) Page->AttachUiAfterStartUp(*Serv->InvHelper());
    }
    ~ScriptedSeat() {
        if (Page != nullptr) Page->DetachUi();
        Serv.reset();
    }
    ScriptedSeat(const ScriptedSeat&) = delete;
    ScriptedSeat& operator=(const ScriptedSeat&) = delete;

    std::unique_ptr<TServiceManager> Serv;
    ScriptedPage* Page = nullptr;
};
