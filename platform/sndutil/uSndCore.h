// The sound library's state: settings, notification flags, the one running
// playback or recording, the file scan and the audio-check queue. Every
// operation runs on a thread of its own; notifications are sent from there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sndutil/sndUtil.h"
#include "platform/sndutil/uSndSettings.h"

class TSndCore {
  public:
    static TSndCore& Instance();
    ~TSndCore();

    int SetParam(const std::string& key, const std::string& value);
    int Play(const std::string& file, int* id, void* userData);
    int SyncPlay(const std::string& file);
    int Record(const std::string& file, int duration, void* userData);
    int Stop();
    int Scan(const std::string& file, int* id, void* userData);
    int AudioCheck(const std::string& file, int* id, void* userData);
    int GetInfo(const std::string& key, std::string& out);

  private:
    struct TOp {
        std::thread Thread;
        std::atomic<bool> StopReq{false};
        // Guarded by TSndCore::FMutex.
        bool EndSent = false;
        bool Paused = false;
        bool Finished = false;
        int Result = 0;
        std::condition_variable Cv;  // with FMutex: pause, stop and finish
    };
    struct TCheck {
        std::string File;
        void* UserData;
    };

    TSndCore();
    void LoadDefaultConfig();
    void Notify(int msg, const std::string& value, void* userData);
    // Stops and joins the running playback or recording, then runs `body` as
    // the new one.
    std::shared_ptr<TOp> StartOp(void (TSndCore::*body)(TOp&, const std::string&, int, void*),
                                 const std::string& file, int arg, void* userData, int endMsg);
    void JoinOp(const std::shared_ptr<TOp>& op);
    // Marks the end of `op`; false when it was already marked.
    bool MarkEnd(TOp& op, int result);
    bool WaitWhilePaused(TOp& op, class TSndDevice& device);

    void RunPlay(TOp& op, const std::string& file, int sync, void* userData);
    void RunRecord(TOp& op, const std::string& file, int duration, void* userData);
    void RunScan(TOp& op, const std::string& file, int, void* userData);
    void RunChecks();

    TSndSettings CurrentSettings();

    std::mutex FMutex;
    std::mutex FStartMutex;  // serialises starting and joining of operations
    TSndSettings FSettings;
    std::string FConfigFile;  // the INI the settings came from
    std::shared_ptr<TOp> FOp;
    std::shared_ptr<TOp> FScan;
    std::atomic<TSndNotifyProc> FNotify{nullptr};
    std::atomic<bool> FEnergy{false}, FWaveform{false}, FCurPlayPos{false};
    std::atomic<bool> FShutdown{false};
    std::atomic<int> FNextId{1};
    std::atomic<long long> FRecordLatencyUs{-1};

    std::mutex FCheckMutex;
    std::condition_variable FCheckCv;
    std::deque<TCheck> FChecks;
    std::thread FCheckThread;
    bool FCheckStop = false;
};
