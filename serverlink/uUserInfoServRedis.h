// The user-information service over the exam-room server link: every question
// is a request on the core command channel, answered by the room server; the
// round identity and phase are read straight from the server's ConfigTable.
#pragma once

#include <string>
#include <vector>

#include "serverlink/uUserInfoManager.h"

class TUserInfoServRedis : public TUserInfoServ {
  public:
    // AChannel: where requests go ("CoreCmdList").
    explicit TUserInfoServRedis(std::string AChannel);

    // Any thread; each request blocks its caller for at most its time-out plus
    // the publish retries.
    void GetStudentInfo(const std::string& AExamId, const std::string& AReserved, bool& IsLegal,
                        std::string& AInfo, std::string& AMsgStr) override;
    bool CheckExamIdValid(const std::string& AExamId, std::string& AInfo, std::string& AErrCode) override;
    std::vector<std::string> GetTTPInfo(const std::vector<std::string>& AKeys) override;
    bool Logout(const std::string& aStuId, std::string& aResMsg) override;
    bool CheckAnswer(const std::string& aParams, std::string& aResMsg) override;
    std::string GetBatchIdentify() override;
    bool GetRestoreInfo(const std::string& AExamId, std::string& AInfo, std::string& AMsgStr) override;
    std::string GetDurationList(const std::string& AExamId) override;
    bool ServerEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg) override;
    bool SpeechEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg) override;
    std::string GetPhaseInfo() override;

    const std::string& Channel() const { return FChannel; }

  private:
    enum class TOutcome { Success, Fail, NoResponse };
    // One request on FChannel; AResult is the result or the failed response's message.
    TOutcome Request(const std::string& AName, const std::string& AData, int ATimeOut, std::string& AResult);
    // A request whose result goes to AInfo and whose failure to AMsg; logs the end line.
    bool InfoRequest(const char* AOp, const std::string& AName, const std::string& AData, int ATimeOut,
                     std::string& AInfo, std::string& AMsg);
    bool CheckLike(const char* AOp, const std::string& AName, const std::string& AData, int ATimeOut,
                   std::string& aResMsg);

    std::string FChannel;
};

// The message every request gives when the server cannot be reached.
extern const char* const kServerUnreachableMsg;
