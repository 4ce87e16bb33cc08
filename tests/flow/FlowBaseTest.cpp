// The flow base: page loading through the scripted page, the command table
// and its dispatcher, the refused-command list, commands beside the current
// one, and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "content/uDataStruct.h"
#include "flow/FlowTestUtil.h"
#include "support/LogCapture.h"
#include "support/ScriptedPage.h"

namespace {

// Tests the flow base through TTestFlow on a scripted seat whose page records loaded pages,
// callbacks and notification codes. SetUp points the modules path at "/seat/modules/" and routes
// the flow's error and end callbacks into the Errors and Ends vectors, which the tests compare
// against. Each test calls StartAndWaitLoaded first and sends commands only after the page load
// has reached the flow. Count tallies one notification code among those the page has recorded.
constexpr int kLong = 10000;

class FlowBaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(Seat.Page, nullptr);
        Seat.Serv->DatStruct()->SetModulesPath("/seat/modules/");
        Flow = std::make_unique<TTestFlow>("TTestFlow", Seat.Serv.get());
        Flow->SetOnFlowInternErr([this](TFlowErrType AErr) { Errors.push_back(AErr); });
        Flow->SetOnFlowEnd([this](bool ASuc) { Ends.push_back(ASuc); });
    }
    // Members are destroyed in reverse order, Ends and Errors before Flow; resetting the flow here
    // keeps the vectors its callbacks write to alive while it is destroyed.
    void TearDown() override { Flow.reset(); }

    ScriptedPage& Page() { return *Seat.Page; }
    int Count(int ACode) {
        const std::vector<int> codes = Page().NotificationCodes();
        return static_cast<int>(std::count(codes.begin(), codes.end(), ACode));
    }
    void StartAndWaitLoaded() {
        Flow->Start();
        // Polls until the flow reports the page load has broken its load delay; Start alone
        // returns before that.
        ASSERT_TRUE(ScriptedPage::WaitUntil([this] { return Flow->LoadPageDelayBreak(); }, kLong));
    }

    ScriptedSeat Seat;
    std::unique_ptr<TTestFlow> Flow;
    std::vector<TFlowErrType> Errors;
    std::vector<bool> Ends;
};

TEST_F(FlowBaseTest, LoadsItsPageAndReceivesCommandsFromIt) {
    LogCapture log;
    StartAndWaitLoaded();
    EXPECT_EQ(Page().LoadedPages(), (std::vector<std::string>{"/seat/modules/Test.html"}));
    EXPECT_EQ(Flow->CurPage(), "/seat/modules/Test.html");
    // The load end reaches the flow like a page command.
    EXPECT_TRUE(log.Contains("[INF]", "DoRecvCmd CmdName: 【:PageLoadCompleted】;CmdArgs: "));

    // The first field of the arguments comes back as the callback's argument, here "first"; the
    // send itself returns an empty string.
    EXPECT_EQ(Page().Send("waittime", "first|0|x"), "");
    ASSERT_TRUE(Page().WaitForCallback("OnWaitTimeEnd", kLong));
    EXPECT_EQ(Page().Callbacks("OnWaitTimeEnd")[0].Args, "first");
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FlowBaseTest, CommandNamesAreCaseInsensitiveRefusedNamesExact) {
    struct Case {
        const char* Deny;  // refused name set before sending, or nullptr
        const char* Send;
        bool Runs;
    };
    // Dispatch ignores case, but the refused name matches only when spelled exactly: refusing
    // "waittime" stops "waittime" and lets "WaitTime" run.
    const Case cases[] = {
        {nullptr, "WaitTime", true},
        {nullptr, "WAITTIME", true},
        {"waittime", "waittime", false},
        {"waittime", "WaitTime", true},
        {"WaitTime", "waittime", true},
        // A second refused name replaces the first.
        {"countdown", "waittime", true},
    };
    StartAndWaitLoaded();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Deny ? c.Deny : "-") + " / " + c.Send);
        if (c.Deny) Flow->HandleAddDenyCmd(c.Deny);
        // Records are cleared per case, so Count sees only that case's wait end.
        Page().ClearRecords();
        EXPECT_EQ(Page().Send(c.Send, "cb|0|x"), "");
        EXPECT_EQ(Count(WMWAITEND), c.Runs ? 1 : 0);
    }
    EXPECT_EQ(Flow->DeniedCmd(), "countdown");
    Flow->HandleClearDenyCmd();
    EXPECT_EQ(Flow->DeniedCmd(), "");
    // Page-load completion is looked up in the same table, upper case included.
    EXPECT_EQ(Flow->CmdCode(":PAGELOADCOMPLETED"), fcc_PageLoadCompleted);
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FlowBaseTest, UnknownCommandReportsAFlowErrorBadArgumentsOnlyALogLine) {
    LogCapture log;
    StartAndWaitLoaded();
    EXPECT_EQ(Page().Send("nosuchcmd", "x"), "");
    // An unknown name becomes a skip error for the flow.
    EXPECT_EQ(Errors, (std::vector<TFlowErrType>{fet_SkipErr}));

    // "waittime" with two fields: no command runs, nothing is called back.
    Errors.clear();
    // Bad arguments only log an error line; the flow stays idle and no error callback fires.
    EXPECT_EQ(Page().Send("waittime", "cb|1"), "");
    EXPECT_TRUE(log.Contains("[ERR]", "TFlowBase.DoRecvCmd err: "));
    EXPECT_FALSE(Flow->GetFlowBusy());
    // The pause gives a late callback time to arrive before its absence is checked.
    ScriptedPage::RunEventsFor(200);
    EXPECT_TRUE(Page().Callbacks("OnWaitTimeEnd").empty());
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FlowBaseTest, ANewCommandStopsTheCurrentOneWithoutItsCallback) {
    StartAndWaitLoaded();
    Page().Send("waittime", "first|60|x");
    EXPECT_TRUE(Flow->GetFlowBusy());
    ASSERT_TRUE(Page().WaitForNotification(WMWAITBEGIN, kLong));
    // The second wait stops the first, so each notification code appears twice, once per wait.
    Page().Send("waittime", "second|0|x");
    // The first wait ended (14 and 3 for each wait) but only the second calls back.
    EXPECT_EQ(Count(WMCLEARSTATUS), 2);
    EXPECT_EQ(Count(WMWAITEND), 2);
    ASSERT_TRUE(Page().WaitForCallback("OnWaitTimeEnd", kLong));
    ScriptedPage::RunEventsFor(200);
    ASSERT_EQ(Page().Callbacks("OnWaitTimeEnd").size(), 1u);
    EXPECT_EQ(Page().Callbacks("OnWaitTimeEnd")[0].Args, "second");
    EXPECT_FALSE(Flow->GetFlowBusy());
}

TEST_F(FlowBaseTest, CommandsBesideRunUntilTheNextPageLoads) {
    StartAndWaitLoaded();
    // A countdown runs beside the current command and is counted apart.
    EXPECT_EQ(Page().Send("countdown", "cd|60|x"), "");
    EXPECT_EQ(Flow->AloneCmdCount(), 1u);
    Page().Send("waittime", "w|0|x");
    EXPECT_EQ(Count(WMWAITEND), 1);  // only the page's wait; the countdown goes on
    EXPECT_EQ(Flow->AloneCmdCount(), 1u);
    EXPECT_FALSE(Flow->GetFlowBusy());  // a command beside does not make the flow busy

    // Loading the page again stops and frees the command beside, ending it without a callback.
    Flow->Start();  // the next page load stops and frees it
    EXPECT_EQ(Flow->AloneCmdCount(), 0u);
    EXPECT_EQ(Count(WMWAITEND), 2);
    ScriptedPage::RunEventsFor(200);
    EXPECT_EQ(Page().Callbacks("OnWaitTimeEnd").size(), 1u);  // the stopped countdown is silent
}

TEST_F(FlowBaseTest, StopFlowActsOnceAndStopsTheCurrentCommand) {
    LogCapture log;
    StartAndWaitLoaded();
    Page().Send("waittime", "cb|60|x");
    // The second call does nothing more: one stop line, and the running wait is stopped but not
    // directly.
    Flow->StopFlow(false);
    Flow->StopFlow(true);
    EXPECT_EQ(log.Count("Flow: TTestFlow 强制终止"), 1);
    EXPECT_FALSE(Flow->IsAlive());
    EXPECT_FALSE(Flow->GetFlowBusy());
    EXPECT_TRUE(Flow->CurCmd()->Stoped());
    EXPECT_FALSE(Flow->CurCmd()->IsStopDirect());
}

TEST_F(FlowBaseTest, FlowEndAndErrorsReachTheirCallbacks) {
    StartAndWaitLoaded();
    Page().Send("finish");
    EXPECT_EQ(Ends, (std::vector<bool>{true}));
    EXPECT_TRUE(Flow->IsCanChangeNext());
    Page().Send("fail");
    EXPECT_EQ(Ends, (std::vector<bool>{true, false}));
    EXPECT_FALSE(Flow->IsCanChangeNext());

    // cet_None raises no flow error; the other two map to their flow error types.
    Flow->HandleCmdErr(cet_None);
    Flow->HandleCmdErr(cet_RecErr);
    Flow->HandleCmdErr(cet_SkipErr);
    EXPECT_EQ(Errors, (std::vector<TFlowErrType>{fet_RecErr, fet_SkipErr}));
}

TEST_F(FlowBaseTest, DestroyingTheFlowDetachesItFromThePage) {
    LogCapture log;
    StartAndWaitLoaded();
    Page().Send("waittime", "cb|60|x");
    Flow.reset();
    EXPECT_TRUE(log.Contains("", "TFlowBase.Destroy begin TTestFlow"));
    EXPECT_TRUE(log.Contains("", "TFlowBase.Destroy end TTestFlow"));
    // After destruction the page has no receiver, so no callback arrives even for a zero wait.
    EXPECT_EQ(Page().Send("waittime", "cb|0|x"), "");  // nobody receives it
    ScriptedPage::RunEventsFor(200);
    EXPECT_TRUE(Page().Callbacks("OnWaitTimeEnd").empty());
}

}  // namespace
