/*
 * Carries each user-information question to the room server as a named request on one command
 * channel, through the global command manager, and reads the round identity, the phase and the TTP
 * settings straight from the server's ConfigTable hash. Request sorts each reply into success,
 * refusal or no reply. InfoRequest and CheckLike turn that outcome into the result and message
 * strings the callers get back, and use kServerUnreachableMsg whenever no reply came. The duration
 * list is not asked of the server: it is answered from a fixed JSON text.
 */
#include "serverlink/uUserInfoServRedis.h"

#include <stdexcept>

#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "serverlink/uNetCmdManager.h"

const char* const kServerUnreachableMsg = "网络通信异常，请联系监考老师";

namespace {

// Time-outs handed to SendRequestCmd for each kind of request: the login questions wait longest,
// the logout next, and the FTP-info and answer-check requests least.
constexpr int kLoginTimeOut = 20000;
constexpr int kFtpInfoTimeOut = 5000;
constexpr int kVerifyTimeOut = 5000;
constexpr int kLogoutTimeOut = 10000;

// Returned unchanged by GetDurationList for whatever examinee is asked about;
// TServiceManager::GetDurationList parses it into one integer per key.
const char* const kDurationList =
    R"({"LEI": 5, "LSDC": 1, "LSPC": 30, "LSPJ": 30, "REI": 6, "RSA": 30, "RTR": 30, "RTS": 30})";

// The direct ConfigTable reads need the command manager's Redis client.
TRedisClient& ConfigClient() {
    // Without the command manager there is no Redis client, so the ConfigTable reads throw an
    // exception carrying the unreachable message.
    if (!NetCmdMgr) throw std::runtime_error(kServerUnreachableMsg);
    return NetCmdMgr->RedisClient();
}

}  // namespace

TUserInfoServRedis::TUserInfoServRedis(std::string AChannel) : FChannel(std::move(AChannel)) {}

TUserInfoServRedis::TOutcome TUserInfoServRedis::Request(const std::string& AName, const std::string& AData,
                                                         int ATimeOut, std::string& AResult) {
    // Cleared first, so a request that gets no reply leaves AResult empty instead of holding the
    // caller's old text.
    AResult.clear();
    if (!NetCmdMgr) return TOutcome::NoResponse;
    // The flag starts as failure, so a send that succeeds without setting it is read as a refusal.
    TNetFlagType flag = ftFail;
    std::string flagMsg;
    std::string result;
    // False from SendRequestCmd means no reply came within ATimeOut. That is kept apart from a
    // refusal so the callers can show the unreachable message in its place.
    if (!NetCmdMgr->SendRequestCmd(FChannel, AName, AData, flag, flagMsg, result, ATimeOut))
        return TOutcome::NoResponse;
    if (flag == ftSuccess) {
        AResult = result;
        return TOutcome::Success;
    }
    // A refusal returns the server's flag message in place of the result, so AResult always holds
    // the text the caller should show or parse.
    AResult = flagMsg;
    return TOutcome::Fail;
}

bool TUserInfoServRedis::InfoRequest(const char* AOp, const std::string& AName, const std::string& AData,
                                     int ATimeOut, std::string& AInfo, std::string& AMsg) {
    std::string text;
    const TOutcome outcome = Request(AName, AData, ATimeOut, text);
    // Only one of AInfo and AMsg is written; the other keeps whatever the caller passed in, which
    // is why GetStudentInfo clears both beforehand.
    if (outcome == TOutcome::Success) {
        AInfo = text;
    } else {
        AMsg = outcome == TOutcome::Fail ? text : kServerUnreachableMsg;
    }
    // Results may carry a transfer password.
    GlobalLogInfo("TUserInfoServRedis.%s end: %s|%s", AOp, TJsonUtil::MaskSecrets(AInfo).c_str(),
                  AMsg.c_str());
    return outcome == TOutcome::Success;
}

bool TUserInfoServRedis::CheckExamIdValid(const std::string& AExamId, std::string& AInfo,
                                          std::string& AErrCode) {
    GlobalLogInfo("TUserInfoServRedis.CheckExamIdValid begin: %s.", AExamId.c_str());
    // The exam id goes out as the server's Login request. A refusal's message lands in AErrCode,
    // so that parameter holds text rather than a separate code.
    return InfoRequest("CheckExamIdValid", "Login", AExamId, kLoginTimeOut, AInfo, AErrCode);
}

void TUserInfoServRedis::GetStudentInfo(const std::string& AExamId, const std::string&, bool& IsLegal,
                                        std::string& AInfo, std::string& AMsgStr) {
    GlobalLogInfo("TUserInfoServRedis.GetStudentInfo begin: %s", AExamId.c_str());
    // IsLegal and both strings are reset before the request, so a failed lookup can never return a
    // previous examinee's info marked as legal.
    IsLegal = false;
    AInfo.clear();
    AMsgStr.clear();
    IsLegal = InfoRequest("GetStudentInfo", "RequestLogin", AExamId, kLoginTimeOut, AInfo, AMsgStr);
}

bool TUserInfoServRedis::GetRestoreInfo(const std::string& AExamId, std::string& AInfo,
                                        std::string& AMsgStr) {
    GlobalLogInfo("TUserInfoServRedis.GetRestoreInfo begin: %s", AExamId.c_str());
    // GetFtpInfo answers with the endpoint JSON that TServiceManager::GetRestoreInfo reads, and
    // waits only kFtpInfoTimeOut.
    return InfoRequest("GetRestoreInfo", "GetFtpInfo", AExamId, kFtpInfoTimeOut, AInfo, AMsgStr);
}

bool TUserInfoServRedis::CheckLike(const char* AOp, const std::string& AName, const std::string& AData,
                                   int ATimeOut, std::string& aResMsg) {
    GlobalLogInfo("TUserInfoServRedis.%s begin: %s", AOp, AData.c_str());
    std::string text;
    const TOutcome outcome = Request(AName, AData, ATimeOut, text);
    // Unlike InfoRequest, success and refusal both put the server's text in aResMsg; only a
    // missing reply puts kServerUnreachableMsg there.
    aResMsg = outcome == TOutcome::NoResponse ? std::string(kServerUnreachableMsg) : text;
    GlobalLogInfo("TUserInfoServRedis.%s end: %s", AOp, aResMsg.c_str());
    return outcome == TOutcome::Success;
}

bool TUserInfoServRedis::CheckAnswer(const std::string& aParams, std::string& aResMsg) {
    // Answer checks use the fixed verify time-out, while ServerEvaluate and SpeechEvaluate pass on
    // the caller's own.
    return CheckLike("CheckAnswer", "VerifyAnswer", aParams, kVerifyTimeOut, aResMsg);
}

bool TUserInfoServRedis::ServerEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg) {
    return CheckLike("ServerEvaluate", "EvaluateExamData", AExamId, ATimeOut, aResMsg);
}

bool TUserInfoServRedis::SpeechEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg) {
    return CheckLike("SpeechEvaluate", "SpeechEvaluate", AExamId, ATimeOut, aResMsg);
}

bool TUserInfoServRedis::Logout(const std::string& aStuId, std::string& aResMsg) {
    GlobalLogInfo("TUserInfoServRedis.Logout begin: %s", aStuId.c_str());
    std::string text;
    // The text of the server's reply to a logout is not used; only success or failure counts.
    const bool ok = Request("Logout", aStuId, kLogoutTimeOut, text) == TOutcome::Success;
    // A refused logout reads as a link failure to the examinee, whatever the server said.
    if (!ok) aResMsg = kServerUnreachableMsg;
    GlobalLogInfo("TUserInfoServRedis.Logout end: %s", aResMsg.c_str());
    return ok;
}

std::string TUserInfoServRedis::GetBatchIdentify() {
    GlobalLogInfo("TUserInfoServRedis.GetBatchIdentify begin.");
    // Read directly from the hash, not through a request. An empty value is how InitService sees
    // that the round identity is missing, and it then retries.
    std::string value = ConfigClient().HGet("ConfigTable", "RoundIdentity");
    GlobalLogInfo("TUserInfoServRedis.GetBatchIdentify end: %s", value.c_str());
    return value;
}

std::string TUserInfoServRedis::GetPhaseInfo() {
    GlobalLogInfo("TUserInfoServRedis.GetPhaseInfo begin.");
    std::string value = ConfigClient().HGet("ConfigTable", "Phase");
    GlobalLogInfo("TUserInfoServRedis.GetPhaseInfo end: %s", value.c_str());
    return value;
}

std::vector<std::string> TUserInfoServRedis::GetTTPInfo(const std::vector<std::string>& AKeys) {
    GlobalLogInfo("TUserInfoServRedis.GetTTPInfo begin.");
    // HMGet answers in key order, and a key with no value comes back empty and is left out, so the
    // result can be shorter than AKeys. Example: keys A and B with values "1" and "" give the
    // single line "A=1".
    const std::vector<std::string> values = ConfigClient().HMGet("ConfigTable", AKeys);
    std::vector<std::string> lines;
    // Both bounds are checked, so a reply shorter than the key list cannot be indexed past its
    // end.
    for (size_t i = 0; i < AKeys.size() && i < values.size(); ++i) {
        if (!values[i].empty()) lines.push_back(AKeys[i] + "=" + values[i]);
    }
    GlobalLogInfo("TUserInfoServRedis.GetTTPInfo end");
    return lines;
}

std::string TUserInfoServRedis::GetDurationList(const std::string& AExamId) {
    GlobalLogInfo("TUserInfoServRedis.GetDurationList begin: %s", AExamId.c_str());
    GlobalLogInfo("TUserInfoServRedis.GetDurationList end: %s", kDurationList);
    // AExamId appears only in the log; every examinee gets the same list.
    return kDurationList;
}
