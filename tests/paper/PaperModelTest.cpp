// Loading the paper file, the answer maps, passwords and navigation.
#include <gtest/gtest.h>

#include "content/uPaper.h"
#include "paper/PaperTestUtil.h"
#include "support/LogCapture.h"

namespace {

// Spaces around attributes, the title and one num, and section types that differ only in case,
// exercise the trimming and case handling checked below.
const char* const kThreeSections = R"(<?xml version="1.0" encoding="UTF-8"?>
<paper autotest="0" globalCss=" exam.css ">
  <section name="A" category="listen" type="Listen" displayTitle="Part A" answer_prompt=" beep.wav ">
    <title>  Listening  </title>
    <item id="I1" ResIndexId="R1">
      <group><question id="Q1" num="1"/><question id="Q2" num="2"/></group>
    </item>
    <item id="I2" ResIndexId="R2">
      <group><question id="Q3" num=" 3 "/></group>
      <group><question id="Q4" num="4"/></group>
    </item>
  </section>
  <section name="B" category="readaloud" type="ORAL">
    <item id="I3" ResIndexId="R3"><group><question id="Q5" num="5"/></group></item>
  </section>
  <section name="C" category="speaking" type="oral" answer_prompt="other.wav">
    <item id="I4" ResIndexId="R4"><group><question id="Q6" num="6"/></group></item>
  </section>
</paper>)";

// Writes the XML into a fresh temp folder and stores LoadPaper's result in Ok. The folder lasts as
// long as the object.
struct TLoaded {
    TTempDir Dir;
    TPaper Paper;
    bool Ok = false;
    explicit TLoaded(const std::string& AXml) {
        WriteFile(Dir.Path() + "paper.xml", AXml);
        Ok = Paper.LoadPaper(Dir.Path() + "paper.xml");
    }
};

TEST(PaperLoad, SectionsItemsQuestionsAndInheritedPrompt) {
    TLoaded t(kThreeSections);
    ASSERT_TRUE(t.Ok);
    TPaper& p = t.Paper;
    ASSERT_EQ(p.GetSecCount(), 3);
    // autotest="0" reads as false, and a freshly loaded paper is not yet inited.
    EXPECT_FALSE(p.AutoTest());
    EXPECT_FALSE(p.Inited());

    TSection& a = *p.Sections()[0];
    EXPECT_EQ(a.Name(), "A");
    EXPECT_EQ(a.Category(), "listen");
    EXPECT_EQ(a.SecType(), "Listen");
    EXPECT_EQ(a.DisplayTitle(), "Part A");
    // Title and GlobalCss come back with the spaces from the file trimmed.
    EXPECT_EQ(a.Title(), "Listening");
    EXPECT_EQ(a.GlobalCss(), "exam.css");
    // The second section inherits the nearest earlier prompt; the third keeps its own.
    EXPECT_EQ(a.AnswerPromptFile(), "beep.wav");
    EXPECT_EQ(p.Sections()[1]->AnswerPromptFile(), "beep.wav");
    EXPECT_EQ(p.Sections()[2]->AnswerPromptFile(), "other.wav");

    // Items and questions keep the file's order; the first of each is current.
    ASSERT_EQ(a.Items().Count(), 2u);
    EXPECT_EQ(a.CurItemId(), "I1");
    TItem& i2 = *a.ItemById("I2");
    EXPECT_EQ(i2.ResId(), "R2");
    EXPECT_EQ(i2.CurQuestionId(), "Q3");
    ASSERT_EQ(i2.Questions().Count(), 2u);
    // QuestionIndex counts across all groups of the item. Q4, the first question of the second
    // group, is therefore 1.
    EXPECT_EQ(i2.QuestionById("Q4")->QuestionIndex(), 1);  // across groups
    // num " 3 " parses as 3 despite the surrounding spaces.
    EXPECT_EQ(i2.QuestionById("Q3")->Num(), 3);

    // "Listen" in any case gets one empty answer per question of all its items.
    EXPECT_TRUE(a.HasListeningAnswers());
    EXPECT_FALSE(a.HasOralAnswerChecks());
    std::vector<std::string> ids;
    for (const auto& [id, answer] : a.ListeningAnswers()) {
        ids.push_back(id);
        EXPECT_EQ(answer, "");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4"}));
    // Section B, typed "ORAL", gets oral answer checks and no listening answers.
    EXPECT_TRUE(p.Sections()[1]->HasOralAnswerChecks());
    EXPECT_TRUE(p.Sections()[1]->ListeningAnswers().Empty());

    // GetTimeList has one entry per section and reflects a duration set after loading.
    p.Sections()[1]->SetDuration(90);
    auto times = p.GetTimeList();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1].Duration, 90);
}

TEST(PaperLoad, AutoTestOnlyForOne) {
    // Only the exact text "1" turns AutoTest on. No attribute, "0" and "yes" all leave it off.
    for (auto [attr, expected] : std::vector<std::pair<std::string, bool>>{{"", false},
                                                                           {R"( autotest="0")", false},
                                                                           {R"( autotest="1")", true},
                                                                           {R"( autotest="yes")", false}}) {
        TLoaded t("<paper" + attr + R"(><section name="s"/></paper>)");
        ASSERT_TRUE(t.Ok) << attr;
        EXPECT_EQ(t.Paper.AutoTest(), expected) << attr;
    }
}

TEST(PaperLoad, BrokenPapersFailWithTheirLogLines) {
    struct TCase {
        const char* Name;
        std::string Xml;
        const char* LogText;
        int SectionsKept;
    };
    // SectionsKept is the number of sections left after a failed load. In the repeated item id
    // case the earlier section "ok" stays, so sections loaded before the bad one are not
    // discarded.
    const std::vector<TCase> cases = {
        {"xml error", "<paper><section name='a'>", "TPaper.LoadPaper err:", 0},
        {"no child nodes", "<paper/>", "TPaper.LoadPaper err:", 0},
        {"repeated item id",
         R"(<paper><section name="ok"/><section name="s"><item id="I" ResIndexId="r"><group/></item>
            <item id="I" ResIndexId="r"><group/></item></section></paper>)",
         "TPaper.LoadPaper err: Section[s] ItemId[I] repeated", 1},
        {"repeated question id in an item",
         R"(<paper><section name="s"><item id="I"><group><question id="q" num="1"/>
            <question id="q" num="2"/></group></item></section></paper>)",
         "TPaper.LoadPaper err: ItemId[I] QuestionId[q] repeated", 0},
        {"num not a number",
         R"(<paper><section name="s"><item id="I"><group><question id="q" num="x1"/></group></item></section></paper>)",
         "TPaper.LoadPaper err: QuestionId[q] num[x1] is not an integer", 0},
        {"num missing",
         R"(<paper><section name="s"><item id="I"><group><question id="q"/></group></item></section></paper>)",
         "TPaper.LoadPaper err: QuestionId[q] num[] is not an integer", 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        TLoaded t(c.Xml);
        EXPECT_FALSE(t.Ok) << c.Name;
        EXPECT_TRUE(log.Contains("[ERR]", c.LogText)) << c.Name;
        EXPECT_EQ(t.Paper.GetSecCount(), c.SectionsKept) << c.Name;
    }
    LogCapture log;
    TPaper p;
    EXPECT_FALSE(p.LoadPaper("/nonexistent/paper.xml"));
    // A missing file gives an error line that carries its path.
    EXPECT_TRUE(log.Contains("[ERR]", "TPaper.LoadPaper /nonexistent/paper.xml 文件不存在"));
}

TEST(PaperLoad, QuestionRepeatedAcrossListenItemsIsLoggedAndSkipped) {
    LogCapture log;
    // A question id repeated in two items of one section is only logged. The load succeeds, both
    // items stay, and the answer map holds a single entry for the id.
    TLoaded t(R"(<paper><section name="s" type="write">
        <item id="I1"><group><question id="q" num="1"/></group></item>
        <item id="I2"><group><question id="q" num="2"/></group></item></section></paper>)");
    ASSERT_TRUE(t.Ok);
    EXPECT_TRUE(log.Contains("[ERR]", "TSection.Create err: questionId:q冲突"));
    EXPECT_EQ(t.Paper.Sections()[0]->ListeningAnswers().Count(), 1u);
    EXPECT_EQ(t.Paper.Sections()[0]->Items().Count(), 2u);
}

TEST(PaperLoad, ReloadReplacesTheSections) {
    TLoaded t(kThreeSections);
    ASSERT_TRUE(t.Ok);
    // The index is moved to 2 so the test can see whether the reload resets it to 0.
    t.Paper.SetSectionIndex(2);
    // Loaded but not verified (the resource check failed): a second load must not append.
    ASSERT_TRUE(t.Paper.LoadPaper(t.Dir.Path() + "paper.xml"));
    EXPECT_EQ(t.Paper.GetSecCount(), 3);
    EXPECT_EQ(t.Paper.SectionIndex(), 0);
    t.Paper.SetInited(true);
    // A reload after SetInited(true) also clears the inited state.
    ASSERT_TRUE(t.Paper.LoadPaper(t.Dir.Path() + "paper.xml"));
    EXPECT_EQ(t.Paper.GetSecCount(), 3);
    EXPECT_FALSE(t.Paper.Inited());
}

TEST(PaperNavigation, OutsideRangeErrors) {
    TLoaded t(kThreeSections);
    ASSERT_TRUE(t.Ok);
    TPaper& p = t.Paper;
    // Runs f and returns the EPaperError text, or "no error" if nothing is thrown. Any other
    // exception is not caught.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const EPaperError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Index 3 is one past the last of three sections. Both it and -1 throw with the index and the
    // section count in the message.
    p.SetSectionIndex(3);
    EXPECT_EQ(message([&] { p.CurrentSection(); }), "Section Index[3] Outside Range[3]");
    p.SetSectionIndex(-1);
    EXPECT_EQ(message([&] { p.CurrentSection(); }), "Section Index[-1] Outside Range[3]");
    p.SetSectionIndex(1);
    EXPECT_EQ(p.CurrentSection().Name(), "B");
    EXPECT_EQ(p.CurrentSection().CurrentItem().Id(), "I3");

    TSection& a = *p.Sections()[0];
    a.SetCurItemId("I2");
    EXPECT_EQ(a.CurrentItem().CurQuestion().Id(), "Q3");
    a.CurrentItem().SetCurQuestionId("Q4");
    EXPECT_EQ(a.CurrentItem().CurQuestion().QuestionIndex(), 1);
    // The setter accepts an unknown question id, and the failure shows only when CurQuestion is
    // read. Unknown item ids behave the same way with CurrentItem.
    a.CurrentItem().SetCurQuestionId("Q9");
    EXPECT_EQ(message([&] { a.CurrentItem().CurQuestion(); }), "QuestionId[Q9] Outside Range");
    a.SetCurItemId("nope");
    EXPECT_EQ(message([&] { a.CurrentItem(); }), "ItemId[nope] Outside Range");

    TPaper empty;
    // A paper with no sections throws even at index 0.
    EXPECT_EQ(message([&] { empty.CurrentSection(); }), "Section Index[0] Outside Range[0]");
}

TEST(PaperPassword, SetsEveryItemFromTheObject) {
    TLoaded t(kThreeSections);
    ASSERT_TRUE(t.Ok);
    TPaper& p = t.Paper;
    auto pwd = [&](const char* sec, const char* item) {
        for (auto& s : p.Sections())
            if (s->Name() == sec) return s->ItemById(item)->ZipPassword();
        return std::string("?");
    };
    // Only string values are applied. I4's number leaves its password empty, items missing from
    // the object keep theirs, and the escaped quote in I3's value is unescaped.
    ASSERT_TRUE(p.LoadPassWord(R"({"I1":"p1","I3":"p/3\"","I4":5})"));
    EXPECT_EQ(pwd("A", "I1"), "p1");
    EXPECT_EQ(pwd("A", "I2"), "");
    EXPECT_EQ(pwd("B", "I3"), "p/3\"");
    EXPECT_EQ(pwd("C", "I4"), "");  // not a string

    // An empty object changes nothing.
    ASSERT_TRUE(p.LoadPassWord("{}"));
    EXPECT_EQ(pwd("A", "I1"), "p1");

    // An unterminated string, an array and empty text each return false and log an error. None of
    // them lets the password text into the log or changes passwords already set.
    for (const char* bad : {R"({"I1":"secretpw)", "[\"I1\"]", ""}) {
        LogCapture log;
        EXPECT_FALSE(p.LoadPassWord(bad)) << bad;
        EXPECT_TRUE(log.Contains("[ERR]", "LoadPassWord err: ")) << bad;
        EXPECT_EQ(log.Count("secretpw"), 0) << "a password reached the log";
        EXPECT_EQ(pwd("A", "I1"), "p1");
    }
}

}  // namespace
