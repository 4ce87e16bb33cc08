#include "container/uContainerCommCEF.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLayout>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>

#include <algorithm>
#include <cctype>
#include <exception>

#include "foundation/uLogger.h"
#include "foundation/uPathGuard.h"
#include "foundation/uTextUtil.h"

namespace {

// A single-quoted script string literal that gives the page exactly AText.
std::string QuoteScriptText(const std::string& AText) {
    std::string out;
    out.reserve(AText.size() + 16);
    out += '\'';
    for (char c : AText) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    out += '\'';
    return out;
}

QUrl PageUrl(const std::string& AName) {
    const QString name = QString::fromStdString(AName).trimmed();
    // Local paths are the rule; a full address is taken as given.
    if (name.startsWith("file:", Qt::CaseInsensitive) || name.startsWith("about:", Qt::CaseInsensitive) ||
        name.startsWith("qrc:", Qt::CaseInsensitive))
        return QUrl(name);
    return QUrl::fromLocalFile(QFileInfo(name).absoluteFilePath());
}

}  // namespace

// ---------------------------------------------------------------- TWebPage

TWebPage::TWebPage(QObject* AParent) : QWebEnginePage(AParent) {}

bool TWebPage::javaScriptPrompt(const QUrl& ASecurityOrigin, const QString& AMsg,
                                const QString& ADefaultValue, QString* AResult) {
    static const QString marker = QString::fromStdString(TExtension::PromptMarker());
    if (AMsg != marker)
        return QWebEnginePage::javaScriptPrompt(ASecurityOrigin, AMsg, ADefaultValue, AResult);
    std::string name;
    std::vector<std::string> args;
    if (!TExtension::DecodePayload(ADefaultValue, name, args)) {
        GlobalLogError("TWebPage.javaScriptPrompt err: %s", "malformed native call");
        return false;
    }
    // Only a frame whose document is one of our files reaches the client:
    // navigation and requests keep every other address out, and an origin
    // that is not a local file (an opaque or a network one) never counts.
    if (ASecurityOrigin.scheme() != QLatin1String("file") || (FUrlCheck && !FUrlCheck(url()))) {
        GlobalLogError("TWebPage: native call %s from %s refused", name.c_str(),
                       ASecurityOrigin.toString().toStdString().c_str());
        return false;
    }
    std::string ret;
    if (!FOnNativeCall || !FOnNativeCall(name, args, ret)) return false;
    if (AResult) *AResult = QString::fromStdString(ret);
    return true;
}

bool TWebPage::acceptNavigationRequest(const QUrl& AUrl, NavigationType AType, bool AIsMainFrame) {
    if (AType == QWebEnginePage::NavigationTypeBackForward) {
        GlobalLogInfo("TWebPage: back/forward navigation to %s refused",
                      AUrl.toString().toStdString().c_str());
        return false;
    }
    if (!FUrlCheck || !FUrlCheck(AUrl)) {
        GlobalLogError("TWebPage: %s navigation to %s refused (not one of our pages)",
                       AIsMainFrame ? "main frame" : "inner frame", AUrl.toString().toStdString().c_str());
        return false;
    }
    return QWebEnginePage::acceptNavigationRequest(AUrl, AType, AIsMainFrame);
}

QWebEnginePage* TWebPage::createWindow(WebWindowType AType) {
    GlobalLogError("TWebPage: new window (type %d) refused", static_cast<int>(AType));
    return nullptr;
}

// ---------------------------------------------------------------- TPageRequestGuard

TPageRequestGuard::TPageRequestGuard(TUrlCheck ACheck, QObject* AParent)
    : QWebEngineUrlRequestInterceptor(AParent), FCheck(std::move(ACheck)) {}

void TPageRequestGuard::interceptRequest(QWebEngineUrlRequestInfo& AInfo) {
    if (FCheck && FCheck(AInfo.requestUrl())) return;
    GlobalLogError("TWebPage: request for %s refused (not one of our files)",
                   AInfo.requestUrl().toString().toStdString().c_str());
    AInfo.block(true);
}

// ---------------------------------------------------------------- TWebCommCEF

TWebCommCEF::TWebCommCEF(uintptr_t AMsgHandle, QWidget* AParentContainer)
    : FExtension(std::make_shared<TExtension>()), FMsgHandle(AMsgHandle) {
    FChromium = new QWebEngineView(AParentContainer);  // owned by the parent; we delete it first
    auto* page = new TWebPage(FChromium);
    FChromium->setPage(page);
    FChromium->setContextMenuPolicy(Qt::NoContextMenu);

    QWebEngineScript script;
    script.setName(QStringLiteral("cef.exten"));
    script.setSourceCode(QString::fromStdString(TExtension::ScriptText()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    page->scripts().insert(script);

    TUrlCheck check = [this](const QUrl& AUrl) { return IsOurUrl(AUrl); };
    page->SetUrlCheck(check);
    page->setUrlRequestInterceptor(new TPageRequestGuard(check, page));
    page->SetOnNativeCall([this](const std::string& n, const std::vector<std::string>& a, std::string& r) {
        return DoNativeCall(n, a, r);
    });
    FExtension->SetOnSendCmd([this](const std::string& n, const std::string& a) { return DoSendCmd(n, a); });
    QObject::connect(page, &QWebEnginePage::loadingChanged, FChromium,
                     [this](const QWebEngineLoadingInfo& info) { DoLoadingChanged(info); });

    if (AParentContainer) {
        QLayout* layout = AParentContainer->layout();
        if (!layout) {
            layout = new QVBoxLayout(AParentContainer);
            layout->setContentsMargins(0, 0, 0, 0);
        }
        layout->addWidget(FChromium);
    }
    FChromium->raise();
    FChromium->show();

    FCmdBusy = false;
    FContainerBusy = false;
    FIsDocumentComplete = true;
}

TWebCommCEF::~TWebCommCEF() {
    GlobalLogInfo("TWebCommCEF.Destroy begin");
    FDevTools.reset();
    delete FChromium.data();  // no-op when the parent has already gone
    GlobalLogInfo("TWebCommCEF.Destroy end");
}

std::unique_ptr<TWebCommBase> TWebCommCEF::Create(uintptr_t AMsgHandle, void* AParentContainer) {
    return std::make_unique<TWebCommCEF>(AMsgHandle, static_cast<QWidget*>(AParentContainer));
}

bool TWebCommCEF::Load(const std::string& FileName) {
    try {
        FContainerBusy = true;
        if (Trim(FileName).empty()) return false;
        if (!FChromium) throw std::runtime_error("no browser");
        const QUrl url = PageUrl(FileName);
        if (!IsOurUrl(url)) {
            // Refused like a page that failed to load, and idle again so
            // that a flow waiting for it goes on.
            FLoadPageSuccess = false;
            FContainerBusy = false;
            FIsDocumentComplete = true;
            throw std::runtime_error("not one of our pages: " + FileName);
        }
        FIsDocumentComplete = false;
        GlobalLogInfo("Chromium start load page, path: %s", FileName.c_str());
        FPagePath = FileName;
        FChromium->load(url);
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("TWebCommCEF.Load err:%s", e.what());
        return false;
    }
}

std::string TWebCommCEF::PostCmd(const std::string& CmdName, const std::string& CmdArgs) {
    std::string result;
    FCmdBusy = true;
    try {
        if (!FChromium) throw std::runtime_error("no browser");
        const std::string script = CmdName + "(" + QuoteScriptText(CmdArgs) + ")";
        FChromium->page()->runJavaScript(QString::fromStdString(script));
        GlobalLogInfo("执行JS命令成功cmdName【%s】,cmdArgs:%s", CmdName.c_str(), CmdArgs.c_str());
        result = "execute js success!";
    } catch (const std::exception& e) {
        GlobalLogError("TWebCommCEF.PostCmd err:%s", e.what());
    }
    FCmdBusy = false;
    return result;
}

void* TWebCommCEF::GetContainer() {
    return FChromium.data();
}

bool TWebCommCEF::GetBrowserMsg(void* AMsg) {
    auto* event = static_cast<QEvent*>(AMsg);
    if (!event || !FChromium || FForwardingKey || event->type() != QEvent::KeyPress) return false;
    if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Backspace) return false;
    // Hand Backspace to the focused element of the page (a text field edits;
    // the browser itself never navigates on it).
    QWidget* target = FChromium->focusProxy() ? FChromium->focusProxy() : FChromium.data();
    std::unique_ptr<QEvent> copy(event->clone());
    FForwardingKey = true;
    QCoreApplication::sendEvent(target, copy.get());
    FForwardingKey = false;
    return true;
}

void TWebCommCEF::ShowDevTools() {
    if (!FChromium) return;
    if (!FDevTools) {
        FDevTools = std::make_unique<QWebEngineView>();
        FDevTools->setWindowTitle(QStringLiteral("DevTools"));
        FDevTools->resize(1000, 700);
        FChromium->page()->setDevToolsPage(FDevTools->page());
    }
    FDevTools->show();
    FDevTools->raise();
}

std::string TWebCommCEF::DoSendCmd(const std::string& CmdName, const std::string& CmdArgs) {
    return FOnRecvCmd ? FOnRecvCmd(CmdName, CmdArgs) : std::string();
}

bool TWebCommCEF::DoNativeCall(const std::string& AName, const std::vector<std::string>& AArgs,
                               std::string& ARetVal) {
    if (AName == TExtension::FRAME_LOAD_END) {
        DoLoadEnd();
        return true;
    }
    // The extension is shared so that a receiver freeing this container
    // during the call leaves it alive until the call returns.
    std::shared_ptr<TExtension> ext = FExtension;
    return ext->Execute(AName, AArgs, ARetVal);
}

bool TWebCommCEF::IsOurUrl(const QUrl& AUrl) const {
    // The empty documents a page may create for itself (and the view starts
    // with) hold nothing of anybody else's.
    if (AUrl.scheme() == QLatin1String("about"))
        return AUrl.path() == QLatin1String("blank") || AUrl.path() == QLatin1String("srcdoc");
    if (!AUrl.isLocalFile() || !FPageFolders) return false;
    return IsPathInside(AUrl.toLocalFile().toStdString(), FPageFolders());
}

void TWebCommCEF::DoLoadingChanged(const QWebEngineLoadingInfo& AInfo) {
    switch (AInfo.status()) {
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            DoLoadEnd();
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            GlobalLogWarning("TWebCommCEF load error %d (%s): %s", AInfo.errorCode(),
                             AInfo.errorString().toStdString().c_str(),
                             AInfo.url().toString().toStdString().c_str());
            DoLoadError(AInfo.url());
            break;
        default:
            break;
    }
}

void TWebCommCEF::DoLoadEnd() {
    GlobalLogInfo("%s 页面加载完成", FPagePath.c_str());
    FLoadPageSuccess = true;
    // Idle before the receiver runs, so that it may load the next page or
    // wait for the container without seeing a stale busy flag.
    FContainerBusy = false;
    FIsDocumentComplete = true;
    if (FOnRecvCmd) {
        TRecvCmdEvent receiver = FOnRecvCmd;  // the receiver may replace itself
        receiver(":PageLoadCompleted", "");
    }
}

void TWebCommCEF::DoLoadError(const QUrl& AFailedUrl) {
    FContainerBusy = true;
    const std::string page = LowerCase(Trim(FPagePath));
    // The address is compared as given and as a decoded local path, so that
    // a page whose path needs escaping in a URL is still recognised.
    const std::string failed = LowerCase(Trim(AFailedUrl.toString().toStdString()));
    const std::string failedPath =
        AFailedUrl.isLocalFile() ? LowerCase(Trim(AFailedUrl.toLocalFile().toStdString())) : "";
    const bool current = !page.empty() && (failed.find(page) != std::string::npos ||
                                           failedPath.find(page) != std::string::npos);
    if (current) {
        FLoadPageSuccess = false;
        if (!FErrorPage.empty() && QFileInfo(QString::fromStdString(FErrorPage)).isFile()) {
            Load(FErrorPage);
        } else {
            // Nothing more will load: the container is idle again, so that a
            // flow waiting to load its next page is not held for ever.
            FIsDocumentComplete = true;
        }
    }
    FContainerBusy = false;
}
