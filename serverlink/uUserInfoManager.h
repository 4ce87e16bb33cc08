// Questions the seat puts to the exam-room server about examinees and the
// exam. The no-server variant answers on the seat; the manager picks the
// variant by service type and turns every error into a logged failure result.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/uCommUtil.h"

// Raised by an operation a service variant does not provide.
class EAbstractError : public std::runtime_error {
  public:
    EAbstractError() : std::runtime_error("Abstract Error") {}
};

class TUserInfoServ {
  public:
    virtual ~TUserInfoServ() = default;

    virtual void GetStudentInfo(const std::string& AExamId, const std::string& AReserved, bool& IsLegal,
                                std::string& AInfo, std::string& AMsgStr);
    virtual bool CheckExamIdValid(const std::string& AExamId, std::string& AInfo, std::string& AErrCode);
    virtual std::vector<std::string> GetTTPInfo(const std::vector<std::string>& AKeys);
    virtual bool Logout(const std::string& aStuId, std::string& aResMsg);
    virtual bool CheckAnswer(const std::string& aParams, std::string& aResMsg);
    virtual std::string GetBatchIdentify();
    virtual bool GetRestoreInfo(const std::string& AExamId, std::string& AInfo, std::string& AMsgStr);
    virtual std::string GetDurationList(const std::string& AExamId);
    virtual bool ServerEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg);
    virtual bool SpeechEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg);
    virtual std::string GetPhaseInfo();
};

// Answers every question at once with fixed answers. Logout, GetDurationList
// and GetPhaseInfo are not provided.
class TUserInfoNoServ : public TUserInfoServ {
  public:
    void GetStudentInfo(const std::string& AExamId, const std::string& AReserved, bool& IsLegal,
                        std::string& AInfo, std::string& AMsgStr) override;
    bool CheckExamIdValid(const std::string& AExamId, std::string& AInfo, std::string& AErrCode) override;
    std::vector<std::string> GetTTPInfo(const std::vector<std::string>& AKeys) override;
    bool CheckAnswer(const std::string& aParams, std::string& aResMsg) override;
    std::string GetBatchIdentify() override;
    bool GetRestoreInfo(const std::string& AExamId, std::string& AInfo, std::string& AMsgStr) override;
    bool ServerEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg) override;
    bool SpeechEvaluate(const std::string& AExamId, int ATimeOut, std::string& aResMsg) override;
};

class TUserInfoManager {
  public:
    // st_None: the no-server variant. Other types hold no service (the server
    // variant plugs in here), so every operation takes its error path.
    TUserInfoManager(const std::string& AUserServUrl, const std::string& AKey, TServiceType AServiceType);
    // For tests and the server link: a manager over a given service.
    explicit TUserInfoManager(std::unique_ptr<TUserInfoServ> AService);
    ~TUserInfoManager();

    void GetStudentInfo(const std::string& AExamId, const std::string& AReserved, bool& IsLegal,
                        std::string& AInfo, std::string& AMsgStr);
    bool CheckExamIdValid(const std::string& AExamId, std::string& AReserved, std::string& AErrCode);
    bool Logout(const std::string& AInputId);
    bool CheckAnswer(const std::string& AParams, std::string& AMsg);
    std::string GetBatchIdentify();
    bool GetRestoreInfo(const std::string& AExamId, std::string& AInfo, std::string& AMsgStr);
    // Empty result (and an Error line) when the service fails.
    bool GetTTPInfo(const std::vector<std::string>& AKeys, std::vector<std::string>& AList);
    std::string GetDurationList(const std::string& AExamId);
    bool ServerEvaluate(const std::string& AParams, int ATimeOut, std::string& AMsg);
    bool SpeechEvaluate(const std::string& AParams, int ATimeOut, std::string& AMsg);
    std::string GetPhase();

  private:
    TUserInfoServ& Serv();

    std::unique_ptr<TUserInfoServ> FUserInfoServ;
};
