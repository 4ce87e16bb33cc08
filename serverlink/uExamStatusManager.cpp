/*
 * Queues exam status reports and sends them one at a time, oldest first, from a worker loop
 * through the chosen status service. Producers add reports with SendExamStatus, or store templates
 * with AddExamStatus and later send clones of them by index. SendCycle looks at the head, sends
 * its JSON, and removes the head only after success or once its retries run out, reporting each
 * outcome through the end event. Nothing is sent until Start is called; the destructor stops the
 * worker and drops whatever is still queued.
 */
#include "serverlink/uExamStatusManager.h"

#include <chrono>
#include <exception>
#include <thread>
#include <typeinfo>
#include <utility>

#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "serverlink/uExamStatusServRedis.h"

// ---- TExamStatus ----

void TExamStatus::SetStatus(const std::string& AEcpKey, const std::string& AEcpId, const std::string& AEcpIp,
                            const std::string& AAgentChannel, const std::string& AClientChannel,
                            const std::string& AStuId, const std::string& AStuName, int AStatus,
                            TStatusHandler AStatusHandler, const std::string& AMessage,
                            const std::string& ACrcCode, const std::string& ABatchIdentity,
                            const std::string& APaperCode, const std::string& AStatusTips,
                            const std::string& ASpeechLevel, int ATryCnt) {
    FEcpKey = AEcpKey;
    FEcpId = AEcpId;
    FEcpIp = AEcpIp;
    FAgentChannel = AAgentChannel;
    FClientChannel = AClientChannel;
    FStuId = AStuId;
    FStuName = AStuName;
    FStatus = AStatus;
    FStatusHandler = AStatusHandler;
    FMessage = AMessage;
    FCrcCode = ACrcCode;
    FBatchIdentity = ABatchIdentity;
    FPaperCode = APaperCode;
    FStatusTips = AStatusTips;
    FSpeechLevel = ASpeechLevel;
    FTryCount = ATryCnt;
}

// Copies every field, the handler and remaining try count included, so a stored template can be
// sent any number of times.
std::unique_ptr<TExamStatus> TExamStatus::Clone() const {
    return std::make_unique<TExamStatus>(*this);
}

std::string TExamStatus::ToJson() const {
    // Keys and values pair by position, the nth key naming the nth value, so both lists must
    // change together; FStatus is the only number among the values.
    static const std::vector<std::string> keys = {
        "ecpkey", "ecpid",   "IPAddr",  "AgentChannel",  "ClientChannel", "stuid", "stuname",
        "status", "message", "CRCCode", "roundIdentity", "papercode",     "tips",  "speechlevel"};
    const std::vector<TVariant> values = {
        FEcpKey, FEcpId,   FEcpIp,   FAgentChannel,  FClientChannel, FStuId,      FStuName,
        FStatus, FMessage, FCrcCode, FBatchIdentity, FPaperCode,     FStatusTips, FSpeechLevel};
    return TJsonUtil::ToJson(keys, values);
}

// ---- TExamStatusManager ----

TExamStatusManager::TExamStatusManager(const std::string& AStatusServiceUrl, std::string AKey,
                                       TServiceType AServiceType)
    : FKey(std::move(AKey)) {
    // The URL is used as the channel of the server variant; any other service type leaves
    // FStatusServ empty, and every send then fails.
    if (AServiceType == st_None) FStatusServ = std::make_unique<TExamStatusNoServ>();
    if (AServiceType == st_REDIS) FStatusServ = std::make_unique<TExamStatusServRedis>(AStatusServiceUrl);
}

TExamStatusManager::TExamStatusManager(std::unique_ptr<TExamStatusServ> AService, std::string AKey)
    : FKey(std::move(AKey)), FStatusServ(std::move(AService)) {}

TExamStatusManager::~TExamStatusManager() {
    try {
        GlobalLogInfo("TExamStatusServ.Destroy begin");
        SetOnSendExamStatusEnd(nullptr);
        // The worker is stopped before the lists are cleared, so SendCycle is not using a queued
        // report when that report is freed.
        FreeThreadAndWait("SendExamstatusThread", std::move(SendExamstatusThread));
        // Reports still queued are dropped unsent.
        ExamStatusList.UnlockList();
        ExamStatusList.Clear();
        FTempStatusNodeList.UnlockList();
        FTempStatusNodeList.Clear();
        FStatusServ.reset();
        GlobalLogInfo("TExamStatusServ.Destroy end");
    } catch (const std::exception& e) {
        GlobalLogError("TExamStatusServ.Destroy err: %s", e.what());
    }
}

void TExamStatusManager::Start() {
    // A second call keeps the worker that is already running.
    if (SendExamstatusThread) return;
    SendExamstatusThread = std::make_unique<TLoopThread>(false, false, [this] { SendCycle(); });
}

void TExamStatusManager::SendExamStatus(std::unique_ptr<TExamStatus> ExamStatus) {
    if (ExamStatus) ExamStatusList.Add(std::move(ExamStatus));
}

int TExamStatusManager::AddExamStatus(std::unique_ptr<TExamStatus> ExamStatus) {
    auto& list = FTempStatusNodeList.LockList();
    list.push_back(std::move(ExamStatus));
    // The index stays valid for the manager's lifetime, since templates are only removed in the
    // destructor.
    int index = static_cast<int>(list.size()) - 1;
    FTempStatusNodeList.UnlockList();
    return index;
}

void TExamStatusManager::SendExamStatusByTempId(int Identity) {
    std::unique_ptr<TExamStatus> copy;
    auto& list = FTempStatusNodeList.LockList();
    // An out-of-range index or an empty slot leaves copy null, which SendExamStatus ignores, so a
    // bad id sends nothing.
    if (Identity >= 0 && Identity < static_cast<int>(list.size()) && list[Identity])
        copy = list[Identity]->Clone();
    FTempStatusNodeList.UnlockList();
    SendExamStatus(std::move(copy));
}

void TExamStatusManager::SetOnSendExamStatusEnd(TSendExamStatusEndEvent AEvent) {
    std::lock_guard<std::mutex> lock(FEventLock);
    FOnSendExamStatusEnd = std::move(AEvent);
}

// Returns a copy taken under the lock, so the callback runs without holding FEventLock.
TSendExamStatusEndEvent TExamStatusManager::EndEvent() {
    std::lock_guard<std::mutex> lock(FEventLock);
    return FOnSendExamStatusEnd;
}

// One pass handles at most the head report, so with the 500 ms pause at least half a second passes
// between two sends; an empty queue adds 200 ms more.
void TExamStatusManager::SendCycle() {
    try {
        auto& queue = ExamStatusList.LockList();
        if (queue.empty()) {
            ExamStatusList.UnlockList();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
            // The head stays in the queue while it is sent; only this thread removes it.
            TExamStatus* head = queue.front().get();
            ExamStatusList.UnlockList();
            // Serialized and sent outside the lock, so producers can keep appending meanwhile; the
            // report object stays put because the queue entry owns it.
            const std::string json = head->ToJson();
            GlobalLogInfo("begin send examstatus");
            bool sent = SendExamStatusService(*head, json);
            bool drop = false;
            if (sent) {
                GlobalLogInfo("end send examstatus");
                if (auto ev = EndEvent()) ev(head->ModName(), true);
                drop = true;
            } else {
                GlobalLogError("发送状态失败");
                // With a try count of 3, the report is dropped after three failures; with 0 it is
                // dropped after the first; a negative count is never lowered or dropped, so that
                // report is retried every cycle and holds back the ones behind it.
                if (head->TryCount() > 0) head->SetTryCount(head->TryCount() - 1);
                if (head->TryCount() == 0) {
                    if (auto ev = EndEvent()) ev(head->ModName(), false);
                    drop = true;
                }
            }
            if (drop) {
                auto& q = ExamStatusList.LockList();
                // The front is still the report just handled, since producers only append.
                if (!q.empty()) q.erase(q.begin());
                ExamStatusList.UnlockList();
            }
        }
    } catch (const std::exception& e) {
        GlobalLogError("SendExamStatus Inner err: %s", e.what());
    }
    ExamStatusList.UnlockList();
    std::this_thread::sleep_for(std::chrono::milliseconds(FSendESInterval));
}

bool TExamStatusManager::SendExamStatusService(const TExamStatus& AStatus, const std::string& AJson) {
    try {
        if (!FStatusServ) throw std::runtime_error("no exam status service for this service type");
        // Only a RaiseEvent result of 1 counts as sent; any other value is a failure that
        // SendCycle retries.
        if (FStatusServ->RaiseEvent(AStatus.StatusHandler(), AJson, "") == 1) {
            GlobalLogInfo("状态:%s 发送成功！", AJson.c_str());
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        // Exceptions, the missing-service one included, become a failed send and never stop the
        // worker.
        GlobalLogError("SendExamStatusService err:%s,name: %s", e.what(), typeid(e).name());
        return false;
    }
}
