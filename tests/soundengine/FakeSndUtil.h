// A stand-in for the sound library: records the calls it gets and sends
// notifications through the registered callback from a thread of its own,
// as the library does.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/uSndUtilDriver.h"

class TFakeSndUtil : public TSndUtilDriver {
  public:
    bool IsReady(std::string& AError) const override {
        AError = Ready ? "" : "library missing";
        return Ready;
    }
    int SetParam(const std::string& AKey, const std::string& AValue) override {
        // The engine hands its callback over as a number, as to the library.
        if (AKey == "notify")
            Notify = reinterpret_cast<TSndUtilNotifyProc>(  // NOLINT(performance-no-int-to-ptr): see above
                std::stoull(AValue));
        Log("SetParam " + AKey + "=" + AValue);
        return 0;
    }
    int Play(const std::string& AFileName, int* AId, void*) override {
        if (AId) *AId = 1;
        Log("Play " + AFileName);
        return 0;
    }
    int SyncPlay(const std::string& AFileName) override {
        Log("SyncPlay " + AFileName);
        return 0;
    }
    int Record(const std::string& AFileName, int ADuration, void*) override {
        Log("Record " + AFileName + " " + std::to_string(ADuration));
        return 0;
    }
    int Stop() override {
        Log("Stop");
        return StopResult;
    }
    int Scanfile(const std::string& AFileName, int* AId, void*) override {
        if (AId) *AId = 2;
        Log("Scanfile " + AFileName);
        return 0;
    }
    int Audiocheck(const std::string& AFileName, int* AId, void* AUserData) override {
        if (AId) *AId = 3;
        Log("Audiocheck " + AFileName);
        std::lock_guard<std::mutex> lock(FMutex);
        FCheckUserData.push_back(AUserData);
        return AudiocheckResult;
    }

    // Sends the notifications from one library thread, in order.
    void Emit(const std::vector<std::pair<int, std::string>>& AMsgs, void* AUserData = nullptr) {
        std::thread t([&] {
            for (const auto& [msg, value] : AMsgs) Notify(msg, value.c_str(), AUserData);
        });
        t.join();
    }
    void Emit(int AMsg, const std::string& AValue, void* AUserData = nullptr) {
        Emit({{AMsg, AValue}}, AUserData);
    }

    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> lock(FMutex);
        auto out = std::move(Calls);
        Calls.clear();
        return out;
    }

    // The user data of every audio check so far. Any thread: the engine calls
    // Audiocheck from its worker while a test polls this.
    std::vector<void*> CheckUserData() {
        std::lock_guard<std::mutex> lock(FMutex);
        return FCheckUserData;
    }

    bool Ready = true;
    int StopResult = 1;
    int AudiocheckResult = 0;
    TSndUtilNotifyProc Notify = nullptr;

  private:
    void Log(const std::string& ACall) {
        std::lock_guard<std::mutex> lock(FMutex);
        Calls.push_back(ACall);
    }
    std::mutex FMutex;
    std::vector<std::string> Calls;
    std::vector<void*> FCheckUserData;
};

// Runs the main thread's event loop until APred holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& APred,
                      std::chrono::milliseconds ATimeout = std::chrono::seconds(30)) {
    QElapsedTimer timer;
    timer.start();
    while (!APred()) {
        if (timer.elapsed() > ATimeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets everything already posted run.
inline void PumpPending() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
