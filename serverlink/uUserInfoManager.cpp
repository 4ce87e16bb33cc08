/*
 * Puts a front that does not raise std::exception on the user-information service. The manager
 * owns one TUserInfoServ, chosen by service type, and each public method forwards to it through
 * Serv. Each method turns any std::exception into a logged failure value: false, empty text, or a
 * message. The base TUserInfoServ slots all raise EAbstractError, so a service must override each
 * operation it is asked for. TUserInfoNoServ answers without a server, using fixed placeholder
 * data and reporting success.
 */
#include "serverlink/uUserInfoManager.h"

#include <cstdio>
#include <exception>

#include "foundation/uCommFunc.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "serverlink/uUserInfoServRedis.h"

namespace {

// Derives from std::runtime_error, so the manager methods' std::exception handlers catch it like
// any service error.
class ENoService : public std::runtime_error {
  public:
    ENoService() : std::runtime_error("no user information service for this service type") {}
};

// Two passes: the first snprintf only measures, and the second writes into a string of exactly
// that length, with size()+1 covering the terminator. For example, "%s=%s" with "a" and "bc"
// measures 4 and yields "a=bc". A negative result gives an empty string.
std::string Format(const char* fmt, const std::string& a, const std::string& b) {
    int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str());
    std::string s(n > 0 ? n : 0, '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, a.c_str(), b.c_str());
    return s;
}

}  // namespace

// ---- TUserInfoServ: every slot is abstract ----

void TUserInfoServ::GetStudentInfo(const std::string&, const std::string&, bool&, std::string&,
                                   std::string&) {
    // Each base slot raises, so an operation that a subclass does not override fails at run time
    // instead of returning a default.
    throw EAbstractError();
}
bool TUserInfoServ::CheckExamIdValid(const std::string&, std::string&, std::string&) {
    throw EAbstractError();
}
std::vector<std::string> TUserInfoServ::GetTTPInfo(const std::vector<std::string>&) {
    throw EAbstractError();
}
bool TUserInfoServ::Logout(const std::string&, std::string&) {
    throw EAbstractError();
}
bool TUserInfoServ::CheckAnswer(const std::string&, std::string&) {
    throw EAbstractError();
}
std::string TUserInfoServ::GetBatchIdentify() {
    throw EAbstractError();
}
bool TUserInfoServ::GetRestoreInfo(const std::string&, std::string&, std::string&) {
    throw EAbstractError();
}
std::string TUserInfoServ::GetDurationList(const std::string&) {
    throw EAbstractError();
}
bool TUserInfoServ::ServerEvaluate(const std::string&, int, std::string&) {
    throw EAbstractError();
}
bool TUserInfoServ::SpeechEvaluate(const std::string&, int, std::string&) {
    throw EAbstractError();
}
std::string TUserInfoServ::GetPhaseInfo() {
    throw EAbstractError();
}

// ---- TUserInfoNoServ ----

void TUserInfoNoServ::GetStudentInfo(const std::string& AExamId, const std::string&, bool& IsLegal,
                                     std::string& AInfo, std::string& AMsgStr) {
    // Every exam id gets the same fixed examinee and a loopback file-server entry with empty
    // credentials; IsLegal becomes true and AMsgStr keeps what the caller passed.
    GlobalLogInfo("TUserInfoServNoServ.GetStudentInfo begin: %s", AExamId.c_str());
    AInfo = Format(
        "{\"ExamineeInfo\":{\"ExamineeName\":\"%s\",\"Gender\":\"%s\",\"Photograph\":\"\"},"
        "\"PhotoFtpInfo\":{\"ip\":\"127.0.0.1\", \"port\":\"20\", \"UserName\":\"\", \"Password\":\"\"}}",
        "默认考生", "男");
    IsLegal = true;
    GlobalLogInfo("TUserInfoServNoServ.GetStudentInfo end: %s|%s", TJsonUtil::MaskSecrets(AInfo).c_str(),
                  AMsgStr.c_str());
}

// Every exam id is accepted; AInfo is emptied and the error code is left as passed.
bool TUserInfoNoServ::CheckExamIdValid(const std::string&, std::string& AInfo, std::string&) {
    AInfo.clear();
    return true;
}

std::vector<std::string> TUserInfoNoServ::GetTTPInfo(const std::vector<std::string>& AKeys) {
    GlobalLogInfo("TUserInfoServNoServ.GetTTPInfo begin.");
    std::vector<std::string> list;
    list.reserve(AKeys.size());
    // Keeps order and duplicates and gives each key an empty value; for example, {"Host","Port"}
    // gives {"Host=","Port="}.
    for (const auto& key : AKeys) list.push_back(key + "=");
    GlobalLogInfo("TUserInfoServNoServ.GetTTPInfo end");
    return list;
}

bool TUserInfoNoServ::CheckAnswer(const std::string& aParams, std::string& aResMsg) {
    GlobalLogInfo("TUserInfoServNoServ.CheckAnswer begin: %s", aParams.c_str());
    aResMsg.clear();
    GlobalLogInfo("TUserInfoServNoServ.CheckAnswer end: %s", aResMsg.c_str());
    return true;
}

std::string TUserInfoNoServ::GetBatchIdentify() {
    GlobalLogInfo("TUserInfoNoServ.GetBatchIdentify begin.");
    // A fresh GUID text on each call, so the batch identity differs between calls.
    std::string id = NewGuidText();
    GlobalLogInfo("TUserInfoNoServ.GetBatchIdentify end: %s", id.c_str());
    return id;
}

bool TUserInfoNoServ::GetRestoreInfo(const std::string& AExamId, std::string& AInfo, std::string& AMsgStr) {
    GlobalLogInfo("TUserInfoNoServ.GetRestoreInfo begin: %s", AExamId.c_str());
    // Fixed loopback connection data with empty credentials for every exam id; the message stays
    // as passed.
    AInfo = R"({"ip":"127.0.0.1", "port":"20", "UserName":"", "Password":""})";
    GlobalLogInfo("TUserInfoNoServ.GetRestoreInfo end: %s|%s", TJsonUtil::MaskSecrets(AInfo).c_str(),
                  AMsgStr.c_str());
    return true;
}

bool TUserInfoNoServ::ServerEvaluate(const std::string& AExamId, int, std::string& aResMsg) {
    GlobalLogInfo("TUserInfoServNoServ.ServerEvaluate begin: %s", AExamId.c_str());
    // ATimeOut is ignored, and the result text is always "0".
    aResMsg = "0";
    GlobalLogInfo("TUserInfoServNoServ.ServerEvaluate end: %s", aResMsg.c_str());
    return true;
}

bool TUserInfoNoServ::SpeechEvaluate(const std::string& AExamId, int, std::string& aResMsg) {
    GlobalLogInfo("TUserInfoServNoServ.SpeechEvaluate begin: %s", AExamId.c_str());
    aResMsg = "0";
    GlobalLogInfo("TUserInfoServNoServ.SpeechEvaluate end: %s", aResMsg.c_str());
    return true;
}

// ---- TUserInfoManager ----

TUserInfoManager::TUserInfoManager(const std::string& AUserServUrl, const std::string&,
                                   TServiceType AServiceType) {
    // Only st_None and st_REDIS create a service. Any other type leaves FUserInfoServ empty, so
    // every later call fails through ENoService. The second parameter is unused.
    if (AServiceType == st_None) FUserInfoServ = std::make_unique<TUserInfoNoServ>();
    if (AServiceType == st_REDIS) FUserInfoServ = std::make_unique<TUserInfoServRedis>(AUserServUrl);
}

TUserInfoManager::TUserInfoManager(std::unique_ptr<TUserInfoServ> AService)
    : FUserInfoServ(std::move(AService)) {}

TUserInfoManager::~TUserInfoManager() = default;

// Every method below reaches the service through here; an empty pointer raises ENoService instead
// of being dereferenced.
TUserInfoServ& TUserInfoManager::Serv() {
    if (!FUserInfoServ) throw ENoService();
    return *FUserInfoServ;
}

void TUserInfoManager::GetStudentInfo(const std::string& AExamId, const std::string& AReserved, bool& IsLegal,
                                      std::string& AInfo, std::string& AMsgStr) {
    // Only std::exception is caught here and in the methods below; anything else thrown by the
    // service reaches the caller.
    try {
        Serv().GetStudentInfo(AExamId, AReserved, IsLegal, AInfo, AMsgStr);
    } catch (const std::exception& e) {
        // On failure, AMsgStr gets a fixed network-error text while IsLegal and AInfo are not
        // reset, so callers should set them before the call.
        AMsgStr = "网络异常";
        GlobalLogError("GetStudentInfo err:%s", e.what());
    }
}

bool TUserInfoManager::CheckExamIdValid(const std::string& AExamId, std::string& AReserved,
                                        std::string& AErrCode) {
    try {
        return Serv().CheckExamIdValid(AExamId, AReserved, AErrCode);
    } catch (const std::exception& e) {
        // On this path, AErrCode holds the exception's message text.
        AErrCode = e.what();
        GlobalLogError("CheckExamIdValid err: %s", e.what());
        return false;
    }
}

bool TUserInfoManager::Logout(const std::string& AInputId) {
    try {
        std::string msg;
        // The service's message is discarded; callers see only true or false.
        return Serv().Logout(AInputId, msg);
    } catch (const std::exception& e) {
        GlobalLogError("Logout err: %s", e.what());
        return false;
    }
}

bool TUserInfoManager::CheckAnswer(const std::string& AParams, std::string& AMsg) {
    try {
        return Serv().CheckAnswer(AParams, AMsg);
    } catch (const std::exception& e) {
        GlobalLogError("CheckAnswer err: %s", e.what());
        AMsg = e.what();
        return false;
    }
}

std::string TUserInfoManager::GetBatchIdentify() {
    try {
        return Serv().GetBatchIdentify();
    } catch (const std::exception& e) {
        GlobalLogError("GetBatchIdentify，err：%s", e.what());
        // An empty identity marks failure, indistinguishable from a service that returns empty
        // text.
        return {};
    }
}

bool TUserInfoManager::GetRestoreInfo(const std::string& AExamId, std::string& AInfo, std::string& AMsgStr) {
    try {
        return Serv().GetRestoreInfo(AExamId, AInfo, AMsgStr);
    } catch (const std::exception& e) {
        AMsgStr = "网络异常";
        GlobalLogError("GetRestoreInfo err:%s", e.what());
        return false;
    }
}

bool TUserInfoManager::GetTTPInfo(const std::vector<std::string>& AKeys, std::vector<std::string>& AList) {
    try {
        AList = Serv().GetTTPInfo(AKeys);
        // True means the service answered, even with an empty list; on failure AList is cleared so
        // that no earlier contents remain.
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("GetTTPInfo err:%s", e.what());
        AList.clear();
        return false;
    }
}

std::string TUserInfoManager::GetDurationList(const std::string& AExamId) {
    try {
        return Serv().GetDurationList(AExamId);
    } catch (const std::exception& e) {
        GlobalLogError("GetDurationList err:%s", e.what());
        return {};
    }
}

bool TUserInfoManager::ServerEvaluate(const std::string& AParams, int ATimeOut, std::string& AMsg) {
    try {
        return Serv().ServerEvaluate(AParams, ATimeOut, AMsg);
    } catch (const std::exception& e) {
        GlobalLogError("ServerEvaluate err: %s", e.what());
        AMsg = e.what();
        return false;
    }
}

bool TUserInfoManager::SpeechEvaluate(const std::string& AParams, int ATimeOut, std::string& AMsg) {
    try {
        return Serv().SpeechEvaluate(AParams, ATimeOut, AMsg);
    } catch (const std::exception& e) {
        GlobalLogError("SpeechEvaluate err: %s", e.what());
        AMsg = e.what();
        return false;
    }
}

std::string TUserInfoManager::GetPhase() {
    try {
        // Forwards to GetPhaseInfo; an empty string stands for failure.
        return Serv().GetPhaseInfo();
    } catch (const std::exception& e) {
        GlobalLogError("GetPhase，err：%s", e.what());
        return {};
    }
}
