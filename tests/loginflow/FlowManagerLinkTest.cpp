// The flow manager's side of the server link over a seat with the local
// user-information service (whose exam-batch identifier is a new one at every
// question, so every server command finds a mismatch), and the audio-test flow
// created while page commands wait in the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "flow/FlowTestUtil.h"
#include "flow/uFlowLogin.h"
#include "flow/uFlowManager.h"
#include "foundation/uMainThread.h"
#include "loginflow/LoginFlowTestUtil.h"
#include "support/LogCapture.h"

using namespace lftest;

namespace {

// A test flow that notes on which thread its internal error is raised.
class TBatchFlow : public TTestFlow {
  public:
    TBatchFlow(TServiceManager* AServMngr, std::vector<bool>* AOnMain)
        : TTestFlow("TLoginTest", AServMngr), FOnMain(AOnMain) {}
    void StopFlowErr(TFlowErrType ErrType) override {
        FOnMain->push_back(IsMainThread());
        TTestFlow::StopFlowErr(ErrType);
    }

  private:
    std::vector<bool>* FOnMain;
};

class FlowManagerLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(Seat.Page, nullptr);
        Mgr = std::make_unique<TFlowManager>(Seat.Serv.get());
        Mgr->SetFlowFactory(enum_PMStartEcp, [this](TServiceManager* S) {
            return std::make_unique<TBatchFlow>(S, &ErrOnMain);
        });
        Mgr->SetFlowFactory(enum_PMTerminateExam, [](TServiceManager* S) {
            return std::make_unique<TTestFlow>("TTerminateTest", S);
        });
    }
    void TearDown() override { Mgr.reset(); }

    bool WaitForFlow(TPhaseMode APhase) {
        return ScriptedPage::WaitUntil(
            [&] {
                return Mgr->CurFlowPhase() == APhase && Mgr->CurFlow() &&
                       Mgr->CurFlow()->LoadPageDelayBreak();
            },
            kLong);
    }

    LogCapture Log;
    LoginTree Tree;
    LoginSeat Seat{Tree};
    std::vector<bool> ErrOnMain;
    std::unique_ptr<TFlowManager> Mgr;
};

// A server command from the link's thread whose exam batch does not match the
// seat's stops the exam through the current flow, on the main thread where
// the flow lives (the link's thread never holds the flow).
TEST_F(FlowManagerLinkTest, ABatchMismatchFromTheLinkRaisesTheFlowErrorOnTheMainThread) {
    Mgr->StartFlow(enum_PMStartEcp);
    ASSERT_TRUE(WaitForFlow(enum_PMStartEcp));
    TNetCmd cmd;
    cmd.sFrom = "Ecp.Cmd.test";
    cmd.sID = "{1}";
    cmd.sName = "restore";
    std::thread link([&] { Seat.Serv->OnRecvNetCmd()({cmd}); });
    link.join();
    ASSERT_TRUE(WaitForFlow(enum_PMTerminateExam));
    EXPECT_EQ(ErrOnMain, std::vector<bool>{true});
    EXPECT_TRUE(Log.Contains("[ERR]", "当前场次信息不匹配，终止考试！"));
    EXPECT_TRUE(Seat.Serv->IsErrBatch());
}

// The link's re-synchronisation waits 1 s, 2 s, ... between attempts whatever
// the phase requests do meanwhile (they wake the state machine, not the back-off).
TEST_F(FlowManagerLinkTest, TheResyncBackOffIsNotCutShortByPhaseRequests) {
    const char* const kNoPhase = "没有获取到当前的阶段或者场次标识";
    std::thread link([this] {
        Mgr->DoNetStatusChange(false);
        Mgr->DoNetStatusChange(true);  // the link is up again: the server is asked
    });
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return Log.Count(kNoPhase) >= 1; }, kLong));
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        Mgr->AddEvent(enum_PMStartEcp);
        ScriptedPage::RunEventsFor(20);
    }
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return Log.Count(kNoPhase) >= 2; }, kLong));
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(), 900);
    Mgr.reset();  // wakes the back-off: the handler leaves
    link.join();
    EXPECT_TRUE(Log.Contains("[INF]", "TFlowManager.DoNetStateChange End."));
}

// A page command already queued when the audio-test flow is created reaches
// the complete flow: creating it runs nothing of the queue.
TEST(AudioTestFlowCreation, APageCommandQueuedBeforeTheFlowReachesTheWholeFlow) {
    LogCapture log;
    LoginTree tree(true);
    LoginSeat seat(tree);
    ASSERT_TRUE(seat.Serv->CreateTaskDir());
    seat.Serv->StuInfo()->SetPaperFile(seat.Serv->DatStruct()->StuPath() + kExamineeId + ".oee");
    PostToMain([&seat] { seat.Page->Send("downloadpaper", ""); });
    TFlowAudioTest flow(seat.Serv.get());
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return flow.DownloadPaperComplete() != -1; }, kLong));
    EXPECT_EQ(flow.DownloadPaperComplete(), 1);
    EXPECT_EQ(log.Count("TFlowBase.DoRecvCmd err"), 0);
}

}  // namespace
