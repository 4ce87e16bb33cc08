// Section flow-control policies over a paper of test sections. The sync
// policies' deadlines run on a virtual clock, so a 60 s section takes no time;
// one test runs the production timing worker on a 0 s section.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content/uGlobVar.h"
#include "content/uPaper.h"
#include "flow/uFlowControlPolicy.h"
#include "foundation/uClientCfg.h"
#include "policy/PolicyTestUtil.h"
#include "serverlink/uSectionSyncManager.h"

using namespace policytest;

namespace {

constexpr const char* kSeatKey = "127.0.0.1_07";

// A policy that writes its deadlines and stops into the journal.
template <class P>
class TProbe : public P {
  public:
    explicit TProbe(TJournal& AJournal) : P(nullptr), FJournal(AJournal) {}
    ~TProbe() override { this->DetachTimingCallbacks(); }

    bool Point1Flag() const { return this->FPoint1Flag; }
    bool Point2Flag() const { return this->FPoint2Flag; }

  protected:
    void DoTimePoint1End(int SecIndex) override {
        FJournal.Add("p1 " + std::to_string(SecIndex));
        P::DoTimePoint1End(SecIndex);
    }
    void DoTimePoint2End(int SecIndex) override {
        FJournal.Add("p2 " + std::to_string(SecIndex));
        P::DoTimePoint2End(SecIndex);
    }
    void DoStopPolicy() override {
        FJournal.Add("stop");
        P::DoStopPolicy();
    }

  private:
    TJournal& FJournal;
};

using TPolicyMaker = std::function<std::unique_ptr<TFlowControlPolicyBase>(TJournal&)>;

template <class P>
TPolicyMaker Maker() {
    return [](TJournal& AJournal) { return std::make_unique<TProbe<P>>(AJournal); };
}

// Position of the first AEntry in AEntries; npos-like size when missing.
size_t IndexOf(const std::vector<std::string>& AEntries, const std::string& AEntry) {
    return static_cast<size_t>(std::find(AEntries.begin(), AEntries.end(), AEntry) - AEntries.begin());
}

class PolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GlobVar = std::make_unique<TGlobVar>();
        GlobVar->SetKey(kSeatKey);
    }
    void TearDown() override {
        FPolicy.reset();
        GlobVar.reset();
    }

    // One paper section per duration (seconds), named s0, s1, ...
    void SetSections(const std::vector<int>& ADurations) {
        auto& sections = GlobVar->Paper().Sections();
        sections.clear();
        for (size_t i = 0; i < ADurations.size(); ++i) {
            pugi::xml_document doc;
            pugi::xml_node node = doc.append_child("section");
            node.append_attribute("name") = ("s" + std::to_string(i)).c_str();
            auto section = std::make_unique<TSection>(node);
            section->SetDuration(ADurations[i]);
            sections.push_back(std::move(section));
        }
    }

    // Creates the policy over the sections set, bound to the journal and,
    // unless ARealTiming, to the virtual clock.
    TFlowControlPolicyBase& Make(const TPolicyMaker& AMaker, bool ADeafWorkers = false,
                                 bool ARealTiming = false) {
        FPolicy = AMaker(J);
        FPolicy->SetOnSectionChange([this](int i) { J.Add("show " + std::to_string(i)); });
        FPolicy->SetOnAllSecEnd([this] { J.Add("all end"); });
        FPolicy->SetOnTimePoint2End([this](int i) { J.Add("timeout " + std::to_string(i)); });
        if (!ARealTiming) {
            FPolicy->SetTimingWorkerFactory(
                [this, ADeafWorkers](int ASec, int ADur, TTimePointEndEvent AP1, TTimePointEndEvent AP2) {
                    ++WorkersMade;
                    auto worker = std::make_unique<TVirtualTimingThread>(Clock, ASec, ADur, std::move(AP1),
                                                                         std::move(AP2), ADeafWorkers, &J);
                    // After the worker has read its start time: the test may move the clock on.
                    J.Add("timing " + std::to_string(ASec));
                    return worker;
                });
        }
        return *FPolicy;
    }

    // Ends the section in use with the given increment, as "sectionend" does.
    void EndSection(int AInc) {
        const int sec = FPolicy->GetUseSecIndex();
        FPolicy->SectionEnd(sec, "s" + std::to_string(sec), AInc);
    }

    // The announcements alone: "show <n>" and "all end", in order.
    std::vector<std::string> Shows() const {
        std::vector<std::string> shows;
        for (const auto& entry : J.Entries()) {
            if (entry.rfind("show ", 0) == 0 || entry == "all end") shows.push_back(entry);
        }
        return shows;
    }

    TJournal J;
    TVirtualClock Clock;
    std::atomic<int> WorkersMade{0};
    std::unique_ptr<TFlowControlPolicyBase> FPolicy;
};

using Entries = std::vector<std::string>;

// ---------------------------------------------------------------- no-sync

TEST_F(PolicyTest, NoSyncPoliciesMoveByThePagesIncrement) {
    struct Case {
        std::vector<int> Incs;
        Entries Expected;
    };
    const std::vector<Case> cases = {
        {{1, 2}, {"show 0", "show 1", "all end"}},
        {{1, 1, 1}, {"show 0", "show 1", "show 2", "all end"}},
        // 0 in section 0 fails the sum test; 0 elsewhere shows the section again.
        {{0}, {"show 0"}},
        {{2, 0, 1}, {"show 0", "show 2", "show 2", "all end"}},
        // Back to section 0 also fails the sum test.
        {{1, -1}, {"show 0", "show 1"}},
        {{5}, {"show 0", "all end"}},
        // Sections ended after all are done report nothing more.
        {{3, 1, 1}, {"show 0", "all end"}},
    };
    const std::vector<std::pair<const char*, TPolicyMaker>> policies = {
        {"NoSync", Maker<TFlowControlPolicyNoSync>()},
        {"NoSyncNoServ", Maker<TFlowControlPolicyNoSyncNoServ>()},
    };
    for (const auto& [name, maker] : policies) {
        for (const auto& c : cases) {
            SCOPED_TRACE(name + std::string(" incs ") + ::testing::PrintToString(c.Incs));
            J.Clear();
            WorkersMade = 0;
            SetSections({60, 60, 60});
            Make(maker).Start();
            for (int inc : c.Incs) EndSection(inc);
            EXPECT_EQ(J.Entries(), c.Expected);
            // No timing at all: no worker, no deadline even far past every section.
            Clock.AdvanceTo(1000000);
            EXPECT_EQ(WorkersMade.load(), 0);
            FPolicy.reset();
            Clock.AdvanceTo(0);
        }
    }
}

TEST_F(PolicyTest, PaperWithoutSectionsShowsNothingAndReportsNothing) {
    SetSections({});
    auto& policy = Make(Maker<TFlowControlPolicyAllCompleteSync>());
    auto calls = std::make_shared<TSyncCalls>();
    static_cast<TFlowControlPolicySync&>(policy).SetSectionSyncServ(
        std::make_unique<TSectionSyncManager>(std::make_unique<TRecordingSyncServ>(calls), kSeatKey));
    policy.Start();
    policy.GetNextSection(3);
    policy.StopPolicy();
    EXPECT_EQ(policy.GetUseSecIndex(), -1);
    EXPECT_EQ(WorkersMade.load(), 0);
    EXPECT_EQ(J.Entries(), (Entries{"stop"}));
    // No section was in use, so none was abandoned.
    EXPECT_TRUE(calls->Calls().empty());
}

// ---------------------------------------------------------------- sync deadlines

const std::vector<std::pair<const char*, TPolicyMaker>> kSyncPolicies = {
    {"InTimeSync", Maker<TFlowControlPolicyInTimeSync>()},
    {"AllCompleteSync", Maker<TFlowControlPolicyAllCompleteSync>()},
};

TEST_F(PolicyTest, SyncLeavesAnEndedSectionAtItsSingleDeadline) {
    for (const auto& [name, maker] : kSyncPolicies) {
        SCOPED_TRACE(name);
        J.Clear();
        WorkersMade = 0;
        Clock.AdvanceTo(0);
        SetSections({60, 60});
        auto& policy = Make(maker);
        policy.Start();
        ASSERT_EQ(WorkersMade.load(), 1);

        // Ended at 20 s of 60: nothing happens before 70 s.
        Clock.AdvanceTo(20000);
        EndSection(1);
        EXPECT_EQ(Shows(), (Entries{"show 0"}));
        Clock.AdvanceTo(70000);
        ASSERT_TRUE(J.WaitFor("show 1"));
        EXPECT_LT(IndexOf(J.Entries(), "p1 0"), IndexOf(J.Entries(), "show 1"));
        ASSERT_TRUE(J.WaitFor("timing 1"));
        EXPECT_EQ(policy.GetUseSecIndex(), 1);

        // Section 1 began at 70 s; ended after its single deadline (140 s) it is left at once.
        Clock.AdvanceTo(145000);
        ASSERT_TRUE(J.WaitFor("p1 1"));
        EndSection(1);
        EXPECT_EQ(J.Count("all end"), 1);
        EXPECT_EQ(J.Count("timeout 0") + J.Count("timeout 1"), 0);
        FPolicy.reset();
    }
}

TEST_F(PolicyTest, SyncDoubleDeadlineFreezesTheSection) {
    for (const auto& [name, maker] : kSyncPolicies) {
        SCOPED_TRACE(name);
        J.Clear();
        Clock.AdvanceTo(0);
        SetSections({60, 60});
        auto& policy = Make(maker);
        // The flow's handler stops the sound engine on the main thread, which
        // may be inside the policy: the handler must run without its lock.
        policy.SetOnTimePoint2End([this, &policy](int i) {
            std::thread other([&policy] { policy.JudgeSectionChange(); });
            other.join();
            J.Add("timeout " + std::to_string(i));
        });
        policy.Start();
        Clock.AdvanceTo(130000);
        ASSERT_TRUE(J.WaitFor("timeout 0"));
        const Entries entries = J.Entries();
        EXPECT_LT(IndexOf(entries, "p1 0"), IndexOf(entries, "p2 0"));
        EXPECT_LT(IndexOf(entries, "p2 0"), IndexOf(entries, "timeout 0"));

        // A section end after the double deadline changes nothing, nor does the room.
        EndSection(1);
        policy.GetNextSection(1);
        EXPECT_EQ(policy.GetUseSecIndex(), 0);
        EXPECT_EQ(J.Count("show 1"), 0);
        FPolicy.reset();
    }
}

TEST_F(PolicyTest, SyncFollowsTheRoomOneSectionAtATime) {
    SetSections({60, 60, 60, 60});
    auto& policy = Make(Maker<TFlowControlPolicyInTimeSync>());
    policy.Start();
    EndSection(1);
    EXPECT_EQ(policy.GetUseSecIndex(), 0);

    // The room is at section 2: one step, not two.
    policy.GetNextSection(2);
    EXPECT_EQ(Shows(), (Entries{"show 0", "show 1"}));
    // Section 1 is behind the room: ended, it is left at once (the page's increment does not count).
    EndSection(3);
    EXPECT_EQ(policy.GetUseSecIndex(), 2);
    // Level with the room: wait.
    EndSection(1);
    EXPECT_EQ(policy.GetUseSecIndex(), 2);
    // Stale and empty reports are ignored; a new one moves on.
    policy.GetNextSection(2);
    policy.GetNextSection(-1);
    EXPECT_EQ(policy.GetUseSecIndex(), 2);
    policy.GetNextSection(3);
    EXPECT_EQ(Shows(), (Entries{"show 0", "show 1", "show 2", "show 3"}));
    // The room alone does not end a section the page has not ended.
    policy.GetNextSection(9);
    EXPECT_EQ(policy.GetUseSecIndex(), 3);
}

TEST_F(PolicyTest, DeadlinesOfALeftSectionAreIgnored) {
    // Deaf workers keep running after the policy drops them, as a worker
    // already past its last look at Terminated would.
    SetSections({60, 100});
    auto& policy = Make(Maker<TFlowControlPolicyInTimeSync>(), /*ADeafWorkers=*/true);
    policy.Start();
    Clock.AdvanceTo(20000);
    EndSection(1);
    policy.GetNextSection(1);
    ASSERT_EQ(policy.GetUseSecIndex(), 1);

    // Section 0's worker reaches both its deadlines (70 s, 130 s), section 1's
    // its single one (20 + 110 = 130 s).
    Clock.AdvanceTo(135000);
    ASSERT_TRUE(J.WaitFor("worker p2 0"));
    ASSERT_TRUE(J.WaitFor("worker p1 1"));
    EXPECT_EQ(J.Count("p1 0"), 0);
    EXPECT_EQ(J.Count("p2 0"), 0);
    EXPECT_EQ(J.Count("timeout 0"), 0);
    auto& probe = static_cast<TProbe<TFlowControlPolicyInTimeSync>&>(policy);
    EXPECT_TRUE(probe.Point1Flag());
    EXPECT_FALSE(probe.Point2Flag());

    EndSection(1);
    EXPECT_EQ(J.Count("all end"), 1);
    policy.StopPolicy();
    Clock.AdvanceTo(TVirtualTimingThread::kReleaseAtMs);
}

TEST_F(PolicyTest, ConcurrentJudgementsChangeTheSectionOnce) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        J.Clear();
        Clock.AdvanceTo(0);
        SetSections({60, 60, 60});
        auto& policy = Make(Maker<TFlowControlPolicyInTimeSync>());
        policy.Start();
        EndSection(1);

        // The room's reports, plain judgements and the single deadline, all at once.
        constexpr int kThreads = 8;
        std::latch go(kThreads + 1);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&policy, &go, t] {
                go.arrive_and_wait();
                policy.GetNextSection(1 + t % 3);
                policy.JudgeSectionChange();
            });
        }
        go.arrive_and_wait();
        Clock.AdvanceTo(70000);
        for (auto& th : threads) th.join();

        EXPECT_EQ(policy.GetUseSecIndex(), 1);
        EXPECT_EQ(J.Count("show 1"), 1);
        EXPECT_EQ(J.Count("show 2"), 0);
        FPolicy.reset();
    }
}

// ---------------------------------------------------------------- reports to the room

TEST_F(PolicyTest, SyncPoliciesReportSectionStatesToTheRoom) {
    struct Case {
        const char* Name;
        TPolicyMaker Maker;
        bool EndedByPage;
        bool PrepareClose;
        std::vector<TSecState> Expected;
    };
    const std::vector<Case> cases = {
        {"InTimeSync open", Maker<TFlowControlPolicyInTimeSync>(), false, false, {ss_Begin}},
        {"InTimeSync ended", Maker<TFlowControlPolicyInTimeSync>(), true, false, {ss_Begin}},
        {"AllCompleteSync open",
         Maker<TFlowControlPolicyAllCompleteSync>(),
         false,
         false,
         {ss_Begin, ss_Exception}},
        {"AllCompleteSync ended",
         Maker<TFlowControlPolicyAllCompleteSync>(),
         true,
         false,
         {ss_Begin, ss_End}},
        {"AllCompleteSync closing", Maker<TFlowControlPolicyAllCompleteSync>(), false, true, {ss_Begin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        J.Clear();
        GlobVar->SetIsPrepareClose(c.PrepareClose);
        SetSections({60, 60});
        auto& policy = static_cast<TFlowControlPolicySync&>(Make(c.Maker));
        auto calls = std::make_shared<TSyncCalls>();
        policy.SetSectionSyncServ(
            std::make_unique<TSectionSyncManager>(std::make_unique<TRecordingSyncServ>(calls), kSeatKey));
        policy.Start();
        policy.SectionBegin(0, "s0");
        ASSERT_TRUE(calls->WaitCount(1));
        if (c.EndedByPage) {
            EndSection(1);
            if (c.Expected.size() > 1) {
                ASSERT_TRUE(calls->WaitCount(2));
            }
        }
        // Stopping twice stops once; the abandoned section is reported before StopPolicy returns.
        policy.StopPolicy();
        policy.StopPolicy();
        EXPECT_EQ(J.Count("stop"), 1);

        FPolicy.reset();  // ends the delivery worker: every report is in
        const auto got = calls->Calls();
        std::vector<TSecState> states;
        for (const auto& call : got) {
            states.push_back(call.SecState);
            EXPECT_EQ(call.Key, kSeatKey);
            EXPECT_EQ(call.SecIndex, 0);
            EXPECT_EQ(call.SecName, call.SecState == ss_Exception ? "secName" : "s0");
        }
        EXPECT_EQ(states, c.Expected);
    }
}

TEST_F(PolicyTest, StoppedPolicyChangesNoSection) {
    SetSections({60, 60, 60});
    auto& policy = Make(Maker<TFlowControlPolicyInTimeSync>());
    policy.Start();
    EndSection(1);
    policy.StopPolicy();
    EXPECT_TRUE(policy.Stopped());
    policy.GetNextSection(2);
    Clock.AdvanceTo(200000);
    EXPECT_EQ(policy.GetUseSecIndex(), 0);
    EXPECT_EQ(J.Count("show 1"), 0);
}

TEST_F(PolicyTest, SyncPolicyAddressesTheConfiguredServer) {
    GlobVar->ClientCfg().LocalParam()->SetEmpIphost("127.0.0.2");
    GlobVar->SetPort("8080");
    SetSections({60});
    TFlowControlPolicyAllCompleteSync policy(nullptr);
    EXPECT_EQ(policy.SectionSyncUrl(), "http://127.0.0.2:8080/lyreweb/SectionSynchronize.asmx");
    ASSERT_NE(policy.SectionSyncServ(), nullptr);
    EXPECT_EQ(policy.SectionSyncServ()->Key(), kSeatKey);
    EXPECT_EQ(policy.SectionSyncServ()->Url(), policy.SectionSyncUrl());
    EXPECT_EQ(policy.SectionSyncServ()->ServiceType(), st_None);
    EXPECT_EQ(policy.SecCount(), 1);
}

TEST_F(PolicyTest, PolicyNumbers) {
    SetSections({60});
    auto is = [](int ANo, auto* ATypeTag) {
        auto policy = CreateFlowControlPolicy(ANo, nullptr);
        return policy && dynamic_cast<std::remove_pointer_t<decltype(ATypeTag)>*>(policy.get()) != nullptr;
    };
    EXPECT_TRUE(is(1, static_cast<TFlowControlPolicyNoSync*>(nullptr)));
    EXPECT_TRUE(is(2, static_cast<TFlowControlPolicyInTimeSync*>(nullptr)));
    EXPECT_TRUE(is(3, static_cast<TFlowControlPolicyAllCompleteSync*>(nullptr)));
    EXPECT_TRUE(is(4, static_cast<TFlowControlPolicyNoSyncNoServ*>(nullptr)));
    EXPECT_FALSE(is(4, static_cast<TFlowControlPolicySync*>(nullptr)));
    EXPECT_EQ(CreateFlowControlPolicy(0, nullptr), nullptr);
    EXPECT_EQ(CreateFlowControlPolicy(5, nullptr), nullptr);
    EXPECT_EQ(kExamFlowPolicyNo, 1);
}

// ---------------------------------------------------------------- the production timing worker

TEST_F(PolicyTest, ProductionTimingWorkerFiresBothDeadlinesInOrder) {
    // A 0 s section: both deadlines at 10 s.
    SetSections({0, 0});
    auto& policy = Make(Maker<TFlowControlPolicyInTimeSync>(), false, /*ARealTiming=*/true);
    policy.Start();
    ASSERT_TRUE(J.WaitFor("timeout 0"));
    const Entries entries = J.Entries();
    EXPECT_EQ(entries, (Entries{"show 0", "p1 0", "p2 0", "timeout 0"}));
}

}  // namespace
