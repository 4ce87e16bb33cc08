// The abstract sound engine: operations over a sound library and the event
// slots its notifications raise on the main thread. The command that starts
// an operation sets the events it needs and clears them when it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/InvokeHelper.h"

using TSndEnergyEvent = std::function<void(int Time, int Energy)>;
using TSndWaveFormEvent = std::function<void(int Time, const std::string& WaveForm)>;
using TSndScanFileBeginEvent = std::function<void()>;
using TSndScanFileEndEvent = std::function<void()>;
using TSndPositionChangedEvent = std::function<void(double Pos)>;
using TPlayBeginEvent = std::function<void(int FileLen)>;
using TAutoTestEndEvent = std::function<void(int AgcCode, int ErrCode)>;
using TPlayAffairEndEvent = std::function<void()>;
using TRecordEvent = std::function<void()>;
using TAudioCheckEnd = std::function<void(int Identity, int ChkRtn)>;
using TRecordErrEvent = std::function<void()>;

#define EC_ENGINE_EVENT(Type, Name)  \
  public:                            \
    const Type& Name() const {       \
        return F##Name;              \
    }                                \
    void Set##Name(Type AValue) {    \
        F##Name = std::move(AValue); \
    }                                \
                                     \
  protected:                         \
    Type F##Name;

class TEngineBase {
  public:
    TEngineBase();
    virtual ~TEngineBase();
    TEngineBase(const TEngineBase&) = delete;
    TEngineBase& operator=(const TEngineBase&) = delete;

    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual void Play(const std::string& AFileName) = 0;
    // Returns when the file has been played.
    virtual void SyncPlay(const std::string& AFileName) = 0;
    // True when the library accepted the stop: an end notification follows.
    virtual bool PlayStop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // RecJson: JSON object with "snd_file" and "time_len" (tenths of a second).
    virtual void RecordBegin(const std::string& RecJson) = 0;
    virtual bool RecordStop() = 0;
    // Microphone self-test: a 10 s recording ending with OnAutoTestEnd.
    virtual void AutoTestDev(const std::string& FileName) = 0;
    // Starts an audio quality check; the verdict arrives as OnAudioCheckEnd
    // with Identity (a decimal text) given back. Safe from worker threads.
    virtual int AudioCheck(const std::string& Identity, const std::string& AFileName) = 0;
    // Clears the energy, play-begin, auto-test, play-end, record-end and
    // record-error events; wave-form, scan, position and audio-check stay.
    virtual void ResetEngineEvent();
    // Scans the file for its wave form, then plays it with position reports.
    virtual void PlayWithWave(const std::string& AFileName) = 0;
    // Volume goes through the mixer (engines/mixerUtils.h); the sound
    // library offers none, so these do nothing.
    virtual void SetPlayvol(int AVolume);
    virtual void SetRecordvol(int AVolume);
    virtual int GetPlayvol();
    virtual int GetRecordvol();

    TInvokeHelper& EngineInvoker() { return *FEngineInvoker; }

  protected:
    std::unique_ptr<TInvokeHelper> FEngineInvoker;

    EC_ENGINE_EVENT(TSndEnergyEvent, OnSndEnergy)
    EC_ENGINE_EVENT(TSndWaveFormEvent, OnSndWaveForm)
    EC_ENGINE_EVENT(TSndScanFileBeginEvent, OnSndScanFileBegin)
    EC_ENGINE_EVENT(TSndScanFileEndEvent, OnSndScanFileEnd)
    EC_ENGINE_EVENT(TSndPositionChangedEvent, OnSndPositionChanged)
    EC_ENGINE_EVENT(TPlayBeginEvent, OnPlayBegin)
    EC_ENGINE_EVENT(TAutoTestEndEvent, OnAutoTestEnd)
    EC_ENGINE_EVENT(TPlayAffairEndEvent, OnPlayAffaireEnd)
    EC_ENGINE_EVENT(TRecordEvent, OnRecordEnd)
    EC_ENGINE_EVENT(TAudioCheckEnd, OnAudioCheckEnd)
    EC_ENGINE_EVENT(TRecordErrEvent, OnRecordErr)
};

#undef EC_ENGINE_EVENT
