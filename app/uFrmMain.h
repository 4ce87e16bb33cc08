// The one window of the client: a borderless full-screen frame around the exam
// page. The 1024x768 main panel (centred on larger screens) holds the top bar,
// the examinee panel on the right, the status bar at the bottom and the body
// panel that hosts the browser. When first shown the window builds the service
// and flow managers and starts the login phase; afterwards it reacts to UI
// notifications, headphone removal, the headphone presence check, the volume
// sliders and its close button.
//
// Everything here runs on the main thread.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "foundation/InvokeHelper.h"
#include "foundation/uCommUtil.h"

class QAbstractButton;
class QLabel;
class QTimer;
class TDataExchangeCtrl;
class THeadphoneMonitorBase;
class TProgressBarEx;
class TServiceManager;
class TSlideTrackBar;
class TWaveMediaViewer;

class TFrmMain : public QWidget {
  public:
    // A modal error box (caption: the application title).
    using TMsgBox = std::function<void(const QString& AText)>;
    // The close button's question; true = close.
    using TAskClose = std::function<bool()>;
    // While the seat is locked the close button asks for the invigilator's
    // exit password instead; true = accepted.
    using TAskExitPassword = std::function<bool()>;
    // Sets up the service manager's injection points before its Init (the
    // program entry: the browser and the keyboard lock; tests: fakes).
    using TServiceSetup = std::function<void(TServiceManager& AServMngr)>;

    explicit TFrmMain(QWidget* AParent = nullptr);
    ~TFrmMain() override;

    // Set before the first show.
    void SetProgramDir(const std::string& AValue) { FProgramDir = AValue; }
    void SetServiceSetup(TServiceSetup AValue) { FServiceSetup = std::move(AValue); }
    void SetMsgBox(TMsgBox AValue) { FMsgBox = std::move(AValue); }
    void SetAskClose(TAskClose AValue) { FAskClose = std::move(AValue); }
    void SetAskExitPassword(TAskExitPassword AValue) { FAskExitPassword = std::move(AValue); }
    void SetHeadphoneMonitor(std::unique_ptr<THeadphoneMonitorBase> AValue);
    // Called with the new native window id whenever the window system window
    // is created again (adding the browser's GL surface does that once).
    void SetOnWinIdChange(std::function<void(uintptr_t AWinId)> AValue) {
        FOnWinIdChange = std::move(AValue);
    }

    // The show sequence (runs once, after the first show event).
    void FormShow();
    // True when the show sequence ran without error.
    bool FormShown() const { return FFormShown; }
    // The show sequence has run, whether it succeeded or not.
    bool ShowDone() const { return FShowDone; }
    // The receiver of every UI notification.
    void DoNotifyUI(const TVarArray& AArgs);
    void DoShowStatus(const std::string& AText);

    // Controls (tests look at them).
    QWidget* MainPanel() const { return pnl_Main; }
    QWidget* BodyPanel() const { return pnl_Body; }
    QWidget* UpPanel() const { return pnl_Up; }
    QWidget* RightPanel() const { return pnl_Right; }
    QWidget* BottomPanel() const { return pnl_Bottom; }
    QWidget* LeftPanel() const { return pnl_Left; }
    QAbstractButton* CloseButton() const { return btnClose; }
    QLabel* PhaseName() const { return imgPhaseName; }
    QLabel* Photo() const { return imgPhoto; }
    QLabel* NameLabel() const { return mmoName; }
    QLabel* ExamineeIdLabel() const { return lblExamineeId; }
    QLabel* EcpIdDecade() const { return imgEcpIdDecade; }
    QLabel* EcpIdUnit() const { return imgEcpIdUnit; }
    QLabel* Tip() const { return imgTip; }
    QLabel* Clock() const { return imgClock; }
    QLabel* PrgLabel() const { return lblPrg; }
    QLabel* MaxLabel() const { return lblMax; }
    QLabel* CountDownLabel() const { return lblCountDown; }
    QLabel* AuditionSecond() const { return lblAuditionSecond; }
    QLabel* VolumeImage() const { return imgVolume; }
    QLabel* RecorderImage() const { return imgRecorder; }
    TProgressBarEx* MainBar() const { return pbMain; }
    TProgressBarEx* VoiceBar() const { return pbVoice; }
    TProgressBarEx* RecorderBar() const { return pbRecorderAdjust; }
    TProgressBarEx* MicBar() const { return pbMicAdjust; }
    TProgressBarEx* MicLsnBar() const { return pbMicAdjustLsn; }
    TSlideTrackBar* RecorderSlider() const { return tbRecorderAdjust; }
    TSlideTrackBar* MicSlider() const { return tbMicAdjust; }
    TSlideTrackBar* MicLsnSlider() const { return tbMicAdjustLsn; }
    TWaveMediaViewer* WaveViewer() const { return wavAudition; }
    QWidget* VoiceAdjustPanel() const { return pnl_VoiceAdjust; }
    QWidget* VoiceWavePanel() const { return pnl_VoiceWave; }
    QWidget* VoiceTimePanel() const { return pnl_VoiceTime; }
    QWidget* LsnVoiceAdjustPanel() const { return pnl_LsnVoiceAdjust; }
    QTimer* HeadphoneTimer() const { return tmr1; }
    TDataExchangeCtrl* AutoItData() const { return FAutoItData; }
    bool IsFrmInited() const { return FIsFrmInited; }
    bool IsMsgShow() const { return FIsMsgShow; }
    int MicVolume() const { return FMicVolume; }
    // Where a status picture was last taken from ("" = none yet).
    const std::string& TipFile() const { return FTipFile; }
    // Picture file last loaded into a control by the window ("" = none or emptied).
    std::string PictureOf(const QLabel* AImg) const;

  protected:
    void showEvent(QShowEvent* AEvent) override;
    bool event(QEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

  private:
    void BuildControls();
    void LayoutMain();
    void CentreMain();
    void SetFrameVisible(bool AVisible);
    void InitFrame();
    void LoadThemePictures(const std::string& APhoto);
    void SetStuTexts(bool AShow);
    void DoPhaseChange(TPhaseMode APhase);
    void DoWaitBegin(int AType, int ATotal);
    void DoWaitProgress(int AValue, int AType);
    void DoWaitEnd(int AType);
    void ShowVoiceMeter(bool AVisible, const char* AIcon = nullptr);
    void DoVoiceAdjust(bool AVisible, int AMode);
    void SetRecorderSliderEnabled(bool AEnabled);
    void DoHeadphoneRemoved(int AVid, int APid);
    void DoHeadphoneTimer();
    void DoDeviceError();
    void DoCloseClick();
    bool AskExitPassword();
    void ShowError(const QString& AText);
    // Shows a headphone or device box unless one is showing; true when it did.
    bool ShowExclusiveError(const QString& AText);
    void StopExamFlowWithError();
    // Theme pictures: loaded through the service manager (IsAdjust: the
    // task's own copy may replace the theme's).
    void LoadPic(QLabel* AImg, const std::string& AFile, bool IsAdjust = false);
    void ClearPic(QLabel* AImg);
    std::string ThemeImage(const std::string& AName) const;
    void FreeManagers();

    // Controls (owned through Qt's parent chain).
    QWidget* pnl_Main = nullptr;
    QWidget* pnl_Up = nullptr;
    QLabel* imgUp = nullptr;
    QWidget* pnl_Left = nullptr;
    QWidget* pnl_Right = nullptr;
    QLabel* imgBgRight = nullptr;
    QWidget* pnl_Bottom = nullptr;
    QLabel* imgBgBottom = nullptr;
    QWidget* pnl_Body = nullptr;
    QAbstractButton* btnClose = nullptr;
    QLabel* imgPhaseName = nullptr;
    QLabel* imgPhoto = nullptr;
    QLabel* imgInfo = nullptr;
    QLabel* mmoName = nullptr;
    QLabel* lblExamineeId = nullptr;
    QLabel* imgEcpIdDecade = nullptr;
    QLabel* imgEcpIdUnit = nullptr;
    QWidget* pnl_LsnVoiceAdjust = nullptr;
    QLabel* lblTitle = nullptr;
    TProgressBarEx* pbMicAdjustLsn = nullptr;
    TSlideTrackBar* tbMicAdjustLsn = nullptr;
    QLabel* imgTip = nullptr;
    QLabel* imgClock = nullptr;
    QLabel* lblPrg = nullptr;
    QLabel* lblLimit = nullptr;
    QLabel* lblMax = nullptr;
    TProgressBarEx* pbMain = nullptr;
    QLabel* lblCountDown = nullptr;
    TProgressBarEx* pbVoice = nullptr;
    QLabel* imgVolume = nullptr;
    QWidget* pnl_VoiceAdjust = nullptr;
    QWidget* pnl_VoiceWave = nullptr;
    TWaveMediaViewer* wavAudition = nullptr;
    QWidget* pnl_VoiceTime = nullptr;
    QLabel* lblAuditionSecond = nullptr;
    QWidget* pnl_Voice = nullptr;
    QLabel* imgRecorder = nullptr;
    TSlideTrackBar* tbRecorderAdjust = nullptr;
    TProgressBarEx* pbRecorderAdjust = nullptr;
    QLabel* imgMic = nullptr;
    TSlideTrackBar* tbMicAdjust = nullptr;
    TProgressBarEx* pbMicAdjust = nullptr;
    QTimer* tmr1 = nullptr;

    bool FIsFrmInited = false;
    TDataExchangeCtrl* FAutoItData = nullptr;
    bool FIsMsgShow = false;
    int FMicVolume = 10;

    std::unique_ptr<THeadphoneMonitorBase> micDetector;
    std::string FProgramDir;
    TServiceSetup FServiceSetup;
    TMsgBox FMsgBox;
    TAskClose FAskClose;
    TAskExitPassword FAskExitPassword;
    std::function<void(uintptr_t)> FOnWinIdChange;
    bool FShowStarted = false;
    bool FShowDone = false;
    bool FFormShown = false;
    std::string FTipFile;
};

// The one main window, while it exists (the entry sequence owns it).
extern TFrmMain* FrmMain;
