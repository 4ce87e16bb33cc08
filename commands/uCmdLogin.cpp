/*
 * Carries the login phase's server-facing commands. TCmdLogin looks up the typed exam id through
 * the service manager, fills the examinee record and answers the page with OnLoginEnd. TCmdVerify
 * asks the room to accept that examinee, stores the room's chain key, creates the task folder and
 * records the login event, then answers OnVerifyEnd. Both build their request with
 * MakeExamineeRequest, and they register their name with OnAddDenyCmd while running and clear it
 * at the end. TCmdDownLoadPaper runs on a worker: it copies a local default paper to the
 * examinee's paper file, unpacks and loads it, and reports the outcome through its download
 * callback unless stopped.
 */
#include "commands/uCmdLogin.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uPaper.h"
#include "content/uStuInfo.h"
#include "foundation/uClientCfg.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"
#include "serverlink/uDataTransServFtp.h"
#include "serverlink/uUserInfoManager.h"
#include "service/uServiceManager.h"

namespace fs = std::filesystem;

namespace {

TGlobVar& Glob() {
    if (!GlobVar) throw std::runtime_error("no global state");
    return *GlobVar;
}

TServiceManager& Serv(TServiceManager* AServMngr) {
    if (AServMngr == nullptr) throw std::runtime_error("no service manager");
    return *AServMngr;
}

bool IsFile(const std::string& APath) {
    std::error_code ec;
    return !APath.empty() && fs::is_regular_file(fs::path(APath), ec);
}

bool IsBlank(const std::string& AText) {
    // Blank means only whitespace remains after trimming, so an answer of spaces is treated like
    // no answer.
    return Trim(AText).empty();
}

// The key of the event chain that the exam room hands out with its "Login"
// answer (hex digits); empty from a room that hands out none, and from the
// local service.
std::string ChainKeyOf(const std::string& ALoginResult) {
    // Parsing with exceptions disabled gives a discarded value on malformed text. That value fails
    // is_object, so bad JSON yields an empty key without raising.
    const nlohmann::json j = nlohmann::json::parse(ALoginResult, nullptr, false);
    // A missing or non-string ChainKey returns empty without logging. Only a present but unusable
    // string is logged.
    if (!j.is_object() || !j.contains("ChainKey") || !j["ChainKey"].is_string()) return {};
    const std::string key = j["ChainKey"].get<std::string>();
    // Accepts 1 to 256 characters, all hex digits in either case: "0aF3" passes, while "" and
    // "0x1" do not.
    const bool hex = !key.empty() && key.size() <= 256 &&
                     key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex)
        GlobalLogError("TCmdVerify: the room's chain key is not hex digits; the chain is kept without it");
    return hex ? key : std::string();
}

}  // namespace

// The seat code must be a decimal integer and is sent as a number: "12" gives EcpID 12. "A12"
// raises invalid_argument, which both TCmdLogin and TCmdVerify catch in Execute.
std::string MakeExamineeRequest(const std::string& AExamineeId) {
    const std::string& ecpId = Glob().ClientCfg().LocalParam()->EcpId();
    int seat = 0;
    if (!TryToInt(ecpId, seat)) throw std::invalid_argument("'" + ecpId + "' is not a valid integer value");
    return TJsonUtil::ToJson({"ExamineeID", "EcpID", "EcpKey"}, {AExamineeId, seat, Glob().MacKey()});
}

// ---------------------------------------------------------------- TCmdLogin

TCmdLogin::TCmdLogin(std::string CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdLogin", "", AServMngr), FExamId(std::move(CmdArgs)) {}

TCmdLogin::~TCmdLogin() = default;

std::string TCmdLogin::Execute() {
    TCmdBase::Execute();
    // The deny entry is added before anything can fail, and every later step sits inside a try
    // block. So OnClearDenyCmd at the end is reached after any std::exception.
    if (OnAddDenyCmd()) OnAddDenyCmd()("login");
    std::string errMsg;
    // Looked up before the try so the answer block below can still report the record's contents
    // when Serv raises.
    TStudentInfo* stu = FServMngr != nullptr ? FServMngr->StuInfo() : nullptr;
    try {
        TServiceManager& serv = Serv(FServMngr);
        if (stu == nullptr) throw std::runtime_error("no examinee record");
        // The typed id is stored before the server is asked, so the answer echoes it even when the
        // lookup fails.
        stu->SetExamineeId(FExamId);
        const std::string request = MakeExamineeRequest(FExamId);
        std::string infoStr;
        const bool ok = serv.GetUserInfo(request, "", infoStr, errMsg);
        GlobalLogInfo("GetUserInfo: %s", TJsonUtil::MaskSecrets(infoStr).c_str());
        if (ok) {
            // A success with a blank answer is only logged; errMsg keeps whatever GetUserInfo left
            // in it.
            if (IsBlank(infoStr)) {
                GlobalLogError("TCmdLogin获取学生信息为空！");
            } else {
                // Clears any message GetUserInfo set, so the page's "result" field is empty on
                // this path.
                errMsg.clear();
                serv.InitUserInfo(infoStr);
                // The default photo shows until the room's has come.
                serv.FetchPhotoFromRoom(stu->PhotoFile());
                // The photo transfer is configured only when both the transfer manager and the FTP
                // information exist; otherwise it is skipped without error.
                if (serv.DataTransMgr() != nullptr && serv.FtpInfo() != nullptr) {
                    const IFtp& photo = serv.FtpInfo()->FPhoto;
                    serv.DataTransMgr()->IniFtpInfo(photo.IP, photo.Port, photo.UserName, photo.Password);
                }
                stu->SetPhotoFile(serv.DatStruct()->ThemeImagePath() + "defaultphoto.jpg");
            }
        } else {
            // A refusal without a server message gets a fixed text, so "result" is never empty on
            // this path.
            if (errMsg.empty()) errMsg = "当前考生状态不允许参加考试";
            GlobalLogError("TCmdLogin学生信息不合法，err：%s", errMsg.c_str());
        }
    } catch (const std::exception& e) {
        GlobalLogError("TCmdLogin err: %s", e.what());
    }
    std::string answer;
    try {
        // Each field is empty when there is no examinee record. If building the JSON fails, answer
        // stays empty and the page is still called back.
        const std::string name = stu != nullptr ? stu->Name() : std::string();
        const std::string id = stu != nullptr ? stu->ExamineeId() : std::string();
        const std::string photo = stu != nullptr ? stu->PhotoFile() : std::string();
        answer = TJsonUtil::ToJson({"name", "examid", "result", "photo"}, {name, id, errMsg, photo});
        // The collection line ends in TaskId;id, or just ";" when there is no record.
        GlobalLogInfo("TCmdLogin: %s%s", "log_collect_examineeid:",
                      (stu != nullptr ? stu->TaskId() + ";" + id : std::string(";")).c_str());
    } catch (const std::exception& e) {
        GlobalLogError("TCmdLogin err: %s", e.what());
    }
    // The page callback, the deny clear and the IsInCmd reset run in this order on every path. The
    // immediate answer is always empty.
    NotifyJsCmdEnd("OnLoginEnd", answer);
    if (OnClearDenyCmd()) OnClearDenyCmd()();
    SetIsInCmd(false);
    return "";
}

// ---------------------------------------------------------------- TCmdVerify

TCmdVerify::TCmdVerify(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdVerify", CmdArgs, AServMngr) {}

TCmdVerify::~TCmdVerify() = default;

std::string TCmdVerify::Execute() {
    TCmdBase::Execute();
    std::string errText;
    // Uses the same deny pattern as TCmdLogin, under the name "verify".
    if (OnAddDenyCmd()) OnAddDenyCmd()("verify");
    try {
        TServiceManager& serv = Serv(FServMngr);
        // Any failure inside the try becomes the answer text through e.what().
        if (serv.UserInfoMgr() == nullptr) throw std::runtime_error("no user information service");
        TStudentInfo& stu = *serv.StuInfo();
        const std::string request = MakeExamineeRequest(stu.ExamineeId());
        std::string reserved, errCode;
        // reserved receives the room's answer text, which is read only for its chain key. errCode
        // carries the refusal reason.
        const bool ok = serv.UserInfoMgr()->CheckExamIdValid(request, reserved, errCode);
        if (ok) {
            // Before the first event of the examinee is chained.
            serv.SetChainKey(ChainKeyOf(reserved));
            if (!serv.CreateTaskDir()) {
                GlobalLogError("TCmdVerify.Execute：创建任务文件夹失败");
                // The page must not go on as if the examinee had been accepted.
                errText = kTaskDirError;
            } else {
                // Set only on acceptance: id "1001" gives StuPath + "1001.oee". TCmdDownLoadPaper
                // later copies the paper to this path and unpacks it.
                stu.SetPaperFile(serv.DatStruct()->StuPath() + stu.ExamineeId() + ".oee");
                Glob().SetIsLogined(true);
                serv.RecordExamEvent("login", {stu.ExamineeId()});
            }
        } else {
            // An empty text is the page's success answer: a refusal always carries one.
            errText = errCode.empty() ? std::string(kRefusedError) : errCode;
        }
    } catch (const std::exception& e) {
        errText = e.what();
        GlobalLogError("TCmdVerify err: %s", e.what());
    }
    // Sent on every path, including caught exceptions, and always before the deny entry is
    // cleared.
    NotifyJsCmdEnd("OnVerifyEnd", errText);
    if (OnClearDenyCmd()) OnClearDenyCmd()();
    SetIsInCmd(false);
    return "";
}

// ---------------------------------------------------------------- TCmdDownLoadPaper

TCmdDownLoadPaper::TCmdDownLoadPaper(const std::string& CmdArgs, TServiceManager* AServMngr,
                                     TDownloadPaperType DownloadType)
    : TCmdBase("TCmdDownLoadPaper", CmdArgs, AServMngr), FDownloadType(DownloadType) {
    FExecutesOnWorker = true;
}

TCmdDownLoadPaper::~TCmdDownLoadPaper() {
    try {
        // A stopped download leaves no loaded paper: the global paper is reset only when this
        // command was stopped and a paper got loaded. Errors are logged so the destructor never
        // raises.
        if (Stoped() && GlobVar && GlobVar->Paper().Inited()) GlobVar->ResetPaper();
    } catch (const std::exception& e) {
        GlobalLogError("TCmdDownLoadPaper.Destroy err: %s", e.what());
    }
}

std::string TCmdDownLoadPaper::Execute() {
    TCmdBase::Execute();
    try {
        GetFile();
    } catch (const std::exception& e) {
        GlobalLogError("TCmdDownLoadPaper.Execute err: %s", e.what());
        // The flow waits for a result: a download that broke off is a failed one.
        if (!FDownLoadEndFlag.load() && FOnDownloadResult && !FFlag.load()) FOnDownloadResult(false);
        // Clears the stop mark and finishes the command, as LoadPaper's guard does on its own
        // path.
        FFlag.store(false);
        SetIsInCmd(false);
    }
    return "";
}

void TCmdDownLoadPaper::StopInner() {
    TCmdBase::StopInner();
    // Only marks the stop. The worker still finishes its copy and load, its end clears IsInCmd,
    // and the mark suppresses the result callback.
    FFlag.store(true);
}

void TCmdDownLoadPaper::GetFile() {
    GlobalLogInfo("DownLoadPaper 【GetFile】 Begin!");
    TServiceManager& serv = Serv(FServMngr);
    // The paper comes from the local file Default_Paper.oee in the exam data folder.
    const std::string source = serv.DatStruct()->ExamDataPath() + "Default_Paper.oee";
    if (IsFile(source)) {
        const std::string target = serv.StuInfo()->PaperFile();
        std::error_code ec;
        // skip_existing keeps a paper file that is already there, and an empty target path skips
        // the copy. A copy error is only logged and success is still reported; LoadPaper then
        // checks that the target exists.
        if (!target.empty()) fs::copy_file(source, target, fs::copy_options::skip_existing, ec);
        if (ec) GlobalLogWarning("DownLoadPaper copy %s: %s", target.c_str(), ec.message().c_str());
        DoDownLoadPaperEnd(true);
    } else {
        GlobalLogError("DownLoadPaper: %s 不存在！", source.c_str());
        DoDownLoadPaperEnd(false);
    }
}

void TCmdDownLoadPaper::DoDownLoadPaperEnd(bool ASuc) {
    GlobalLogInfo("DoDownLoadPaperEnd Begin：%s", ASuc ? "true" : "false");
    {
        // Only one end report loads at a time. The end flag is set before loading so Execute's
        // error path does not report a second result.
        std::lock_guard<std::recursive_mutex> lock(FDownLoadPaperLock);
        FDownLoadEndFlag.store(true);
        LoadPaper(ASuc);
    }
    GlobalLogInfo("DoDownLoadPaperEnd End.");
}

void TCmdDownLoadPaper::LoadPaper(bool ASuc) {
    // The guard clears the stop mark and IsInCmd on every exit, including the early return and
    // exceptions from Glob or Serv.
    struct TFinish {
        TCmdDownLoadPaper* Cmd;
        ~TFinish() {
            Cmd->FFlag.store(false);
            Cmd->SetIsInCmd(false);
        }
    } finish{this};
    TPaper& paper = Glob().Paper();
    // When a paper is already loaded, the command ends here without calling the result callback.
    if (paper.Inited()) return;
    TServiceManager& serv = Serv(FServMngr);
    const std::string paperFile = serv.StuInfo()->PaperFile();
    const std::string paperDir = serv.DatStruct()->StuPaperPath();
    bool ok = false;
    try {
        // A false ASuc or a missing paper file skips all loading and reports false.
        if (IsFile(paperFile) && ASuc) {
            ok = serv.UnZipFile(paperFile, paperDir, true, "", true);
            if (ok) ok = paper.LoadPaper(paperDir + "paper.xml");
            // Each step runs only if the previous one succeeded. zippwd.dat, when present, is read
            // as trimmed lines joined without separators: lines " ab " and "cd" give "abcd".
            if (ok && IsFile(paperDir + "zippwd.dat")) {
                std::ifstream in(paperDir + "zippwd.dat", std::ios::binary);
                std::string joined;
                for (std::string line; std::getline(in, line);) joined += Trim(line);
                ok = paper.LoadPassWord(joined);
            }
            if (ok) {
                ok = serv.UnzipAndCheckResource();
                // Inited is set only by this last step, so any earlier failure leaves the paper
                // not loaded.
                paper.SetInited(ok);
            }
        }
    } catch (const std::exception& e) {
        GlobalLogError("TCmdDownLoadPaper.LoadPaper err: %s", e.what());
        ok = false;
    }
    // FFlag is read here, before the guard resets it, so a stopped download reports nothing.
    if (FOnDownloadResult && !FFlag.load()) FOnDownloadResult(ok);
}
