// A page container without a browser for headless tests of the core: records
// every PostCmd (with whether it ran on the main thread), completes page loads
// on a later turn of the event loop, and lets a test play the page's side by
// sending page commands to the receiver.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "container/uContainerCommBase.h"

class FakeWebComm : public TWebCommBase {
  public:
    struct TPostedCmd {
        std::string Name;
        std::string Args;
        bool OnMainThread = false;
    };

    FakeWebComm();
    ~FakeWebComm() override;

    // Records the page and marks the container busy; the load ends on a later
    // turn of the main thread's event loop (AutoLoadEnd) or by FinishLoad.
    bool Load(const std::string& FileName) override;
    std::string PostCmd(const std::string& CmdName, const std::string& CmdArgs) override;
    void* GetContainer() override { return nullptr; }
    bool GetBrowserMsg(void*) override { return false; }
    void ShowDevTools() override {}

    // Load end as the browser reports it: idle, complete, ":PageLoadCompleted"
    // to the receiver.
    void FinishLoad();
    // The page sends a command; the receiver's answer, or empty text without one.
    std::string SendCmd(const std::string& CmdName, const std::string& CmdArgs);

    void SetAutoLoadEnd(bool AValue) { FAutoLoadEnd = AValue; }
    // Called after each PostCmd has been recorded (a scripted page reacts here).
    void SetOnPostCmd(std::function<void(const TPostedCmd&)> AValue) { FOnPostCmd = std::move(AValue); }

    std::vector<TPostedCmd> Posted() const;
    std::vector<std::string> LoadedPages() const;
    // On the main thread: runs the event loop until at least ACount calls were
    // posted or ATimeoutMs passed; true when they were.
    bool WaitForPosted(size_t ACount, int ATimeoutMs) const;

  private:
    mutable std::mutex FLock;
    std::vector<TPostedCmd> FPosted;
    std::vector<std::string> FPages;
    bool FAutoLoadEnd = true;
    std::function<void(const TPostedCmd&)> FOnPostCmd;
    // Guards queued load ends against a container already destroyed.
    std::shared_ptr<bool> FAlive;
};
