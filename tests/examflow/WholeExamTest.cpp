// A whole exam, headless: a scripted page walks login, the audio test, every
// section of the demo paper (prompts played, listening questions answered,
// spoken answers recorded from the virtual microphone) and the end (upload,
// scoring by the real kernel, server evaluation) over the real components;
// then what the examinee leaves behind is checked: the final report, the
// answer package and its answer sheet, the kernel's scoring files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "content/uAnswerManifest.h"
#include "content/uCompress7z.h"
#include "content/uStuInfo.h"
#include "examflow/ExamFlowTestUtil.h"
#include "flow/uFlowEnd.h"
#include "flow/uFlowExamin.h"
#include "support/LogCapture.h"
#include "support/OffMain.h"

using namespace eftest;

namespace {

// Drives a complete exam on a real login seat whose virtual engine plays the spoken sample as
// microphone input, then inspects what the exam leaves in the answer folder and inside the
// unpacked package. SetUp edits isEvalMode in the configuration and installs the kernel before the
// seat is built from the tree, so both take effect for that seat. It then builds the flow manager
// over the seat's service manager with the default flows, and TearDown frees them in the opposite
// order. Each test walks the flows through page commands, waiting for each section's flow before
// sending that section's commands. Record and Unpack are the steps the tests share.
class WholeExamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fails at once if the demo paper or the spoken sample is absent, rather than deep inside
        // the exam walk.
        ASSERT_TRUE(fs::is_regular_file(kDemoPaper)) << kDemoPaper;
        ASSERT_TRUE(fs::is_regular_file(kSpokenSample)) << kSpokenSample;
        Tree.EditConfig("<isEvalMode>0</isEvalMode>", "<isEvalMode>2</isEvalMode>");
        InstallKernel(Tree);
        // Every recording in these tests gets the same sample audio as its microphone input, so
        // the scoring checks below run against known speech.
        Seat = std::make_unique<LoginSeat>(Tree, VirtualEngine(kSpokenSample));
        ASSERT_NE(Seat->Page, nullptr);
        // Recording and client scoring go through the engine manager, so a seat without one cannot
        // run the exam.
        ASSERT_NE(Seat->Serv->EngineMgr(), nullptr);
        Mgr = std::make_unique<TFlowManager>(Seat->Serv.get());
        InstallDefaultFlows(*Mgr);
    }
    void TearDown() override {
        // The manager holds a raw pointer to the seat's service manager, so it is freed first.
        Mgr.reset();
        Seat.reset();
    }

    ScriptedPage& Page() { return *Seat->Page; }
    std::string AnsPath() { return Seat->Serv->DatStruct()->StuAnsPath(); }
    std::string PaperPath() { return Seat->Serv->DatStruct()->StuPaperPath(); }
    // The package is named after the examinee, e.g. the answer folder plus "111111110001.oef", the
    // same name the crash test overwrites.
    std::string Package() { return AnsPath() + kExamineeId + ".oef"; }

    // Records one spoken answer and waits for its end.
    void Record(const std::string& AItemId, int AItemIndex, int AQuestionIndex,
                const std::string& AQuestionId, const std::string& APprFile, const std::string& ACategory) {
        // Record is called several times per test, so failures are labelled with the question they
        // belong to.
        SCOPED_TRACE(AQuestionId);
        // Arguments are "item index|question index|item id|question id", e.g. "0|1|S001|S001_Q2"
        // for the second question of S001.
        Page().Send("sendquestionindex", std::to_string(AItemIndex) + "|" + std::to_string(AQuestionIndex) +
                                             "|" + AItemId + "|" + AQuestionId);
        // Taken before the record command, so the wait below needs one more end callback than
        // before and cannot succeed on an earlier recording's callback.
        const size_t ends = Page().Callbacks("OnRecordEnd").size();
        Page().Send("record", RecordArgs(*Seat, AQuestionId, 3, APprFile, ACategory));
        ASSERT_TRUE(Page().WaitForCallback("OnRecordEnd", kLong, ends + 1));
        // A recording can reach its end callback and still have reported an error.
        EXPECT_TRUE(Page().Callbacks("OnRecordErr").empty());
    }

    // Unpacks the answer package with the default password into a new folder.
    std::string Unpack() {
        std::string dir = Tree.Root() + "unpacked/";
        // Clearing the folder first means a file left by an earlier unpack cannot pass the
        // existence checks.
        fs::remove_all(dir);
        TCompress7z zip(Tree.Bin());
        // The result is checked with EXPECT, not ASSERT, so a failed unpack still returns the
        // folder and the file checks that follow report what is missing.
        EXPECT_TRUE(OffMain([&] { return zip.UnZipPackage(Package(), dir, "", true); }));
        return dir;
    }

    // Members are built in declaration order, so capture starts before the tree and the seat
    // exist, and the password check at the end sees every line of the exam.
    LogCapture Log;
    LoginTree Tree{true};
    std::unique_ptr<LoginSeat> Seat;
    std::unique_ptr<TFlowManager> Mgr;
};

TEST_F(WholeExamTest, FromLoginToTheFinalReport) {
    ASSERT_TRUE(WalkToExam(*Seat, *Mgr));
    auto* exam = dynamic_cast<TFlowExamin*>(Mgr->CurFlow());
    ASSERT_NE(exam, nullptr);
    const std::vector<std::string> pages = {"confirm.html", "listen.html", "readaloud.html", "speaking.html"};
    // The four pages are the sections in order, and WaitForSection indexes 0 to 3 below match
    // them.
    EXPECT_EQ(exam->HtmlList(), pages);

    // Section 0: the examinee checks his information.
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 0));
    EXPECT_FALSE(Page().Send("getdata", "getexamdata").empty());
    // In section 0 the flow's automation step name is the section index.
    EXPECT_EQ(exam->GetAutoStepName(), "0");
    Page().Send("sectionend", "1|0");

    // Section 1: listening, the first prompt played, every question answered.
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 1));
    EXPECT_FALSE(Page().Send("getdata", "getexamdata").empty());
    // Each listening item with its index, its two question ids and the choice saved for each; the
    // sheet check later expects exactly these choices.
    const struct {
        const char* Item;
        int ItemIndex;
        const char* Questions[2];
        const char* Answers[2];
    } listening[] = {{"L001", 0, {"L001_Q1", "L001_Q2"}, {"B", "C"}},
                     {"L002", 1, {"L002_Q1", "L002_Q2"}, {"A", "B"}}};
    for (const auto& item : listening) {
        for (int q = 0; q < 2; ++q) {
            // Each save is preceded by the question selection, as the page does.
            Page().Send("sendquestionindex", std::to_string(item.ItemIndex) + "|" + std::to_string(q) + "|" +
                                                 item.Item + "|" + item.Questions[q]);
            Page().Send("savequestionanswer", std::string(item.Questions[q]) + "|" + item.Answers[q]);
        }
    }
    const std::string prompt = PaperPath() + "L001/L001_Q1.wav";
    ASSERT_TRUE(fs::is_regular_file(prompt)) << prompt;
    // The prompt is played by file path after checking that the paper holds it; the test goes on
    // only after the play end callback.
    Page().Send("play", "prompt|" + prompt);
    ASSERT_TRUE(Page().WaitForCallback("OnPlayEnd", kLong));
    Page().Send("sectionend", "1|0");

    // Section 2: reading aloud against the item's reference text.
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 2));
    const std::string reference = PaperPath() + "R001/reference.txt";
    ASSERT_TRUE(fs::is_regular_file(reference)) << reference;
    // For reading aloud, the scoring file is the item's reference text and the category is
    // "read_chapter".
    Record("R001", 0, 0, "R001_Q1", reference, "read_chapter");
    Page().Send("sectionend", "1|0");

    // Section 3: two questions answered, each scored against its keyword list.
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 3));
    // Both questions sit in item S001 at question indexes 0 and 1, and each is scored against its
    // own keyword file.
    Record("S001", 0, 0, "S001_Q1", PaperPath() + "S001/S001_Q1_keywords.txt", "question_answer");
    Record("S001", 0, 1, "S001_Q2", PaperPath() + "S001/S001_Q2_keywords.txt", "question_answer");
    Page().Send("sectionend", "1|0");

    // The end page: upload, scoring on the seat, server evaluation.
    ASSERT_TRUE(FlowReady(*Mgr, enum_PMExaminOver));
    auto* end = dynamic_cast<TFlowEnd*>(Mgr->CurFlow());
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->HtmlList(), std::vector<std::string>{"ExamOver.html"});
    Page().Send("uploadanswer", "");
    ASSERT_TRUE(Page().WaitForCallback("OnExamEnd", kLong));
    // "1" is the argument the end callback carries when the upload succeeded.
    EXPECT_EQ(Page().Callbacks("OnExamEnd").back().Args, "1");
    Page().Send("cevaluate", "");
    // Client scoring runs the kernel over three recordings and is given its own 120000 limit
    // instead of kLong.
    ASSERT_TRUE(Page().WaitForCallback("OnClientEvalEnd", 120000));
    EXPECT_TRUE(end->ClientEvalResult());
    Page().Send("sevaluate", "");
    ASSERT_TRUE(Page().WaitForCallback("OnServerEvalEnd", kLong));
    EXPECT_EQ(Page().Callbacks("OnServerEvalEnd").back().Args, "1");
    EXPECT_TRUE(Seat->Serv->AnswerComplete());

    // The status list grows asynchronously, so this polls until its last entry is the final status
    // text before the order check.
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&] {
            const auto st = Seat->StatusSoFar();
            return !st.empty() && st.back() == "考试完成";
        },
        kLong));
    // InOrder checks that these statuses occur in this order; other entries may come between them.
    EXPECT_TRUE(
        InOrder(Seat->StatusSoFar(),
                {"准备就绪", "Information Check", "Part A  Listening 答题中", "Part B  Reading Aloud 答题中",
                 "Part C  Questions and Answers 答题中", "正在上传答卷包", "考试完成"}));
    EXPECT_TRUE(Contains(Seat->AutoIt, "examover|examover"));

    // The exam's story in the event chain, between the package updates.
    std::vector<std::string> events;
    // Every event beginning with "packed " is dropped, because rfind at position 0 is 0 only for
    // that prefix; the remaining list is the exam's own events.
    for (const std::string& e : TAnswerManifest::Events(AnsPath()))
        if (e.rfind("packed ", 0) != 0) events.push_back(e);
    // The four listening choices are one event listing all ids, while each recording is its own
    // event naming its file.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "login 111111110001", "section end confirm", "section end listen_choice",
                          "answers saved L001_Q1 L001_Q2 L002_Q1 L002_Q2", "answer saved R001_Q1 R001_Q1.wav",
                          "section end read_aloud", "answer saved S001_Q1 S001_Q1.wav",
                          "answer saved S001_Q2 S001_Q2.wav", "section end question_answer",
                          "final status 7 考试完成"}));

    // The package: the sheet, the audio test and every recording.
    const std::string dir = Unpack();
    // The sheet is named after the examinee id; AudioTest.wov comes from the audio test that
    // WalkToExam passes through.
    for (const char* f : {"111111110001.xml", "AudioTest.wov", "R001_Q1.wav", "S001_Q1.wav", "S001_Q2.wav"})
        EXPECT_TRUE(fs::is_regular_file(dir + f)) << f;
    // Client scoring: the kernel's scoring file of every recording, packed as well.
    for (const char* f : {"R001_Q1.dat", "S001_Q1.dat", "S001_Q2.dat"}) {
        EXPECT_TRUE(fs::is_regular_file(AnsPath() + f)) << f;
        EXPECT_TRUE(fs::is_regular_file(dir + f)) << f;
    }
    // The packed scoring data holds what was heard and why the score is what it is.
    const auto scoring = [&](const char* AFile) {
        std::ifstream in(dir + AFile);
        return nlohmann::json::parse(in, nullptr, false);
    };
    const nlohmann::json read = scoring("R001_Q1.dat");
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["kind"], "read_aloud");
    // One recognised word per reference word: the size of the words array must equal the number
    // the kernel stores in reference_words.
    EXPECT_EQ(read["recognition"]["words"].size(), read["recognition"]["reference_words"].get<size_t>());
    EXPECT_EQ(read["recognition"]["words"][0]["word"], "Every");
    for (const char* key : {"completeness", "accuracy", "word_order", "pronunciation", "fluency", "quality"})
        EXPECT_TRUE(read["scores"].contains(key)) << key;
    EXPECT_TRUE(read["total_score"].is_number());
    for (const char* f : {"S001_Q1.dat", "S001_Q2.dat"}) {
        const nlohmann::json open = scoring(f);
        ASSERT_TRUE(open.is_object()) << f;
        EXPECT_EQ(open["kind"], "open_answer") << f;
        EXPECT_TRUE(open["recognition"].contains("text")) << f;
        // Both keyword files give a listed count of 5.
        EXPECT_EQ(open["keywords"]["listed"], 5) << f;
        EXPECT_TRUE(open["scores"].contains("keywords")) << f;
    }

    pugi::xml_document sheet;
    ASSERT_TRUE(sheet.load_file((dir + "111111110001.xml").c_str()));
    const pugi::xml_node root = sheet.child("examination");
    // Only the presence of some student info is checked, not its content.
    EXPECT_FALSE(root.child("studentinfo").first_child().empty());
    const pugi::xml_node info = root.child("examinfo");
    EXPECT_STREQ(info.child_value("status"), "0");
    EXPECT_STREQ(info.child_value("datastatus"), "0");
    // The dates vary from run to run, so only their length of 19 characters is checked.
    EXPECT_EQ(std::string(info.child_value("startdate")).size(), 19u);
    EXPECT_EQ(std::string(info.child_value("enddate")).size(), 19u);
    // The last item reached is S001, the item of the final section.
    EXPECT_STREQ(info.child_value("lastitem"), "S001");
    const pugi::xml_node answersheet = root.child("answersheet");
    EXPECT_FALSE(answersheet.child("autotestinfo").child("audition").empty());
    std::map<std::string, std::string> answers;
    // Answers keyed by question id: listening questions hold the choice, spoken questions the name
    // of their recording.
    for (pugi::xml_node q : answersheet.child("answers").children("question"))
        answers[q.attribute("id").value()] = q.child_value();
    EXPECT_EQ(answers, (std::map<std::string, std::string>{{"L001_Q1", "B"},
                                                           {"L001_Q2", "C"},
                                                           {"L002_Q1", "A"},
                                                           {"L002_Q2", "B"},
                                                           {"R001_Q1", "R001_Q1.wav"},
                                                           {"S001_Q1", "S001_Q1.wav"},
                                                           {"S001_Q2", "S001_Q2.wav"}}));
    std::map<std::string, std::string> codes;
    // Only the three recordings have evaluation entries, each with result code "0".
    for (pugi::xml_node q : answersheet.child("evalinfo").children("question"))
        codes[q.attribute("id").value()] = q.attribute("resultcode").value();
    EXPECT_EQ(codes,
              (std::map<std::string, std::string>{{"R001_Q1", "0"}, {"S001_Q1", "0"}, {"S001_Q2", "0"}}));

    // No password of the exam (the items' archive passwords, the answer
    // package's) is in any log line.
    std::vector<std::string> secrets{TCompress7z::kBuiltInPassword};
    // Every value in the item password file is added after the built-in password; the ASSERT_GT
    // makes sure the file added at least one.
    std::ifstream pwd(std::string(EC_SOURCE_DIR) + "/examdata/zippwd.dat");
    const nlohmann::json passwords = nlohmann::json::parse(pwd);
    for (const auto& [item, password] : passwords.items()) secrets.push_back(password);
    ASSERT_GT(secrets.size(), 1u);
    const std::vector<std::string> lines = Log.Lines();
    // An empty capture would let the loop below pass without checking anything.
    ASSERT_FALSE(lines.empty());
    for (const std::string& secret : secrets)
        for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(WholeExamTest, AnUnknownCommandTerminatesTheExamAndKeepsTheAnswers) {
    ASSERT_TRUE(WalkToExam(*Seat, *Mgr));
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 0));
    // The first field moves that many sections on: from section 0, "2" leads to section 2, while
    // "1" elsewhere leads to the next section.
    Page().Send("sectionend", "2|0");  // the page skips the listening section
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 2));
    Record("R001", 0, 0, "R001_Q1", PaperPath() + "R001/reference.txt", "read_chapter");

    // An unknown command during the exam leads the manager to the terminate phase.
    Page().Send("nosuchcommand", "");
    ASSERT_TRUE(FlowReady(*Mgr, enum_PMTerminateExam));
    EXPECT_NE(dynamic_cast<TFlowTerminate*>(Mgr->CurFlow()), nullptr);
    EXPECT_EQ(Mgr->CurFlow()->GetAutoStepName(), "terminate");
    // The terminate page is loaded from the seat's modules folder.
    EXPECT_EQ(Page().LoadedPages().back(), Seat->Serv->DatStruct()->ModulesPath() + "ExamTerminate.html");
    ASSERT_TRUE(ScriptedPage::WaitUntil(
        [&] {
            const auto st = Seat->StatusSoFar();
            return !st.empty() && st.back() == "考试终止";
        },
        kLong));
    // The examinee is still logged in: no automation output for the terminate page.
    EXPECT_FALSE(Contains(Seat->AutoIt, "terminate|terminate"));

    const std::string dir = Unpack();
    // The recording made before the termination is packed along with the sheet and the audio test.
    for (const char* f : {"111111110001.xml", "AudioTest.wov", "R001_Q1.wav"})
        EXPECT_TRUE(fs::is_regular_file(dir + f)) << f;
    pugi::xml_document sheet;
    ASSERT_TRUE(sheet.load_file((dir + "111111110001.xml").c_str()));
    const pugi::xml_node q = sheet.child("examination")
                                 .child("answersheet")
                                 .child("answers")
                                 .find_child_by_attribute("question", "id", "R001_Q1");
    // The read-aloud answer recorded before termination is on the packed sheet.
    EXPECT_STREQ(q.child_value(), "R001_Q1.wav");
}

// The client ends in the middle of the exam (the seat is torn down with the
// answers of the first two parts in), the package is damaged meanwhile, and
// the same examinee logs in again on the seat: the package is rebuilt from
// the sheet and the answer folder, and sitting on keeps every earlier answer;
// a new take replaces only that answer.
TEST_F(WholeExamTest, LoggingInAgainAfterACrashKeepsEveryFinishedAnswer) {
    ASSERT_TRUE(WalkToExam(*Seat, *Mgr));
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 0));
    Page().Send("sectionend", "1|0");
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 1));
    const std::pair<const char*, const char*> first[] = {
        {"L001_Q1", "B"}, {"L001_Q2", "C"}, {"L002_Q1", "A"}, {"L002_Q2", "B"}};
    // These saves have no question selection before them, and the final sheet still holds each of
    // them.
    for (const auto& [q, a] : first) Page().Send("savequestionanswer", std::string(q) + "|" + a);
    Page().Send("sectionend", "1|0");
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 2));
    Record("R001", 0, 0, "R001_Q1", PaperPath() + "R001/reference.txt", "read_chapter");
    const std::string ans = AnsPath();
    // The hash of the first take proves later that sitting on did not replace this recording.
    const std::string firstTake = TAnswerManifest::Sha256File(ans + "R001_Q1.wav");
    // Freeing the manager and the seat without reaching the end flow stands for the client
    // stopping mid-exam.
    Mgr.reset();
    Seat.reset();
    // The package is replaced by plain text, so it can no longer be unpacked.
    testfiles::WriteFile(ans + "111111110001.oef", "damaged on the way");

    // A new seat over the same tree, so the same examinee logs in on the same folders.
    Seat = std::make_unique<LoginSeat>(Tree, VirtualEngine(kSpokenSample));
    Mgr = std::make_unique<TFlowManager>(Seat->Serv.get());
    InstallDefaultFlows(*Mgr);
    ASSERT_TRUE(WalkToExam(*Seat, *Mgr));
    // The second login must reuse the first answer folder, or the earlier answers could not be
    // found.
    EXPECT_EQ(AnsPath(), ans);
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 0));
    Page().Send("sectionend", "1|0");
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 1));
    // Only L001_Q2 is answered again, with "D" instead of "C"; the other three choices must still
    // come from the first sitting.
    Page().Send("savequestionanswer", "L001_Q2|D");  // the only listening answer given again
    Page().Send("sectionend", "1|0");
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 2));
    // Section 2 ends without a new recording.
    Page().Send("sectionend", "1|0");  // the read-aloud answer stands
    ASSERT_TRUE(WaitForSection(*Seat, *Mgr, 3));
    Record("S001", 0, 0, "S001_Q1", PaperPath() + "S001/S001_Q1_keywords.txt", "question_answer");
    Page().Send("sectionend", "1|0");
    ASSERT_TRUE(FlowReady(*Mgr, enum_PMExaminOver));
    Page().Send("uploadanswer", "");
    ASSERT_TRUE(Page().WaitForCallback("OnExamEnd", kLong));
    EXPECT_EQ(Page().Callbacks("OnExamEnd").back().Args, "1");
    EXPECT_TRUE(Seat->Serv->AnswerComplete());

    // The damaged package is expected beside the answers under a name beginning
    // "111111110001.oef.damaged-"; the rest of the name is not checked.
    bool aside = false;
    for (const auto& e : fs::directory_iterator(ans))
        aside = aside || e.path().filename().string().rfind("111111110001.oef.damaged-", 0) == 0;
    EXPECT_TRUE(aside);
    const std::string dir = Unpack();
    // Verify returns the list of problems it finds in the unpacked folder; it is printed when not
    // empty.
    EXPECT_TRUE(TAnswerManifest::Verify(dir).empty())
        << ::testing::PrintToString(TAnswerManifest::Verify(dir));
    // Same hash as before the crash: the first take is the one packed.
    EXPECT_EQ(TAnswerManifest::Sha256File(dir + "R001_Q1.wav"), firstTake);
    EXPECT_TRUE(fs::is_regular_file(dir + "S001_Q1.wav"));
    pugi::xml_document sheet;
    ASSERT_TRUE(sheet.load_file((dir + "111111110001.xml").c_str()));
    std::map<std::string, std::string> answers;
    for (pugi::xml_node q :
         sheet.child("examination").child("answersheet").child("answers").children("question"))
        answers[q.attribute("id").value()] = q.child_value();
    // The merged sheet: three first-sitting choices, the changed L001_Q2, the first read-aloud
    // take and the new S001_Q1; S001_Q2 was never recorded.
    EXPECT_EQ(answers, (std::map<std::string, std::string>{{"L001_Q1", "B"},
                                                           {"L001_Q2", "D"},
                                                           {"L002_Q1", "A"},
                                                           {"L002_Q2", "B"},
                                                           {"R001_Q1", "R001_Q1.wav"},
                                                           {"S001_Q1", "S001_Q1.wav"}}));
    const auto events = TAnswerManifest::Events(dir);
    // Both logins appear, the second followed by a resume and by a save listing only L001_Q2.
    EXPECT_TRUE(InOrder(events, {"login 111111110001", "answer saved R001_Q1 R001_Q1.wav",
                                 "login 111111110001", "resumed 111111110001", "answers saved L001_Q2"}))
        << ::testing::PrintToString(events);
}

}  // namespace
