// Page commands that drive the sound engine: playback ("play", "stopplay",
// "syncplay", "playvideo"), answer recording ("record", "stoprecord") and the
// audio test ("record" with the audio-test purpose, "checkaudio",
// "auditionresult").
//
// Engine events arrive on the main thread. Only one command at a time owns
// them: each playback or recording command resets all engine events before
// hooking its own and unhooks or resets them when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/uCmdBase.h"

class TEngineBase;

// "play": arguments "callback|sound file"; page callback "OnPlayEnd".
// Callback data "_listenaudition" shows wave form and cursor instead of the
// energy bar; "_continuation" tells the main window to keep the player state.
class TCmdPlay : public TCmdBase {
  public:
    TCmdPlay(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdPlay() override;

    std::string Execute() override;
    void ForceEnd() override;

    const std::string& PlayFile() const { return FPlayFile; }
    const std::string& CallBackData() const { return FCallBackData; }

  protected:
    void StopInner() override;
    void SkipInner() override;

  private:
    void DoPlayEnd();
    void DoPlayEndAfterStop();
    bool IsListenAudition() const;

    std::string FPlayFile;
    std::string FCallBackData;
    std::string FWaveData;
    // Engine hooks and pack ends do nothing once this is gone.
    std::shared_ptr<int> FLife;
    // The answer package is being rebuilt.
    bool FPacking = false;
};

// "stopplay": the running "play" was already stopped by the dispatcher; this
// sends the one "OnPlayEnd", carrying its own argument string.
class TCmdPlayStop : public TCmdBase {
  public:
    TCmdPlayStop(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdPlayStop() override;

    std::string Execute() override;

  private:
    std::string FCallBackData;
};

// "playvideo": the page plays the video itself; a skip calls it back with
// "OnPlayVideoEnd".
class TCmdPlayVideo : public TCmdBase {
  public:
    TCmdPlayVideo(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdPlayVideo() override;

    std::string Execute() override;

  protected:
    void SkipInner() override;

  private:
    std::string FCallBackData;
};

// "syncplay": plays the whole argument (a sound file name) and returns only
// after the sound.
class TCmdSyncPlay : public TCmdBase {
  public:
    TCmdSyncPlay(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdSyncPlay() override;

    std::string Execute() override;

    const std::string& PlayFile() const { return FPlayFile; }

  private:
    std::string FPlayFile;
};

enum TRecordPurpose : uint8_t {
    rp_Plain = 0,      // a recording without scoring registration
    rp_Answer = 1,     // an exam answer
    rp_AudioTest = 2,  // the audio test
};

// "record": arguments "callback|seconds|sound file|scoring data file|paper
// file|category"; all six fields must exist and the length must be a decimal
// integer, else the constructor throws (std::invalid_argument, or
// std::out_of_range for a length beyond the progress wait's range). Page callback
// "OnRecordEnd" or "OnRecordErr". Every purpose but the audio test writes the
// answer (answer sheet lines, answer-file and oral lists, answer package) when
// the recording ends normally or after a stop by the next command. The
// package is rebuilt on the service manager's packing worker; the command
// stays in progress until it is, and only then ends the way it ends without
// a package ("OnRecordEnd" comes after the answer is packed).
class TCmdRecord : public TCmdBase {
  public:
    TCmdRecord(TRecordPurpose Purpose, const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdRecord() override;

    std::string Execute() override;
    void ForceEnd() override;

    int FileLen() const { return FFileLen; }
    const std::string& SoundFile() const { return FSoundFile; }
    const std::string& CallBackData() const { return FCallBackData; }
    TRecordPurpose Purpose() const { return FPurpose; }
    const std::string& DatFile() const { return FDatFile; }
    const std::string& PprFile() const { return FPprFile; }
    const std::string& Param() const { return FParam; }
    // The progress display (created by Execute).
    TCmdWaitTimeBase* BaseWaitCmd() const { return FBaseWaitCmd.get(); }

  protected:
    void StopInner() override;
    void SkipInner() override;

  private:
    void DoRecordBegin();
    void DoRecordEnd();
    void DoRecordEndAfterStop();
    void DoRecordErr();
    // Answer sheet lines and the answer-file and oral lists (here), then the
    // package rebuild (on the packing worker); AThen runs on the main thread
    // afterwards, at once when there is nothing to pack.
    void WriteAnswer(const std::function<void()>& AThen);
    // The rest of DoRecordEnd / DoRecordEndAfterStop once the answer is written.
    void FinishRecordEnd();
    void FinishRecordEndAfterStop();
    void StopProgress();
    void HookRecordEvents(TEngineBase& AEngine);
    // Unhooks the record-end and energy events.
    void UnhookRecordEnd();
    std::string UserModelFile() const;
    std::string AnswerDir() const;
    // What of the page's paths lies outside the examinee's folders; empty
    // when everything is inside.
    std::string RefusedPath() const;

    int FFileLen = 0;
    std::string FSoundFile;
    std::unique_ptr<TCmdWaitTimeBase> FBaseWaitCmd;
    std::string FCallBackData;
    TRecordPurpose FPurpose;
    std::string FDatFile;
    std::string FPprFile;
    std::string FParam;
    // Engine hooks and pack ends do nothing once this is gone.
    std::shared_ptr<int> FLife;
    // The answer package is being rebuilt.
    bool FPacking = false;
    // The answer could not be saved (sheet or recording): the page hears of an
    // error, not of a normal end.
    bool FAnswerLost = false;
};

// "stoprecord": the running "record" was already stopped by the dispatcher
// (it still writes its answer); this sends the one "OnRecordEnd".
class TCmdRecordStop : public TCmdBase {
  public:
    TCmdRecordStop(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdRecordStop() override;

    std::string Execute() override;

  private:
    std::string FCallBackData;
};

using TAuditionResultEvent = std::function<void(int ASucFlag)>;

// "auditionresult": "1" the examinee heard the test recording well, "0" not;
// blanks around are ignored, any other text does nothing.
class TCmdAuditionResult : public TCmdBase {
  public:
    TCmdAuditionResult(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdAuditionResult() override;

    std::string Execute() override;

    const TAuditionResultEvent& OnAuditionResult() const { return FOnAuditionResult; }
    void SetOnAuditionResult(TAuditionResultEvent AValue) { FOnAuditionResult = std::move(AValue); }

  private:
    std::string FRtn;
    TAuditionResultEvent FOnAuditionResult;
};

// "checkaudio": checks the audio-test recording on a worker and calls the page
// with "OnCheckAudioEnd" and an advice text (empty when the recording is fine).
class TCmdCheckAudio : public TCmdBase {
  public:
    TCmdCheckAudio(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdCheckAudio() override;

    std::string Execute() override;

    // The advice text for an audio-check quality code.
    static std::string AdviceText(int ACode);

  private:
    // Shared with the worker, which may outlive the command.
    struct TCheckState;

    std::unique_ptr<TExecuteThread> FEvalThread;
    std::shared_ptr<TCheckState> FState;
};
