// The seat client's entry: one copy per desk, one full-screen window, the
// managers built when the window is first shown and freed in order after it
// has closed. No command-line argument is read.
#include <sys/stat.h>

#include <QApplication>
#include <QScreen>
#include <QWebEngineView>

#include <cstdint>
#include <memory>

#include "app/uCloseRequests.h"
#include "app/uFrmMain.h"
#include "app/uHeadphoneMonitor.h"
#include "app/uRaKeyBlock.h"
#include "app/uShellLock.h"
#include "container/uContainerCommCEF.h"
#include "container/uWebEngineEnv.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "flow/uFlowManager.h"
#include "foundation/uCommFunc.h"
#include "foundation/uIniFile.h"
#include "foundation/uLogger.h"
#include "service/uServiceManager.h"

namespace {

// Runs after the message loop: the examinee's folders, then the flow manager
// (its event thread calls into the service manager), then the service manager.
void ExitSequence() {
    try {
        if (ServMngr) ServMngr->CleanStuFolder();
        std::unique_ptr<TFlowManager> flow = std::move(FlowMgr);
        flow.reset();
        std::unique_ptr<TServiceManager> serv = std::move(ServMngr);
        serv.reset();
    } catch (const std::exception& e) {
        GlobalLogError("TFrmMain.FormDestroy err: %s", e.what());
    }
    GlobalLogInfo("all end");
    CloseGlobalLog();
}

}  // namespace

int main(int argc, char** argv) {
    // Logs, the answer sheet, recordings, packages and unpacked papers are the
    // examinee's and the exam's: nobody else on the machine reads them.
    ::umask(077);
    // A second copy on the desk leaves at once: no window, no log line.
    if (IsAppRunning("QLR_PASS_CLIENT")) return 0;

    PrepareWebEngine();
    // No argument reaches Qt or the browser engine (which would take, e.g., a
    // DevTools port from them): the program itself reads none.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Quellar"));
    QApplication::setApplicationName(QStringLiteral("ExamClient"));
    // The window closing ends the loop; the exit sequence frees the rest.
    QApplication::setQuitOnLastWindowClosed(true);

    const std::string programDir = TDataStruct::ProgramDir();
    OpenGlobalLog(programDir + "LogCfg.ini", true, "logger_examclient");

    // A client that died while the seat was locked left the lock on: undo it
    // before anything else (whether this run locks or not).
    TShellLock::ReleaseStale(programDir);

    int rc = 0;
    {
        auto frm = std::make_unique<TFrmMain>();
        frm->SetHeadphoneMonitor(std::make_unique<TUdevHeadphoneMonitor>());
        frm->SetServiceSetup([w = frm.get(), programDir](TServiceManager& AServMngr) {
            AServMngr.SetWebCommFactory(TWebCommCEF::Create);
            AServMngr.SetKeyBlockFactory([w, programDir]() -> std::unique_ptr<TRaKeyBlockBase> {
                return std::make_unique<TRaKeyBlock>([w] { return static_cast<uintptr_t>(w->winId()); },
                                                     programDir);
            });
        });

        GlobVar = std::make_unique<TGlobVar>();
        GlobVar->ReadVar("EcpKey", "", "");

        // Other programs on the seat close the client through this window.
        const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
        const auto publish = [programDir](uintptr_t AWinId) {
            WriteIniInteger(programDir + "ExamClientInfo.dat", "MainInfo", "ClientHandle",
                            static_cast<int32_t>(static_cast<uint32_t>(AWinId)));
        };
        const auto handle = static_cast<uintptr_t>(frm->winId());
        publish(handle);
        TCloseRequests closeRequests(x11 ? handle : 0, [w = frm.get()] { w->close(); });
        frm->SetOnWinIdChange([&closeRequests, publish, x11](uintptr_t AWinId) {
            publish(AWinId);
            if (x11) closeRequests.SetWindowId(AWinId);
        });

        // Full screen also without a window manager (a kiosk session may run none).
        if (const QScreen* screen = QGuiApplication::primaryScreen()) frm->setGeometry(screen->geometry());
        frm->showFullScreen();
        rc = app.exec();
        frm->hide();
        frm->SetOnWinIdChange(nullptr);
        ExitSequence();
    }
    return rc;
}
