// The page container over Qt WebEngine: a QWebEngineView filling its parent
// widget, with the script extension of TExtension injected into every frame.
// Everything here runs on the main (GUI) thread.
#pragma once

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include <cstdint>
#include <memory>

#include "container/uContainerCommBase.h"
#include "container/uTExtension.h"

class QWebEngineLoadingInfo;
class QWebEngineView;
class QWidget;

// Whether an address may be shown or loaded by our pages. Main thread.
using TUrlCheck = std::function<bool(const QUrl& AUrl)>;

// The page: answers the extension's prompts, refuses back/forward navigation,
// navigation to anything but our own files and every new window, and leaves
// every other prompt to the default dialog. Main thread.
class TWebPage : public QWebEnginePage {
  public:
    // Called with a decoded native call; false = not handled (prompt gives null).
    using TNativeCall = std::function<bool(const std::string& AName, const std::vector<std::string>& AArgs,
                                           std::string& ARetVal)>;

    explicit TWebPage(QObject* AParent);
    void SetOnNativeCall(TNativeCall AValue) { FOnNativeCall = std::move(AValue); }
    void SetUrlCheck(TUrlCheck AValue) { FUrlCheck = std::move(AValue); }

  protected:
    bool javaScriptPrompt(const QUrl& ASecurityOrigin, const QString& AMsg, const QString& ADefaultValue,
                          QString* AResult) override;
    bool acceptNavigationRequest(const QUrl& AUrl, NavigationType AType, bool AIsMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType AType) override;

  private:
    TNativeCall FOnNativeCall;
    TUrlCheck FUrlCheck;
};

// Blocks every request of the page (scripts, styles, images, frames, fetches)
// for an address outside our folders. Qt calls it on the main thread.
class TPageRequestGuard : public QWebEngineUrlRequestInterceptor {
  public:
    TPageRequestGuard(TUrlCheck ACheck, QObject* AParent);
    void interceptRequest(QWebEngineUrlRequestInfo& AInfo) override;

  private:
    TUrlCheck FCheck;
};

class TWebCommCEF : public TWebCommBase {
  public:
    // AParentContainer: the widget the browser fills; AMsgHandle: the main
    // window's handle (kept, not used here).
    TWebCommCEF(uintptr_t AMsgHandle, QWidget* AParentContainer);
    ~TWebCommCEF() override;

    // The factory handed to the service manager.
    static std::unique_ptr<TWebCommBase> Create(uintptr_t AMsgHandle, void* AParentContainer);

    bool Load(const std::string& FileName) override;
    std::string PostCmd(const std::string& CmdName, const std::string& CmdArgs) override;
    void* GetContainer() override;
    bool GetBrowserMsg(void* AMsg) override;
    void ShowDevTools() override;

    QWebEngineView* Chromium() const { return FChromium.data(); }
    uintptr_t MsgHandle() const { return FMsgHandle; }

  private:
    std::string DoSendCmd(const std::string& CmdName, const std::string& CmdArgs);
    bool DoNativeCall(const std::string& AName, const std::vector<std::string>& AArgs, std::string& ARetVal);
    void DoLoadingChanged(const QWebEngineLoadingInfo& AInfo);
    void DoLoadEnd();
    void DoLoadError(const QUrl& AFailedUrl);
    // An address inside the page folders (a local file, symlinks and ".."
    // resolved), or the empty page.
    bool IsOurUrl(const QUrl& AUrl) const;

    QPointer<QWebEngineView> FChromium;  // child of the parent container; deleted first by us
    std::shared_ptr<TExtension> FExtension;
    uintptr_t FMsgHandle;
    std::unique_ptr<QWebEngineView> FDevTools;
    bool FForwardingKey = false;
};
