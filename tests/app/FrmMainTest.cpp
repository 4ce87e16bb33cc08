// The main window over a headless seat: a temporary installation with the
// built theme, the scripted page instead of the browser, no scoring kernel,
// a fake headphone source, and error boxes recorded instead of shown.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/DataExchangeCtrl.h"
#include "app/uExitPassword.h"
#include "app/uFrmMain.h"
#include "app/uHeadphoneMonitor.h"
#include "app/uProgressBarEx.h"
#include "app/uSlideTrackBar.h"
#include "app/uWaveMediaViewer.h"
#include "content/uGlobVar.h"
#include "content/uStuInfo.h"
#include "flow/uFlowManager.h"
#include "foundation/uClientCfg.h"
#include "loginflow/LoginFlowTestUtil.h"
#include "service/uServiceManager.h"
#include "support/LogCapture.h"
#include "support/ScriptedPage.h"

namespace {

using namespace lftest;

// Upper bound in milliseconds for each WaitUntil and process wait in these tests.
constexpr int kWait = 30000;

// A flow standing for the examination (or any phase) that records the
// error stops the window asks for.
class TStubFlow : public TFlowBase {
  public:
    explicit TStubFlow(TServiceManager* AServMngr) : TFlowBase("TStubFlow", AServMngr) { InitLists(); }
    std::string GetAutoStepName() override { return "stub"; }
    void StopFlowErr(TFlowErrType AErrType) override { StopErrs.push_back(AErrType); }
    // Static so a test can read the stops after the flow manager has taken ownership of, or
    // replaced, the flow. SetUp clears it before each test.
    static inline std::vector<TFlowErrType> StopErrs;

  protected:
    void InitPageList() override { FHtmlList = {"Stub.html"}; }
};

// The scripted page, also counting the keys the window hands to the browser.
class TKeyPage : public ScriptedPage {
  public:
    // Every key handed over is recorded, but only Backspace is reported as taken by the browser.
    // Return and the others go on to the widgets, as BackspaceAndEnterGoToTheBrowserFirst checks.
    bool GetBrowserMsg(void* AMsg) override {
        Keys.push_back(static_cast<QKeyEvent*>(AMsg)->key());
        return static_cast<QKeyEvent*>(AMsg)->key() == Qt::Key_Backspace;
    }
    std::vector<int> Keys;
};

class FrmMainTest : public ::testing::Test {
  protected:
    // Copies the built theme into the temporary installation before each test. Overwriting lets
    // the copy succeed when the folder already holds files.
    void SetUp() override {
        fs::copy(std::string(EC_SEAT_DIR) + "/theme", FTree.Root() + "theme",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        TStubFlow::StopErrs.clear();
    }
    // Hides the window first, then frees the flow manager before the service manager, then the
    // window, then the global state.
    void TearDown() override {
        if (FFrm) FFrm->hide();
        FlowMgr.reset();
        ServMngr.reset();
        FFrm.reset();
        GlobVar.reset();
    }

    // Builds and shows the window; waits for the show sequence.
    void Start(const TFrmMain::TServiceSetup& AExtra = nullptr) {
        GlobVar = std::make_unique<TGlobVar>();
        FFrm = std::make_unique<TFrmMain>();
        FFrm->SetProgramDir(FTree.Bin());
        FFrm->SetServiceSetup([this, AExtra](TServiceManager& AServ) {
            // The service manager owns the page. FPage keeps a raw pointer so tests can read the
            // keys it saw.
            AServ.SetWebCommFactory([this](uintptr_t, void*) {
                auto page = std::make_unique<TKeyPage>();
                FPage = page.get();
                return page;
            });
            AServ.SetIpListSource([] { return std::vector<std::string>{"192.0.2.10"}; });
            AServ.SetMacLookup([](const std::string&) { return std::string("02-00-00-00-00-01"); });
            AServ.SetEngineFactory([](const std::string&, int) { return std::unique_ptr<TEngineManager>(); });
            if (AExtra) AExtra(AServ);
        });
        FFrm->SetMsgBox([this](const QString& AText) {
            FBoxes.push_back(AText.toStdString());
            if (FOnBox) FOnBox();
        });
        auto monitor = std::make_unique<TFakeHeadphoneMonitor>();
        FMonitor = monitor.get();
        FFrm->SetHeadphoneMonitor(std::move(monitor));
        FFrm->resize(1024, 768);
        FFrm->show();
        ASSERT_TRUE(ScriptedPage::WaitUntil([this] { return FFrm->ShowDone(); }, kWait));
        // When the setup callback throws, no service manager exists, and waiting for a flow would
        // only time out.
        if (ServMngr) {
            ASSERT_TRUE(ScriptedPage::WaitUntil([] { return FlowMgr->CurFlow() != nullptr; }, kWait));
        }
        // Lets posted work from the start-up settle before the test begins.
        ScriptedPage::RunEventsFor(50);
        FBoxes.clear();  // the missing kernel's box at start-up
    }

    // Goes through the invoke helper synchronously, so the window has acted on the notification
    // when Notify returns.
    void Notify(const TVarArray& AArgs) { ServMngr->InvHelper()->NotifyUISync(AArgs); }

    // Makes a stub flow current for APhase.
    void EnterPhase(TPhaseMode APhase) {
        // Swaps in a stub flow for APhase, forces the flow manager into that phase, and waits
        // until both the phase and the flow are current.
        FlowMgr->SetFlowFactory(APhase,
                                [](TServiceManager* AServ) { return std::make_unique<TStubFlow>(AServ); });
        FlowMgr->ForceResetFlow(APhase);
        ASSERT_TRUE(ScriptedPage::WaitUntil(
            [APhase] { return FlowMgr->CurFlowPhase() == APhase && FlowMgr->CurFlow() != nullptr; }, kWait));
    }

    // Strips everything up to and including "/theme/image/" (13 characters). For example,
    // ".../theme/image/statusfiles/Blank.jpg" gives "statusfiles/Blank.jpg". Paths outside the
    // theme come back whole, and "" means no picture.
    std::string Pic(const QLabel* AImg) const {
        const std::string file = FFrm->PictureOf(AImg);
        const auto slash = file.find("/theme/image/");
        return slash == std::string::npos ? file : file.substr(slash + 13);
    }

    LoginTree FTree{false};
    std::unique_ptr<TFrmMain> FFrm;
    TKeyPage* FPage = nullptr;
    TFakeHeadphoneMonitor* FMonitor = nullptr;
    std::vector<std::string> FBoxes;
    std::function<void()> FOnBox;
};

// Before WMINITFRAME, only the body panel shows, filling 1024x768. After it, the frame is laid
// out: body 815x663 at (5,27), the right panel from x 820 (5+815) for the remaining 204 pixels,
// and the bottom panel from y 690 (27+663) for the remaining 78.
TEST_F(FrmMainTest, ShowBuildsTheSeatWithOnlyThePageVisible) {
    Start();
    ASSERT_TRUE(ServMngr && FlowMgr);
    EXPECT_EQ("Quellar", FFrm->windowTitle().toStdString());
    EXPECT_EQ(QSize(1024, 768), FFrm->MainPanel()->size());
    EXPECT_EQ(QRect(0, 0, 1024, 768), FFrm->BodyPanel()->geometry());  // frame hidden
    for (QWidget* w : {FFrm->UpPanel(), FFrm->RightPanel(), FFrm->BottomPanel(), FFrm->LeftPanel()})
        EXPECT_TRUE(w->isHidden());
    EXPECT_EQ(enum_PMStartEcp, FlowMgr->CurFlowPhase());
    ASSERT_NE(nullptr, FFrm->AutoItData());
    EXPECT_EQ(QRect(10, 10, 2, 2), FFrm->AutoItData()->geometry());
    EXPECT_TRUE(FFrm->CloseButton()->text().isEmpty());

    Notify({WMINITFRAME});
    EXPECT_EQ(QRect(5, 27, 815, 663), FFrm->BodyPanel()->geometry());  // the page area of the exam
    EXPECT_EQ(QRect(820, 27, 204, 663), FFrm->RightPanel()->geometry());
    EXPECT_EQ(QRect(0, 690, 1024, 78), FFrm->BottomPanel()->geometry());
}

// For wt_Prg, the bar takes the raw value while the label shows it divided by 10 and rounded up:
// 1→1, 10→1, 11→2, 300→30. The countdown and the audition time show the remaining seconds, and
// WMWAITEND leaves them at 1 and hides them.
TEST_F(FrmMainTest, WaitDisplays) {
    Start();
    Notify({WMWAITBEGIN, wt_Prg, 300});
    EXPECT_FALSE(FFrm->MainBar()->isHidden());
    EXPECT_FALSE(FFrm->Clock()->isHidden());
    EXPECT_EQ(300, FFrm->MainBar()->MaxValue());
    EXPECT_EQ("0", FFrm->PrgLabel()->text().toStdString());
    EXPECT_EQ("30", FFrm->MaxLabel()->text().toStdString());
    for (auto [value, shown] :
         std::vector<std::pair<int, std::string>>{{1, "1"}, {10, "1"}, {11, "2"}, {300, "30"}}) {
        Notify({WMWAITPROGRESS, value, wt_Prg});
        EXPECT_EQ(shown, FFrm->PrgLabel()->text().toStdString()) << value;
        EXPECT_EQ(value, FFrm->MainBar()->Progress());
    }
    Notify({WMWAITEND, wt_Prg});
    EXPECT_TRUE(FFrm->MainBar()->isHidden());
    EXPECT_TRUE(FFrm->PrgLabel()->isHidden());
    EXPECT_TRUE(FFrm->Clock()->isHidden());

    Notify({WMWAITBEGIN, wt_CountDown, 15});
    EXPECT_EQ("15", FFrm->CountDownLabel()->text().toStdString());
    EXPECT_FALSE(FFrm->CountDownLabel()->isHidden());
    Notify({WMWAITPROGRESS, 7, wt_CountDown});
    EXPECT_EQ("7", FFrm->CountDownLabel()->text().toStdString());
    Notify({WMWAITEND, wt_CountDown});
    EXPECT_EQ("1", FFrm->CountDownLabel()->text().toStdString());
    EXPECT_TRUE(FFrm->CountDownLabel()->isHidden());

    Notify({WMWAITBEGIN, wt_Audition, 10});
    EXPECT_EQ("剩余10秒", FFrm->AuditionSecond()->text().toStdString());
    EXPECT_FALSE(FFrm->VoiceTimePanel()->isHidden());
    Notify({WMWAITPROGRESS, 4, wt_Audition});
    EXPECT_EQ("剩余4秒", FFrm->AuditionSecond()->text().toStdString());
    Notify({WMWAITEND, wt_Audition});
    EXPECT_EQ("剩余1秒", FFrm->AuditionSecond()->text().toStdString());
    EXPECT_TRUE(FFrm->VoiceTimePanel()->isHidden());
}

// WMPLAYEND with 1 keeps the meter, and with 0 hides it, zeroes it and blanks the status picture.
// Showing "Recording.jpg" also leaves "<<login|record" in the automation control. Section types 1
// and 3 share the listening picture, and WMSAVEVOLUME clears the phase picture. Each error code
// opens its own box in order, and codes the window does not handle open none.
TEST_F(FrmMainTest, MeterStatusAndBoxes) {
    LogCapture log;
    Start();
    Notify({WMPLAYBEGIN, 1000});
    EXPECT_FALSE(FFrm->VoiceBar()->isHidden());
    EXPECT_EQ("play.jpg", Pic(FFrm->VolumeImage()));
    Notify({WMPLAYENERGY, 0, 57});
    EXPECT_EQ(57, FFrm->VoiceBar()->Progress());
    Notify({WMPLAYEND, 1});  // the player goes on: meter stays
    EXPECT_FALSE(FFrm->VoiceBar()->isHidden());
    Notify({WMPLAYEND, 0});
    EXPECT_TRUE(FFrm->VoiceBar()->isHidden());
    EXPECT_EQ(0, FFrm->VoiceBar()->Progress());
    EXPECT_EQ("statusfiles/Blank.jpg", Pic(FFrm->Tip()));

    Notify({WMRECORDBEGIN, 300});
    EXPECT_EQ("record.jpg", Pic(FFrm->VolumeImage()));
    Notify({WMRECORDENERGY, 0, 33});
    EXPECT_EQ(33, FFrm->VoiceBar()->Progress());
    Notify({WMSHOWSTATUS, "Recording.jpg"});
    EXPECT_EQ("statusfiles/Recording.jpg", Pic(FFrm->Tip()));
    EXPECT_EQ("<<login|record", FFrm->AutoItData()->text().toStdString());
    Notify({WMRECORDEND});
    EXPECT_TRUE(FFrm->VoiceBar()->isHidden());
    EXPECT_EQ("statusfiles/Blank.jpg", Pic(FFrm->Tip()));
    EXPECT_TRUE(log.Contains("[INF]", "WMRECORDEND SetPrgVisible"));
    Notify({WMSHOWSTATUS, "Choose.jpg"});
    Notify({WMCLEARSTATUS, 0});
    EXPECT_EQ("statusfiles/Blank.jpg", Pic(FFrm->Tip()));

    Notify({WMSECTIONTYPE, 1});
    EXPECT_EQ("listening.jpg", Pic(FFrm->PhaseName()));
    Notify({WMSECTIONTYPE, 3});
    EXPECT_EQ("listening.jpg", Pic(FFrm->PhaseName()));
    Notify({WMSECTIONTYPE, 2});
    EXPECT_EQ("oral.jpg", Pic(FFrm->PhaseName()));
    Notify({WMSAVEVOLUME, 0});
    EXPECT_EQ("", Pic(FFrm->PhaseName()));

    const std::vector<std::pair<int, std::string>> boxes{{WMANSWERERROR, "答题过程出现异常！"},
                                                         {WMKERNELERROR, "启动kernel失败！"},
                                                         {WMDISKSPACEERROR, "考试机安装盘磁盘空间不足！"},
                                                         {WMAUDIOFILEMISSING, "音频文件不存在！"}};
    for (const auto& [code, text] : boxes) Notify({code, 0});
    ASSERT_EQ(4u, FBoxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(boxes[i].second, FBoxes[i]);

    // Codes the window does not handle change nothing.
    const QString tip = QString::fromStdString(FFrm->TipFile());
    Notify({WMEXAMEND});
    Notify({20, 1, 2});
    Notify({99});
    EXPECT_EQ(4u, FBoxes.size());
    EXPECT_EQ(tip.toStdString(), FFrm->TipFile());
}

// A 20-character name keeps its first 16 characters plus "...", with the full name in the tooltip.
// The 19-digit id is shown whole. Seat "07" is shown as two digit pictures, numb/0 and numb/7.
TEST_F(FrmMainTest, FrameShowsTheExamineeAndTheSeat) {
    Start();
    GlobVar->ClientCfg().LocalParam()->SetEcpId("07");
    ServMngr->StuInfo()->SetName("ABCDEFGHIJKLMNOPQRST");       // 20 characters
    ServMngr->StuInfo()->SetExamineeId("1234567890123456789");  // 19
    ServMngr->StuInfo()->SetPhotoFile(FTree.Root() + "theme/image/defaultphoto.jpg");
    Notify({WMINITFRAME});
    EXPECT_EQ("ABCDEFGHIJKLMNOP...", FFrm->NameLabel()->text().toStdString());
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", FFrm->NameLabel()->toolTip().toStdString());
    EXPECT_EQ("1234567890123456789", FFrm->ExamineeIdLabel()->text().toStdString());
    EXPECT_EQ("numb/0.jpg", Pic(FFrm->EcpIdDecade()));
    EXPECT_EQ("numb/7.jpg", Pic(FFrm->EcpIdUnit()));
    EXPECT_EQ("defaultphoto.jpg", Pic(FFrm->Photo()));
    EXPECT_EQ(10, FFrm->WaveViewer()->TimeLength());
    EXPECT_EQ(500, FFrm->WaveViewer()->Interval());

    // A Chinese name is cut by characters, not bytes.
    ServMngr->StuInfo()->SetName("张三李四王五赵六孙七周八吴九郑十冯一陈二");  // 20
    Notify({WMINITFRAME});
    EXPECT_EQ("张三李四王五赵六孙七周八吴九郑十...", FFrm->NameLabel()->text().toStdString());

    Notify({WMCLEARSTUINFO});
    EXPECT_TRUE(FFrm->NameLabel()->text().isEmpty());
    EXPECT_TRUE(FFrm->ExamineeIdLabel()->text().isEmpty());
    EXPECT_EQ("", Pic(FFrm->Photo()));
}

// Each row gives a WMVOICEADJUST mode and what should follow: the recorder picture, whether the
// time and wave panels show, whether the loaded waveform was cleared (offset back to 0), and the
// recorder slider's state. SliderEnabled -1 means the slider keeps the state it had before the
// call. In every mode both sliders stay at position 10 or more.
TEST_F(FrmMainTest, VolumePanelModes) {
    Start();
    struct Mode {
        int Value;
        std::string Recorder;
        bool Time, Wave, Cleared;
        int SliderEnabled;  // -1 unchanged
    };
    const Mode modes[] = {
        {1, "recorder_dis.jpg", true, true, true, 0}, {0, "recorder.jpg", false, false, true, -1},
        {2, "recorder.jpg", false, false, true, 1},   {3, "recorder.jpg", false, false, false, -1},
        {4, "recorder.jpg", false, false, false, -1}, {5, "recorder.jpg", false, true, true, -1},
        {6, "recorder.jpg", false, false, true, -1}};
    for (const Mode& m : modes) {
        Notify({WMWAVEFORM, 0, "100|200|300", 1});
        const bool enabledBefore = FFrm->RecorderSlider()->isEnabled();
        Notify({WMVOICEADJUST, true, m.Value});
        EXPECT_FALSE(FFrm->VoiceAdjustPanel()->isHidden()) << m.Value;
        EXPECT_EQ(m.Recorder, Pic(FFrm->RecorderImage())) << m.Value;
        EXPECT_EQ(m.Time, !FFrm->VoiceTimePanel()->isHidden()) << m.Value;
        EXPECT_EQ(m.Wave, !FFrm->VoiceWavePanel()->isHidden()) << m.Value;
        EXPECT_EQ(m.Cleared, FFrm->WaveViewer()->Offset() == 0) << m.Value;
        EXPECT_EQ(m.SliderEnabled == -1 ? enabledBefore : m.SliderEnabled == 1,
                  FFrm->RecorderSlider()->isEnabled())
            << m.Value;
        EXPECT_GE(FFrm->RecorderSlider()->Position(), 10);
        EXPECT_GE(FFrm->MicSlider()->Position(), 10);
    }
    // No meter while the panel shows.
    Notify({WMPLAYBEGIN, 1000});
    EXPECT_TRUE(FFrm->VoiceBar()->isHidden());
    Notify({WMVOICEADJUST, false, 0});
    EXPECT_TRUE(FFrm->VoiceAdjustPanel()->isHidden());
    Notify({WMRECORDBEGIN, 100});
    EXPECT_FALSE(FFrm->VoiceBar()->isHidden());

    // The listening volume panel shows the remembered volume.
    FFrm->MicSlider()->SetPosition(64);
    Notify({WMSAVEVOLUME, 0});
    EXPECT_EQ(64, FFrm->MicVolume());
    Notify({WMSHOWLSNVOLUME});
    EXPECT_FALSE(FFrm->LsnVoiceAdjustPanel()->isHidden());
    EXPECT_EQ(64, FFrm->MicLsnSlider()->Position());
    EXPECT_EQ(64, FFrm->MicLsnBar()->Progress());
    Notify({WMHIDELSNVOLUME});
    EXPECT_TRUE(FFrm->LsnVoiceAdjustPanel()->isHidden());
}

// The audio-test phase sets up the frame with the examinee and its phase picture. Terminate and
// exam-over clear the phase picture and close the adjust panel, and the start phase takes the
// frame down. Terminating before the test shows the examinee only when logged in, otherwise empty
// labels and the default photo. The exchange phase changes nothing, and the end-exam phase hides
// the window.
TEST_F(FrmMainTest, PhaseChanges) {
    Start();
    ServMngr->StuInfo()->SetName("Li Lei");
    ServMngr->StuInfo()->SetExamineeId("111111110001");
    Notify({WMPHASECHANGE, enum_PMCheckAudioDevice});
    EXPECT_TRUE(FFrm->IsFrmInited());
    EXPECT_FALSE(FFrm->RightPanel()->isHidden());
    EXPECT_EQ("audiotest.jpg", Pic(FFrm->PhaseName()));
    EXPECT_EQ("Li Lei", FFrm->NameLabel()->text().toStdString());

    Notify({WMVOICEADJUST, true, 2});
    Notify({WMPHASECHANGE, enum_PMTerminateExam});  // frame already set up
    EXPECT_EQ("", Pic(FFrm->PhaseName()));
    EXPECT_TRUE(FFrm->VoiceAdjustPanel()->isHidden());

    Notify({WMPHASECHANGE, enum_PMExaminOver});
    EXPECT_EQ("", Pic(FFrm->PhaseName()));

    Notify({WMPHASECHANGE, enum_PMStartEcp});
    EXPECT_FALSE(FFrm->IsFrmInited());
    EXPECT_TRUE(FFrm->RightPanel()->isHidden());

    // Terminated before the sound test: the frame shows who is logged in.
    GlobVar->SetIsLogined(true);
    Notify({WMPHASECHANGE, enum_PMTerminateExam});
    EXPECT_FALSE(FFrm->RightPanel()->isHidden());
    EXPECT_EQ("Li Lei", FFrm->NameLabel()->text().toStdString());
    Notify({WMPHASECHANGE, enum_PMStartEcp});
    GlobVar->SetIsLogined(false);
    Notify({WMPHASECHANGE, enum_PMTerminateExam});
    EXPECT_TRUE(FFrm->NameLabel()->text().isEmpty());
    EXPECT_EQ("defaultphoto.jpg", Pic(FFrm->Photo()));

    Notify({WMPHASECHANGE, enum_PMExchange});  // nothing
    EXPECT_TRUE(FFrm->isVisible());
    Notify({WMPHASECHANGE, enum_PMEndExam});
    EXPECT_FALSE(FFrm->isVisible());
}

// Removal counts only for the configured headset, and only while the examination flow is current.
// A second removal while the box is open opens no second box. It still stops the flow and logs the
// message, which is why there are two stops and two log lines against one box.
TEST_F(FrmMainTest, HeadphoneRemovalStopsOnlyTheExamination) {
    LogCapture log;
    Start();
    GlobVar->ClientCfg().ClientCfgInfo()->SetHeadphoneVID(0x46d);
    GlobVar->ClientCfg().ClientCfgInfo()->SetHeadphonePID(0xc52b);
    FMonitor->Remove(0x46d, 0xc52b);  // login flow: nothing
    EXPECT_TRUE(FBoxes.empty());

    EnterPhase(enum_PMStartExam);
    FMonitor->Remove(0x46d, 0x1234);  // another device
    EXPECT_TRUE(FBoxes.empty());
    EXPECT_TRUE(TStubFlow::StopErrs.empty());

    // A second removal while the first box is open shows no second box.
    FOnBox = [this] {
        FOnBox = nullptr;
        FMonitor->Remove(0x46d, 0xc52b);
        EXPECT_TRUE(FFrm->IsMsgShow());
    };
    FMonitor->Remove(0x46d, 0xc52b);
    ASSERT_EQ(1u, FBoxes.size());
    EXPECT_EQ("答题过程中耳机出现异常，考试终止！", FBoxes[0]);
    EXPECT_FALSE(FFrm->IsMsgShow());
    EXPECT_EQ(2u, TStubFlow::StopErrs.size());
    EXPECT_EQ(2, log.Count("答题过程中耳机出现异常，考试终止！"));

    // A failing recording device in the examination.
    Notify({WMDEVICEERROR});
    EXPECT_EQ(3u, TStubFlow::StopErrs.size());
    ASSERT_EQ(2u, FBoxes.size());
    EXPECT_EQ("录音过程中设备出现异常，考试终止！", FBoxes[1]);
}

// The check starts only when both ids are non-zero. 1133 and 50475 are 0x46d and 0xc52b. With no
// headset present, the login flow shows a box and the timer keeps running. After plugging in, the
// test waits for at least two more polls and expects no new box.
TEST_F(FrmMainTest, HeadphonePresenceCheck) {
    LogCapture log;
    Start();
    // Ids 0: the check stays off.
    Notify({WMHEADPHONECHECK, true});
    EXPECT_FALSE(FFrm->HeadphoneTimer()->isActive());
    GlobVar->ClientCfg().ClientCfgInfo()->SetHeadphoneVID(1133);
    Notify({WMHEADPHONECHECK, true});
    EXPECT_FALSE(FFrm->HeadphoneTimer()->isActive());
    GlobVar->ClientCfg().ClientCfgInfo()->SetHeadphonePID(50475);
    Notify({WMHEADPHONECHECK, true});
    EXPECT_TRUE(FFrm->HeadphoneTimer()->isActive());

    // No headset in the login flow: a box, and the check goes on.
    ASSERT_TRUE(ScriptedPage::WaitUntil([this] { return !FBoxes.empty(); }, kWait));
    EXPECT_EQ("未检测到耳机设备，请插上耳机再进入考试！", FBoxes[0]);
    EXPECT_TRUE(log.Contains("[ERR]", "未检测到耳机设备，请插上耳机再进入考试！"));
    EXPECT_TRUE(FFrm->HeadphoneTimer()->isActive());

    // Plugged in: the next checks stay quiet.
    FMonitor->Plug(1133, 50475, 1);
    const int calls = FMonitor->CountCalls();
    const size_t boxes = FBoxes.size();
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return FMonitor->CountCalls() > calls + 1; }, kWait));
    EXPECT_EQ(boxes, FBoxes.size());
    Notify({WMHEADPHONECHECK, false});
    EXPECT_FALSE(FFrm->HeadphoneTimer()->isActive());
}

// The close button asks first. A refusal keeps the window, and a yes hides it.
TEST_F(FrmMainTest, CloseButtonAsksFirst) {
    Start();
    bool answer = false;
    int asked = 0;
    FFrm->SetAskClose([&] {
        ++asked;
        return answer;
    });
    FFrm->CloseButton()->click();
    EXPECT_EQ(1, asked);
    EXPECT_TRUE(FFrm->isVisible());
    answer = true;
    FFrm->CloseButton()->click();
    EXPECT_FALSE(FFrm->isVisible());
}

// A lock that only remembers whether it is on.
class TFlagLock : public TRaKeyBlockBase {
  public:
    void SetBlockCtrlAltDelete(bool) override {}
    void SetBlockCtrl(bool) override {}
    void SetBlockAltTab(bool) override {}
    void SetBlockAltEsc(bool) override {}
    void SetBlockAltF4(bool) override {}
    void SetBlockWinApps(bool) override {}
    // Only records the flag and never raises, so a seat configured to lock starts locked.
    void SetActive(bool AValue) override { FActive = AValue; }
    bool Active() const override { return FActive; }

  private:
    bool FActive = false;
};

// The config is edited to lock the seat, and the factory gives the flag lock. While locked, the
// plain close question is never asked. Without a stored exit password hash, the close is refused
// with a box. With one, only the password prompt decides.
TEST_F(FrmMainTest, LockedSeatClosesOnlyWithTheExitPassword) {
    FTree.EditConfig("<isSuperLock>0<", "<isSuperLock>1<");
    Start([](TServiceManager& AServ) {
        AServ.SetKeyBlockFactory([] { return std::make_unique<TFlagLock>(); });
    });
    ASSERT_TRUE(ServMngr->SuperLock() && ServMngr->SuperLock()->Active());
    int asked = 0, askedPassword = 0;
    bool accept = false;
    FFrm->SetAskClose([&] { return ++asked, true; });
    // No password set: the close is refused with a box, no question asked.
    FFrm->CloseButton()->click();
    EXPECT_EQ(0, asked);
    ASSERT_EQ(1u, FBoxes.size());
    EXPECT_NE(std::string::npos, FBoxes[0].find("未设置监考退出密码"));
    EXPECT_TRUE(FFrm->isVisible());

    ASSERT_TRUE(WriteExitPasswordHash(FTree.Bin(), HashExitPassword("exit-now")));
    FFrm->SetAskExitPassword([&] { return ++askedPassword, accept; });
    FFrm->CloseButton()->click();
    EXPECT_EQ(1, askedPassword);
    EXPECT_TRUE(FFrm->isVisible());
    accept = true;
    FFrm->CloseButton()->click();
    EXPECT_EQ(0, asked) << "the plain question let the examinee out";
    EXPECT_FALSE(FFrm->isVisible());
}

// The keys go to the window's QWindow. The page is offered Backspace and Return but never A. The
// application-wide filter counts key presses that reach any widget, and it sees at least the two
// keys the page did not take.
TEST_F(FrmMainTest, BackspaceAndEnterGoToTheBrowserFirst) {
    Start();
    ASSERT_NE(nullptr, FFrm->windowHandle());
    // Counts the key presses that reach any widget after the window had them.
    int reached = 0;
    struct TCounter : QObject {
        int* N;
        explicit TCounter(int* AN) : N(AN) {}
        bool eventFilter(QObject* AObj, QEvent* AEvent) override {
            if (AEvent->type() == QEvent::KeyPress && AObj->isWidgetType()) ++*N;
            return false;
        }
    } counter(&reached);
    qApp->installEventFilter(&counter);
    for (int key : {Qt::Key_Backspace, Qt::Key_Return, Qt::Key_A}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(FFrm->windowHandle(), &press);
    }
    qApp->removeEventFilter(&counter);
    // Each key is offered once, however far it travels up the widgets.
    EXPECT_EQ((std::vector<int>{Qt::Key_Backspace, Qt::Key_Return}), FPage->Keys);
    EXPECT_GE(reached, 2);  // Backspace was taken by the browser; Enter and A go on
    EXPECT_EQ(0, std::count(FPage->Keys.begin(), FPage->Keys.end(), Qt::Key_A));
}

// The setup callback throws during show. The window stays visible without a service or flow
// manager, and logs the error. Later notifications must find no services and raise nothing.
TEST_F(FrmMainTest, AFailingShowLeavesTheWindowWithoutServices) {
    LogCapture log;
    Start([](TServiceManager&) { throw std::runtime_error("no browser here"); });
    EXPECT_FALSE(FFrm->FormShown());
    EXPECT_EQ(nullptr, ServMngr.get());
    EXPECT_EQ(nullptr, FlowMgr.get());
    EXPECT_TRUE(FFrm->isVisible());
    EXPECT_TRUE(log.Contains("[ERR]", "TFrmMain.FormShow err: no browser here"));
    // Notifications without services change nothing and raise nothing.
    FFrm->DoNotifyUI({WMINITFRAME});
    FFrm->DoNotifyUI({WMSHOWSTATUS, "Wait.jpg"});
}

// One picture per window layout, kept in the build folder to be looked at
// (the page area is empty here: the browser is not part of these tests).
TEST_F(FrmMainTest, ScreenshotsOfEachLayout) {
    Start();
    const QString dir = QStringLiteral(EC_BUILD_DIR "/screenshots/window");
    QDir().mkpath(dir);
    auto shot = [&](const char* AName) {
        QApplication::processEvents();
        EXPECT_TRUE(FFrm->MainPanel()->grab().save(dir + QLatin1Char('/') + QLatin1String(AName) + ".png"));
    };
    shot("1-login");
    GlobVar->ClientCfg().LocalParam()->SetEcpId("07");
    ServMngr->StuInfo()->SetName("李雷 Li Lei");
    ServMngr->StuInfo()->SetExamineeId("111111110001");
    ServMngr->StuInfo()->SetPhotoFile(FTree.Root() + "theme/image/defaultphoto.jpg");
    Notify({WMPHASECHANGE, enum_PMCheckAudioDevice});
    Notify({WMVOICEADJUST, true, 1});
    Notify({WMWAITBEGIN, wt_Audition, 10});
    std::string wave;
    // 2500 samples of a fast sine with a period of about 44 samples under a slow envelope with a
    // period of about 2513 samples, so the trace swells and fades about once, up to ±12000.
    for (int i = 0; i < 2500; ++i)
        wave += (i ? "|" : "") + std::to_string(int(12000 * std::sin(i / 7.0) * std::sin(i / 400.0)));
    Notify({WMWAVEFORM, 0, wave, 1});
    shot("2-audio-test");
    Notify({WMWAITEND, wt_Audition});
    Notify({WMVOICEADJUST, false, 0});
    Notify({WMSAVEVOLUME, 0});
    Notify({WMSECTIONTYPE, 1});
    Notify({WMSHOWLSNVOLUME});
    Notify({WMSHOWSTATUS, "ListenPrompt.jpg"});
    Notify({WMPLAYBEGIN, 1000});
    Notify({WMPLAYENERGY, 0, 62});
    Notify({WMWAITBEGIN, wt_Prg, 300});
    Notify({WMWAITPROGRESS, 115, wt_Prg});
    shot("3-listening");
    Notify({WMHIDELSNVOLUME});
    Notify({WMPLAYEND, 0});
    Notify({WMWAITEND, wt_Prg});
    Notify({WMSECTIONTYPE, 2});
    Notify({WMSHOWSTATUS, "Recording.jpg"});
    Notify({WMRECORDBEGIN, 300});
    Notify({WMRECORDENERGY, 0, 71});
    Notify({WMWAITBEGIN, wt_CountDown, 15});
    Notify({WMWAITPROGRESS, 9, wt_CountDown});
    shot("4-speaking");
    Notify({WMWAITEND, wt_CountDown});
    Notify({WMRECORDEND});
    Notify({WMPHASECHANGE, enum_PMExaminOver});
    shot("5-end");
}

// ParseUsbProduct reads hex "vid/pid" with an optional third field. "2" gives pid 2. It rejects an
// empty text, a single field, non-hex digits, an empty vid and the five-digit "12345".
TEST(HeadphoneMonitorTest, UsbProductIds) {
    struct Case {
        const char* Text;
        bool Ok;
        int Vid, Pid;
    };
    const Case cases[] = {{"46d/c52b/1201", true, 0x46d, 0xc52b},
                          {"1d6b/2/515", true, 0x1d6b, 0x2},
                          {"46d/c52b", true, 0x46d, 0xc52b},
                          {"", false, 0, 0},
                          {"46d", false, 0, 0},
                          {"xyz/1/1", false, 0, 0},
                          {"12345/1/1", false, 0, 0},
                          {"/1/1", false, 0, 0}};
    for (const Case& c : cases) {
        int vid = 0, pid = 0;
        EXPECT_EQ(c.Ok, ParseUsbProduct(c.Text, vid, pid)) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(c.Vid, vid) << c.Text;
            EXPECT_EQ(c.Pid, pid) << c.Text;
        }
    }
}

}  // namespace
