// The exam page container as the core sees it: load a page, call a page
// function, receive the page's commands. Free of Qt so that flows and the
// service manager can run against a scripted fake page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Receiver of page commands: (CmdName, CmdArgs) -> text returned to the page.
using TRecvCmdEvent = std::function<std::string(const std::string& CmdName, const std::string& CmdArgs)>;

class TWebCommBase {
  public:
    TWebCommBase() = default;
    virtual ~TWebCommBase() = default;
    TWebCommBase(const TWebCommBase&) = delete;
    TWebCommBase& operator=(const TWebCommBase&) = delete;

    // Starts loading a local page; true when the load was started.
    virtual bool Load(const std::string& FileName) = 0;
    // Queues the call CmdName('CmdArgs') in the page's main frame; returns
    // "execute js success!" or empty text on failure. Main thread only.
    virtual std::string PostCmd(const std::string& CmdName, const std::string& CmdArgs) = 0;
    // The browser control (a QWidget* in the Qt implementation).
    virtual void* GetContainer() = 0;
    // Offered every key event by the main window's application filter (a
    // QEvent* in the Qt implementation); true when it was handed to the page.
    virtual bool GetBrowserMsg(void* AMsg) = 0;
    virtual void ShowDevTools() = 0;

    const TRecvCmdEvent& OnRecvCmd() const { return FOnRecvCmd; }
    void SetOnRecvCmd(TRecvCmdEvent AValue) { FOnRecvCmd = std::move(AValue); }
    const std::string& PagePath() const { return FPagePath; }
    void SetPagePath(const std::string& AValue) { FPagePath = AValue; }
    const std::string& ErrorPage() const { return FErrorPage; }
    void SetErrorPage(const std::string& AValue) { FErrorPage = AValue; }
    // The folders (or single files) our pages and everything they load come
    // from, asked on the main thread at every navigation and request;
    // anything outside them is refused. Unset, every local file is refused.
    using TPageFolders = std::function<std::vector<std::string>()>;
    void SetPageFolders(TPageFolders AValue) { FPageFolders = std::move(AValue); }

    bool LoadPageSuccess() const { return FLoadPageSuccess; }
    bool CmdBusy() const { return FCmdBusy; }
    bool ContainerBusy() const { return FContainerBusy; }
    bool IsDocumentComplete() const { return FIsDocumentComplete; }

  protected:
    TRecvCmdEvent FOnRecvCmd;
    bool FLoadPageSuccess = false;
    std::string FPagePath;
    std::string FErrorPage;
    bool FCmdBusy = false;
    bool FContainerBusy = false;
    bool FIsDocumentComplete = true;
    TPageFolders FPageFolders;
};

// Creates the container inside AParentContainer (a QWidget* for the Qt
// implementation); AMsgHandle is the main window's handle. The program entry
// hands such a factory to the service manager.
using TWebCommFactory =
    std::function<std::unique_ptr<TWebCommBase>(uintptr_t AMsgHandle, void* AParentContainer)>;
