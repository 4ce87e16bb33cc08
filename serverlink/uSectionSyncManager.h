// Section synchronisation: tells the exam room which section a seat is in and
// whether it has begun, ended or been abandoned. Each report is delivered by a
// worker that tries the section-sync service up to five times, 200 ms apart;
// a new report first ends the worker of the previous one, so reports go out one
// at a time and a newer report cuts short the retries of an older one.
//
// The only service in this system is TSectionSyncNoServ, which accepts every
// report and delivers it nowhere; a service that reaches the room plugs in
// through TSectionSyncServ. A service is called from the delivery worker and
// from the caller's thread (ClearSection, GetSectionDuration), so it must
// tolerate calls from more than one thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/uCommUtil.h"
#include "foundation/uThreadUtil.h"

// "ss_Begin" and so on, for the log.
const char* SecStateName(TSecState AState);

class TSectionSyncServ {
  public:
    virtual ~TSectionSyncServ() = default;
    // Delivers one report; raises on failure.
    virtual void SetCurrentSection(const std::string& AKey, int ASecIndex, const std::string& ASecName,
                                   TSecState ASecState) = 0;
    // Forgets the seat's section state.
    virtual void ClearSection() = 0;
    // The durations of the sections as the room knows them.
    virtual std::string GetSectionDuration() = 0;
};

// Accepts every report and delivers it nowhere.
class TSectionSyncNoServ : public TSectionSyncServ {
  public:
    void SetCurrentSection(const std::string&, int, const std::string&, TSecState) override {}
    void ClearSection() override {}
    std::string GetSectionDuration() override { return {}; }
};

// One report.
class TSecSyncInfo {
  public:
    TSecSyncInfo(std::string AKey, int ASecIndex, std::string ASecName, TSecState ASecState)
        : FKey(std::move(AKey)), FSecIndex(ASecIndex), FSecName(std::move(ASecName)), FSecState(ASecState) {}

    const std::string& Key() const { return FKey; }
    void SetKey(const std::string& AValue) { FKey = AValue; }
    int SecIndex() const { return FSecIndex; }
    void SetSecIndex(int AValue) { FSecIndex = AValue; }
    const std::string& SecName() const { return FSecName; }
    void SetSecName(const std::string& AValue) { FSecName = AValue; }
    TSecState SecState() const { return FSecState; }
    void SetSecState(TSecState AValue) { FSecState = AValue; }

  private:
    std::string FKey;
    int FSecIndex;
    std::string FSecName;
    TSecState FSecState;
};

// Delivers one report; true when it went through.
using TSetCurrentSectionFunc =
    std::function<bool(const std::string& Key, int SecIndex, const std::string& SecName, TSecState SecState)>;

// Delivery with retries: up to five attempts, 200 ms after each failed one,
// fewer when Terminated. Created suspended; set the properties, then Start.
class TSetCurrentSectionTh final : public TWorkerThread {
  public:
    static constexpr int kMaxAttempts = 5;
    static constexpr int kRetryGapMs = 200;

    TSetCurrentSectionTh();
    ~TSetCurrentSectionTh() override;

    const TSecSyncInfo* SyncInfo() const { return FSyncInfo.get(); }
    void SetSyncInfo(std::unique_ptr<TSecSyncInfo> AValue) { FSyncInfo = std::move(AValue); }
    const TSetCurrentSectionFunc& SetSyncFunc() const { return FSetSyncFunc; }
    void SetSetSyncFunc(TSetCurrentSectionFunc AValue) { FSetSyncFunc = std::move(AValue); }

  protected:
    void Execute() override;

  private:
    std::unique_ptr<TSecSyncInfo> FSyncInfo;
    TSetCurrentSectionFunc FSetSyncFunc;
};

class TSectionSyncManager {
  public:
    // The no-service implementation; AUrl and AServiceType are kept for a
    // service that reaches the room and are not used.
    TSectionSyncManager(std::string AUrl, std::string AKey, TServiceType AServiceType);
    // Over a given service (the server link, tests).
    TSectionSyncManager(std::unique_ptr<TSectionSyncServ> AService, std::string AKey);
    // Ends the latest delivery worker (waiting for it), then frees the service.
    ~TSectionSyncManager();
    TSectionSyncManager(const TSectionSyncManager&) = delete;
    TSectionSyncManager& operator=(const TSectionSyncManager&) = delete;

    // Ends the previous delivery, starts a worker for this report and, when
    // IsSync, waits for it to deliver or give up. Never raises.
    void SetCurrentSection(const std::string& Key, int SecIndex, const std::string& SecName,
                           TSecState SecState, bool IsSync);
    void ClearSection();
    // Empty on an error (logged).
    std::string GetSectionDuration();

    const std::string& Key() const { return FKey; }
    const std::string& Url() const { return FUrl; }
    TServiceType ServiceType() const { return FServiceType; }

  private:
    // Runs on the delivery worker; false when the service raised.
    bool SetCurrentSectionService(const std::string& Key, int SecIndex, const std::string& SecName,
                                  TSecState SecState);

    std::unique_ptr<TSectionSyncServ> FSectionSyncServ;
    std::unique_ptr<TSetCurrentSectionTh> FSetSyncTh;
    std::string FKey;
    std::string FUrl;
    TServiceType FServiceType = st_None;
    // Serialises reports (one delivery worker at a time) and the destructor.
    std::mutex FLock;
};
