// The service hub of the seat: owns every service object (directory layout,
// examinee record, page container, UI bridge, status reporter, user-information
// service, file-transfer driver, archive driver, engines, keyboard lock),
// creates them in a fixed order at start-up and frees them in a fixed order at
// exit, and offers the operations that flows and page commands share:
// reporting the seat's state, calling the exam page back, finding theme files,
// and the exam data operations on the examinee's answer files and packages.
//
// The core knows no widgets: the program entry injects the page-container
// factory, the automation output, the keyboard lock and the picture loader.
// Without them the service manager runs headless (tests, a scripted page).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "container/uContainerCommBase.h"
#include "foundation/uCommUtil.h"
#include "serverlink/uNetCmdManager.h"

class TAnswerXML;
class TCompress7z;
class TDataStruct;
class TDataTransServFtp;
class TEngineManager;
class TExamStatus;
class TExamStatusManager;
class TInvokeHelper;
class TJobThread;
class TStudentInfo;
class TTtpInfo;
class TUserInfoManager;
struct TFtpInfo;

// Loads a picture file into a picture control (a QLabel* or similar in the
// program; opaque here). The base loads nothing: the core has no pictures.
class TImageLoaderBase {
  public:
    virtual ~TImageLoaderBase() = default;
    virtual void LoadImg(void* AImgCtrl, const std::string& AImgFile) {
        (void)AImgCtrl;
        (void)AImgFile;
    }
};

// The desk lockdown as the service manager drives it. SetActive(true) may
// raise std::runtime_error ("尝试3次锁键盘失败！").
class TRaKeyBlockBase {
  public:
    virtual ~TRaKeyBlockBase() = default;
    virtual void SetBlockCtrlAltDelete(bool AValue) = 0;
    virtual void SetBlockCtrl(bool AValue) = 0;
    virtual void SetBlockAltTab(bool AValue) = 0;
    virtual void SetBlockAltEsc(bool AValue) = 0;
    virtual void SetBlockAltF4(bool AValue) = 0;
    virtual void SetBlockWinApps(bool AValue) = 0;
    virtual void SetActive(bool AValue) = 0;
    virtual bool Active() const = 0;
};
// Without a factory a seat configured to lock (isSuperLock > 0) logs the
// lock failure and runs unlocked.
using TKeyBlockFactory = std::function<std::unique_ptr<TRaKeyBlockBase>()>;

// The automation data control's output (TDataExchangeCtrl::OutputData).
using TAutoItOutput = std::function<void(const std::string& AData)>;
// The host's IPv4 addresses, preferred first (GetLocalIpList).
using TIpListSource = std::function<std::vector<std::string>()>;
// The MAC address of a local IP (GetMacByIp); empty when unknown.
using TMacLookup = std::function<std::string(const std::string& AIp)>;
// Creates the engine manager for StartEngine (kernel folder, isEvalMode); may
// raise like the TEngineManager constructor.
using TEngineFactory =
    std::function<std::unique_ptr<TEngineManager>(const std::string& AKernelPath, int AEvalMode)>;

// Create the user-information service and the status reporter in InitService
// (the server link, tests); empty means the variants of the service type.
using TUserInfoFactory = std::function<std::unique_ptr<TUserInfoManager>(TServiceType AServiceType)>;
using TExamStatusFactory = std::function<std::unique_ptr<TExamStatusManager>(TServiceType AServiceType)>;

// One entry of the spoken-answer list: the section's name and its record
// (section title, question id, sound file).
using TOralList = std::vector<std::pair<std::string, TTripleNode>>;

class TServiceManager {
  public:
    // Creates the owned objects; touches no window (the directory layout
    // creates the installation's log, temp and examdata folders when missing).
    // AProgramDir is the folder of the program (empty: the running
    // executable's), from which the layout derives the installation.
    explicit TServiceManager(const std::string& AProgramDir = "");
    // The shutdown sequence (Destroy): frees the services in their fixed
    // order, frees the global state, ends a kernel of this installation that
    // is still running.
    virtual ~TServiceManager();
    TServiceManager(const TServiceManager&) = delete;
    TServiceManager& operator=(const TServiceManager&) = delete;

    // Injection points, set before Init (the program entry sets them). Without
    // a page-container factory Init lists "创建浏览容器失败！".
    void SetWebCommFactory(TWebCommFactory AFactory) { FWebCommFactory = std::move(AFactory); }
    void SetKeyBlockFactory(TKeyBlockFactory AFactory) { FKeyBlockFactory = std::move(AFactory); }
    void SetImageLoader(std::unique_ptr<TImageLoaderBase> ALoader);
    void SetIpListSource(TIpListSource ASource) { FIpListSource = std::move(ASource); }
    void SetMacLookup(TMacLookup ALookup) { FMacLookup = std::move(ALookup); }
    // Replaces TEngineManager(KernelPath, "", isEvalMode) in StartEngine (tests).
    void SetEngineFactory(TEngineFactory AFactory) { FEngineFactory = std::move(AFactory); }
    void SetUserInfoFactory(TUserInfoFactory AFactory) { FUserInfoFactory = std::move(AFactory); }
    void SetExamStatusFactory(TExamStatusFactory AFactory) { FExamStatusFactory = std::move(AFactory); }

    // Start-up in its fixed order; failures are listed in InitErrList, never
    // raised. AMsgHandle is the main window's handle, ABrowserContainer the
    // widget that hosts the page container (both opaque here).
    void Init(uintptr_t AMsgHandle, TModuleName AModuleName, void* ABrowserContainer);
    // Back to the state after start-up for the next examinee.
    void Reset();
    // The automation data control of the main window: its OutputData.
    void SetAutoItControl(TAutoItOutput AOutput);
    // Creates the engine manager; the sound engine's start result. A scoring
    // kernel is left for StartKernelInBackground.
    bool StartEngine();
    // Main thread, once the first page is there: starts the scoring kernel on
    // a worker (client evaluation only; later calls do nothing). A failure
    // takes the start-up's kernel error path.
    void StartKernelInBackground();

    // Reports the seat's state (filled and copied under one lock).
    void SendExamState(int AName, TStatusHandler AHandler, const std::string& AMessage,
                       const std::string& ACrcCode, const std::string& ASpeechLevel);
    // Sends the last status again, unless it was code 8 ("答卷包不完整").
    void ReSendExamState();
    // Queues FWebContainer->PostCmd(CmdName, CmdArgs) on the main thread; any thread.
    void NotifyJsCmdEnd(const std::string& CmdName, const std::string& CmdArgs);
    // WMSHOWSTATUS with the file name, synchronously; empty blanks the picture.
    void ShowStatusImg(const std::string& TipFile);
    void LoadImg(void* AImg, const std::string& AFile, bool IsAdjust);
    std::string GetSoundFile(const std::string& ASndFile);
    bool InitServCfg() { return true; }
    // Places where a server-driven variant reports its phase; nothing here.
    void StartPhase(TPhaseMode) {}
    void ClientSetPhase(TPhaseMode) {}
    void ReadKey() {}
    void ShowAuditionStatus(const std::string&) {}
    void DoEvalEnd(int, int) {}

    // Exam data operations: examinee record and folders.
    bool GetUserInfo(const std::string& AInputId, const std::string& AReserved, std::string& infoStr,
                     std::string& errMsg);
    bool InitUserInfo(const std::string& AInfoStr);
    bool CreateTaskDir();
    bool GetRestoreInfo();
    bool Logout();

    // Paper resources.
    bool UnZipFile(const std::string& AZipFile, const std::string& ADestDir, bool IsNeedPwd,
                   const std::string& PassWord, bool IsDelZip);
    bool UnzipAndCheckResource();
    bool InitSectionDuration();
    // Section name -> duration in seconds; nullopt when there is none.
    std::optional<std::map<std::string, int>> GetDurationList();

    // Audio test and answers.
    std::string GetAutoTestInfoFileName();
    void WriteAutoTestInfo(bool TestResult);
    // Writes the current section's listening answers into the sheet and packs
    // the sheet into the package, on the calling thread (a worker).
    void SaveListeningAnswerToIni();
    // The same for the main thread: the answers are written here, the package
    // is packed on the packing worker, and ADone runs on the main thread
    // afterwards unless ATarget is gone by then.
    void SaveListeningAnswerToIni(const std::weak_ptr<const void>& ATarget, std::function<void()> ADone);
    // 7-Zip work, on the calling thread, which must not be the main thread;
    // one at a time (a lock), so two packs never update one package at once.
    bool CreateAnswerOEF(const std::string& aAnswerFile, const std::vector<std::string>& aAnswers);
    bool CheckAnswerOEF(const std::string& aAnswerFile);
    // CreateAnswerOEF on the packing worker: packs run one after another in
    // the order asked, and ADone(ok) runs on the main thread afterwards unless
    // ATarget is gone by then. Any thread.
    void CreateAnswerOEFAsync(const std::string& aAnswerFile, const std::vector<std::string>& aAnswers,
                              const std::weak_ptr<const void>& ATarget, std::function<void(bool AOk)> ADone);
    // Any other archive work for the packing worker, in the same order. Any thread.
    void RunOnPackWorker(std::function<void()> AJob);
    // The key of the answer package's event chain (empty: a plain hash chain).
    // In the room link the exam room hands each examinee a fresh key with its
    // "Login" answer and keeps it ("verify" sets it here); it is never logged.
    void SetChainKey(const std::string& AKey) {
        std::lock_guard<std::mutex> lock(FEventLock);
        FChainKey = AKey;
    }
    // Any thread. Appends an event of the exam to the event chain in the
    // examinee's answer folder (packed with the next package update); a
    // failure is logged, never raised: the answers matter more than their
    // evidence.
    void RecordExamEvent(const std::string& AEvent, const std::vector<std::string>& ANames = {});
    bool CheckAnswerPackage(const std::string& ACrcCode);
    // A worker (never the main thread), room link only: asks the room where
    // answers go ("GetFtpInfo"), uploads the package there under its own name,
    // and has the room verify it by its CRC ("VerifyAnswer"). ACrc is the
    // package's CRC code; AError says which step failed.
    bool SendAnswerToRoom(const std::string& APackage, std::string& ACrc, std::string& AError);
    // Main thread, room link, after a login: fetches the examinee's photo
    // (the room's "PhotoFtpInfo") into APhotoFile in the background; once it
    // is there and the examinee is still the same, it becomes the photo shown.
    void FetchPhotoFromRoom(const std::string& APhotoFile);

    // Clean-up and automation (the output runs on the caller's thread; its
    // callers are page commands on the main thread).
    void CleanStuFolder();
    // Every answer sheet in AAnsPath has its package beside it holding all
    // the files it names (missing ones packed again on the way).
    bool AnswerPackagesVerified(const std::string& AAnsPath);
    void AddTamperEvidence(const std::string& APackage, const std::string& AEvent,
                           std::vector<std::string>& AFiles);
    // Any thread: queued on the packing worker. The answer folder's manifest
    // goes back to the copy inside APackage, the record of what the package
    // really holds (a resumed exam calls it before its first pack).
    void RestoreEvidenceAsync(const std::string& APackage);
    // Any thread but the main thread: the last exam event in the event chain
    // inside APackage (empty when it has none or cannot be read).
    std::string PackagedExamEvent(const std::string& APackage);
    void DoOutputData(const std::string& StepName, const std::string& StatusDes);
    void DoOutputDataByExamStatusFile(const std::string& StepName, const std::string& ExamStatusFile);

    // Read-only properties.
    TDataStruct* DatStruct() const { return FDatStruct.get(); }
    TImageLoaderBase* ImagLoader() const { return FImagLoader.get(); }
    TWebCommBase* WebContainer() const { return FWebContainer.get(); }
    TTtpInfo* TtpObj() const { return FTtpObj.get(); }
    TStudentInfo* StuInfo() const { return FStuInfo.get(); }
    TUserInfoManager* UserInfoMgr() const { return FUserInfoMgr.get(); }
    // The same, shared with a worker that may outlive the service manager's
    // own use of it (a server question still running at shutdown).
    std::shared_ptr<TUserInfoManager> SharedUserInfoMgr() const { return FUserInfoMgr; }
    TDataTransServFtp* DataTransMgr() const { return FDataTransMgr.get(); }
    TInvokeHelper* InvHelper() const { return FInvHelper.get(); }
    TExamStatusManager* ExamStatusMgr() const { return FExamStatusMgr.get(); }
    TCompress7z* Compress() const { return FCompress.get(); }
    TRaKeyBlockBase* SuperLock() const { return FSuperLock.get(); }
    // Any thread: a copy (the room worker adds to the list).
    std::vector<std::string> InitErrList() const;
    TServiceType ServType() const { return FServType; }
    // A copy of the last reported status.
    std::unique_ptr<TExamStatus> LastExamStatus() const;

    // Read-write properties.
    TFtpInfo* FtpInfo() const { return FFtpInfo.get(); }
    void SetFtpInfo(std::unique_ptr<TFtpInfo> AValue);
    const std::string& AutoItInputData() const { return FAutoItInputData; }
    void SetAutoItInputData(const std::string& AValue) { FAutoItInputData = AValue; }
    TEngineManager* EngineMgr() const { return FEngineMgr.get(); }
    void SetEngineMgr(std::unique_ptr<TEngineManager> AValue);
    TAnswerXML* AnswerInfoFile() const { return FAnswerInfoFile.get(); }
    void SetAnswerInfoFile(std::unique_ptr<TAnswerXML> AValue);
    bool AnswerComplete() const { return FAnswerComplete.load(); }
    void SetAnswerComplete(bool AValue) { FAnswerComplete.store(AValue); }
    // Any thread: the files this session added to the package (the end flow's
    // workers read them while the main thread may still add one).
    std::vector<std::string> AnswerFilesList() const;
    void AddAnswerFile(const std::string& AName);
    void SetAnswerFilesList(std::vector<std::string> ANames);
    TOralList& OralList() { return FOralList; }
    std::vector<std::string>& AuditionInfo() { return FAuditionInfo; }
    // Main thread. The server link's delivery worker calls these handlers; a
    // setter waits until a call in progress has returned (running the main-
    // thread calls that call waits for), so a handler is never called after
    // it has been replaced.
    void SetOnRecvNetCmd(TOnReceiveNetCmd AValue);
    void SetOnNetStatusChange(TNetStateChangeEvent AValue);
    const TOnReceiveNetCmd& OnRecvNetCmd() const { return FOnRecvNetCmd; }
    const TNetStateChangeEvent& OnNetStatusChange() const { return FOnNetStatusChange; }
    // The server link's delivery worker.
    void DoRecvNetCmd(const std::vector<TNetCmd>& ACmd);
    void DoNetStatusChange(bool ANetState);
    const std::string& ExamStatusTips() const { return FExamStatusTips; }
    void SetExamStatusTips(const std::string& AValue) { FExamStatusTips = AValue; }
    bool IsErrBatch() const { return FIsErrBatch.load(); }
    void SetIsErrBatch(bool AValue) { FIsErrBatch.store(AValue); }

  private:
    // Main thread, at start: the command channel to the exam-room server.
    void StartServerLink();
    bool InitService(TServiceType AServiceType);
    bool InitSuperLock(bool Value);
    void LoadEclConfig();
    void AddInitErr(const std::string& AText);
    // Any thread: adds to the list without logging.
    void NoteInitErr(const std::string& AText);
    void ClearInitErrs();
    void RecordFinalStatus(int AName, const std::string& AMessage);
    void Destroy();

    std::unique_ptr<TDataStruct> FDatStruct;
    std::unique_ptr<TImageLoaderBase> FImagLoader;
    std::unique_ptr<TWebCommBase> FWebContainer;
    std::unique_ptr<TTtpInfo> FTtpObj;
    std::unique_ptr<TExamStatusManager> FExamStatusMgr;
    std::unique_ptr<TDataTransServFtp> FDataTransMgr;
    std::shared_ptr<TUserInfoManager> FUserInfoMgr;
    std::unique_ptr<TStudentInfo> FStuInfo;
    std::unique_ptr<TFtpInfo> FFtpInfo;
    std::unique_ptr<TCompress7z> FCompress;
    std::unique_ptr<TEngineManager> FEngineMgr;
    std::string FAutoItInputData;
    std::unique_ptr<TRaKeyBlockBase> FSuperLock;
    int FAutoTestCount = 0;
    std::vector<std::string> FAuditionInfo;
    std::atomic<bool> FAnswerComplete{true};
    mutable std::mutex FAnswerFilesLock;
    std::vector<std::string> FAnswerFilesList;  // under FAnswerFilesLock
    // Packing worker, with FPackLock held: see RestoreEvidenceAsync.
    void RestoreEvidence(const std::string& APackage);
    std::string FChainKey;
    bool FIsEclApp = false;
    std::atomic<bool> FIsErrBatch{false};
    TOralList FOralList;
    std::unique_ptr<TExamStatus> FExamStatus;
    std::shared_mutex FNetHandlerLock;
    TOnReceiveNetCmd FOnRecvNetCmd;
    TNetStateChangeEvent FOnNetStatusChange;
    std::unique_ptr<TAnswerXML> FAnswerInfoFile;
    std::string FExamStatusTips;
    TServiceType FServType = st_None;
    std::unique_ptr<TInvokeHelper> FInvHelper;
    mutable std::mutex FInitErrLock;  // guards FInitErrList
    std::vector<std::string> FInitErrList;
    TAutoItOutput FAutoItData;

    TWebCommFactory FWebCommFactory;
    TKeyBlockFactory FKeyBlockFactory;
    TIpListSource FIpListSource;
    TMacLookup FMacLookup;
    TEngineFactory FEngineFactory;
    TUserInfoFactory FUserInfoFactory;
    TExamStatusFactory FExamStatusFactory;
    // Filling FExamStatus and taking its copy form one step; also held while
    // the examinee record it reads is replaced (Reset).
    mutable std::mutex FStatusLock;
    // One 7-Zip run on the answer files at a time.
    std::mutex FPackLock;
    // One writer of the event chain and the manifest at a time (never held
    // while 7-Zip runs: the main thread takes it).
    std::mutex FEventLock;
    // The packing worker (created with the service manager, drained first at
    // shutdown).
    std::unique_ptr<TJobThread> FPackThread;
    // Transfers that must not wait behind packing (the examinee's photo).
    std::unique_ptr<TJobThread> FRoomThread;
    // Target of the calls the room worker posts back: gone with the manager.
    const std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    bool FDestroyed = false;
};

// The one service manager: created by the main window when it is first shown,
// freed (and cleared) by the exit sequence after the flow manager.
extern std::unique_ptr<TServiceManager> ServMngr;
