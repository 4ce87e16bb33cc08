// The sound engine over the sound library. The library notifies on its own
// threads; each notification is copied and posted to the main thread, where
// it raises the engine's events in the order the library sent them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engines/uEngineBase.h"
#include "engines/uSndUtilDriver.h"

// Message numbers of the library's notifications.
enum TSndUtilNotifyType : int {
    sunt_Energy = 16898,            // 0x4202
    sunt_WaveForm = 16900,          // 0x4204
    sunt_CurPlayPos = 16902,        // 0x4206
    sunt_PlayBegin = 16914,         // 0x4212
    sunt_PlayEnd = 16916,           // 0x4214
    sunt_RecordEnd = 16920,         // 0x4218
    sunt_SndScanFileBegin = 16922,  // 0x421A
    sunt_SndScanFileEnd = 16924,    // 0x421C
    sunt_AutoGainEnd = 16927,       // 0x421F
    sunt_AudioCheckBegin = 16932,   // 0x4224
    sunt_AudioCheckEnd = 16934,     // 0x4226
};

// err_code of a recording that failed on its device.
constexpr int SNDUTIL_DEVICE_ERROR = 39169;  // 0x9901

using TSndUtilMsgEvent = std::function<void(int Key, const std::string& Value, void* PUserData)>;

// The single receiver of the library's callback (one per process).
class TSndUtilMsg {
  public:
    const TSndUtilMsgEvent& OnSndUtilMsg() const { return FOnSndUtilMsg; }
    void SetOnSndUtilMsg(TSndUtilMsgEvent AValue) { FOnSndUtilMsg = std::move(AValue); }

  private:
    TSndUtilMsgEvent FOnSndUtilMsg;
};

class TEngineSndUtil : public TEngineBase {
  public:
    // The real library: kernel/libsndUtil.so beside the program folder.
    TEngineSndUtil();
    explicit TEngineSndUtil(std::unique_ptr<TSndUtilDriver> ADriver);
    ~TEngineSndUtil() override;

    bool Start() override;
    void Stop() override;
    void Play(const std::string& AFileName) override;
    void SyncPlay(const std::string& AFileName) override;
    bool PlayStop() override;
    void Pause() override;
    void Resume() override;
    void RecordBegin(const std::string& RecJson) override;
    bool RecordStop() override;
    void AutoTestDev(const std::string& FileName) override;
    int AudioCheck(const std::string& Identity, const std::string& AFileName) override;
    void PlayWithWave(const std::string& AFileName) override;

    const std::string& LastRecJson() const { return FLastRecJson; }
    // Audio checks whose end has not arrived yet.
    int PendingAudioChecks();

  private:
    // Library thread: copy and post to the main thread.
    void OnRecvSndUtilMsg(int AKey, const std::string& AValue, void* PUserData);
    // Main thread: raise the events of one notification.
    void GetKernelRecallMessage(const TVarArray& AArgs);
    void HandleMessage(int AKey, const std::string& AValue, void* PUserData);
    // Gives back and frees the identity text of an audio check; "-1" when
    // the pointer is not one of ours.
    std::string TakeIdentity(void* PUserData);

    std::unique_ptr<TSndUtilDriver> FDriver;
    std::string FTmpFileName;
    std::string FLastRecJson;
    std::mutex FIdentityLock;
    std::map<const void*, std::unique_ptr<std::string>> FIdentities;
};
