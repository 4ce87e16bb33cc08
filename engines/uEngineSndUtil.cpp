/*
 * Wraps the sound-library driver as a sound engine. The library reports through one C callback,
 * SndUtilNotify, which forwards to a process-wide receiver whose handler Start points at this
 * engine. Each notification is packed into a TVarArray and handed to the base class's invoker, so
 * HandleMessage runs later and away from the library thread, where it raises the engine's events.
 * Audio checks carry a heap string identity as their user data; FIdentities owns that string from
 * AudioCheck until the matching end (or a refusal) takes it back through TakeIdentity.
 */
#include "engines/uEngineSndUtil.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace {

// The process-wide receiver. The library may call back on any thread while
// the engine is being destroyed, so the receiver is reached under a lock.
std::mutex GSndUtilMsgLock;
std::unique_ptr<TSndUtilMsg> GSndUtilMsg;

// Runs on library threads. Exceptions are caught and logged here so none crosses back into the C
// library. A null value becomes an empty string, and the call does nothing while no receiver or
// handler is installed.
void SndUtilNotify(int AMsg, const char* AValue, void* AUserData) {
    try {
        std::lock_guard<std::mutex> lock(GSndUtilMsgLock);
        if (!GSndUtilMsg || !GSndUtilMsg->OnSndUtilMsg()) return;
        GSndUtilMsg->OnSndUtilMsg()(AMsg, AValue ? AValue : "", AUserData);
    } catch (const std::exception& e) {
        GlobalLogError("OnRecvSndUtilMsg err:%s", e.what());
    } catch (...) {
        GlobalLogError("OnRecvSndUtilMsg err:%s", "unknown");
    }
}

}  // namespace

TEngineSndUtil::TEngineSndUtil()
    : TEngineSndUtil(std::make_unique<TSndUtilLibrary>(TSndUtilLibrary::DefaultPath())) {}

TEngineSndUtil::TEngineSndUtil(std::unique_ptr<TSndUtilDriver> ADriver) : FDriver(std::move(ADriver)) {}

// The handler is cleared under the same lock SndUtilNotify holds, so after this point no library
// thread can reach the lambda that captured this engine.
TEngineSndUtil::~TEngineSndUtil() {
    try {
        std::lock_guard<std::mutex> lock(GSndUtilMsgLock);
        if (GSndUtilMsg) GSndUtilMsg->SetOnSndUtilMsg(nullptr);
        GSndUtilMsg.reset();
    } catch (const std::exception& e) {
        GlobalLogError("sndutil destroy err: %s", e.what());
    }
    // The invoker (base) goes last, dropping notifications still queued.
}

// Order matters: the invoker must initialise before anything can be posted, and the driver must be
// ready before the callback is registered. The callback's address travels to the library as
// decimal text under "notify". Notifications arriving before the handler is set reach
// SndUtilNotify and are dropped there. The receiver is created once per process, but its handler
// is replaced on each Start, so the engine that started last receives every notification.
bool TEngineSndUtil::Start() {
    try {
        if (!FEngineInvoker->Init()) return false;
        std::string error;
        if (!FDriver || !FDriver->IsReady(error))
            throw std::runtime_error(FDriver ? error : "no sound library");
        TSndUtilNotifyProc proc = &SndUtilNotify;
        FDriver->SetParam("notify", std::to_string(reinterpret_cast<std::uintptr_t>(proc)));
        FDriver->SetParam("notify_energy", "1");
        std::lock_guard<std::mutex> lock(GSndUtilMsgLock);
        if (!GSndUtilMsg) GSndUtilMsg = std::make_unique<TSndUtilMsg>();
        GSndUtilMsg->SetOnSndUtilMsg([this](int AKey, const std::string& AValue, void* PUserData) {
            OnRecvSndUtilMsg(AKey, AValue, PUserData);
        });
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("TSndUtil.Init err: %s", e.what());
        return false;
    }
}

void TEngineSndUtil::Stop() {}

// The id written by the driver is not kept.
void TEngineSndUtil::Play(const std::string& AFileName) {
    FDriver->SetParam("notify_energy", "1");
    int id = 0;
    FDriver->Play(AFileName, &id, nullptr);
}

void TEngineSndUtil::SyncPlay(const std::string& AFileName) {
    FDriver->SetParam("notify_energy", "1");
    FDriver->SyncPlay(AFileName);
}

// A driver that never loaded returns 0 from Stop, so this gives false.
bool TEngineSndUtil::PlayStop() {
    return FDriver->Stop() != 0;
}

void TEngineSndUtil::Pause() {
    FDriver->SetParam("play_param", R"({"pause":1})");
}

void TEngineSndUtil::Resume() {
    FDriver->SetParam("play_param", R"({"continue":1})");
}

// Parsing does not throw here (allow_exceptions is false). A request that is not an object, or has
// keys of the wrong type, still starts a recording with an empty file name or a zero length. For
// example, {"snd_file":"a.wav","time_len":30} records a.wav for 30, but a time_len of 30.5 is not
// an integer and gives 0.
void TEngineSndUtil::RecordBegin(const std::string& RecJson) {
    std::string sndFile;
    int timeLen = 0;
    const auto j = nlohmann::json::parse(RecJson, nullptr, false);
    if (j.is_object()) {
        if (j.contains("snd_file") && j["snd_file"].is_string()) sndFile = j["snd_file"].get<std::string>();
        if (j.contains("time_len") && j["time_len"].is_number_integer()) timeLen = j["time_len"].get<int>();
    } else {
        GlobalLogError("TEngineSndUtil.RecordBegin err: %s", "request is not a JSON object");
    }
    FLastRecJson = RecJson;
    FDriver->SetParam("notify_energy", "1");
    FDriver->Record(sndFile, timeLen, nullptr);
}

bool TEngineSndUtil::RecordStop() {
    return FDriver->Stop() != 0;
}

void TEngineSndUtil::AutoTestDev(const std::string& FileName) {
    FDriver->SetParam("notify_waveform", "1");
    FDriver->Record(FileName, 100, nullptr);
}

// The identity is registered before the driver call so that an end arriving at once still finds
// it. The string's address is both the map key and the user data the end brings back.
int TEngineSndUtil::AudioCheck(const std::string& Identity, const std::string& AFileName) {
    GlobalLogInfo("开始音质检测！fileName: %s", AFileName.c_str());
    // The identity travels as the check's user data and comes back with its end.
    auto text = std::make_unique<std::string>(Identity);
    void* userData = text.get();
    {
        std::lock_guard<std::mutex> lock(FIdentityLock);
        FIdentities.emplace(userData, std::move(text));
    }
    FDriver->SetParam("notify_energy", "0");
    int id = 0;
    const int rc = FDriver->Audiocheck(AFileName, &id, userData);
    if (rc != 0) TakeIdentity(userData);  // refused: no end will bring it back
    return rc;
}

// Counts identities still owned in FIdentities, which is checks started and not yet ended or
// refused.
int TEngineSndUtil::PendingAudioChecks() {
    std::lock_guard<std::mutex> lock(FIdentityLock);
    return static_cast<int>(FIdentities.size());
}

// Removing the entry frees the string, so each identity can be taken only once. A second end for
// the same pointer, or a null user data, yields "-1".
std::string TEngineSndUtil::TakeIdentity(void* PUserData) {
    std::lock_guard<std::mutex> lock(FIdentityLock);
    const auto it = FIdentities.find(PUserData);
    if (it == FIdentities.end()) return "-1";
    std::string identity = *it->second;
    FIdentities.erase(it);
    return identity;
}

void TEngineSndUtil::PlayWithWave(const std::string& AFileName) {
    FTmpFileName = AFileName;
    FDriver->SetParam("notify_waveform", "1");
    int id = 0;
    FDriver->Scanfile(AFileName, &id, nullptr);
}

// Called from SndUtilNotify while GSndUtilMsgLock is held. The pointer is stored as a 64-bit
// integer because TVarArray holds numbers and strings, not pointers.
void TEngineSndUtil::OnRecvSndUtilMsg(int AKey, const std::string& AValue, void* PUserData) {
    FEngineInvoker->InvokeAsync(
        {AKey, AValue, static_cast<int64_t>(reinterpret_cast<std::intptr_t>(PUserData))},
        [this](const TVarArray& AArgs) { GetKernelRecallMessage(AArgs); });
}

// Any exception thrown by HandleMessage stops here: a non-numeric energy or position, or JSON
// missing time_len or err_code. It drops only that notification's events.
void TEngineSndUtil::GetKernelRecallMessage(const TVarArray& AArgs) {
    try {
        if (AArgs.size() < 3) throw std::runtime_error("short notification");
        // The user data given to the library comes back as a number.
        HandleMessage(static_cast<int>(AArgs[0].AsInt()), AArgs[1].AsString(),
                      reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr): see above
                          static_cast<std::intptr_t>(AArgs[2].AsInt())));
    } catch (const std::exception& e) {
        GlobalLogError("SndUtil GetKernelRecallMessage err: %s", e.what());
    }
}

void TEngineSndUtil::HandleMessage(int AKey, const std::string& AValue, void* PUserData) {
    // Events are copied before they run: a handler may clear or replace them.
    switch (AKey) {
        case sunt_Energy: {
            int energy = 0;
            if (!TryToInt(AValue, energy)) throw std::invalid_argument("energy is not an integer: " + AValue);
            if (auto ev = FOnSndEnergy) ev(0, energy);
            break;
        }
        case sunt_WaveForm:
            if (auto ev = FOnSndWaveForm) ev(0, AValue);
            break;
        // std::stod throws on text that is not a number, so no position event is raised.
        case sunt_CurPlayPos: {
            const double pos = std::stod(AValue);
            if (auto ev = FOnSndPositionChanged) ev(pos);
            break;
        }
        case sunt_PlayBegin: {
            GlobalLogInfo("【sunt_PlayBegin】");
            // A value without time_len throws, and FOnPlayBegin is not raised.
            const int timeLen = nlohmann::json::parse(AValue).at("time_len").get<int>();
            if (auto ev = FOnPlayBegin) ev(timeLen);
            break;
        }
        case sunt_PlayEnd:
            GlobalLogInfo("nt_PlayEnd begin");
            // Turns off the position notifications that PlayWithWave enables for its playback.
            FDriver->SetParam("notify_curplaypos", "0");
            if (auto ev = FOnPlayAffaireEnd) ev();
            break;
        case sunt_RecordEnd: {
            GlobalLogInfo("【sunt_RecordEnd】Value:%s", AValue.c_str());
            FDriver->SetParam("notify_waveform", "0");
            // A missing err_code throws, so neither the error event nor the end event runs.
            const int errCode = nlohmann::json::parse(AValue).at("err_code").get<int>();
            if (errCode == SNDUTIL_DEVICE_ERROR) {
                GlobalLogError("sunt_RecordEnd device error!");
                if (auto ev = FOnRecordErr) ev();
            } else if (auto ev = FOnRecordEnd) {
                ev();
            }
            break;
        }
        case sunt_SndScanFileBegin:
            GlobalLogInfo("【sunt_SndScanFileBegin】");
            if (auto ev = FOnSndScanFileBegin) ev();
            break;
        // Second half of PlayWithWave: once the waveform scan ends, the same file is played with
        // position notifications on.
        case sunt_SndScanFileEnd: {
            GlobalLogInfo("【sunt_SndScanFileEnd】");
            if (auto ev = FOnSndScanFileEnd) ev();
            FDriver->SetParam("notify_waveform", "0");
            FDriver->SetParam("notify_curplaypos", "1");
            int id = 0;
            FDriver->Play(FTmpFileName, &id, nullptr);
            break;
        }
        // FOnRecordEnd is raised before the result is parsed, so it runs even when the JSON is
        // bad. The codes then stay at -1 when parsing fails.
        case sunt_AutoGainEnd: {
            FDriver->SetParam("notify_waveform", "0");
            GlobalLogInfo("【AutoTestEnd sunt_RecordEnd】Value:%s", AValue.c_str());
            if (auto ev = FOnRecordEnd) ev();
            GlobalLogInfo("【sunt_AutoGainEnd】Value:%s", AValue.c_str());
            int agcCode = -1, errCode = -1;
            try {
                const auto j = nlohmann::json::parse(AValue);
                agcCode = j.at("agc_code").get<int>();
                errCode = j.at("err_code").get<int>();
            } catch (const std::exception& e) {
                GlobalLogError("【sunt_AutoGainEnd】 err: %s", e.what());
            }
            if (auto ev = FOnAutoTestEnd) ev(agcCode, errCode);
            break;
        }
        case sunt_AudioCheckBegin:
            GlobalLogInfo("【sunt_AudioCheckBegin】Value:%s", AValue.c_str());
            break;
        case sunt_AudioCheckEnd: {
            GlobalLogInfo("【sunt_AudioCheckEnd】Value:%s", AValue.c_str());
            // The identity is taken before parsing so its entry is freed even when the value is
            // unreadable. Both an unknown pointer ("-1") and non-numeric text reach the event as
            // -1.
            const std::string identity = TakeIdentity(PUserData);
            int errCode = -1;
            try {
                errCode = nlohmann::json::parse(AValue).at("err_code").get<int>();
            } catch (const std::exception& e) {
                GlobalLogError("【nt_EvalOver】 err: %s", e.what());
            }
            int identityNum = -1;
            if (!TryToInt(identity, identityNum)) identityNum = -1;
            if (auto ev = FOnAudioCheckEnd) ev(identityNum, errCode);
            GlobalLogVerbose("【sunt_AudioCheckEnd】end");
            break;
        }
        default:
            break;
    }
}
