// The examination flow over a small paper of its own: what creation writes
// (answer sheet, package, page list), how each section is announced (page,
// phase picture, volume panel, status text) and ended ("lastitem", listening
// answers), commands running beside a recording, and the ways out.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <thread>

#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "content/uStuInfo.h"
#include "examflow/ExamFlowTestUtil.h"
#include "flow/uFlowControlPolicy.h"
#include "flow/uFlowExamin.h"
#include "foundation/uMainThread.h"
#include "support/LogCapture.h"
#include "support/OffMain.h"

using namespace eftest;

namespace {

// Kinds: other -> listen, confirm, other -> oral, listen, other as the last section.
const char* const kPaper = R"(<?xml version="1.0" encoding="UTF-8"?>
<paper id="T" autotest="0">
  <section name="intro" category="intro" type="notice" displayTitle="Welcome">
    <item id="N1" ResIndexId="RN1"><group/></item>
  </section>
  <section name="hear" category="listen" type="listen" displayTitle="Listening">
    <item id="L1" ResIndexId="RL1"><group><question id="L1_Q1" num="1"/></group></item>
  </section>
  <section name="check" category="confirm" type="confirm" displayTitle="Check">
    <item id="C1" ResIndexId="RC1"><group/></item>
  </section>
  <section name="break" category="intro" type="notice" displayTitle="Break">
    <item id="N2" ResIndexId="RN2"><group/></item>
  </section>
  <section name="talk" category="speaking" type="oral" displayTitle="Speaking">
    <item id="S1" ResIndexId="RS1"><group><question id="S1_Q1" num="2"/></group></item>
  </section>
  <section name="bye" category="intro" type="notice" displayTitle="Goodbye">
    <item id="N3" ResIndexId="RN3"><group/></item>
  </section>
</paper>
)";

class ExamFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(Seat.Page, nullptr);
        Serv().StuInfo()->SetExamineeId(kExamineeId);
        Serv().StuInfo()->SetName("Li Lei");
        ASSERT_TRUE(Serv().CreateTaskDir());
        WriteFile(PaperPath() + "paper.xml", kPaper);
        WriteFile(AnsPath() + "AudioTest.wov", "audio test");
        Serv().WriteAutoTestInfo(true);
        GlobVar->ResetPaper();
    }
    void TearDown() override {
        if (Seat.Page != nullptr) Seat.Page->ClearRecords();
    }

    TServiceManager& Serv() { return *Seat.Serv; }
    ScriptedPage& Page() { return *Seat.Page; }
    std::string AnsPath() { return Serv().DatStruct()->StuAnsPath(); }
    std::string PaperPath() { return Serv().DatStruct()->StuPaperPath(); }
    std::string Modules() { return Serv().DatStruct()->ModulesPath(); }

    // A flow whose ends and time-outs are recorded.
    std::unique_ptr<TFlowExamin> NewFlow() {
        auto flow = std::make_unique<TFlowExamin>(&Serv());
        flow->SetOnFlowEnd([this](bool ASuc) { Ends.Add(ASuc); });
        flow->SetOnTimePoint2End([this](int ASec) { TimeOuts.push_back(ASec); });
        return flow;
    }
    // Waits until section AIndex's page is loaded and the flow is idle.
    bool WaitForPage(TFlowExamin& AFlow, int AIndex, const std::string& APage) {
        return ScriptedPage::WaitUntil(
            [&] {
                const auto loaded = Page().LoadedPages();
                return AFlow.CurPageIndex() == AIndex && !loaded.empty() &&
                       loaded.back() == Modules() + APage && AFlow.LoadPageDelayBreak();
            },
            kLong);
    }
    pugi::xml_node ExamInfo(pugi::xml_document& ADoc) {
        EXPECT_TRUE(ADoc.load_file(Serv().GetAutoTestInfoFileName().c_str()));
        return ADoc.child("examination").child("examinfo");
    }

    LogCapture Log;
    LoginTree Tree;
    LoginSeat Seat{Tree, VirtualEngine("")};
    EndLog Ends;
    std::vector<int> TimeOuts;
};

TEST_F(ExamFlowTest, CreationLoadsThePaperAndStartsSheetAndPackage) {
    auto flow = NewFlow();
    EXPECT_TRUE(GlobVar->Paper().Inited());
    EXPECT_EQ(flow->HtmlList(), (std::vector<std::string>{"intro.html", "listen.html", "confirm.html",
                                                          "intro.html", "speaking.html", "intro.html"}));
    EXPECT_EQ(GlobVar->IsOralNormal(), -1);
    ASSERT_FALSE(Page().Notifications().empty());
    EXPECT_EQ(Page().Notifications().front().Values, (TVarArray{WMHEADPHONECHECK, false}));
    ASSERT_NE(flow->FlowCtrl(), nullptr);

    pugi::xml_document doc;
    const pugi::xml_node info = ExamInfo(doc);
    EXPECT_STREQ(info.child_value("status"), "1");
    EXPECT_STREQ(info.child_value("datastatus"), "1");
    EXPECT_EQ(std::string(info.child_value("startdate")).size(), 19u);
    EXPECT_FALSE(info.child("enddate").empty());
    EXPECT_STREQ(info.child_value("enddate"), "");
    EXPECT_STREQ(info.child_value("lastitem"), "");
    EXPECT_STREQ(doc.child("examination").child("studentinfo").child_value("Name"), "Li Lei");
    EXPECT_STREQ(doc.child("examination")
                     .child("answersheet")
                     .child("autotestinfo")
                     .child("audition")
                     .attribute("status")
                     .value(),
                 "成功");
    EXPECT_TRUE(Contains(Serv().AnswerFilesList(), kExamineeId + ".xml"));

    // The policy shows the first section while the package is built; the
    // packing worker builds it before anything queued after it.
    ASSERT_TRUE(WaitForPage(*flow, 0, "intro.html"));
    ASSERT_TRUE(PacksDone(Serv()));
    TCompress7z zip(Tree.Bin());
    EXPECT_TRUE(OffMain([&] {
        return zip.CheckZipFile(AnsPath() + kExamineeId + ".oef", {kExamineeId + ".xml", "AudioTest.wov"},
                                true);
    }));
    EXPECT_EQ(flow->GetAutoStepName(), "0");
    EXPECT_TRUE(Log.Contains("[INF]", "GetAutoStepName: 0"));
}

TEST_F(ExamFlowTest, APaperLoadedEarlierIsKeptAndAMissingOneStopsCreation) {
    // Not loaded and not there: creation fails.
    fs::remove(PaperPath() + "paper.xml");
    EXPECT_ANY_THROW(TFlowExamin flow(&Serv()));

    // Loaded earlier (the file is gone since): used as it is.
    WriteFile(PaperPath() + "paper.xml", kPaper);
    ASSERT_TRUE(GlobVar->Paper().LoadPaper(PaperPath() + "paper.xml"));
    GlobVar->Paper().SetInited(true);
    GlobVar->Paper().Sections().pop_back();
    fs::remove(PaperPath() + "paper.xml");
    auto flow = NewFlow();
    EXPECT_EQ(flow->HtmlList().size(), 5u);
}

TEST_F(ExamFlowTest, SectionsAreAnnouncedAndEndedInPaperOrder) {
    auto flow = NewFlow();
    // As the flow manager does on the main thread: the flow is stopped from
    // inside the policy's "all sections done".
    flow->SetOnFlowEnd([&](bool ASuc) {
        Ends.Add(ASuc);
        flow->StopFlow(true);
    });
    const struct {
        const char* Page;
        const char* Status;
        std::vector<int> Codes;  // notifications of the announcement, in order
        const char* ItemId;      // sent with "sendquestionindex", empty for none
        const char* LastItem;    // "lastitem" after the section's end
    } sections[] = {
        {"intro.html", "Welcome 答题中", {WMSHOWLSNVOLUME, WMSECTIONTYPE}, "", ""},
        {"listen.html", "Listening 答题中", {WMSECTIONTYPE}, "L1", "L1"},
        {"confirm.html", "Check", {WMSECTIONTYPE}, "C1", "L1"},
        {"intro.html", "Break 答题中", {WMHIDELSNVOLUME, WMSECTIONTYPE}, "", "L1"},
        {"speaking.html", "Speaking 答题中", {WMSECTIONTYPE}, "S1", "S1"},
        {"intro.html", "Goodbye 答题中", {WMSECTIONTYPE}, "", "S1"},
    };
    const int kinds[] = {sk_Other, sk_Listen, sk_Confirm, sk_Other, sk_Oral, sk_Other};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(WaitForPage(*flow, i, sections[i].Page));
        ASSERT_TRUE(ScriptedPage::WaitUntil(
            [&] { return Seat.StatusSoFar().size() > 0 && Seat.StatusSoFar().back() == sections[i].Status; },
            kLong));
        std::vector<int> codes;
        for (const auto& n : Page().Notifications()) {
            if (n.Code() == WMSECTIONTYPE) {
                EXPECT_EQ(n.Values.at(1).AsInt(), kinds[i]);
            }
            if (n.Code() == WMSECTIONTYPE || n.Code() == WMSHOWLSNVOLUME || n.Code() == WMHIDELSNVOLUME)
                codes.push_back(n.Code());
        }
        EXPECT_EQ(codes, sections[i].Codes);
        EXPECT_EQ(flow->GetAutoStepName(), std::to_string(i));
        if (*sections[i].ItemId != '\0')
            Page().Send("sendquestionindex", std::string("0|0|") + sections[i].ItemId + "|");
        Page().ClearRecords();
        Page().Send("sectionend", "1|" + std::to_string(10 + i));
        EXPECT_EQ(flow->SectionFlag(), 10 + i);
        pugi::xml_document doc;
        EXPECT_STREQ(ExamInfo(doc).child_value("lastitem"), sections[i].LastItem);
    }
    EXPECT_EQ(Ends.Ends(), std::vector<bool>{true});
    EXPECT_TRUE(flow->IsCanChangeNext());
    EXPECT_FALSE(flow->IsAlive());
    EXPECT_EQ(flow->FlowCtrl(), nullptr);
    ASSERT_TRUE(Page().WaitForNotification(WMHIDELSNVOLUME, kLong));
    // Only the listening section had listening answers to save (none given: empty).
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(Serv().GetAutoTestInfoFileName().c_str()));
    std::vector<std::string> saved;
    for (pugi::xml_node q :
         doc.child("examination").child("answersheet").child("answers").children("question"))
        saved.push_back(std::string(q.attribute("id").value()) + "=" + q.child_value());
    EXPECT_EQ(saved, std::vector<std::string>{"L1_Q1="});
    EXPECT_TRUE(Log.Contains("[INF]", "Section:【talk】 begin ******"));
}

TEST_F(ExamFlowTest, PausesBesideARecordingRunUntilTheNextQuestion) {
    auto flow = NewFlow();
    ASSERT_TRUE(WaitForPage(*flow, 0, "intro.html"));
    Page().Send("sectionend", "4|0");
    ASSERT_TRUE(WaitForPage(*flow, 4, "speaking.html"));
    Page().Send("sendquestionindex", "0|0|S1|S1_Q1");
    Page().Send("record", RecordArgs(Seat, "S1_Q1", 60, "", "question_answer"));
    TCmdBase* recording = flow->CurCmd();
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->ClassName(), "TCmdRecord");
    Page().Send("countdown", "cd|60|x");
    Page().Send("interrupt", "it|60");
    Page().Send("savequestionanswer", "S1_Q1|x");
    // Bad arguments beside a recording are refused without touching it.
    Page().Send("countdown", "no seconds");
    EXPECT_TRUE(Log.Contains("[ERR]", "TFlowBase.DoRecvCmd err:"));
    EXPECT_EQ(flow->CurCmd(), recording);
    EXPECT_TRUE(recording->IsInCmd());
    EXPECT_EQ(flow->AloneCmdCount(), 3u);
    EXPECT_EQ(Log.Count("StopInner begin"), 0);

    Page().Send("sendquestionindex", "0|0|S1|S1_Q1");
    EXPECT_EQ(Log.Count("Cmd: TCmdJsWaitTime StopInner begin"), 1);
    EXPECT_EQ(Log.Count("Cmd: TCmdInterrupt StopInner begin"), 1);
    EXPECT_EQ(Log.Count("Cmd: TCmdRecord StopInner begin"), 1);
    EXPECT_TRUE(Log.Contains("[INF]", "【TFlowExamin.StopPreCmdInterrupt end】"));
    // Stopped pauses do not call the page back; the stopped recording is kept.
    EXPECT_TRUE(Page().Callbacks("OnWaitTimeEnd").empty());
    EXPECT_TRUE(Page().Callbacks("OnInterruptEnd").empty());
    ASSERT_TRUE(ScriptedPage::WaitUntil([&] { return fs::exists(AnsPath() + "S1_Q1.wav"); }, kLong));
    EXPECT_TRUE(Contains(Serv().AnswerFilesList(), "S1_Q1.wav"));
}

// A stop (the exam terminated) while a section change waits for the page
// container: the section does not begin, so no page is loaded into the
// stopped flow and no "… 答题中" follows "考试终止".
TEST_F(ExamFlowTest, AStopWhileASectionWaitsForItsPageKeepsTheSectionOut) {
    auto flow = NewFlow();
    ASSERT_TRUE(WaitForPage(*flow, 0, "intro.html"));
    Page().SetAutoLoadEnd(false);
    flow->DoSectionChange(1);
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&] {
            return !Page().LoadedPages().empty() && Page().LoadedPages().back() == Modules() + "listen.html";
        },
        kLong));
    // Section 3 waits for the container, still loading section 1's page;
    // meanwhile the flow is stopped and the termination reported, as the flow
    // manager does, and then the load ends.
    flow->DoSectionChange(3);
    PostToMain([&] {
        flow->StopFlow(true);
        Serv().SendExamState(9, SetExamState, "考试终止", "", "");
        Page().FinishLoad();
    });
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&] { return !Seat.StatusSoFar().empty() && Seat.StatusSoFar().back() == "考试终止"; }, kLong));
    ScriptedPage::RunEventsFor(600);
    EXPECT_EQ(Seat.StatusSoFar().back(), "考试终止");
    EXPECT_EQ(Page().LoadedPages().back(), Modules() + "listen.html");
    EXPECT_EQ(Log.Count("Section:【break】 begin"), 0);
    EXPECT_TRUE(Log.Contains("[INF]", "TFlowExamin.LoadPage: the flow was stopped, no page loaded"));
}

TEST_F(ExamFlowTest, AudioAbnormalAndSectionOverrun) {
    auto flow = NewFlow();
    ASSERT_TRUE(WaitForPage(*flow, 0, "intro.html"));
    Page().Send("audioabnormal", "0");
    EXPECT_EQ(GlobVar->IsOralNormal(), 0);
    Page().Send("audioabnormal", "loud");
    EXPECT_EQ(GlobVar->IsOralNormal(), 0);
    Page().Send("AudioAbnormal", " 1 ");
    EXPECT_EQ(GlobVar->IsOralNormal(), 1);

    // The policy's second deadline, from its timing worker.
    Page().ClearRecords();
    std::thread timing([&flow] { flow->HandleTimePoint2End(3); });
    timing.join();
    // Handled on the main thread: the flow manager hears of it there.
    ASSERT_TRUE(Page().WaitForNotification(WMANSWERERROR, kLong));
    EXPECT_EQ(TimeOuts, std::vector<int>{3});
    EXPECT_EQ(Page().Notifications().back().Values, (TVarArray{WMANSWERERROR, 3}));
    EXPECT_TRUE(Ends.Ends().empty());

    // Stopping frees the policy; a section change still queued finds nothing to do.
    flow->DoSectionChange(2);
    flow->StopFlow(false);
    EXPECT_EQ(flow->FlowCtrl(), nullptr);
    EXPECT_EQ(flow->GetAutoStepName(), "");
    const size_t loads = Page().LoadedPages().size();
    ScriptedPage::RunEventsFor(200);
    EXPECT_EQ(Page().LoadedPages().size(), loads);
}

}  // namespace
