// Status reports of the desk and the examinee's exam: queued and sent in order
// by a worker through a status service. The no-server service accepts every
// report at once; the server variant plugs in through TExamStatusServ.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/uCommUtil.h"
#include "foundation/uThreadUtil.h"

class TExamStatus {
  public:
    TExamStatus() = default;
    virtual ~TExamStatus() = default;

    void SetStatus(const std::string& AEcpKey, const std::string& AEcpId, const std::string& AEcpIp,
                   const std::string& AAgentChannel, const std::string& AClientChannel,
                   const std::string& AStuId, const std::string& AStuName, int AStatus,
                   TStatusHandler AStatusHandler, const std::string& AMessage, const std::string& ACrcCode,
                   const std::string& ABatchIdentity, const std::string& APaperCode,
                   const std::string& AStatusTips, const std::string& ASpeechLevel, int ATryCnt);
    std::unique_ptr<TExamStatus> Clone() const;
    // The wire text: a flat JSON object in the writers' style.
    std::string ToJson() const;
    std::string ToXML() const { return {}; }

    TStatusHandler StatusHandler() const { return FStatusHandler; }
    int ModName() const { return FStatus; }
    int TryCount() const { return FTryCount; }
    void SetTryCount(int AValue) { FTryCount = AValue; }
    const std::string& Message() const { return FMessage; }

    std::string FEcpKey;
    std::string FEcpId;
    std::string FEcpIp;
    std::string FAgentChannel;
    std::string FClientChannel;
    std::string FStuId;
    std::string FStuName;
    std::string FPaperCode;
    TStatusHandler FStatusHandler = SetEcpState;
    std::string FMessage;
    int FStatus = -1;
    std::string FCrcCode;
    int FTryCount = 0;
    std::string FBatchIdentity;
    std::string FSpeechLevel = "0";
    std::string FStatusTips;
};

class TExamStatusServ {
  public:
    virtual ~TExamStatusServ() = default;
    // 1 means sent.
    virtual int RaiseEvent(TStatusHandler key, const std::string& statusArgs, const std::string& reserve) = 0;
};

class TExamStatusNoServ : public TExamStatusServ {
  public:
    int RaiseEvent(TStatusHandler, const std::string&, const std::string&) override { return 1; }
};

// Status code and whether the report was sent.
using TSendExamStatusEndEvent = std::function<void(int AStatus, bool ASuc)>;

class TExamStatusManager {
  public:
    // st_None: the no-server service; other types hold no service and every
    // report then fails to send.
    TExamStatusManager(const std::string& AStatusServiceUrl, std::string AKey, TServiceType AServiceType);
    // Over a given service (the server link, tests).
    TExamStatusManager(std::unique_ptr<TExamStatusServ> AService, std::string AKey);
    ~TExamStatusManager();

    void Start();
    // The queue owns the report from here on.
    void SendExamStatus(std::unique_ptr<TExamStatus> ExamStatus);
    int AddExamStatus(std::unique_ptr<TExamStatus> ExamStatus);
    void SendExamStatusByTempId(int Identity);

    void SetOnSendExamStatusEnd(TSendExamStatusEndEvent AEvent);
    // Pause after each sender cycle, in milliseconds (500).
    int SendInterval() const { return FSendESInterval; }

  private:
    void SendCycle();
    bool SendExamStatusService(const TExamStatus& AStatus, const std::string& AJson);
    TSendExamStatusEndEvent EndEvent();

    std::string FKey;
    TQlrThreadList<std::unique_ptr<TExamStatus>> ExamStatusList;
    TQlrThreadList<std::unique_ptr<TExamStatus>> FTempStatusNodeList;
    int FSendESInterval = 500;
    std::unique_ptr<TWorkerThread> SendExamstatusThread;
    std::unique_ptr<TExamStatusServ> FStatusServ;
    std::mutex FEventLock;
    TSendExamStatusEndEvent FOnSendExamStatusEnd;
};
