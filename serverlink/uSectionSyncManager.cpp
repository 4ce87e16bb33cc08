/*
 * Sends section reports through a retrying worker. SetCurrentSection, holding FLock, ends the
 * previous TSetCurrentSectionTh, gives a fresh one the report and a callback into
 * SetCurrentSectionService, and starts it. The worker calls that callback until it returns true or
 * its attempts run out, and the callback turns any exception from the service into false.
 * ClearSection and GetSectionDuration call the service directly without FLock.
 */
#include "serverlink/uSectionSyncManager.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

// Falls back to "ss_Unknown" for a value outside the four listed states, so the log always gets a
// valid C string.
const char* SecStateName(TSecState AState) {
    switch (AState) {
        case ss_None:
            return "ss_None";
        case ss_Begin:
            return "ss_Begin";
        case ss_End:
            return "ss_End";
        case ss_Exception:
            return "ss_Exception";
    }
    return "ss_Unknown";
}

// ---------------------------------------------------------------- TSetCurrentSectionTh

TSetCurrentSectionTh::TSetCurrentSectionTh() : TWorkerThread(false) {}

// Stopping and joining here keeps Execute from running on after FSyncInfo and FSetSyncFunc, which
// it reads, are destroyed.
TSetCurrentSectionTh::~TSetCurrentSectionTh() {
    TerminateAndWait();
}

void TSetCurrentSectionTh::Execute() {
    try {
        // A worker started without a report or a callback ends at once and delivers nothing.
        if (!FSetSyncFunc || !FSyncInfo) return;
        // With 5 attempts and a 200 ms gap, a service that always fails is called five times with
        // four gaps between the calls, about 800 ms of waiting; no sleep follows the last attempt.
        for (int attempt = 0; attempt < kMaxAttempts && !Terminated(); ++attempt) {
            bool delivered = false;
            try {
                delivered = FSetSyncFunc(FSyncInfo->Key(), FSyncInfo->SecIndex(), FSyncInfo->SecName(),
                                         FSyncInfo->SecState());
            } catch (...) {
                // An exception from the callback counts as an undelivered attempt, and the loop
                // goes on.
                GlobalLogError("SetSyncFunc err: %s", ExceptionText(std::current_exception()).c_str());
            }
            if (delivered) return;
            // The sleep ends early when a newer report asks this worker to stop.
            if (attempt + 1 < kMaxAttempts && !SleepUnlessTerminated(kRetryGapMs)) return;
        }
    } catch (...) {
        GlobalLogError("TSetCurrentSectionTh.Execute err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
}

// ---------------------------------------------------------------- TSectionSyncManager

TSectionSyncManager::TSectionSyncManager(std::string AUrl, std::string AKey, TServiceType AServiceType)
    : FSectionSyncServ(std::make_unique<TSectionSyncNoServ>()),
      FKey(std::move(AKey)),
      FUrl(std::move(AUrl)),
      FServiceType(AServiceType) {}

TSectionSyncManager::TSectionSyncManager(std::unique_ptr<TSectionSyncServ> AService, std::string AKey)
    : FSectionSyncServ(std::move(AService)), FKey(std::move(AKey)) {}

TSectionSyncManager::~TSectionSyncManager() {
    try {
        std::lock_guard<std::mutex> lock(FLock);
        // The worker's callback reaches FSectionSyncServ through this object, so the worker is
        // ended and joined before the service is reset; the lock makes this wait for a report
        // being started.
        FreeThreadAndWait("FSetSyncTh", std::move(FSetSyncTh));
        FSectionSyncServ.reset();
    } catch (...) {
        GlobalLogError("TSectionSyncServ.Destroy err: %s", ExceptionText(std::current_exception()).c_str());
    }
}

void TSectionSyncManager::SetCurrentSection(const std::string& Key, int SecIndex, const std::string& SecName,
                                            TSecState SecState, bool IsSync) {
    try {
        GlobalLogInfo("SetCurrentSection enter,SecName: %s; SecState: %s", SecName.c_str(),
                      SecStateName(SecState));
        // Held through the IsSync wait too, so a concurrent report blocks until this one is
        // started or, with IsSync, finished.
        std::lock_guard<std::mutex> lock(FLock);
        // A newer report makes the retries of the older one pointless.
        FreeThreadAndWait("FSetSyncTh", std::move(FSetSyncTh));
        auto worker = std::make_unique<TSetCurrentSectionTh>();
        worker->SetSyncInfo(std::make_unique<TSecSyncInfo>(Key, SecIndex, SecName, SecState));
        worker->SetSetSyncFunc(
            [this](const std::string& AKey, int AIndex, const std::string& AName, TSecState AState) {
                return SetCurrentSectionService(AKey, AIndex, AName, AState);
            });
        FSetSyncTh = std::move(worker);
        FSetSyncTh->Start();
        // When delivery keeps failing, a synchronous caller waits through the whole retry run.
        if (IsSync) FSetSyncTh->WaitFor();
    } catch (...) {
        GlobalLogError("TSectionSyncServ.SetCurrentSection err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
}

bool TSectionSyncManager::SetCurrentSectionService(const std::string& Key, int SecIndex,
                                                   const std::string& SecName, TSecState SecState) {
    // A remote service would prepare the thread for its client library here;
    // nothing needs preparing on this platform.
    try {
        GlobalLogInfo("SetCurrentSectionService, SecName: %s; SecState: %s", SecName.c_str(),
                      SecStateName(SecState));
        // A missing service is raised so it is logged and returned as false, which makes the
        // worker retry it all five times.
        if (!FSectionSyncServ) throw std::runtime_error("no section sync service");
        FSectionSyncServ->SetCurrentSection(Key, SecIndex, SecName, SecState);
        GlobalLogInfo("SetCurrentSectionService成功！, SecName: %s; SecState: %s", SecName.c_str(),
                      SecStateName(SecState));
        return true;
    } catch (...) {
        GlobalLogError("TSectionSyncServ.SetCurrentSection err: %s",
                       ExceptionText(std::current_exception()).c_str());
        return false;
    }
}

void TSectionSyncManager::ClearSection() {
    try {
        // Runs on the caller's thread without FLock, so it can overlap a delivery in progress;
        // failures are only logged.
        if (FSectionSyncServ) FSectionSyncServ->ClearSection();
    } catch (...) {
        GlobalLogError("TSectionSyncServ.ClearSection err: %s",
                       ExceptionText(std::current_exception()).c_str());
    }
}

std::string TSectionSyncManager::GetSectionDuration() {
    try {
        // Empty both without a service and on an error, the same as an empty answer.
        if (!FSectionSyncServ) return {};
        return FSectionSyncServ->GetSectionDuration();
    } catch (...) {
        GlobalLogError("Get Section Duration Err:%s", ExceptionText(std::current_exception()).c_str());
        return {};
    }
}
