/*
 * Drives the exam seat's services from start-up to shutdown. The constructor builds the folder
 * layout, examinee record, archive driver and two worker threads; Init then picks the service type
 * from the local config, links to the room server when Redis is chosen, and creates the status,
 * transfer and user-information managers. During the exam it turns server answers into the
 * examinee record and FTP endpoints, unpacks the paper, writes the listening answers and packs
 * them with a manifest and event chain on the packing thread under FPackLock, then checks, uploads
 * and verifies the package. Separate locks guard the shared state: FStatusLock for the record and
 * last status, FEventLock for evidence files, FAnswerFilesLock for the packed-file list and
 * FNetHandlerLock for the network handlers. Destroy takes everything down in a fixed order, worker
 * threads first.
 */
#include "service/uServiceManager.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "content/uAnswerManifest.h"
#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uPaper.h"
#include "content/uStuInfo.h"
#include "content/uTtpInfo.h"
#include "engines/uEngineManager.h"
#include "foundation/InvokeHelper.h"
#include "foundation/uClientCfg.h"
#include "foundation/uCommFunc.h"
#include "foundation/uCrc32.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uTextUtil.h"
#include "foundation/uThreadUtil.h"
#include "serverlink/uDataTransServFtp.h"
#include "serverlink/uExamStatusManager.h"
#include "serverlink/uNetCmdManager.h"
#include "serverlink/uUserInfoManager.h"

namespace fs = std::filesystem;

std::unique_ptr<TServiceManager> ServMngr;

namespace {

// InitService asks for the round identity up to this many times and sleeps kBatchIdentifyPause
// after each empty answer, so three empty answers cost about 600 ms before the start counts as
// failed.
constexpr int kBatchIdentifyAttempts = 3;
// A photo that does not come within this is not waited for.
constexpr int kPhotoTimeoutMs = 15000;
constexpr auto kBatchIdentifyPause = std::chrono::milliseconds(200);
// The report the seat sends when its answer package is incomplete; a restored
// flow does not repeat it.
constexpr int kStatusIncompletePackage = 8;

// An empty path is reported missing without touching the file system, and the error_code overload
// keeps an access error from throwing.
bool FileExists(const std::string& APath) {
    std::error_code ec;
    return !APath.empty() && fs::exists(fs::path(APath), ec);
}

// The status codes that end an exam: done, incomplete package, terminated,
// abnormal speech.
bool IsFinalStatus(int AName) {
    // Code 8 is the same value as kStatusIncompletePackage, which CleanStuFolder sends when a
    // package fails its check.
    return AName == 7 || AName == 8 || AName == 9 || AName == 10;
}

bool DirExists(const std::string& APath) {
    std::error_code ec;
    return !APath.empty() && fs::is_directory(fs::path(APath), ec);
}

// An item id names one folder under the paper folder; it must not climb out.
bool IsPlainName(const std::string& AName) {
    // Rejects the empty name, the dot names, any slash and an embedded NUL, so that paperPath +
    // itemId names a folder directly under the paper folder. Example: "../x" is refused, while
    // "A01" passes.
    return !AName.empty() && AName != "." && AName != ".." && AName.find('/') == std::string::npos &&
           AName.find('\0') == std::string::npos;
}

std::string ExamineeIdJson(const std::string& AExamId) {
    // A one-member JSON object keyed ExamineeID, the form in which GetRestoreInfo and Logout name
    // the examinee to the server.
    return TJsonUtil::ToJson({"ExamineeID"}, {TVariant(AExamId)});
}

// Copies IP, Port (21 by default, as decimal text), UserName and Password.
void ReadEndpoint(const nlohmann::json& AObj, IFtp& AFtp) {
    AFtp.IP = TJsonUtil::GetString(AObj, "IP", "");
    // Port is stored as text, the form that IniFtpInfo receives it in; a missing Port gives "21".
    AFtp.Port = std::to_string(TJsonUtil::GetInt(AObj, "Port", 21));
    AFtp.UserName = TJsonUtil::GetString(AObj, "UserName", "");
    AFtp.Password = TJsonUtil::GetString(AObj, "Password", "");
}

const nlohmann::json& MemberObject(const nlohmann::json& AObj, const char* AName) {
    const auto it = AObj.find(AName);
    // A missing member, or one that is not an object, throws; InitUserInfo catches this and
    // returns false.
    if (it == AObj.end() || !it->is_object()) throw std::runtime_error(std::string("没有对象 ") + AName);
    return *it;
}

}  // namespace

// ---- Start-up and shutdown ----

TServiceManager::TServiceManager(const std::string& AProgramDir) {
    // FAnswerComplete starts true and is cleared only by a failed save or pack, so it tells
    // whether every pack of this session worked; Reset sets it back to true.
    FAutoTestCount = 0;
    FAnswerComplete = true;
    FIsErrBatch = false;
    FExamStatusTips.clear();
    FInvHelper = std::make_unique<TInvokeHelper>();
    FDatStruct = std::make_unique<TDataStruct>(AProgramDir);
    // The archive driver needs the layout's bin folder, so FDatStruct has to be built first.
    FCompress = std::make_unique<TCompress7z>(FDatStruct->BinPath());
    FStuInfo = std::make_unique<TStudentInfo>();
    FFtpInfo = std::make_unique<TFtpInfo>();
    FTtpObj = std::make_unique<TTtpInfo>();
    FExamStatus = std::make_unique<TExamStatus>();
    FImagLoader = std::make_unique<TImageLoaderBase>();
    // Two workers: FPackThread runs the packing jobs one after another, and FRoomThread runs photo
    // transfers so that they never queue behind a pack.
    FPackThread = std::make_unique<TJobThread>("FPackThread");
    FRoomThread = std::make_unique<TJobThread>("FRoomThread");
}

TServiceManager::~TServiceManager() {
    Destroy();
}

void TServiceManager::SetImageLoader(std::unique_ptr<TImageLoaderBase> ALoader) {
    // A null loader is replaced by the base loader, so the member is not null after this call.
    FImagLoader = ALoader ? std::move(ALoader) : std::make_unique<TImageLoaderBase>();
}

void TServiceManager::AddInitErr(const std::string& AText) {
    // Logs and records the error; NoteInitErr only records it, for callers that have logged
    // already.
    GlobalLogError("%s", AText.c_str());
    NoteInitErr(AText);
}

void TServiceManager::NoteInitErr(const std::string& AText) {
    std::lock_guard<std::mutex> lock(FInitErrLock);
    // Errors are also noted from off the main thread (package checks, kernel start-up reports),
    // hence the lock.
    FInitErrList.push_back(AText);
}

void TServiceManager::ClearInitErrs() {
    std::lock_guard<std::mutex> lock(FInitErrLock);
    FInitErrList.clear();
}

std::vector<std::string> TServiceManager::InitErrList() const {
    std::lock_guard<std::mutex> lock(FInitErrLock);
    // Returns a copy, so the caller can read it while other threads go on adding errors.
    return FInitErrList;
}

void TServiceManager::Init(uintptr_t AMsgHandle, TModuleName AModuleName, void* ABrowserContainer) {
    // The program entry creates the global state; a host that did not gets one here.
    if (!GlobVar) GlobVar = std::make_unique<TGlobVar>();

    // A failed hidden-window init is recorded, but start-up goes on; the UI notifications below
    // all go through FInvHelper.
    if (!FInvHelper->Init()) AddInitErr("获取隐藏窗口失败！");

    // Shared by both module kinds. A failing InitDefault of the layout is only logged, and the
    // record and the global defaults are still set from that layout.
    auto initDefaults = [this] {
        try {
            FDatStruct->InitDefault();
        } catch (const std::exception& e) {
            GlobalLogError("TServiceManager.Init InitDefault err: %s", e.what());
        }
        FStuInfo->InitDefault(*FDatStruct);
        GlobVar->InitDefault(FDatStruct->StuPaperPath());
    };

    if (AModuleName == mn_Ecp) {
        initDefaults();
        if (!GlobVar->InitCfg(FDatStruct->BinPath() + "ExamClient.config")) AddInitErr("获取local配置失败！");

        // An injected IP source or MAC lookup takes the place of the system calls. Only the first
        // address listed is used, for both the local IP and the MAC key.
        const std::vector<std::string> ips = FIpListSource ? FIpListSource() : GetLocalIpList();
        // No address at all is the same failure as loopback only: the exam room cannot reach the seat.
        if (ips.empty() || ips.front() == "127.0.0.1") {
            AddInitErr("获取本地网络IP地址信息时发生错误");
        } else {
            GlobVar->SetLocalIP(ips.front());
            GlobVar->SetMacKey(FMacLookup ? FMacLookup(ips.front()) : GetMacByIp(ips.front()));
            if (GlobVar->MacKey().empty()) AddInitErr("获取本地Mac地址时发生错误");
        }

        // Any configured service type other than Redis falls back to the no-server variant.
        FServType = GlobVar->ClientCfg().LocalParam()->ServiceType() == st_REDIS ? st_REDIS : st_None;
        // The channel names are set before StartServerLink and InitService, which read them to
        // build the link and the managers.
        GlobVar->SetCoreCmdChannel("CoreCmdList");
        GlobVar->SetShellCmdListChannel("ShellCmdList");
        GlobVar->SetClientCmdListChannel("ClientCmdList");
        GlobVar->SetHeartbeatChannel("HeartbeatChannel");
        // The link starts before InitService, because InitService at once asks the
        // user-information service for the round identity.
        if (FServType == st_REDIS) StartServerLink();
        if (!InitService(FServType)) AddInitErr("启动服务失败！");
    } else if (AModuleName == mn_Ecl) {
        initDefaults();
        // The Ecl module reads its settings through LoadEclConfig and runs without a server in
        // every case.
        LoadEclConfig();
        FServType = st_None;
        if (!InitService(st_None)) AddInitErr("启动服务失败！");
    }

    // Browser type 0 means the CEF container; any other value creates no container here.
    if (GlobVar->ClientCfg().LocalParam()->BrowserType() == 0) {
        GlobalLogInfo("Current browser control is 【CEF】!");
        try {
            if (!FWebCommFactory) throw std::runtime_error("no page container factory");
            FWebContainer = FWebCommFactory(AMsgHandle, ABrowserContainer);
            if (!FWebContainer) throw std::runtime_error("the factory made no container");
            // The client's own files: the pages, the theme and task pictures
            // it hands to them, the current examinee's folder and photo.
            FWebContainer->SetPageFolders([this] {
                // The list is built again on each call, so it follows the current examinee's
                // folder and photo; after Destroy it is empty.
                if (!FDatStruct) return std::vector<std::string>();
                std::vector<std::string> folders{FDatStruct->ModulesPath(), FDatStruct->ThemePath(),
                                                 FDatStruct->TTPPath(), FDatStruct->StuPath()};
                // The examinee's photo may still be in the temporary folder:
                // that one file, not the folder.
                if (FStuInfo && !FStuInfo->PhotoFile().empty()) folders.push_back(FStuInfo->PhotoFile());
                return folders;
            });
        } catch (const std::exception& e) {
            GlobalLogError("TServiceManager.Init WebContainer err: %s", e.what());
            AddInitErr("创建浏览容器失败！");
        }
    }

    // A failed keyboard lock is only a warning and does not become an init error.
    if (!InitSuperLock(true)) GlobalLogWarning("锁键盘失败！");

    try {
        // A kernel that fails to start is both recorded and pushed to the UI as WMKERNELERROR,
        // whether StartEngine returns false or throws.
        if (!StartEngine()) {
            NoteInitErr("启动kernel失败！");
            FInvHelper->NotifyUIASync({WMKERNELERROR});
        }
        GlobalLogInfo("初始化引擎完成!");
    } catch (const std::exception& e) {
        GlobalLogError("启动kernel失败！ %s", e.what());
        NoteInitErr("启动kernel失败！");
        FInvHelper->NotifyUIASync({WMKERNELERROR});
    }
}

void TServiceManager::StartServerLink() {
    AssertMainThread("TServiceManager.StartServerLink");
    const TLocalParam& local = *GlobVar->ClientCfg().LocalParam();
    // Each seat answers on its own channel, named after its seat number, so
    // the room can tell the seats apart and address one.
    GlobVar->SetKey("Ecp" + local.EcpId());
    // An empty prefix gets the default. The prefix and the seat key together give this seat's
    // receive channel through ClientChannelName.
    if (GlobVar->ClientCmdChannelPrefix().empty()) GlobVar->SetClientCmdChannelPrefix("Ecp.Cmd.");
    GlobVar->SetPort(std::to_string(local.RedisPort()));
    const std::string from =
        TNetCmdManager::ClientChannelName(GlobVar->ClientCmdChannelPrefix(), GlobVar->Key());
    GlobalLogInfo("TServiceManager.StartServerLink: %s:%d as %s", local.EmpIphost().c_str(),
                  local.RedisPort(), from.c_str());
    // NetCmdMgr is global; Destroy is what resets it.
    NetCmdMgr =
        std::make_unique<TNetCmdManager>(local.EmpIphost(), local.RedisPort(), local.RedisPassword(),
                                         GlobVar->RedisConnectTimeout(), GlobVar->RedisReadTimeout(), from);
    // The flow manager binds its handlers later; they are looked up per call.
    NetCmdMgr->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& ACmd) { DoRecvNetCmd(ACmd); });
    NetCmdMgr->SetOnNetStatusChange([this](bool ANetState) { DoNetStatusChange(ANetState); });
    // Start comes last, so no command or status change arrives before both handlers are wired.
    NetCmdMgr->Start();
}

namespace {

// Main thread: the handler lock for writing, while the worker holding it for
// reading may be waiting for a main-thread call. Polled with try_lock, not a
// timed lock: ThreadSanitizer does not see the clock-based rwlock call that
// try_lock_for makes, and would report every handler change as a race.
std::unique_lock<std::shared_mutex> LockHandlers(std::shared_mutex& ALock) {
    std::unique_lock<std::shared_mutex> lock(ALock, std::defer_lock);
    // While the main thread spins on try_lock it runs the queued main-thread calls, so a worker
    // inside DoRecvNetCmd that waits on such a call can finish and drop its read lock. A blocking
    // lock here would wait on that worker forever.
    while (!lock.try_lock()) {
        RunWaitingCalls();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lock;
}

}  // namespace

void TServiceManager::SetOnRecvNetCmd(TOnReceiveNetCmd AValue) {
    auto lock = LockHandlers(FNetHandlerLock);
    // The handler is replaced under the write lock, so no worker can be calling it during the
    // swap.
    FOnRecvNetCmd = std::move(AValue);
}

void TServiceManager::SetOnNetStatusChange(TNetStateChangeEvent AValue) {
    auto lock = LockHandlers(FNetHandlerLock);
    FOnNetStatusChange = std::move(AValue);
}

void TServiceManager::DoRecvNetCmd(const std::vector<TNetCmd>& ACmd) {
    // A read lock: several network callbacks may run at once, but none of them while a handler is
    // being swapped.
    std::shared_lock<std::shared_mutex> lock(FNetHandlerLock);
    // With no handler set, the command is dropped without a trace.
    if (FOnRecvNetCmd) FOnRecvNetCmd(ACmd);
}

void TServiceManager::DoNetStatusChange(bool ANetState) {
    std::shared_lock<std::shared_mutex> lock(FNetHandlerLock);
    if (FOnNetStatusChange) FOnNetStatusChange(ANetState);
}

bool TServiceManager::InitService(TServiceType AServiceType) {
    try {
        // A factory, when set, replaces the default manager, and a factory that returns null fails
        // the start.
        FExamStatusMgr = FExamStatusFactory ? FExamStatusFactory(AServiceType)
                                            : std::make_unique<TExamStatusManager>(
                                                  GlobVar->ShellCmdListChannel(), "", AServiceType);
        if (!FExamStatusMgr) throw std::runtime_error("no exam status service");
        // The status manager has already been started when a missing round identity later fails
        // the start.
        FExamStatusMgr->Start();
        FDataTransMgr = std::make_unique<TDataTransServFtp>(FDatStruct->BinPath() + "Ftp_C");
        FUserInfoMgr = FUserInfoFactory
                           ? FUserInfoFactory(AServiceType)
                           : std::make_unique<TUserInfoManager>(GlobVar->CoreCmdChannel(), "", AServiceType);
        if (!FUserInfoMgr) throw std::runtime_error("no user information service");
        // Each attempt overwrites the global round identity, and the loop stops at the first
        // non-empty answer. The warning is logged after the pause, so the last empty attempt also
        // costs a pause.
        for (int attempt = 1; attempt <= kBatchIdentifyAttempts; ++attempt) {
            GlobVar->SetBatchIdentify(FUserInfoMgr->GetBatchIdentify());
            if (!GlobVar->BatchIdentify().empty()) break;
            std::this_thread::sleep_for(kBatchIdentifyPause);
            GlobalLogWarning("InitService Warn[%d]: 没有取到当前的场次标识！", attempt);
        }
        if (GlobVar->BatchIdentify().empty()) {
            GlobalLogError("InitService err: 没有取到当前的场次标识！");
            // A missing round identity fails the service start, and Init records that as an init
            // error.
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("InitService err: %s", e.what());
        return false;
    }
}

bool TServiceManager::InitSuperLock(bool Value) {
    try {
        // With IsSuperLock at zero or below, both locking and releasing do nothing and report
        // success.
        if (!GlobVar || GlobVar->ClientCfg().ClientCfgInfo()->IsSuperLock() <= 0) return true;
        // Nothing was locked, so there is nothing to release.
        if (!Value && !FSuperLock) return true;
        // The lock object comes only from the factory, on first use; without a factory a lock
        // request fails, and Init turns that into a warning.
        if (!FSuperLock) {
            if (!FKeyBlockFactory) throw std::runtime_error("no keyboard lock on this desk");
            FSuperLock = FKeyBlockFactory();
            if (!FSuperLock) throw std::runtime_error("no keyboard lock on this desk");
        }
        // Every key combination is marked for blocking on each call, and SetActive then switches
        // them on or off together, so a release keeps the settings and only deactivates them.
        FSuperLock->SetBlockCtrlAltDelete(true);
        FSuperLock->SetBlockCtrl(true);
        FSuperLock->SetBlockAltTab(true);
        FSuperLock->SetBlockAltEsc(true);
        FSuperLock->SetBlockAltF4(true);
        FSuperLock->SetBlockWinApps(true);
        FSuperLock->SetActive(Value);
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("InitSuperLock err: %s", e.what());
        return false;
    }
}

void TServiceManager::LoadEclConfig() {
    try {
        TClientCfg& cfg = GlobVar->ClientCfg();
        // The Ecl config copies the wait time and the keyboard-lock switch into ClientCfgInfo,
        // where InitSuperLock reads the switch. A failed load is only logged and leaves the
        // defaults in place.
        cfg.LoadLocalCfg(FDatStruct->BinPath() + "ExamClient.config");
        cfg.ClientCfgInfo()->SetTestDevPreWaitTime(cfg.EclConfig()->TestDevPreWaitTime());
        cfg.ClientCfgInfo()->SetIsSuperLock(cfg.EclConfig()->IsSuperLock());
    } catch (const std::exception& e) {
        GlobalLogError("LoadEclConfig err:%s", e.what());
    }
}

bool TServiceManager::StartEngine() {
    // Without global state the evaluation mode is 0.
    const int evalMode = GlobVar ? GlobVar->ClientCfg().ClientCfgInfo()->IsEvalMode() : 0;
    const std::string kernelPath = FDatStruct->KernelPath();
    // The scoring kernel loads its speech model for seconds: it starts once the
    // login page is there (StartKernelInBackground), not on the way to it.
    FEngineMgr = FEngineFactory ? FEngineFactory(kernelPath, evalMode)
                                : std::make_unique<TEngineManager>(kernelPath, "", evalMode, nullptr,
                                                                   TEngineEvalWaits{}, TKernelStart::Later);
    // True only when a manager exists, has a helper and the helper's Start succeeds; Init treats
    // anything else as a kernel failure.
    return FEngineMgr && FEngineMgr->EngineHelper() && FEngineMgr->EngineHelper()->Start();
}

void TServiceManager::StartKernelInBackground() {
    AssertMainThread("TServiceManager.StartKernelInBackground");
    if (!FEngineMgr) return;
    // A weak token: the failure report is dropped if this manager is gone by the time the callback
    // runs.
    const std::weak_ptr<const void> target = FAlive;
    FEngineMgr->StartEngineAsync([this, target](const std::string& AError) {
        GlobalLogError("启动kernel失败！ %s", AError.c_str());
        // Recording the error and telling the UI happen on the main thread through PostToMain, and
        // only while the token is alive.
        PostToMain(target, [this] {
            NoteInitErr("启动kernel失败！");
            if (FInvHelper) FInvHelper->NotifyUIASync({WMKERNELERROR});
        });
    });
}

void TServiceManager::SetAutoItControl(TAutoItOutput AOutput) {
    FAutoItData = std::move(AOutput);
}

void TServiceManager::Reset() {
    // Only per-examinee state goes: the globals return to the paper path, and evaluation nodes,
    // the record, FTP and TTP info, audition lines, the packed-file list and init errors are
    // cleared. The layout, managers and threads stay.
    if (GlobVar) GlobVar->Reset(FDatStruct ? FDatStruct->StuPaperPath() : std::string());
    if (FEngineMgr) FEngineMgr->ClearEvalNode();
    FAnswerComplete = true;
    FAutoTestCount = 0;
    {
        // Status reports read the record from any thread, under this lock.
        auto record = std::make_unique<TStudentInfo>();
        // The new record is built outside the lock and only swapped in under it; the old record is
        // freed after the lock is released, since the lock guard is destroyed before it.
        std::lock_guard<std::mutex> lock(FStatusLock);
        FStuInfo.swap(record);
    }
    FFtpInfo = std::make_unique<TFtpInfo>();
    FTtpObj = std::make_unique<TTtpInfo>();
    FAuditionInfo.clear();
    SetAnswerFilesList({});
    ClearInitErrs();
}

void TServiceManager::Destroy() {
    // Makes a second run do nothing, since the destructor calls Destroy again.
    if (FDestroyed) return;
    FDestroyed = true;
    try {
        GlobalLogInfo("TServiceManager.Destroy begin");
        // Packs still queued use the layout, the record and the archive driver:
        // they finish before anything goes.
        FRoomThread.reset();
        FPackThread.reset();
        // Kept for the end: the layout is freed before the engines.
        const std::string kernelExe = FDatStruct ? FDatStruct->KernelPath() + "kernel2" : std::string();
        FAnswerInfoFile.reset();
        GlobalLogInfo("FAnswerInfoFile end");
        // The keyboard lock is released while GlobVar still exists, because InitSuperLock reads
        // the config through it.
        InitSuperLock(false);
        GlobalLogInfo("InitSuperLock end");
        GlobalLogInfo("FPhaseProviderMgr end");
        FDataTransMgr.reset();
        GlobalLogInfo("FDataTransMgr end");
        FExamStatusMgr.reset();
        GlobalLogInfo("FExamStatusMgr end");
        FWebContainer.reset();
        GlobalLogInfo("FWebContainer end");
        FDatStruct.reset();
        GlobalLogInfo("FDatStruct end");
        FImagLoader.reset();
        GlobalLogInfo("FImagLoader end");
        FTtpObj.reset();
        GlobalLogInfo("FTtpObj end");
        // The global state goes after the keyboard lock is released and before the network link.
        GlobVar.reset();
        GlobalLogInfo("FGlobvar end");
        FUserInfoMgr.reset();
        GlobalLogInfo("FUserInfo end");
        FCompress.reset();
        GlobalLogInfo("FCompress end");
        FStuInfo.reset();
        GlobalLogInfo("FStuInfo end");
        GlobalLogInfo("FSecurity end");
        FSuperLock.reset();
        GlobalLogInfo("FSuperLock end");
        FInvHelper.reset();
        GlobalLogInfo("FInvHelper end");
        ClearInitErrs();
        GlobalLogInfo("FInitErrList end");
        // The link goes after the user-information and status managers, whose requests run over
        // it.
        if (NetCmdMgr) NetCmdMgr.reset();
        GlobalLogInfo("TNetCmdMgr.Destroy end");
        {
            // Freed under FStatusLock because SendExamState and LastExamStatus may be reading it
            // from another thread.
            std::lock_guard<std::mutex> lock(FStatusLock);
            FExamStatus.reset();
        }
        GlobalLogInfo("FSecurity end");
        FAuditionInfo.clear();
        GlobalLogInfo("FSecurity end");
        SetAnswerFilesList({});
        FOralList.clear();
        FFtpInfo.reset();
        FEngineMgr.reset();
        // Only the kernel of this installation: another seat's or tool's
        // kernel2 on the same machine is left alone.
        if (!kernelExe.empty() && GetProcessIdByPath(kernelExe) != 0) {
            GlobalLogInfo("kernel还在运行之中，强制结束kernel进程！");
            KillProcessByPath(kernelExe);
        }
        GlobalLogInfo("FEngineManager end");
        GlobalLogInfo("TServiceManager.Destroy end");
    } catch (const std::exception& e) {
        GlobalLogError("TServiceManager.Destroy err: %s", e.what());
    }
}

// ---- Status, page callbacks, theme files ----

void TServiceManager::SendExamState(int AName, TStatusHandler AHandler, const std::string& AMessage,
                                    const std::string& ACrcCode, const std::string& ASpeechLevel) {
    try {
        std::unique_ptr<TExamStatus> copy;
        {
            std::lock_guard<std::mutex> lock(FStatusLock);
            // After Destroy, or before the global state exists, nothing is sent.
            if (!FExamStatus || !GlobVar) return;
            // For an erroneous round every examinee-specific field is blanked and the speech level
            // is sent as "0", so the report carries only the seat and the round.
            const bool errBatch = FIsErrBatch.load();
            const std::string none;
            FExamStatus->SetStatus(
                GlobVar->Key(), GlobVar->ClientCfg().LocalParam()->EcpId(), GlobVar->LocalIP(),
                GlobVar->AgentCmdChannelPrefix(), GlobVar->ClientCmdChannelPrefix(),
                errBatch ? none : FStuInfo->ExamineeId(), errBatch ? none : FStuInfo->Name(), AName, AHandler,
                AMessage, errBatch ? none : ACrcCode, GlobVar->BatchIdentify(),
                errBatch ? none : FStuInfo->PaperCode(), errBatch ? none : FExamStatusTips,
                errBatch ? std::string("0") : ASpeechLevel, 0);
            // A copy is taken under the lock and sent outside it, so the manager can queue it
            // while FExamStatus is changed again.
            copy = FExamStatus->Clone();
        }
        if (FExamStatusMgr) FExamStatusMgr->SendExamStatus(std::move(copy));
    } catch (const std::exception& e) {
        GlobalLogError("TServiceManager.SendExamState err: %s", e.what());
    }
    // Runs even when building or sending the report failed, so the final status still reaches the
    // event chain and the package.
    if (AHandler == SetExamState && IsFinalStatus(AName)) RecordFinalStatus(AName, AMessage);
}

// An exam that ends (done, incomplete, terminated, abnormal speech) leaves its
// final status in the event chain, and the chain goes into the package.
void TServiceManager::RecordFinalStatus(int AName, const std::string& AMessage) {
    // Nothing is recorded without an open answer sheet and a known examinee.
    if (!FAnswerInfoFile || !FStuInfo || FStuInfo->ExamineeId().empty()) return;
    RecordExamEvent("final status", {std::to_string(AName), AMessage});
    // The package name and sheet path are taken now, so a later Reset cannot change what the
    // queued pack writes.
    RunOnPackWorker([this, package = FDatStruct->StuAnsPath() + FStuInfo->ExamineeId() + ".oef",
                     sheet = FAnswerInfoFile->FileName()] { CreateAnswerOEF(package, {sheet}); });
}

void TServiceManager::ReSendExamState() {
    try {
        std::unique_ptr<TExamStatus> copy;
        {
            std::lock_guard<std::mutex> lock(FStatusLock);
            // A repeat of an incomplete-package report is suppressed; any other last status is
            // sent again as it stood.
            if (!FExamStatus || FExamStatus->ModName() == kStatusIncompletePackage) return;
            copy = FExamStatus->Clone();
        }
        if (FExamStatusMgr) FExamStatusMgr->SendExamStatus(std::move(copy));
    } catch (const std::exception& e) {
        GlobalLogError("TServiceManager.ReSendExamState err: %s", e.what());
    }
}

std::unique_ptr<TExamStatus> TServiceManager::LastExamStatus() const {
    std::lock_guard<std::mutex> lock(FStatusLock);
    // A copy, so the caller never shares the object the lock guards.
    return FExamStatus ? FExamStatus->Clone() : nullptr;
}

void TServiceManager::NotifyJsCmdEnd(const std::string& CmdName, const std::string& CmdArgs) {
    if (!FInvHelper) return;
    // The container is looked up when the call runs: it may be gone by then.
    FInvHelper->InvokeAsync({CmdName, CmdArgs}, [this](const TVarArray& AArgs) {
        // Both the command name and its arguments are needed; a shorter array is dropped.
        if (FWebContainer && AArgs.size() >= 2)
            FWebContainer->PostCmd(AArgs[0].AsString(), AArgs[1].AsString());
    });
}

void TServiceManager::ShowStatusImg(const std::string& TipFile) {
    if (FInvHelper) FInvHelper->NotifyUISync({WMSHOWSTATUS, TipFile});
}

void TServiceManager::LoadImg(void* AImg, const std::string& AFile, bool IsAdjust) {
    try {
        // With IsAdjust the name is mapped into the TTP image folder through AdjustPath; errors
        // are only logged.
        const std::string file = IsAdjust ? FTtpObj->AdjustPath(AFile, FDatStruct->TTPImgPath()) : AFile;
        if (FImagLoader) FImagLoader->LoadImg(AImg, file);
    } catch (const std::exception& e) {
        GlobalLogError("TServiceManager.LoadImg err: %s", e.what());
    }
}

std::string TServiceManager::GetSoundFile(const std::string& ASndFile) {
    // Unlike LoadImg, this does not catch, so an AdjustPath error reaches the caller.
    return FTtpObj->AdjustPath(ASndFile, FDatStruct->TTPSoundPath());
}

void TServiceManager::SetFtpInfo(std::unique_ptr<TFtpInfo> AValue) {
    // A null value becomes an empty record, which keeps FFtpInfo non-null for GetRestoreInfo and
    // the transfers.
    FFtpInfo = AValue ? std::move(AValue) : std::make_unique<TFtpInfo>();
}

void TServiceManager::SetEngineMgr(std::unique_ptr<TEngineManager> AValue) {
    FEngineMgr = std::move(AValue);
}

void TServiceManager::SetAnswerInfoFile(std::unique_ptr<TAnswerXML> AValue) {
    FAnswerInfoFile = std::move(AValue);
}

// ---- Examinee record and folders ----

bool TServiceManager::GetUserInfo(const std::string& AInputId, const std::string& AReserved,
                                  std::string& infoStr, std::string& errMsg) {
    try {
        if (!FUserInfoMgr) throw std::runtime_error("no user information service");
        bool isLegal = false;
        // If the service throws, isLegal stays false and the exception's text becomes errMsg for
        // the page.
        FUserInfoMgr->GetStudentInfo(AInputId, AReserved, isLegal, infoStr, errMsg);
        return isLegal;
    } catch (const std::exception& e) {
        GlobalLogError("GetUserInfo err: %s", e.what());
        errMsg = e.what();
        return false;
    }
}

bool TServiceManager::InitUserInfo(const std::string& AInfoStr) {
    // Blank input is refused without any log line.
    if (Trim(AInfoStr).empty()) return false;
    try {
        const nlohmann::json root = nlohmann::json::parse(AInfoStr);
        if (!root.is_object()) throw std::runtime_error("not a JSON object");
        // Both objects are looked up before anything is set, so an answer missing either one
        // leaves the record as it was.
        const nlohmann::json& info = MemberObject(root, "ExamineeInfo");
        const nlohmann::json& ftp = MemberObject(root, "PhotoFtpInfo");
        FStuInfo->SetName(TJsonUtil::GetString(info, "ExamineeName", ""));
        FStuInfo->SetGender(TJsonUtil::GetString(info, "Gender", ""));
        // The photo is a file of the temporary folder: a folder part in the
        // service's answer is not followed.
        const std::string photo = fs::path(TJsonUtil::GetString(info, "Photograph", "")).filename().string();
        // filename() drops any folder part, and a bare ".." is also refused, which leaves the path
        // as the temp folder alone. Example: "x/../p.jpg" becomes TempPath + "p.jpg".
        FStuInfo->SetPhotoFile(FDatStruct->TempPath() + (photo == ".." ? std::string() : photo));
        // The seat code comes from the local config, not from the server.
        FStuInfo->SetSeatCode(GlobVar->ClientCfg().LocalParam()->EcpId());
        IFtp endpoint;
        ReadEndpoint(ftp, endpoint);
        // Path is read only here; GetRestoreInfo later refreshes the other endpoint fields but
        // keeps each Path.
        endpoint.Path = TJsonUtil::GetString(ftp, "Path", "");
        FFtpInfo->FPhoto = endpoint;
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("InitUserInfo err: %s", e.what());
        return false;
    }
}

bool TServiceManager::CreateTaskDir() {
    try {
        // The task folders come first; the examinee's folder is made only once the id is known.
        FDatStruct->InitTaskDynDir(FStuInfo->ManagerCenterId(), FStuInfo->TaskId(), FStuInfo->BatchId());
        if (!FStuInfo->ExamineeId().empty()) FDatStruct->InitStuDynDir(FStuInfo->ExamineeId());
        std::error_code ec;
        const fs::path photo(FStuInfo->PhotoFile());
        // A photo in the temp folder is copied into the examinee folder once and the record then
        // points at the copy; an existing copy is kept, not overwritten.
        if (!FStuInfo->PhotoFile().empty() && fs::is_regular_file(photo, ec)) {
            const fs::path copy = fs::path(FDatStruct->StuPath()) / photo.filename();
            if (!fs::exists(copy, ec)) fs::copy_file(photo, copy);
            FStuInfo->SetPhotoFile(copy.string());
        }
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("CreateTaskDir Err: %s", e.what());
        return false;
    }
}

bool TServiceManager::GetRestoreInfo() {
    try {
        if (!FUserInfoMgr) throw std::runtime_error("no user information service");
        std::string info, msg;
        // The examinee is named as JSON; a refusal or a missing reply gives false and a logged
        // message.
        const bool ok = FUserInfoMgr->GetRestoreInfo(ExamineeIdJson(FStuInfo->ExamineeId()), info, msg);
        if (!ok) {
            GlobalLogError("GetRestoreInfo failed: %s", msg.c_str());
            return false;
        }
        try {
            const nlohmann::json root = nlohmann::json::parse(info);
            if (!root.is_object()) throw std::runtime_error("not a JSON object");
            // The one reply fills all three endpoints with the same address and account, while
            // each keeps its own Path. A reply that is not a JSON object is only logged, still
            // counts as success, and leaves the endpoints as they were.
            for (IFtp* ftp : {&FFtpInfo->FPhoto, &FFtpInfo->FAnswer, &FFtpInfo->FPaper}) {
                const std::string path = ftp->Path;
                ReadEndpoint(root, *ftp);
                ftp->Path = path;
            }
        } catch (const std::exception& e) {
            GlobalLogError("GetRestoreInfo err: %s", e.what());
        }
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("GetRestoreInfo err: %s", e.what());
        return false;
    }
}

bool TServiceManager::Logout() {
    try {
        if (!FUserInfoMgr) throw std::runtime_error("no user information service");
        // Only the success flag comes back; the service's message is not passed up.
        return FUserInfoMgr->Logout(ExamineeIdJson(FStuInfo->ExamineeId()));
    } catch (const std::exception& e) {
        GlobalLogError("Logout err: %s", e.what());
        return false;
    }
}

// ---- Paper resources ----

bool TServiceManager::UnZipFile(const std::string& AZipFile, const std::string& ADestDir, bool IsNeedPwd,
                                const std::string& PassWord, bool IsDelZip) {
    try {
        if (!FileExists(AZipFile)) {
            GlobalLogError("文件%s不存在！", AZipFile.c_str());
            return false;
        }
        // A driver of its own: the package's (FCompress) belongs to the packing
        // lock, and a paper may be unpacked while an answer is being packed.
        TCompress7z unzip(FDatStruct->BinPath());
        const bool ok = unzip.UnZipPackage(AZipFile, ADestDir, "", IsNeedPwd, PassWord);
        if (ok && IsDelZip) {
            std::error_code ec;
            // With IsDelZip, success also needs the zip's removal, so a failed delete turns a good
            // unpack into false.
            return fs::remove(fs::path(AZipFile), ec) && !ec;
        }
        return ok;
    } catch (const std::exception& e) {
        GlobalLogError("解压%s异常，err: %s", AZipFile.c_str(), e.what());
        return false;
    }
}

bool TServiceManager::UnzipAndCheckResource() {
    try {
        const std::string paperPath = FDatStruct->StuPaperPath();
        for (const auto& section : GlobVar->Paper().Sections()) {
            for (const auto& [itemId, item] : section->Items()) {
                // An item id that could leave the paper folder aborts the whole check through the
                // catch.
                if (!IsPlainName(itemId)) throw std::runtime_error("非法的小题编号: [" + itemId + "]");
                const std::string zip = paperPath + itemId + ".zip";
                // The first missing or failed zip ends the scan, and later items stay packed.
                if (!FileExists(zip)) {
                    GlobalLogError("小题：%s不存在！", zip.c_str());
                    return false;
                }
                // Each item unpacks with its own password into a folder named after it, and the
                // zip itself is kept.
                if (!UnZipFile(zip, paperPath + itemId + "/", true, item->ZipPassword(), false)) {
                    GlobalLogError("小题：%s解压失败！！", zip.c_str());
                    return false;
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("Init Paper FilePath And Check Resource err: %s", e.what());
        return false;
    }
}

std::optional<std::map<std::string, int>> TServiceManager::GetDurationList() {
    try {
        if (!FUserInfoMgr) throw std::runtime_error("no user information service");
        const std::string durationStr = FUserInfoMgr->GetDurationList(FStuInfo->ExamineeId());
        GlobalLogInfo("durationStr:%s", durationStr.c_str());
        // Empty text and an empty object both mean no list; a parse error or a non-object throws
        // into the error path, which also returns no list.
        if (Trim(durationStr).empty()) return std::nullopt;
        const nlohmann::json root = nlohmann::json::parse(durationStr);
        if (!root.is_object()) throw std::runtime_error("not a JSON object");
        if (root.empty()) return std::nullopt;
        std::map<std::string, int> list;
        for (auto it = root.begin(); it != root.end(); ++it)
            list[it.key()] = TJsonUtil::GetInt(root, it.key(), 0);
        return list;
    } catch (const std::exception& e) {
        GlobalLogError("Get Duration List Err: %s", e.what());
        return std::nullopt;
    }
}

bool TServiceManager::InitSectionDuration() {
    const auto list = GetDurationList();
    if (!list) return false;
    for (const auto& section : GlobVar->Paper().Sections()) {
        const auto it = list->find(section->Name());
        // A section missing from the list ends the loop: later sections keep their old durations,
        // and the result is still true.
        if (it == list->end()) {
            GlobalLogError("Init Section Duration durationList不存在key:%s", section->Name().c_str());
            break;
        }
        section->SetDuration(it->second);
    }
    return true;
}

// ---- Audio test and answers ----

std::string TServiceManager::GetAutoTestInfoFileName() {
    // The examinee's audition sheet in the answer folder, named by id; it is also the file packed
    // after the listening answers.
    return FDatStruct->StuAnsPath() + FStuInfo->ExamineeId() + ".xml";
}

void TServiceManager::WriteAutoTestInfo(bool TestResult) {
    if (TestResult) {
        // Lines add up over repeated tests; a failed test writes no audio line, and every test
        // ends with a date line.
        FAuditionInfo.emplace_back("audio=AudioTest.wov");
        FAuditionInfo.emplace_back("status=成功");
    } else {
        FAuditionInfo.emplace_back("status=失败");
    }
    FAuditionInfo.push_back("date=" + NowText());
}

namespace {

// The answers of the current section's listening questions, written into the
// sheet (what SaveListeningAnswerToIni packs afterwards); the questions
// written go to AWritten. A question left blank in this session keeps the
// answer an earlier session on this seat gave (the examinee sits on after a
// crash); the paper lists every question with an empty answer to begin with.
void WriteListeningAnswers(TAnswerXML* ASheet, std::vector<std::string>& AWritten) {
    if (!ASheet) throw std::runtime_error("no answer sheet");
    const TSection& section = GlobVar->Paper().CurrentSection();
    for (const auto& [itemId, item] : section.Items()) {
        for (const auto& [questionId, question] : item->Questions()) {
            // A missing answer and an empty one count alike as blank here.
            const std::string* answer = section.ListeningAnswers().Find(questionId);
            // Example: blank now and "B" on the sheet from an earlier session, so the question is
            // skipped and keeps "B"; blank now and blank on the sheet, so it is written with an
            // empty answer.
            if ((!answer || answer->empty()) && !ASheet->Answer(questionId).empty()) {
                GlobalLogInfo("SaveListeningAnswerToIni: 试题%s保留之前的答案", questionId.c_str());
                continue;
            }
            // Only a question absent from the listening answers warns; an empty answer is written
            // without a warning.
            if (!answer) GlobalLogWarning("SaveListeningAnswerToIni: 试题%s没有答案", questionId.c_str());
            ASheet->WriteAnswer(questionId, {"resid=" + item->ResId(), "type=" + section.SecType(),
                                             "index=" + std::to_string(question->QuestionIndex()),
                                             "answer=" + (answer ? *answer : std::string())});
            // Only questions actually written are named in the event.
            AWritten.push_back(questionId);
        }
    }
}

}  // namespace

void TServiceManager::SaveListeningAnswerToIni() {
    // Runs at the end of a section: whatever goes wrong here must not keep the
    // section from ending, so it is logged and the package marked incomplete.
    try {
        std::vector<std::string> written;
        WriteListeningAnswers(FAnswerInfoFile.get(), written);
        // The event is recorded before packing, so the package's event chain already holds it.
        RecordExamEvent("answers saved", written);
        // This variant packs on the calling thread, which CreateAnswerOEF requires to be off the
        // main thread.
        CreateAnswerOEF(FDatStruct->StuAnsPath() + FStuInfo->ExamineeId() + ".oef",
                        {GetAutoTestInfoFileName()});
    } catch (const std::exception& e) {
        FAnswerComplete = false;
        GlobalLogError("SaveListeningAnswerToIni err: %s", e.what());
    }
}

void TServiceManager::SaveListeningAnswerToIni(const std::weak_ptr<const void>& ATarget,
                                               std::function<void()> ADone) {
    AssertMainThread("TServiceManager.SaveListeningAnswerToIni");
    try {
        std::vector<std::string> written;
        WriteListeningAnswers(FAnswerInfoFile.get(), written);
        RecordExamEvent("answers saved", written);
        CreateAnswerOEFAsync(FDatStruct->StuAnsPath() + FStuInfo->ExamineeId() + ".oef",
                             {GetAutoTestInfoFileName()}, ATarget, [done = std::move(ADone)](bool) {
                                 if (done) done();
                             });
        // Returning here leaves the post below to the failure path alone, so ADone never runs
        // twice.
        return;
    } catch (const std::exception& e) {
        FAnswerComplete = false;
        GlobalLogError("SaveListeningAnswerToIni err: %s", e.what());
    }
    // Nothing to pack: the step after it goes on at once, as after a pack.
    if (ADone) PostToMain(ATarget, std::move(ADone));
}

void TServiceManager::CreateAnswerOEFAsync(const std::string& aAnswerFile,
                                           const std::vector<std::string>& aAnswers,
                                           const std::weak_ptr<const void>& ATarget,
                                           std::function<void(bool AOk)> ADone) {
    // Arguments are captured by value because the job runs later on the packing thread.
    RunOnPackWorker([this, aAnswerFile, aAnswers, ATarget, done = std::move(ADone)] {
        const bool ok = CreateAnswerOEF(aAnswerFile, aAnswers);
        // ADone is posted back to the main thread, and dropped if the target has gone.
        if (done) PostToMain(ATarget, [done, ok] { done(ok); });
    });
}

void TServiceManager::RunOnPackWorker(std::function<void()> AJob) {
    // Once the packing thread is gone or refuses jobs, the job is logged and dropped, not run
    // inline.
    if (!FPackThread || !FPackThread->Queue(std::move(AJob)))
        GlobalLogError("TServiceManager.RunOnPackWorker err: %s", "the packing worker has ended");
}

bool TServiceManager::CreateAnswerOEF(const std::string& aAnswerFile,
                                      const std::vector<std::string>& aAnswers) {
    std::vector<std::string> files;
    std::string fileText;
    for (const std::string& f : aAnswers) {
        // Missing files are skipped, not treated as errors; the quoted list only feeds the log
        // messages.
        if (!FileExists(f)) continue;
        files.push_back(f);
        fileText += " \"" + f + "\"";
    }
    fileText = Trim(fileText);
    AssertOffMainThread("TServiceManager.CreateAnswerOEF");
    // Nothing to pack counts as success and leaves any existing package as it was.
    if (files.empty()) {
        GlobalLogWarning("答卷包%s：没有要压缩的文件", aAnswerFile.c_str());
        return true;
    }
    try {
        // FPackLock serialises every use of FCompress and every write of a package.
        std::lock_guard<std::mutex> pack(FPackLock);
        if (!FCompress) FCompress = std::make_unique<TCompress7z>(FDatStruct->BinPath());
        // The manifest and event chain are recorded and added to the list before zipping, so they
        // travel inside the package.
        AddTamperEvidence(aAnswerFile, "packed", files);
        const bool ok = FCompress->ZipFiles(files, aAnswerFile, true, "");
        if (!ok) {
            FAnswerComplete = false;
            GlobalLogError("压缩文件%s到答卷包%s失败！", fileText.c_str(), aAnswerFile.c_str());
            // The manifest now names files the package lacks.
            RestoreEvidence(aAnswerFile);
        }
        return ok;
    } catch (const std::exception& e) {
        FAnswerComplete = false;
        GlobalLogError("压缩文件%s到答卷包%s异常，err: %s", fileText.c_str(), aAnswerFile.c_str(), e.what());
        return false;
    }
}

// Records the files about to be packed in the folder's manifest and event
// chain, and adds both to AFiles. A failure here is logged and packing goes
// on: the answers matter more than their evidence.
void TServiceManager::AddTamperEvidence(const std::string& APackage, const std::string& AEvent,
                                        std::vector<std::string>& AFiles) {
    // Evidence lives in the package's folder, beside the answer files.
    const std::string folder = std::filesystem::path(APackage).parent_path().string() + "/";
    try {
        std::lock_guard<std::mutex> lock(FEventLock);
        // FEventLock keeps manifest writes from interleaving with RecordExamEvent's appends on
        // other threads.
        TAnswerManifest::Record(folder, AEvent, AFiles, FChainKey);
        // Added only after Record succeeds, so a failed record packs the answers without their
        // evidence.
        AFiles.push_back(folder + TAnswerManifest::kManifestFile);
        AFiles.push_back(folder + TAnswerManifest::kEventsFile);
    } catch (const std::exception& e) {
        GlobalLogError("答卷包%s的校验清单写入失败: %s", APackage.c_str(), e.what());
    }
}

void TServiceManager::RestoreEvidenceAsync(const std::string& APackage) {
    // Takes FPackLock itself, as RestoreEvidence expects its caller to hold it, the way
    // CreateAnswerOEF does.
    RunOnPackWorker([this, APackage] {
        std::lock_guard<std::mutex> pack(FPackLock);
        RestoreEvidence(APackage);
    });
}

// The manifest is written before 7-Zip runs, so that the package carries it;
// a pack that failed or was killed leaves the folder's copy naming files the
// package never got. The package's own copy is the truth. The event log is
// kept: its events did happen.
void TServiceManager::RestoreEvidence(const std::string& APackage) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // With no package there is nothing to restore from.
    if (!fs::is_regular_file(APackage, ec)) return;
    const std::string folder = fs::path(APackage).parent_path().string() + "/";
    // A scratch folder beside the package, emptied before and after use.
    const std::string work = folder + ".manifest-restore/";
    try {
        if (!FCompress) FCompress = std::make_unique<TCompress7z>(FDatStruct->BinPath());
        fs::remove_all(work, ec);
        // Only the manifest is extracted; if the package has none, the folder's copy stays.
        if (!FCompress->UnZipPackage(APackage, work, TAnswerManifest::kManifestFile, true) ||
            !fs::is_regular_file(work + TAnswerManifest::kManifestFile, ec)) {
            GlobalLogWarning("答卷包%s中没有可用的校验清单，保留考生文件夹中的清单", APackage.c_str());
        } else {
            std::lock_guard<std::mutex> lock(FEventLock);
            // Moved into place under FEventLock, so no evidence write runs in between.
            fs::rename(work + TAnswerManifest::kManifestFile, folder + TAnswerManifest::kManifestFile, ec);
            if (ec) throw std::runtime_error(ec.message());
            GlobalLogInfo("答卷包%s的校验清单已恢复到考生文件夹", APackage.c_str());
        }
    } catch (const std::exception& e) {
        GlobalLogError("答卷包%s的校验清单恢复失败: %s", APackage.c_str(), e.what());
    }
    // The scratch folder is removed even after an error.
    fs::remove_all(work, ec);
}

std::string TServiceManager::PackagedExamEvent(const std::string& APackage) {
    namespace fs = std::filesystem;
    AssertOffMainThread("TServiceManager.PackagedExamEvent");
    std::error_code ec;
    // Returns empty both for a missing package and for one without events, so callers cannot tell
    // the two apart.
    if (!fs::is_regular_file(APackage, ec)) return {};
    const std::string work = fs::path(APackage).parent_path().string() + "/.events-check/";
    std::string last;
    try {
        // FPackLock keeps the package from being rewritten while it is read.
        std::lock_guard<std::mutex> pack(FPackLock);
        if (!FCompress) FCompress = std::make_unique<TCompress7z>(FDatStruct->BinPath());
        fs::remove_all(work, ec);
        // Only the events file is extracted to the scratch folder, where LastExamEvent reads the
        // last event.
        if (FCompress->UnZipPackage(APackage, work, TAnswerManifest::kEventsFile, true))
            last = TAnswerManifest::LastExamEvent(work);
    } catch (const std::exception& e) {
        GlobalLogError("答卷包%s的事件记录读取失败: %s", APackage.c_str(), e.what());
    }
    fs::remove_all(work, ec);
    return last;
}

void TServiceManager::RecordExamEvent(const std::string& AEvent, const std::vector<std::string>& ANames) {
    try {
        const std::string folder = FDatStruct ? FDatStruct->StuAnsPath() : std::string();
        // A missing answer folder is only logged, and the exam goes on without the event.
        if (folder.empty() || !DirExists(folder)) throw std::runtime_error("no answer folder");
        std::lock_guard<std::mutex> lock(FEventLock);
        TAnswerManifest::AppendEvent(folder, AEvent, ANames, FChainKey);
    } catch (const std::exception& e) {
        GlobalLogError("考试事件%s未能记录: %s", AEvent.c_str(), e.what());
    }
}

// CheckAnswerOEF reads the packed-file list on the packing thread while other code adds to it, so
// every access copies or replaces it under FAnswerFilesLock.
std::vector<std::string> TServiceManager::AnswerFilesList() const {
    std::lock_guard<std::mutex> lock(FAnswerFilesLock);
    return FAnswerFilesList;
}

void TServiceManager::AddAnswerFile(const std::string& AName) {
    std::lock_guard<std::mutex> lock(FAnswerFilesLock);
    FAnswerFilesList.push_back(AName);
}

void TServiceManager::SetAnswerFilesList(std::vector<std::string> ANames) {
    std::lock_guard<std::mutex> lock(FAnswerFilesLock);
    FAnswerFilesList = std::move(ANames);
}

// The sheet is the truth: the package must hold every file this session
// packed and every file the sheet beside it names (answers of an earlier
// session on this seat included). What is missing is packed again from the
// answer folder; a package 7-Zip cannot update is set aside and built anew.
bool TServiceManager::CheckAnswerOEF(const std::string& aAnswerFile) {
    AssertOffMainThread("TServiceManager.CheckAnswerOEF");
    try {
        std::lock_guard<std::mutex> pack(FPackLock);
        if (!FCompress) FCompress = std::make_unique<TCompress7z>(FDatStruct->BinPath());
        namespace fs = std::filesystem;
        const fs::path package(aAnswerFile);
        const std::string folder = package.parent_path().string() + "/";
        // Names are file names relative to the package folder: this session's packed list plus
        // every file the sheet names, without duplicates. Example: list {a.wov} and sheet {a.wov,
        // b.wov} give {a.wov, b.wov}.
        std::vector<std::string> names = AnswerFilesList();
        std::vector<std::string> named;
        // The sheet is the package's stem with .xml, so 123.oef is checked against 123.xml.
        if (TAnswerXML::NamedFiles(folder + package.stem().string() + ".xml", named)) {
            for (const std::string& n : named)
                if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        }
        // A package that holds every name passes without repacking.
        if (FCompress->CheckZipFile(aAnswerFile, names, true, "")) return true;
        // With no names and a failed check, there is nothing to repack from.
        if (names.empty()) return false;

        std::vector<std::string> files;
        std::string missing;
        for (const std::string& n : names) {
            // Files missing from the folder as well are logged, and they keep the result false
            // even after a successful repack.
            if (FileExists(folder + n)) {
                files.push_back(folder + n);
            } else {
                missing += " " + n;
            }
        }
        GlobalLogError("答卷包%s不完整，从考生文件夹重新打包", aAnswerFile.c_str());
        if (!missing.empty())
            GlobalLogError("答卷包%s缺少的文件在考生文件夹中也不存在:%s", aAnswerFile.c_str(),
                           missing.c_str());
        if (files.empty()) return false;
        // The repack carries fresh evidence, recorded as "repacked".
        AddTamperEvidence(aAnswerFile, "repacked", files);
        // The in-place update is tried first.
        if (!FCompress->ZipFiles(files, aAnswerFile, true, "")) {
            // A fresh package is built beside the old one first: when 7-Zip
            // itself fails (missing, hanging) the old package stays in place.
            std::error_code ec;
            const std::string fresh = aAnswerFile + ".new";
            fs::remove(fresh, ec);
            if (!FCompress->ZipFiles(files, fresh, true, "")) {
                fs::remove(fresh, ec);
                GlobalLogError("答卷包%s无法更新，也无法重新生成，保留原答卷包", aAnswerFile.c_str());
                return false;
            }
            if (fs::exists(package, ec)) {
                // The damaged package is kept under a time suffix, not deleted.
                const std::string aside = aAnswerFile + ".damaged-" + std::to_string(std::time(nullptr));
                fs::rename(package, aside, ec);
                GlobalLogError("答卷包%s无法更新，已另存为%s并重新生成", aAnswerFile.c_str(), aside.c_str());
            }
            fs::rename(fresh, package, ec);
            // A failed rename throws, so the result is false and the fresh package stays under its
            // .new name.
            if (ec) throw std::runtime_error("rename " + fresh + ": " + ec.message());
        }
        // True only when nothing was missing and the rebuilt package now holds every name.
        return missing.empty() && FCompress->CheckZipFile(aAnswerFile, names, true, "");
    } catch (const std::exception& e) {
        GlobalLogError("检查答卷包%s完整性失败，err: %s", aAnswerFile.c_str(), e.what());
        return false;
    }
}

bool TServiceManager::SendAnswerToRoom(const std::string& APackage, std::string& ACrc, std::string& AError) {
    AssertOffMainThread("TServiceManager.SendAnswerToRoom");
    // ACrc stays empty on any failure before the checksum is taken.
    ACrc.clear();
    try {
        if (!FDataTransMgr || !FFtpInfo) throw std::runtime_error("no file transfer");
        // Each upload first refreshes the endpoints from the server, and a failed refresh stops
        // the upload.
        if (!GetRestoreInfo()) {
            AError = "没有取到答卷上传地址";
            return false;
        }
        const IFtp& ftp = FFtpInfo->FAnswer;
        const std::string name = fs::path(APackage).filename().string();
        // An empty remote Path puts the package at the FTP root under its own name.
        const std::string remote = ftp.Path.empty() ? name : ftp.Path + "/" + name;
        FDataTransMgr->IniFtpInfo(ftp.IP, ftp.Port, ftp.UserName, ftp.Password);
        TFtpProcessInfo transfer;
        if (!FDataTransMgr->FileService(APackage, remote, true, transfer, nullptr)) {
            AError = "答卷包上传失败";
            return false;
        }
        // The local file's CRC goes to the server through CheckAnswerPackage, and the upload
        // counts only if that check passes.
        uint32_t crc = 0;
        if (!FileCrc32(APackage, crc)) {
            AError = "答卷包读取失败";
            return false;
        }
        ACrc = Crc32Text(crc);
        if (!CheckAnswerPackage(ACrc)) {
            AError = "答卷包校验失败";
            return false;
        }
        GlobalLogInfo("SendAnswerToRoom: %s -> %s:%s/%s CRC %s", APackage.c_str(), ftp.IP.c_str(),
                      ftp.Port.c_str(), remote.c_str(), ACrc.c_str());
        return true;
    } catch (const std::exception& e) {
        AError = e.what();
        GlobalLogError("SendAnswerToRoom err: %s", e.what());
        return false;
    }
}

void TServiceManager::FetchPhotoFromRoom(const std::string& APhotoFile) {
    AssertMainThread("TServiceManager.FetchPhotoFromRoom");
    // Runs only with a room server and a live manager; otherwise no photo is fetched.
    if (FServType != st_REDIS || !FFtpInfo || !FStuInfo || !FDatStruct || !FRoomThread) return;
    const std::string name = fs::path(APhotoFile).filename().string();
    if (name.empty()) return;
    // The endpoint, names and examinee are copied now, so the job never reads members from the
    // room thread.
    const IFtp ftp = FFtpInfo->FPhoto;
    const std::string remote = ftp.Path.empty() ? name : ftp.Path + "/" + name;
    const std::string examinee = FStuInfo->ExamineeId();
    const std::string tool = FDatStruct->BinPath() + "Ftp_C";
    const std::weak_ptr<const void> target = FAlive;
    FRoomThread->Queue([this, ftp, remote, APhotoFile, examinee, tool, target] {
        // Its own driver: a photo never waits for, or stops, an answer transfer.
        TDataTransServFtp transfer(tool);
        transfer.SetTimeoutMs(kPhotoTimeoutMs);
        transfer.IniFtpInfo(ftp.IP, ftp.Port, ftp.UserName, ftp.Password);
        TFtpProcessInfo info;
        // A failed transfer is only logged, and the record keeps its earlier photo.
        if (!transfer.FileService(APhotoFile, remote, false, info, nullptr)) {
            GlobalLogError("FetchPhotoFromRoom: 取考生照片失败 %s", remote.c_str());
            return;
        }
        PostToMain(target, [this, APhotoFile, examinee] {
            // If the examinee changed in the meantime, the photo is not set on the new record.
            if (!FStuInfo || FStuInfo->ExamineeId() != examinee) return;
            FStuInfo->SetPhotoFile(APhotoFile);
            GlobalLogInfo("FetchPhotoFromRoom: %s", APhotoFile.c_str());
        });
    });
}

bool TServiceManager::CheckAnswerPackage(const std::string& ACrcCode) {
    try {
        if (!FUserInfoMgr) throw std::runtime_error("no user information service");
        // The check names the task, the batch, the examinee and the package CRC.
        const std::string params =
            TJsonUtil::ToJson({"TaskID", "BatchNum", "ExamineeID", "CrcCode"},
                              {TVariant(FStuInfo->TaskId()), TVariant(FStuInfo->BatchId()),
                               TVariant(FStuInfo->ExamineeId()), TVariant(ACrcCode)});
        std::string msg;
        const bool ok = FUserInfoMgr->CheckAnswer(params, msg);
        if (!ok) {
            GlobalLogError("答卷包校验失败！ %s", msg.c_str());
            // A refused check is also recorded as an init error, visible through InitErrList.
            NoteInitErr("答卷包校验失败！");
        }
        return ok;
    } catch (const std::exception& e) {
        GlobalLogError("答卷包校验失败！ %s", e.what());
        NoteInitErr("答卷包校验失败！");
        return false;
    }
}

// ---- Clean-up and automation ----

void TServiceManager::CleanStuFolder() {
    try {
        GlobalLogInfo("CleanStuFolder begin");
        const std::string paperPath = FDatStruct->StuPaperPath();
        GlobalLogInfo("FServManager.DatStruct.StuPaperPath : %s", paperPath.c_str());
        const std::string ansPath = FDatStruct->StuAnsPath();
        // The loose files may be the only intact copy of an answer: they go
        // only once every answer sheet's package is known to hold them.
        if (DirExists(ansPath) && !AnswerPackagesVerified(ansPath)) {
            GlobalLogError("CleanStuFolder: 答卷包不完整，保留考生答题文件 %s", ansPath.c_str());
            // Sends the incomplete-package status (8), which also records a final event, and keeps
            // all files.
            SendExamState(8, SetExamState, "答卷包不完整", "", "");
            GlobalLogInfo("CleanStuFolder end");
            return;
        }
        // The paper folder goes whole, but only the listed kinds go from the answer folder, so the
        // .oef packages stay.
        if (!paperPath.empty()) DeleteDirectory(paperPath, false);
        GlobalLogInfo("考试成功完成，清空考生数据文件！");
        if (DirExists(ansPath)) {
            for (const char* mask : {"*.wov", "*.dat", "*.xml", "*.irp"}) DeleteFilesByMask(ansPath + mask);
        }
        const std::string tempPath = FDatStruct->TempPath();
        // Every file in the temp folder goes, the downloaded photo included.
        if (DirExists(tempPath)) DeleteFilesByMask(tempPath + "*.*");
        GlobalLogInfo("CleanStuFolder end");
    } catch (const std::exception& e) {
        GlobalLogError("CleanStuFolder err: %s", e.what());
    }
}

bool TServiceManager::AnswerPackagesVerified(const std::string& AAnsPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    bool ok = true;
    for (const auto& entry : fs::directory_iterator(AAnsPath, ec)) {
        if (entry.path().extension() != ".xml") continue;
        std::vector<std::string> named;
        if (!TAnswerXML::NamedFiles(entry.path().string(), named)) continue;  // not an answer sheet
        const std::string package = AAnsPath + entry.path().stem().string() + ".oef";
        // 7-Zip never runs on the main thread.
        auto check = [this, package] { return FileExists(package) && CheckAnswerOEF(package); };
        // On the main thread the check runs on a new thread and is waited for, so the main thread
        // still blocks but 7-Zip does not run on it; off the main thread it runs inline.
        const bool verified = IsOnMainThread() ? std::async(std::launch::async, check).get() : check();
        // Every sheet is checked even after a failure, so each bad package gets logged.
        if (!verified) {
            GlobalLogError("CleanStuFolder: 答卷包%s未通过校验", package.c_str());
            ok = false;
        }
    }
    return ok;
}

void TServiceManager::DoOutputData(const std::string& StepName, const std::string& StatusDes) {
    // Steps reach the automation output as "step|status".
    if (FAutoItData) FAutoItData(StepName + "|" + StatusDes);
}

void TServiceManager::DoOutputDataByExamStatusFile(const std::string& StepName,
                                                   const std::string& ExamStatusFile) {
    static const std::pair<const char*, const char*> kStatusWords[] = {
        {"Choose.jpg", "choose"}, {"ListenPrompt.jpg", "play"}, {"Prepare.jpg", "prepare"},
        {"Wait.jpg", "wait"},     {"Recording.jpg", "record"},
    };
    // Only the five listed pictures produce output, and any other status file is ignored. Example:
    // "Wait.jpg" gives "step|wait".
    for (const auto& [file, word] : kStatusWords) {
        if (ExamStatusFile == file) {
            DoOutputData(StepName, word);
            return;
        }
    }
}
