/*
 * Answers the page's data, save and status commands. TCmdGetDataBase::Execute marks the command
 * busy, calls the virtual GetData, and clears the busy flag on every exit, so the text GetData
 * returns is the page's immediate answer. Each phase class takes the common file lookups from the
 * base first: keys containing ttpfile, actionfile or cssfile. It then overwrites the result for
 * its own exact keys. A file name from the page is checked to stay below its folder before any
 * path is built from it. TCmdSaveData splits its argument in the constructor and hands an integer
 * to its callback in Execute.
 */
#include "commands/uCmdData.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "content/uCompactJson.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uPaper.h"
#include "content/uStuInfo.h"
#include "foundation/uClientCfg.h"
#include "foundation/uCommFunc.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"
#include "service/uServiceManager.h"

namespace fs = std::filesystem;

namespace {

// Drops the first ASkip characters, whatever they are. An argument of ASkip characters or fewer
// gives an empty name, which IsNameBelowFolder then refuses.
std::string Tail(const std::string& AText, size_t ASkip) {
    return AText.size() > ASkip ? AText.substr(ASkip) : std::string();
}

// The error_code overload keeps a missing folder or unreadable path from raising: such a path just
// counts as "not a file", and so does an empty one.
bool IsFile(const std::string& APath) {
    std::error_code ec;
    return !APath.empty() && fs::is_regular_file(fs::path(APath), ec);
}

// A file name the page asks for must stay below the folder it is looked up
// in: no absolute path and no ".." step.
bool IsNameBelowFolder(const std::string& AName) {
    if (AName.empty()) return false;
    const fs::path p(AName);
    // The leading slash and backslash tests also catch rooted names that is_absolute may not
    // report, such as a name starting with a backslash where backslash is not a path separator.
    if (p.is_absolute() || AName.front() == '/' || AName.front() == '\\') return false;
    // Checks each path element, so "img/../x" is refused because one of its elements is "..".
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    // Where backslash is not a separator, "a\..\x" is a single element, so ".." steps are also
    // searched as text. "a\..\x" and "..\x" are refused, and so is any name containing "\..", such
    // as "a\..b".
    return AName.find("\\..") == std::string::npos && AName.rfind("..\\", 0) != 0;
}

// The file's lines, each followed by a line break.
std::string ReadTextLines(const std::string& APath) {
    // A missing or unreadable file gives no lines, so the result is empty.
    std::ifstream in(APath, std::ios::binary);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        // Stripping the CR first keeps CRLF files from getting a doubled CR. Every line ends in
        // CRLF whatever the file used: "a\nb" with no final break becomes "a\r\nb\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line;
        text += "\r\n";
    }
    return text;
}

TGlobVar& Glob() {
    // Callers that need the global configuration raise when the global state has not been created.
    // The exception travels out of Execute to whoever called it.
    if (!GlobVar) throw std::runtime_error("no global state");
    return *GlobVar;
}

// Used where a result cannot be computed without a service manager. CommonFileData and
// TCmdShowStatus instead answer empty or do nothing when it is missing.
TServiceManager& Serv(TServiceManager* AServMngr) {
    if (AServMngr == nullptr) throw std::runtime_error("no service manager");
    return *AServMngr;
}

// A decimal integer, blanks around it allowed; raises otherwise.
int ParseDecimal(const std::string& AText, const char* AWhat) {
    int value = 0;
    if (!TryToInt(AText, value))
        throw std::invalid_argument(std::string(AWhat) + " is not an integer: '" + AText + "'");
    return value;
}

}  // namespace

// ---------------------------------------------------------------- TCmdGetDataBase

TCmdGetDataBase::TCmdGetDataBase(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdGetDataBase("TCmdGetDataBase", CmdArgs, AServMngr) {}

// FKey is used only for matching keys. FArgs keeps the page's letter case because file names are
// cut out of it.
TCmdGetDataBase::TCmdGetDataBase(const char* AClassName, const std::string& CmdArgs,
                                 TServiceManager* AServMngr)
    : TCmdBase(AClassName, CmdArgs, AServMngr), FKey(LowerCase(CmdArgs)), FArgs(CmdArgs) {}

TCmdGetDataBase::~TCmdGetDataBase() = default;

// The base Execute runs before GetData because it is the step that sets IsInCmd. The local guard's
// destructor clears IsInCmd after GetData returns or raises.
std::string TCmdGetDataBase::Execute() {
    struct TFinish {
        TCmdGetDataBase* Cmd;
        ~TFinish() { Cmd->SetIsInCmd(false); }
    } finish{this};
    TCmdBase::Execute();
    return GetData();
}

std::string TCmdGetDataBase::GetData() {
    return CommonFileData();
}

std::string TCmdGetDataBase::CommonFileData() const {
    // Without a service manager or data struct, every key answers empty here, before any lookup.
    if (FServMngr == nullptr || FServMngr->DatStruct() == nullptr) return "";
    const TDataStruct& ds = *FServMngr->DatStruct();
    // Keys are matched as substrings and tested in this order, so a key containing both "ttpfile"
    // and "cssfile" is served as a picture. The full path is answered only when it names an
    // existing regular file.
    if (FKey.find("ttpfile") != std::string::npos) {
        const std::string name = Tail(FArgs, 9);
        if (!IsNameBelowFolder(name)) {
            GlobalLogError("TCmdGetDataBase.GetData: refused file name [%s]", name.c_str());
            return "";
        }
        const std::string file = ds.TTPImgPath() + name;
        return IsFile(file) ? file : std::string();
    }
    // This key answers with the file's text as CRLF lines, not its path. Twelve leading characters
    // are cut from the argument.
    if (FKey.find("actionfile") != std::string::npos) {
        const std::string file = FindSupportFile(Tail(FArgs, 12));
        GlobalLogInfo("actionFile: %s", file.c_str());
        return file.empty() ? std::string() : ReadTextLines(file);
    }
    // This key answers with the path itself, or empty when neither folder has the file.
    if (FKey.find("cssfile") != std::string::npos) {
        std::string file = FindSupportFile(Tail(FArgs, 9));
        GlobalLogInfo("cssFile: %s", file.c_str());
        return file;
    }
    return "";
}

std::string TCmdGetDataBase::FindSupportFile(const std::string& AName) const {
    if (!IsNameBelowFolder(AName)) {
        GlobalLogError("TCmdGetDataBase.GetData: refused file name [%s]", AName.c_str());
        return "";
    }
    // The data struct is not checked here because CommonFileData, the only caller, has already
    // checked it.
    const TDataStruct& ds = *FServMngr->DatStruct();
    // The paper's own support folder is searched before the modules one. An empty folder path is
    // skipped rather than giving a name relative to the working directory. Folders are joined as
    // text, so each needs a trailing separator for "support/" to land inside it.
    for (const std::string& dir : {ds.StuPaperPath(), ds.ModulesPath()}) {
        if (dir.empty()) continue;
        std::string file = dir;
        file += "support/";
        file += AName;
        if (IsFile(file)) return file;
    }
    return "";
}

std::string TCmdGetDataBase::ExamCfgJson() {
    // Names and values are paired by position in the two lists, so a new field must be added to
    // both at the same place.
    const TClientCfgInfo& cfg = *Glob().ClientCfg().ClientCfgInfo();
    return TJsonUtil::ToJson({"prefix", "postfixN", "headphoneTime", "userIdType", "userIdDes"},
                             {cfg.ExamIdPrefix(), cfg.ExamIdPostfixCount(), cfg.TestDevPreWaitTime(),
                              cfg.UserIdentityType(), cfg.UserIdentityTypeDes()});
}

std::string TCmdGetDataBase::OralListJson(TServiceManager& AServMngr) {
    // Builds an array in paper section order. Only sections whose SecType is "oral" appear, and
    // each appears even when no answer matches it, then with an empty items list.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& section : Glob().Paper().Sections()) {
        if (section->SecType() != "oral") continue;
        // Seeding "title" before "items" fixes the key order in the ordered_json output. The real
        // title is written afterwards.
        nlohmann::ordered_json entry = {{"title", ""}, {"items", nlohmann::ordered_json::array()}};
        entry["title"] = section->Title();
        // Every OralList entry whose name equals the section's Name becomes one item, with id from
        // Div2 and audio from Div3, in the list's own order. Entries naming no oral section are
        // not shown.
        for (const auto& [name, node] : AServMngr.OralList()) {
            if (name != section->Name()) continue;
            nlohmann::ordered_json item;
            item["id"] = node.Div2;
            item["audio"] = node.Div3;
            entry["items"].push_back(std::move(item));
        }
        list.push_back(std::move(entry));
    }
    return ToCompactJson(list);
}

// ---------------------------------------------------------------- TCmdGetDataLogin

TCmdGetDataLogin::TCmdGetDataLogin(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdGetDataBase("TCmdGetDataLogin", CmdArgs, AServMngr) {}

std::string TCmdGetDataLogin::GetData() {
    // Keys not handled below keep the base result, so file keys still work in this phase.
    // "getexamidinfo" always answers empty.
    std::string result = TCmdGetDataBase::GetData();
    if (FKey == "seatcode") {
        result = Glob().ClientCfg().LocalParam()->EcpId();
    } else if (FKey == "getexamidinfo") {
        result.clear();
    } else if (FKey == "initexamin") {
        result = InitExamin();
    } else if (FKey == "examcfg") {
        result = ExamCfgJson();
    } else if (FKey == "autologinid") {
        GlobalLogInfo("TCmdGetClientData.Execute environmentcheck: %d",
                      Glob().ClientCfg().ClientCfgInfo()->Environmentcheck());
        // Here environmentcheck is only logged and does not change the answer, unlike the
        // audio-test phase. Serv raises when there is no service manager.
        result = Serv(FServMngr).StuInfo()->ExamineeId();
    }
    return result;
}

std::string TCmdGetDataLogin::InitExamin() {
    TServiceManager& serv = Serv(FServMngr);
    // A copy of the list: the disk error is added to this local list, not to the service
    // manager's.
    std::vector<std::string> errors = serv.InitErrList();
    // The configured value is compared with free space in units of 1048576 bytes. For example,
    // 5368709120 free bytes give freeMb 5120, which is enough for a setting of 2048.
    const int needMb = Glob().ClientCfg().ClientCfgInfo()->BinDriveFreeBytes();
    bool diskOk = false;
    try {
        const int64_t freeBytes = GetFreeDiskBytes(serv.DatStruct()->BinPath());
        // A negative measurement is turned into an exception so it takes the same path as any
        // other error. In either case diskOk stays false.
        if (freeBytes < 0) throw std::runtime_error("cannot measure " + serv.DatStruct()->BinPath());
        const int64_t freeMb = freeBytes / 1048576;
        GlobalLogInfo("【freeMb】: %lld;【binDriveFreeBytes】: %d", static_cast<long long>(freeMb), needMb);
        diskOk = freeMb >= needMb;
    } catch (const std::exception& e) {
        GlobalLogError("CheckBinDriveSpace err: %s", e.what());
    }
    // A failed measurement counts as too little space. The message joins errInf, the global
    // logged-in flag is set, and the window gets WMDISKSPACEERROR asynchronously.
    if (!diskOk) {
        GlobalLogError("程序安装盘磁盘空间不足！");
        errors.emplace_back("程序安装盘磁盘空间不足！");
        Glob().SetIsLogined(true);
        NotifyUIASync({WMDISKSPACEERROR});
    }
    // The answer lists the start-up errors in InitErrList order with the disk error last. It is
    // built before DoOutputData runs.
    std::string result = TJsonUtil::GetArrJson("errInf", errors);
    serv.DoOutputData("login", "login");
    return result;
}

// ---------------------------------------------------------------- TCmdGetDataAutoTest

TCmdGetDataAutoTest::TCmdGetDataAutoTest(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdGetDataBase("TCmdGetDataAutoTest", CmdArgs, AServMngr) {}

std::string TCmdGetDataAutoTest::GetData() {
    std::string result = TCmdGetDataBase::GetData();
    // Serv is called for every key, so in this phase even the file keys raise without a service
    // manager, unlike the other phases.
    TServiceManager& serv = Serv(FServMngr);
    const TDataStruct& ds = *serv.DatStruct();
    // The audition file lies in the examinee answer folder. Both "getexamdata" and "getaudition"
    // answer with it.
    const std::string audition = ds.StuAnsPath() + "AudioTest.wov";
    if (FKey == "getexamdata") {
        const std::string snd = ds.ThemeSoundPath();
        // PreWaitTime comes from the ECL configuration here, while ExamCfgJson's headphoneTime
        // reads the client configuration info. The sound paths are listed whether or not the files
        // exist.
        result = TJsonUtil::ToJson(
            {"PlayMusicFile", "RecordGuideFile", "OriginalFile", "AnswerPrompt", "AuditionFile",
             "PreWaitTime", "IsAudioCheck"},
            {snd + "PlayMusic.wav", snd + "RecordGuide.wav", snd + "Original.wav", snd + "AnswerPrompt.wav",
             audition, Glob().ClientCfg().EclConfig()->TestDevPreWaitTime(),
             Glob().ClientCfg().LocalParam()->AudioCheck()});
    } else if (FKey == "getaudiotestindex") {
        // Answers "0" when no counter callback is set.
        result = std::to_string(FOnGetAutoTestCnt ? FOnGetAutoTestCnt() : 0);
    } else if (FKey == "examcfg") {
        result = ExamCfgJson();
        GlobalLogInfo("examcfg: %s", result.c_str());
    } else if (FKey == "downloadpapercompleted") {
        // Answers "-1" until the flow sets the download result to 0 or 1.
        result = std::to_string(FDownLoadTTPResult);
    } else if (FKey == "getaudition") {
        result = TJsonUtil::ToJson({"PlayMusicFile"}, {audition});
    } else if (FKey == "autologinid") {
        const int check = Glob().ClientCfg().ClientCfgInfo()->Environmentcheck();
        GlobalLogInfo("TCmdGetClientData.Execute environmentcheck: %d", check);
        // The seat code is answered only when environmentcheck is 1. Otherwise the base result
        // stands, which is empty for this key.
        if (check == 1) result = Glob().ClientCfg().LocalParam()->EcpId();
    }
    return result;
}

// ---------------------------------------------------------------- TCmdGetDataExamin

TCmdGetDataExamin::TCmdGetDataExamin(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdGetDataBase("TCmdGetDataExamin", CmdArgs, AServMngr) {}

std::string TCmdGetDataExamin::GetData() {
    std::string result = TCmdGetDataBase::GetData();
    if (FKey == "getexamdata") {
        TServiceManager& serv = Serv(FServMngr);
        // The section loader gets the paper folder, the examinee id and the flow's section flag.
        // Its full text is logged before escaping.
        const std::string data = Glob().Paper().CurrentSection().Load(
            serv.DatStruct()->StuPaperPath(), serv.StuInfo()->ExamineeId(), FNextSection);
        GlobalLogInfo("tmpStr:%s", data.c_str());
        // The page reads the text as a script string literal: line breaks as escapes.
        result.clear();
        result.reserve(data.size());
        // Example: "a\r\nb\nc" becomes a, backslash, r, backslash, n, b, backslash, n, c. A CR-LF
        // pair gives one four-character escape, not two. Every other character passes through
        // unchanged.
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
                result += "\\r\\n";
                ++i;
            } else if (data[i] == '\r') {
                result += "\\r";
            } else if (data[i] == '\n') {
                result += "\\n";
            } else {
                result += data[i];
            }
        }
    } else if (FKey == "orallist") {
        result = OralListJson(Serv(FServMngr));
    }
    return result;
}

// ---------------------------------------------------------------- TCmdGetDataExaminEnd

TCmdGetDataExaminEnd::TCmdGetDataExaminEnd(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdGetDataBase("TCmdGetDataExaminEnd", CmdArgs, AServMngr) {}

std::string TCmdGetDataExaminEnd::GetData() {
    std::string result = TCmdGetDataBase::GetData();
    if (FKey == "getexamdata") {
        const std::string prompt = Serv(FServMngr).DatStruct()->ThemeSoundPath() + "GoodByePrompt.wav";
        // Answers either an existing prompt file or an empty text, never a JSON object naming a
        // missing file.
        result = IsFile(prompt) ? TJsonUtil::ToJson({"ExamEndPrompt"}, {prompt}) : std::string();
    } else if (FKey == "orallist") {
        result = OralListJson(Serv(FServMngr));
    }
    return result;
}

// ---------------------------------------------------------------- TCmdSaveData

TCmdSaveData::TCmdSaveData(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdSaveData", CmdArgs, AServMngr) {
    // Only the first two fields are used when there are more. Fewer than two raise here, before
    // the flow can execute the command. The key is lowered; the value keeps its case.
    const std::vector<std::string> fields = SplitByDelimiter(CmdArgs, kSeparator);
    if (fields.size() < 2)
        throw std::invalid_argument("savedata: key and value must be separated by " +
                                    std::string(kSeparator));
    FKey = LowerCase(fields[0]);
    FValue = fields[1];
}

TCmdSaveData::~TCmdSaveData() = default;

std::string TCmdSaveData::Execute() {
    struct TFinish {
        TCmdSaveData* Cmd;
        ~TFinish() { Cmd->SetIsInCmd(false); }
    } finish{this};
    TCmdBase::Execute();
    // Without an OnSetAutoTestCnt callback the value is never parsed, so a non-integer value
    // raises only when a callback is set. Even then the guard clears IsInCmd.
    if (FKey == "getaudiotestindex" && FOnSetAutoTestCnt)
        FOnSetAutoTestCnt(ParseDecimal(FValue, "savedata value"));
    return "";
}

// ---------------------------------------------------------------- TCmdShowStatus

TCmdShowStatus::TCmdShowStatus(const std::string& CmdArgs, TServiceManager* AServMngr)
    : TCmdBase("TCmdShowStatus", CmdArgs, AServMngr), FTipFile(CmdArgs) {}

TCmdShowStatus::~TCmdShowStatus() = default;

std::string TCmdShowStatus::Execute() {
    TCmdBase::Execute();
    // The command finishes inside Execute. Without a service manager nothing is shown, but the
    // command still finishes.
    if (FServMngr != nullptr) FServMngr->ShowStatusImg(FTipFile);
    SetIsInCmd(false);
    return "";
}
