// The page data of a section: schema and concrete parts, the item shuffle with
// renumbering, the normalised arrays and the compact writing style.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>

#include "content/uCompactJson.h"
#include "content/uPaper.h"
#include "paper/PaperTestUtil.h"
#include "support/LogCapture.h"

namespace {

using ojson = nlohmann::ordered_json;

// An examinee folder "<tmp>/stu/" with the paper in "<tmp>/stu/paper/".
struct TPaperDir {
    TTempDir Tmp;
    std::string PaperPath;
    TPaper Paper;
    // The paper sits in "stu/paper/" under the temp folder, so the examinee path that Load reports
    // is its parent "stu/".
    explicit TPaperDir(const std::string& AXml) : PaperPath(Tmp.Path() + "stu/paper/") {
        WriteFile(PaperPath + "paper.xml", AXml);
    }
    void AddItem(const std::string& AId, const std::string& AXml) {
        // Each item file goes to "<paper folder>/<id>/item.xml", where Load looks for the concrete
        // item.
        WriteFile(PaperPath + AId + "/item.xml", AXml);
    }
    TSection& Load(const std::string& AName) {
        // This loads the whole paper and returns the named section by reference. An unknown name
        // throws instead of returning a reference to nothing.
        EXPECT_TRUE(Paper.LoadPaper(PaperPath + "paper.xml"));
        for (auto& s : Paper.Sections())
            if (s->Name() == AName) return *s;
        throw std::runtime_error("no section " + AName);
    }
};

// Collects each item's "id" text in array order, for comparing orders.
std::vector<std::string> Ids(const ojson& AItems) {
    std::vector<std::string> ids;
    for (const auto& item : AItems) ids.push_back(item["id"].get<std::string>());
    return ids;
}

// The "num" texts of the schema's questions in page order.
std::vector<std::string> Nums(const ojson& ASchema) {
    std::vector<std::string> nums;
    for (const auto& item : ASchema["item"])
        for (const auto& group : item["group"])
            for (const auto& q : group["question"]) nums.push_back(q["num"].get<std::string>());
    return nums;
}

// The page from Load combines four things: the schema taken from paper.xml, the concrete items
// read from their own item.xml files, and the examinee path and id. PrevNext carries the third
// argument back unchanged.
TEST(PageData, SchemaConcreteAndExamineeMembers) {
    TPaperDir d(R"(<paper globalCss="g.css">
      <section name="S1" category="listen" type="listen" answer_prompt="beep.wav">
        <title>Part A</title>
        <item id="I1" ResIndexId="R1"><group><question id="Q1" num="1"/></group></item>
        <item id="I2" ResIndexId="R2"><group><question id="Q2" num="2"/></group></item>
        <item id="I3" ResIndexId="R3"><group><question id="Q3" num="3"/></group></item>
      </section>
      <section name="S2" type="oral"><item id="I9"><group><question id="Q9" num="9"/></group></item></section>
    </paper>)");
    d.AddItem("I1", R"(<item id="I1">
        <direction audio="d.wav">Listen.</direction>
        <group><question id="Q1" num="1">
          <content audio="q.wav">Where?</content>
          <option key="A">Here.</option><option key="B">There.</option>
          <note>plain</note>
          <mixed>before<b>bold</b>after</mixed>
        </question></group>
      </item>)");
    // I2 has a folder but no item.xml; I3 has no folder at all.
    std::filesystem::create_directories(d.PaperPath + "I2");
    TSection& s = d.Load("S1");

    ojson page = ojson::parse(s.Load(d.PaperPath, "1234", -1));
    EXPECT_EQ(page["ExamineePath"], d.Tmp.Path() + "stu/");
    EXPECT_EQ(page["ExamineeId"], "1234");
    EXPECT_EQ(page["PrevNext"], -1);

    const ojson& schema = page["SchemaSection"];
    EXPECT_EQ(schema["name"], "S1");
    EXPECT_EQ(schema["title"], "Part A");
    EXPECT_EQ(schema["globalCss"], "g.css");
    EXPECT_EQ(schema["answer_prompt"], "beep.wav");
    // The schema lists every item in paper.xml, including I2 and I3, whose item files are missing.
    EXPECT_EQ(Ids(schema["item"]), (std::vector<std::string>{"I1", "I2", "I3"}));
    // Single groups and questions become one-element arrays.
    ASSERT_TRUE(schema["item"][0]["group"].is_array());
    ASSERT_TRUE(schema["item"][0]["group"][0]["question"].is_array());
    EXPECT_EQ(Nums(schema), (std::vector<std::string>{"1", "2", "3"}));

    // Only the item whose folder and item.xml exist is in the concrete part.
    const ojson& items = page["ConcreteSection"]["item"];
    ASSERT_EQ(items.size(), 1u);
    const ojson& item = items[0];
    EXPECT_EQ(item["id"], "I1");
    // An element with attributes and text becomes an object. It holds the attributes plus the text
    // under the element's own name.
    EXPECT_EQ(item["direction"], (ojson{{"audio", "d.wav"}, {"direction", "Listen."}}));
    const ojson& q = item["group"][0]["question"][0];
    EXPECT_EQ(q["num"], "1");
    ASSERT_TRUE(q["content"].is_array());
    EXPECT_EQ(q["content"][0], (ojson{{"audio", "q.wav"}, {"content", "Where?"}}));
    EXPECT_EQ(q["option"], ojson::parse(R"([{"key":"A","option":"Here."},{"key":"B","option":"There."}])"));
    EXPECT_EQ(q["note"], "plain");
    // Mixed content keeps its text runs as an array under "#text", and the child element appears
    // under the child's name.
    EXPECT_EQ(q["mixed"], ojson::parse(R"({"#text":["before","after"],"b":"bold"})"));

    // The section with a single item: "item" is an array there as well.
    ojson single = ojson::parse(d.Paper.Sections()[1]->Load(d.PaperPath, "1234", 0));
    EXPECT_EQ(Ids(single["SchemaSection"]["item"]), std::vector<std::string>{"I9"});
    // I9 has no folder, so the concrete "item" array is empty but still present.
    EXPECT_EQ(single["ConcreteSection"]["item"], ojson::array());
}

TEST(PageData, ShuffleRenumbersSchemaQuestionsFromTheFirstNum) {
    TPaperDir d(R"(<paper><section name="S" type="oral" randomItem="TRUE">
        <item id="A"><group><question id="A1" num="11"/><question id="A2" num="12"/></group></item>
        <item id="B"><group><question id="B1" num="13"/></group></item>
        <item id="C"><group><question id="C1" num="14"/><question id="C2" num="15"/></group></item>
      </section></paper>)");
    for (const char* id : {"A", "B", "C"})
        d.AddItem(id, std::string("<item id=\"") + id + R"("><group><question num="0"/></group></item>)");
    TSection& s = d.Load("S");

    std::set<std::vector<std::string>> orders;
    // Each seed must give: the same text on two loads, a permutation of A, B and C, the concrete
    // items in that same order, and schema nums 11 to 15 in page order. For example, order C, A, B
    // numbers C1=11, C2=12, A1=13, A2=14 and B1=15.
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        s.SetShuffleSeed(seed);
        std::string text = s.Load(d.PaperPath, "e", 1);
        EXPECT_EQ(text, s.Load(d.PaperPath, "e", 1)) << "a fixed seed gives the same page";
        ojson page = ojson::parse(text);
        const ojson& schema = page["SchemaSection"];
        std::vector<std::string> order = Ids(schema["item"]);
        orders.insert(order);
        EXPECT_EQ(std::multiset<std::string>(order.begin(), order.end()),
                  (std::multiset<std::string>{"A", "B", "C"}));
        // The concrete items follow the shuffled order and keep their own numbers.
        EXPECT_EQ(Ids(page["ConcreteSection"]["item"]), order);
        EXPECT_EQ(page["ConcreteSection"]["item"][0]["group"][0]["question"][0]["num"], "0");
        // Schema questions are numbered consecutively in the new order.
        EXPECT_EQ(Nums(schema), (std::vector<std::string>{"11", "12", "13", "14", "15"}));
        std::vector<std::string> firstIds;
        for (const auto& item : schema["item"]) firstIds.push_back(item["group"][0]["question"][0]["id"]);
        // The first question of each schema item is "<item id>1". This shows the questions moved
        // with their items rather than only being renumbered.
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(firstIds[i], order[i] + "1");
    }
    // Forty seeds giving at least two distinct orders shows that the seed is actually used.
    EXPECT_GT(orders.size(), 1u) << "the seed does not change the order";
    // This holds whenever the previous check holds. It fails only if the single order ever seen is
    // the file's own order.
    EXPECT_TRUE(orders.count({"A", "B", "C"}) == 0 || orders.size() > 1);
}

TEST(PageData, NoShuffleKeepsNumbers) {
    const std::string two =
        R"(<item id="A"><group><question id="A1" num="7"/><question id="A2" num="3"/></group></item>
                               <item id="B"><group><question id="B1" num="9"/></group></item>)";
    const std::string one =
        R"(<item id="A"><group><question id="A1" num="7"/><question id="A2" num="3"/></group></item>)";
    struct TCase {
        std::string Attrs, Items;
        std::vector<std::string> Nums;
    };
    // One item is not shuffled even when asked; without randomItem "true" nothing is renumbered.
    for (const auto& c : std::vector<TCase>{{R"(randomItem="true")", one, {"7", "3"}},
                                            {R"(randomItem="false")", two, {"7", "3", "9"}},
                                            {"", two, {"7", "3", "9"}}}) {
        // The attributes are spliced into the opening tag, so an empty Attrs gives `<section
        // name="S" >`.
        TPaperDir d(R"(<paper><section name="S" )" + c.Attrs + ">" + c.Items + "</section></paper>");
        TSection& s = d.Load("S");
        s.SetShuffleSeed(1);
        ojson schema = ojson::parse(s.Load(d.PaperPath, "e", 0))["SchemaSection"];
        EXPECT_EQ(Nums(schema), c.Nums) << c.Attrs;
        EXPECT_EQ(Ids(schema["item"]).front(), "A") << c.Attrs;
    }
}

TEST(PageData, CompactStyleEscapesOnlyQuoteBackslashSlashAndNul) {
    TPaperDir d(
        "<paper><section name=\"S\"><title>a \"q\" \\ b/c\ttab\nline \u4e2d\u6587</title></section></paper>");
    TSection& s = d.Load("S");
    std::string path = d.Tmp.Path() + "stu/";
    std::string escapedPath;
    // Builds the expected examinee path by writing each '/' as "\/", as the compact writer does.
    for (char ch : path) escapedPath += ch == '/' ? std::string("\\/") : std::string(1, ch);
    // The expected text escapes only the quote, backslash and slash. Tab, newline and the
    // non-ASCII characters are written as raw bytes. Keys follow a fixed order, and a section
    // without items gives an empty ConcreteSection object.
    EXPECT_EQ(
        s.Load(d.PaperPath, "id/1", 2),
        "{\"SchemaSection\":{\"name\":\"S\",\"title\":\"a \\\"q\\\" \\\\ b\\/c\ttab\nline \u4e2d\u6587\","
        "\"answer_prompt\":\"\"},\"ConcreteSection\":{},\"ExamineePath\":\"" +
            escapedPath + "\",\"ExamineeId\":\"id\\/1\",\"PrevNext\":2}");

    EXPECT_EQ(CompactJsonQuote(std::string("a\0b", 3)), "\"a\\u0000b\"");
    // The ordered_json insertion order is kept, so "b" stays before "a" and the empty object stays
    // "{}".
    EXPECT_EQ(ToCompactJson(ojson::parse(R"({"b":[1,true,null,"x"],"a":{}})")),
              R"({"b":[1,true,null,"x"],"a":{}})");
}

TEST(PageData, FailuresGiveEmptyObjectAndLogLine) {
    // "../outside" names a real folder with an item.xml beside the paper folder. The file would be
    // picked up if the id were used as a path.
    TPaperDir d(R"(<paper><section name="S"><item id="../outside"><group/></item></section></paper>)");
    WriteFile(d.Tmp.Path() + "stu/outside/item.xml", "<item id='x'/>");
    TSection& s = d.Load("S");
    {
        // An id that is not a plain folder name never reaches the file system.
        LogCapture log;
        ojson page = ojson::parse(s.Load(d.PaperPath, "e", 0));
        EXPECT_EQ(page["ConcreteSection"]["item"], ojson::array());
        // Only that item is dropped. The page is still written, and the log names the section and
        // the id.
        EXPECT_TRUE(log.Contains("[ERR]", "TSection:S Load Err: item id [../outside]"));
    }
    {
        LogCapture log;
        TTempDir elsewhere;
        // With an unrelated empty folder as the paper path, Load fails as a whole: it returns "{}"
        // and logs an error that starts with the section name.
        EXPECT_EQ(s.Load(elsewhere.Path(), "e", 0), "{}");
        EXPECT_TRUE(log.Contains("[ERR]", "TSection:S Load Err: "));
    }
}

// Item and paper files come from outside: a deeply nested or oversized one is
// refused with a clear error instead of exhausting the main thread's stack.
TEST(PageData, DeepOrHugeXmlIsRefused) {
    TPaperDir d(R"(<paper><section name="S"><item id="I1"><group/></item></section></paper>)");
    std::string deep = "<item id='I1'>";
    // 100000 nested elements go far past the 64-level limit named in the expected log text.
    for (int i = 0; i < 100000; ++i) deep += "<g>";
    for (int i = 0; i < 100000; ++i) deep += "</g>";
    d.AddItem("I1", deep + "</item>");
    TSection& s = d.Load("S");
    {
        LogCapture log;
        EXPECT_EQ(s.Load(d.PaperPath, "e", 0), "{}");
        EXPECT_TRUE(log.Contains("[ERR]", "elements nested deeper than 64 levels"));
    }
    {
        // 17 << 20 is 17,825,792 bytes of spaces, which is above the 16,777,216-byte limit in the
        // message.
        d.AddItem("I1", "<item id='I1'>" + std::string(17u << 20, ' ') + "</item>");
        LogCapture log;
        EXPECT_EQ(s.Load(d.PaperPath, "e", 0), "{}");
        EXPECT_TRUE(log.Contains("[ERR]", "more than the 16777216 allowed"));
    }
    {
        TPaperDir deepPaper("<paper/>");
        std::string xml = "<paper><section name='S'>";
        // In paper.xml, 100 levels of nesting inside a section also make LoadPaper fail.
        for (int i = 0; i < 100; ++i) xml += "<x>";
        for (int i = 0; i < 100; ++i) xml += "</x>";
        WriteFile(deepPaper.PaperPath + "paper.xml", xml + "</section></paper>");
        LogCapture log;
        EXPECT_FALSE(deepPaper.Paper.LoadPaper(deepPaper.PaperPath + "paper.xml"));
    }
}

TEST(PageData, PackedFormOfAnElement) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(R"(<r a="1"><x>t</x><x k="v">u</x><e/><c><![CDATA[<raw>]]></c></r>)"));
    // Attributes become members, and repeated children become an array in document order. A child
    // with attributes becomes an object holding its text under its own name. An empty element
    // becomes {}, and CDATA is taken as plain text.
    EXPECT_EQ(PackedXmlToJsonText(doc.document_element()),
              R"({"a":"1","x":["t",{"k":"v","x":"u"}],"e":{},"c":"<raw>"})");
}

}  // namespace
