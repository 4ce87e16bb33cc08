// The flow manager: the queue's acceptance and purge rules, and phase changes
// that stop, free and create test flows (registered through the factory hook)
// over the scripted page.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "content/uGlobVar.h"
#include "flow/FlowTestUtil.h"
#include "flow/uFlowManager.h"
#include "serverlink/uExamStatusManager.h"
#include "support/LogCapture.h"
#include "support/ScriptedPage.h"

namespace {

// Tests TFlowManager with TTestFlow instances that MakeManager's factories create for five phases,
// each writing its create, stop and destroy entries to the shared Journal. Tests drive the manager
// through StartFlow, AddEvent, page commands and server commands given to the service manager,
// then compare the journal, the queued events, the phase-change notifications and the last exam
// status. Flow changes are waited for with WaitForFlow: the phase must be current and its page
// loaded before the next page command is sent. Tests needing a fresh queue reset Mgr and call
// MakeManager again. The value is the wait limit passed to every wait.
constexpr int kLong = 20000;

// Reduces a queue snapshot to its phases, so whole queues compare as plain vectors.
std::vector<TPhaseMode> Names(const std::vector<TFlowEvent>& AList) {
    std::vector<TPhaseMode> names;
    names.reserve(AList.size());
    for (const TFlowEvent& e : AList) names.push_back(e.FEventName);
    return names;
}

class FlowManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(Seat.Page, nullptr); }
    void TearDown() override { Mgr.reset(); }

    void MakeManager() {
        Mgr = std::make_unique<TFlowManager>(Seat.Serv.get());
        for (auto [phase, name] : {std::pair{enum_PMStartEcp, "TLoginTest"},
                                   {enum_PMCheckAudioDevice, "TAudioTest"},
                                   {enum_PMStartExam, "TExamTest"},
                                   {enum_PMTerminateExam, "TTerminateTest"},
                                   {enum_PMExaminOver, "TEndTest"}}) {
            // The name is copied into the lambda so each factory creates a flow carrying its own
            // phase's name.
            const char* flowName = name;
            Mgr->SetFlowFactory(phase, [this, flowName](TServiceManager* S) {
                return std::make_unique<TTestFlow>(flowName, S, &Journal);
            });
        }
    }
    // Waits until the flow of APhase is current and its page has loaded.
    bool WaitForFlow(TPhaseMode APhase) {
        return ScriptedPage::WaitUntil(
            [&] {
                return Mgr->CurFlowPhase() == APhase && Mgr->CurFlow() &&
                       Mgr->CurFlow()->LoadPageDelayBreak();
            },
            kLong);
    }
    std::vector<int64_t> PhaseNotifications() {
        std::vector<int64_t> phases;
        for (const auto& n : Seat.Page->Notifications()) {
            // The second value of a phase-change notification is the new phase.
            if (n.Code() == WMPHASECHANGE) phases.push_back(n.Values[1].AsInt());
        }
        return phases;
    }
    int LastStatusCode() {
        std::unique_ptr<TExamStatus> st = Seat.Serv->LastExamStatus();
        // -1 stands for no status reported yet.
        return st ? st->ModName() : -1;
    }
    std::string LastStatusText() {
        std::unique_ptr<TExamStatus> st = Seat.Serv->LastExamStatus();
        return st ? st->Message() : "";
    }

    ScriptedSeat Seat;
    TJournal Journal;
    std::unique_ptr<TFlowManager> Mgr;
};

// Without the event thread the queue only applies its rules; there is no
// current flow, so a flow may never change to an ordinary next phase.
TEST_F(FlowManagerTest, QueueAcceptsRefusesAndPurgesByTheLastEvent) {
    struct Case {
        const char* Name;
        std::vector<TPhaseMode> Before;
        TPhaseMode Request;
        std::vector<TPhaseMode> After;
        bool Appended;
    };
    // Each case starts from a fresh manager with Before queued; e.g. a queued StartEcp with a
    // request for CheckAudioDevice and no current flow leaves TerminateExam alone in the queue.
    const Case cases[] = {
        {"empty takes anything", {}, enum_PMStartEcp, {enum_PMStartEcp}, true},
        {"none is refused", {}, enum_None, {}, false},
        {"the last phase again", {enum_PMStartEcp}, enum_PMStartEcp, {enum_PMStartEcp}, false},
        {"after end nothing", {enum_PMEndExam}, enum_PMTerminateExam, {enum_PMEndExam}, false},
        {"after terminate no exam-over",
         {enum_PMTerminateExam},
         enum_PMExaminOver,
         {enum_PMTerminateExam},
         false},
        {"after terminate only end",
         {enum_PMTerminateExam},
         enum_PMEndExam,
         {enum_PMTerminateExam, enum_PMEndExam},
         true},
        {"exam-over purges a queued head", {enum_PMStartEcp}, enum_PMExaminOver, {enum_PMExaminOver}, true},
        {"end purges", {enum_PMStartEcp}, enum_PMEndExam, {enum_PMEndExam}, true},
        {"no flow to change: terminate instead",
         {enum_PMStartEcp},
         enum_PMCheckAudioDevice,
         {enum_PMTerminateExam},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeManager();
        for (TPhaseMode p : c.Before) Mgr->AddEvent(p);
        ASSERT_EQ(Names(Mgr->EventSnapshot()), c.Before);
        LogCapture log;
        Mgr->AddEvent(c.Request);
        EXPECT_EQ(Names(Mgr->EventSnapshot()), c.After);
        // The append line is logged only when the event joins the queue; begin and end are logged
        // once per call either way.
        EXPECT_EQ(log.Count("AddEvent:enum_"), c.Appended ? 1 : 0);
        EXPECT_EQ(log.Count("AddEvent Begin"), 1);
        EXPECT_EQ(log.Count("AddEvent end"), 1);
        // Every queued event is still unprocessed and ranked by its phase.
        for (const TFlowEvent& e : Mgr->EventSnapshot()) {
            EXPECT_EQ(e.FStatus, es_Queued);
            EXPECT_EQ(e.FRank, TFlowManager::GetEventRank(e.FEventName));
        }
        Mgr.reset();
    }
}

TEST_F(FlowManagerTest, StartOfExamAndTerminationAreReported) {
    MakeManager();
    GlobVar->SetIsLogined(false);
    Mgr->AddEvent(enum_PMStartExam);  // accepted (empty queue) and still reported
    EXPECT_EQ(Names(Mgr->EventSnapshot()), (std::vector<TPhaseMode>{enum_PMStartExam}));
    // A start of the exam while not logged in is queued and still reports status code 2 with its
    // text.
    EXPECT_EQ(LastStatusCode(), 2);
    EXPECT_EQ(LastStatusText(), "未登录");

    Mgr.reset();
    MakeManager();
    GlobVar->SetIsLogined(true);
    GlobVar->SetIsPrepareStart(false);
    Mgr->AddEvent(enum_PMStartExam);
    // Logged in but not prepared gives code 4; the termination that follows gives code 9.
    EXPECT_EQ(LastStatusCode(), 4);
    EXPECT_EQ(LastStatusText(), "未准备就绪");

    Mgr->AddEvent(enum_PMTerminateExam);
    EXPECT_EQ(LastStatusCode(), 9);
    EXPECT_EQ(LastStatusText(), "考试终止");
}

TEST_F(FlowManagerTest, PhaseChangesStopFreeAndCreateFlowsInOrder) {
    LogCapture log;
    MakeManager();
    Mgr->StartFlow(enum_PMStartEcp);
    ASSERT_TRUE(WaitForFlow(enum_PMStartEcp));
    EXPECT_EQ(Mgr->CurFlow()->ClassName(), "TLoginTest");

    // The login flow ends with success: the audio test follows.
    Seat.Page->Send("finish");
    ASSERT_TRUE(WaitForFlow(enum_PMCheckAudioDevice));
    // A successful end stops and destroys the login flow before the audio flow is created.
    EXPECT_EQ(Journal.Entries(), (std::vector<std::string>{"create TLoginTest", "stop TLoginTest",
                                                           "destroy TLoginTest", "create TAudioTest"}));
    EXPECT_EQ(log.Count("Flow: TLoginTest 强制终止"), 1);
    EXPECT_TRUE(log.Contains("[INF]", "Flow Begin : 【TAudioTest】 **********"));

    // The audio test fails while a countdown runs beside: the request for the
    // examination becomes the termination, and the running flow is stopped directly.
    GlobVar->SetIsLogined(true);
    GlobVar->SetIsPrepareStart(false);
    // The countdown runs beside when the audio flow fails, and its flow is then stopped directly.
    Seat.Page->Send("countdown", "cd|60|x");
    Seat.Page->Send("fail");
    ASSERT_TRUE(WaitForFlow(enum_PMTerminateExam));
    EXPECT_EQ(Journal.Entries(),
              (std::vector<std::string>{"create TLoginTest", "stop TLoginTest", "destroy TLoginTest",
                                        "create TAudioTest", "stop TAudioTest direct", "destroy TAudioTest",
                                        "create TTerminateTest"}));
    EXPECT_EQ(log.Count("Flow: TAudioTest 强制终止"), 1);
    EXPECT_EQ(LastStatusCode(), 9);
    EXPECT_EQ(LastStatusText(), "考试终止");
    // Phase notifications arrive asynchronously, so the test waits for three before comparing
    // them.
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return PhaseNotifications().size() >= 3; }, kLong));
    EXPECT_EQ(PhaseNotifications(),
              (std::vector<int64_t>{enum_PMStartEcp, enum_PMCheckAudioDevice, enum_PMTerminateExam}));
    // Every notification reached the page on the main thread, including those sent during the
    // change from the event thread.
    for (const auto& n : Seat.Page->Notifications()) EXPECT_TRUE(n.OnMainThread);

    // The terminate flow asks for nothing; only the end phase may follow it.
    Seat.Page->Send("finish");
    // After a termination a new login is refused and the queue keeps only the termination.
    Mgr->AddEvent(enum_PMStartEcp);
    EXPECT_EQ(Names(Mgr->EventSnapshot()), (std::vector<TPhaseMode>{enum_PMTerminateExam}));
}

TEST_F(FlowManagerTest, TerminationFromAWorkerStopsTheRunningFlowDirectly) {
    LogCapture log;
    MakeManager();
    Mgr->StartFlow(enum_PMStartExam);
    ASSERT_TRUE(WaitForFlow(enum_PMStartExam));
    Seat.Page->Send("waittime", "cb|60|x");
    // The termination is queued from another thread and stops the running wait directly, so no
    // wait callback follows.
    std::thread worker([this] { Mgr->AddEvent(enum_PMTerminateExam); });  // as a section timer would
    worker.join();
    ASSERT_TRUE(WaitForFlow(enum_PMTerminateExam));
    EXPECT_EQ(Journal.Entries(), (std::vector<std::string>{"create TExamTest", "stop TExamTest direct",
                                                           "destroy TExamTest", "create TTerminateTest"}));
    EXPECT_EQ(log.Count("Flow: TExamTest 强制终止"), 1);
    EXPECT_EQ(log.Count("Cmd: TCmdJsWaitTime 中止 begin"), 1);
    ScriptedPage::RunEventsFor(200);
    EXPECT_TRUE(Seat.Page->Callbacks("OnWaitTimeEnd").empty());
}

TEST_F(FlowManagerTest, UnknownPageCommandDuringTheExamTerminatesIt) {
    MakeManager();
    Mgr->StartFlow(enum_PMStartExam);
    ASSERT_TRUE(WaitForFlow(enum_PMStartExam));
    Seat.Page->Send("nosuchcommand", "1|2");
    ASSERT_TRUE(WaitForFlow(enum_PMTerminateExam));
    EXPECT_EQ(LastStatusCode(), 9);
    EXPECT_EQ(LastStatusText(), "考试终止");
}

TEST_F(FlowManagerTest, PhasesWithoutAFlowAndDestroyOrder) {
    LogCapture log;
    MakeManager();
    // With no factory the phase still changes and notifies, but an error line is logged and there
    // is no current flow.
    Mgr->SetFlowFactory(enum_PMStartEcp, nullptr);
    Mgr->StartFlow(enum_PMStartEcp);
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return PhaseNotifications().size() == 1; }, kLong));
    EXPECT_TRUE(log.Contains("[ERR]", "TFlowManager.CreateFlow err: no flow for phase enum_PMStartEcp"));
    EXPECT_EQ(Mgr->CurFlow(), nullptr);

    // The end phase has no flow by design: no error line.
    Mgr->AddEvent(enum_PMEndExam);
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return PhaseNotifications().size() == 2; }, kLong));
    // The count stays at 1 from the missing login flow: the end phase adds no error line.
    EXPECT_EQ(log.Count("no flow for phase"), 1);

    Mgr.reset();
    MakeManager();
    Mgr->StartFlow(enum_PMStartEcp);
    ASSERT_TRUE(WaitForFlow(enum_PMStartEcp));
    Seat.Page->Send("waittime", "cb|60|x");
    LogCapture destroyLog;
    Mgr.reset();  // event thread first, then the flow (and its command), then the queue
    const std::vector<std::string> msgs = destroyLog.Messages();
    // Returns the index of the first message beginning with the text, or msgs.size() when none
    // does; that is why the last check means the end line was found.
    auto at = [&](const std::string& AText) {
        return std::find_if(msgs.begin(), msgs.end(),
                            [&](const std::string& m) { return m.find(AText) == 0; }) -
               msgs.begin();
    };
    const auto begin = at("TFlowManager.Destroy begin");
    EXPECT_LT(begin, at("FreeThreadAndWait 释放线程: FEventProcessThread end"));
    EXPECT_LT(at("FreeThreadAndWait 释放线程: FEventProcessThread end"),
              at("TFlowBase.Destroy begin TLoginTest"));
    EXPECT_LT(at("TFlowBase.Destroy end TLoginTest"), at("TFlowManager.Destroy end"));
    EXPECT_LT(at("TFlowManager.Destroy end"), static_cast<long>(msgs.size()));
    EXPECT_LT(at("TFlowBase.Destroy begin TLoginTest"), at("Cmd: TCmdJsWaitTime end"));
}

TEST_F(FlowManagerTest, TerminationForcesTheEndOfACommandStuckInItsStop) {
    LogCapture log;
    MakeManager();
    Mgr->StartFlow(enum_PMStartExam);
    ASSERT_TRUE(WaitForFlow(enum_PMStartExam));
    // The test flow's stuck command does not end when stopped; termination must force its end.
    Seat.Page->Send("stuck");
    Mgr->AddEvent(enum_PMTerminateExam);
    ASSERT_TRUE(WaitForFlow(enum_PMTerminateExam));
    EXPECT_EQ(log.Count("Cmd: TStuckCmd 强制终止 begin"), 1);
}

TEST_F(FlowManagerTest, AudioTestCanBeRetriedOrPassedByHand) {
    MakeManager();
    Mgr->SetFlowFactory(enum_PMCheckAudioDevice,
                        [this](TServiceManager* S) { return std::make_unique<TTestAudioFlow>(S, &Journal); });
    Mgr->StartFlow(enum_PMCheckAudioDevice);
    ASSERT_TRUE(WaitForFlow(enum_PMCheckAudioDevice));
    EXPECT_TRUE(Mgr->GetCanReAutoTest());
    Mgr->ReAutoTest(1);  // counts as passed: the flow ends and the examination follows
    // After ReAutoTest the flow may no longer be both retryable and the current audio test.
    EXPECT_FALSE(Mgr->GetCanReAutoTest() && Mgr->CurFlowPhase() == enum_PMCheckAudioDevice);
    ASSERT_TRUE(WaitForFlow(enum_PMStartExam));
    EXPECT_FALSE(Mgr->GetCanReAutoTest());
}

TEST_F(FlowManagerTest, ServerCommandsReachTheManagerThroughTheServiceManager) {
    LogCapture log;
    MakeManager();
    Mgr->StartFlow(enum_PMStartExam);
    ASSERT_TRUE(WaitForFlow(enum_PMStartExam));
    // The service manager must hold a handler for network commands before they can be sent.
    ASSERT_TRUE(Seat.Serv->OnRecvNetCmd());
    auto netCmd = [](const char* AName, const char* AData) {
        TNetCmd cmd;
        cmd.sFrom = "Ecp.Cmd.test";
        cmd.sID = "{1}";
        cmd.sName = AName;
        cmd.sData = AData;
        return cmd;
    };
    // A logout is refused during the examination; a heartbeat is ignored; a
    // phase that is not a number is only logged.
    Seat.Serv->OnRecvNetCmd()({netCmd("heartbeat", ""), netCmd("logout", ""), netCmd("setphase", "x")});
    EXPECT_TRUE(log.Contains("", "OnReceiveNetCmd Logout error phase step!"));
    EXPECT_TRUE(log.Contains("[ERR]", "[OnReceiveNetCmd]: bad phase in setphase: x"));
    EXPECT_EQ(log.Count("OnReceiveNetCmd Begin!Ecp.Cmd.test--heartbeat"), 0);
    EXPECT_EQ(Mgr->CurFlowPhase(), enum_PMStartExam);

    // "setphase" to the end phase: the flow is stopped and the window told.
    Seat.Serv->OnRecvNetCmd()({netCmd("SetPhase", "3"), netCmd("logout", "")});
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&] { return !PhaseNotifications().empty() && PhaseNotifications().back() == enum_PMEndExam; },
        kLong));
    EXPECT_EQ(Mgr->CurFlow(), nullptr);
    EXPECT_EQ(log.Count("OnReceiveNetCmd Logout error phase step!"), 1);  // the list stopped at "setphase"
}

TEST_F(FlowManagerTest, LogoutDuringLoginStartsTheLoginAgain) {
    MakeManager();
    Mgr->StartFlow(enum_PMStartEcp);
    ASSERT_TRUE(WaitForFlow(enum_PMStartEcp));
    // A logout during login destroys the login flow without a stop entry and creates a new one.
    EXPECT_TRUE(Mgr->DoLogout());
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&] { return Journal.Entries().size() >= 3 && Mgr->CurFlowPhase() == enum_PMStartEcp; }, kLong));
    ASSERT_TRUE(WaitForFlow(enum_PMStartEcp));
    EXPECT_EQ(Journal.Entries(),
              (std::vector<std::string>{"create TLoginTest", "destroy TLoginTest", "create TLoginTest"}));
}

TEST_F(FlowManagerTest, SkipAndClientRequests) {
    MakeManager();
    Mgr->StartFlow(enum_PMStartExam);
    ASSERT_TRUE(WaitForFlow(enum_PMStartExam));
    Seat.Page->Send("waittime", "skipped|60|x");
    // Skipping ends the current wait with its callback, unlike stopping.
    Mgr->SkipCurCmd();
    ASSERT_TRUE(Seat.Page->WaitForCallback("OnWaitTimeEnd", kLong));
    EXPECT_FALSE(Mgr->GetCanReAutoTest());  // not an audio-test flow

    // The examination asks for its end itself.
    Mgr->ClientSetPhase();
    ASSERT_TRUE(WaitForFlow(enum_PMExaminOver));
    EXPECT_EQ(Mgr->CurFlow()->ClassName(), "TEndTest");
}

}  // namespace
