/*
 * Tests TAnswerXML, which keeps an exam answer sheet as an XML file. Each test opens a sheet on a
 * file in a temporary tree, writes sections through its Write methods and then reads the file back
 * with pugixml on its own to check the element layout. The reader and unchanged-bytes checks run
 * while the sheet object is still alive, so each write call saves the file at once. Failures that
 * need a file-size limit or another user run in a forked child, so the test process keeps its own
 * limits and identity.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <thread>

#include "TempTree.h"
#include "content/uAnswerXML.h"

namespace fs = std::filesystem;

namespace {

// parse_full keeps the XML declaration as a node, which the standalone check reads through
// first_child. When loading fails, the failure is reported with the file name and an empty
// document is returned.
pugi::xml_document Load(const std::string& file) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(file.c_str(), pugi::parse_full)) << file;
    return doc;
}

// Names come back in document order, so comparing against a list also checks the order of the
// sections.
std::vector<std::string> ChildNames(pugi::xml_node n) {
    std::vector<std::string> names;
    for (pugi::xml_node c : n.children()) names.emplace_back(c.name());
    return names;
}

// Runs fn in a child process and returns what it returned (the parent's
// limits and identity stay untouched).
std::string InChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    // In the child: it closes the read end, runs fn and writes its result. _exit then ends the
    // child without running exit handlers or gtest's teardown in the copied process.
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = fn();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reading stops at end of file. The child's exit closes its write end, and the parent's own
    // copy was closed just above, so read does not block forever.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // The exit status is not examined. A child that dies without writing yields an empty string,
    // and the callers' find checks reject that.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// Lists only names at the top level, in the order directory_iterator gives, which is unspecified.
// The callers only compare against a single expected entry.
std::vector<std::string> FolderEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST(AnswerXML, NewSheetHasTheSkeletonAndReopeningKeepsIt) {
    TempTree t;
    const std::string file = t.Root() + "1001.xml";
    { TAnswerXML sheet(file); }
    const std::string first = TempTree::Read(file);
    // rfind with position 0 matches only at the start, so the file must begin with exactly this
    // declaration.
    EXPECT_EQ(first.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << first;
    pugi::xml_document doc = Load(file);
    EXPECT_EQ(ChildNames(doc.child("examination")),
              (std::vector<std::string>{"studentinfo", "examinfo", "answersheet"}));

    { TAnswerXML again(file); }
    EXPECT_EQ(TempTree::Read(file), first);  // nothing written, nothing added

    // An existing sheet keeps its own declaration and content.
    const std::string own =
        t.Write("own.xml", R"(<?xml version="1.0" standalone="yes"?><examination><x/></examination>)");
    // A sheet that already exists gets no skeleton. Writing exam info appends examinfo after its
    // own x and adds no studentinfo or answersheet.
    TAnswerXML sheet(own);
    sheet.WriteExamInfo({"status=1"});
    pugi::xml_document od = Load(own);
    EXPECT_STREQ(od.first_child().attribute("standalone").value(), "yes");
    EXPECT_EQ(ChildNames(od.child("examination")), (std::vector<std::string>{"x", "examinfo"}));
}

TEST(AnswerXML, CreateErrors) {
    TempTree t;
    // Both the empty name and a bare ".xml" are refused with the same empty-name error.
    for (const char* name : {"", ".xml"}) {
        try {
            TAnswerXML sheet(name);
            FAIL() << "no error for [" << name << "]";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "创建答卷包文件失败: xml文件名不能为空。");
        }
    }
    // A damaged sheet is refused and left as it is.
    const std::string broken = t.Write("broken.xml", "<examination><studentinfo>");
    EXPECT_THROW(TAnswerXML sheet(broken), std::runtime_error);
    EXPECT_EQ(TempTree::Read(broken), "<examination><studentinfo>");
    // The constructor does not create a missing parent folder; it throws.
    EXPECT_THROW(TAnswerXML sheet(t.Root() + "nofolder/a.xml"), std::runtime_error);
}

TEST(AnswerXML, SectionsRoundTripWithFirstValueWinning) {
    TempTree t;
    const std::string file = t.Root() + "s.xml";
    {
        TAnswerXML sheet(file);
        // Within one call the first value of a repeated key is kept, so Name stays "默认考生".
        sheet.WriteUserInfo({"Name=默认考生", "Gender=男", "Name=second"});
        sheet.WriteExamInfo({"status=1", "startdate=2026-01-01 08:00:00", "enddate=x"});
        // A later call overwrites a key already present, so enddate goes from "x" to empty. Only
        // the first '=' splits, so lastitem gets "a=b".
        sheet.WriteExamInfo({"enddate=", "lastitem=a=b"});
        // A failed audio test, then a passed one: the sheet keeps the latest.
        sheet.WriteAudition({"audio=AudioTest.wov", "status=失败", "date=2026-01-01 08:01:00",
                             "audio=AudioTest.wov", "status=成功", "date=2026-01-01 08:03:00"});
        // An empty list changes nothing in the section.
        sheet.WriteUserInfo({});
    }
    pugi::xml_document doc = Load(file);
    pugi::xml_node root = doc.child("examination");
    EXPECT_EQ(ChildNames(root.child("studentinfo")), (std::vector<std::string>{"Name", "Gender"}));
    EXPECT_STREQ(root.child("studentinfo").child_value("Name"), "默认考生");
    EXPECT_EQ(ChildNames(root.child("examinfo")),
              (std::vector<std::string>{"status", "startdate", "enddate", "lastitem"}));
    EXPECT_STREQ(root.child("examinfo").child_value("enddate"), "");
    EXPECT_STREQ(root.child("examinfo").child_value("lastitem"), "a=b");
    // The audition record is kept as attributes under answersheet/autotestinfo. For a repeated key
    // the later value stays here, so status ends up as the second test's result.
    pugi::xml_node audition = root.child("answersheet").child("autotestinfo").child("audition");
    ASSERT_TRUE(audition);
    EXPECT_STREQ(audition.attribute("audio").value(), "AudioTest.wov");
    EXPECT_STREQ(audition.attribute("status").value(), "成功");
    EXPECT_STREQ(audition.attribute("date").value(), "2026-01-01 08:03:00");
    // Three attributes means the repeated audio, status and date keys were merged rather than
    // added twice.
    int attrs = 0;
    for (auto a : audition.attributes()) attrs += a ? 1 : 0;
    EXPECT_EQ(attrs, 3);
}

TEST(AnswerXML, AnswersAreUpdatedInPlaceAndIdsAreNeverPartOfTheQuery) {
    TempTree t;
    const std::string file = t.Root() + "a.xml";
    {
        TAnswerXML sheet(file);
        // Only the first answer value in the list is taken; "ignored" never reaches the sheet.
        sheet.WriteAnswer("q1", {"resid=r1", "type=oral", "index=1", "answer=q1.wav", "answer=ignored"});
        sheet.WriteAnswer("q2", {"resid=r2", "type=choice", "index=2", "answer=B"});
        // Rewriting q1 changes only its answer text. The resid, type and index from the first
        // write stay, as the expected "q1|r1|oral|1|q1b.wav" shows.
        sheet.WriteAnswer("q1", {"resid=changed", "type=changed", "index=9", "answer=q1b.wav"});
        sheet.WriteAnswer("say \"hi\"", {"answer=A"});
        sheet.WriteAnswer("say \"hi\"", {"answer=C"});
        // An id built to select another question must not overwrite it.
        sheet.WriteAnswer("x\"] | //question[@id=\"q2", {"answer=HACK"});
    }
    pugi::xml_document doc = Load(file);
    std::vector<std::string> seen;
    for (pugi::xml_node q : doc.child("examination").child("answersheet").child("answers").children()) {
        seen.push_back(std::string(q.attribute("id").value()) + "|" + q.attribute("resid").value() + "|" +
                       q.attribute("type").value() + "|" + q.attribute("index").value() + "|" +
                       q.text().get());
    }
    // Questions keep the order in which they were first added. Ids with quotes or query syntax are
    // matched as plain text, so each one gets its own node and q2 keeps "B".
    EXPECT_EQ(seen, (std::vector<std::string>{"q1|r1|oral|1|q1b.wav", "q2|r2|choice|2|B", "say \"hi\"||||C",
                                              "x\"] | //question[@id=\"q2||||HACK"}));
}

TEST(AnswerXML, EvaluationRecordsAreAlwaysAppended) {
    TempTree t;
    const std::string file = t.Root() + "e.xml";
    TEvalNode notScored;
    notScored.QuestionId = "q1";
    notScored.DistDatFile = "/d/q1.dat";
    notScored.Param = "read_chapter";
    notScored.PprFile = "/p/x/q1.ppr";
    notScored.RtnCode = -1;
    TEvalNode ok = notScored;
    ok.QuestionId = "q2";
    ok.RtnCode = 0;
    TEvalNode failed = notScored;
    failed.QuestionId = "q3";
    failed.RtnCode = 3;
    {
        TAnswerXML sheet(file);
        sheet.WriteEvaluateInfo({notScored, ok, failed});
        sheet.WriteEvaluateInfo({ok});
    }
    pugi::xml_document doc = Load(file);
    std::vector<std::string> seen;
    for (pugi::xml_node q :
         doc.child("examination").child("answersheet").child("evalinfo").children("question")) {
        seen.push_back(std::string(q.attribute("id").value()) + "|" + q.attribute("ppr").value() + "|" +
                       q.attribute("category").value() + "|" + q.attribute("resultcode").value() + "|" +
                       q.text().get());
    }
    // Trace of the fields: ppr keeps only the file name of PprFile and category comes from Param.
    // RtnCode -1 gives an empty resultcode and no text. RtnCode 0 gives "0" and the file name of
    // DistDatFile. RtnCode 3 gives "3" and no text. The second call appends q2 again.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"q1|q1.ppr|read_chapter||", "q2|q1.ppr|read_chapter|0|q1.dat",
                                        "q3|q1.ppr|read_chapter|3|", "q2|q1.ppr|read_chapter|0|q1.dat"}));

    // Later scores replace the earlier records; the other sections stay.
    {
        TAnswerXML sheet(file);
        sheet.WriteExamInfo({"status=0"});
        // ReplaceEvaluateInfo drops every earlier question record and writes the new ones in the
        // order given. The status written just before in the same session survives.
        sheet.ReplaceEvaluateInfo({failed, ok});
    }
    doc = Load(file);
    seen.clear();
    for (pugi::xml_node q :
         doc.child("examination").child("answersheet").child("evalinfo").children("question"))
        seen.push_back(std::string(q.attribute("id").value()) + "|" + q.attribute("resultcode").value());
    EXPECT_EQ(seen, (std::vector<std::string>{"q3|3", "q2|0"}));
    EXPECT_STREQ(doc.child("examination").child("examinfo").child_value("status"), "0");
}

TEST(AnswerXML, NamesXmlCannotHoldAreRefusedBeforeAnythingChanges) {
    TempTree t;
    const std::string file = t.Root() + "n.xml";
    TAnswerXML sheet(file);
    sheet.WriteExamInfo({"status=1"});
    const std::string before = TempTree::Read(file);
    // These names are refused: one with a space, one with a leading digit, one with no '=', one
    // that is empty, and one with '<'.
    for (const std::string& bad : std::vector<std::string>{"my key=1", "1st=1", "novalue", "=v", "a<b=1"}) {
        // The valid "status=2" in front of the bad entry is not saved either, as the byte
        // comparison below confirms.
        EXPECT_THROW(sheet.WriteExamInfo({"status=2", bad}), std::runtime_error) << bad;
        EXPECT_THROW(sheet.WriteAudition({bad}), std::runtime_error) << bad;
    }
    sheet.WriteExamInfo({});
    EXPECT_EQ(TempTree::Read(file), before);
    // A null parent is an error rather than yielding a null child.
    EXPECT_THROW(TAnswerXML::GetOrAddChild(pugi::xml_node(), "x"), std::runtime_error);
}

TEST(AnswerXML, ReadersNeverSeeAPartialSheet) {
    TempTree t;
    const std::string file = t.Root() + "r.xml";
    TAnswerXML sheet(file);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            pugi::xml_document doc;
            // Any read that fails to parse, or parses without an answersheet, counts as a torn
            // file.
            if (!doc.load_file(file.c_str()) || !doc.child("examination").child("answersheet")) ++bad;
            ++reads;
        }
    });
    // Every write makes the file about 4000 bytes longer, which widens the window in which a save
    // done in place could be seen half-written.
    const std::string big(4000, 'x');
    for (int i = 0; i < 100; ++i) sheet.WriteAnswer("q" + std::to_string(i), {"answer=" + big});
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(FolderEntries(t.Root()), std::vector<std::string>{"r.xml"});  // no temporary files left
}

TEST(AnswerXML, FailedSaveKeepsTheOldSheetAndLeavesNoTemporaryFile) {
    TempTree t;
    const std::string file = t.Root() + "f.xml";
    { TAnswerXML(file).WriteExamInfo({"status=1"}); }
    const std::string before = TempTree::Read(file);

    // Disk full in the middle of the write.
    const std::string full = InChild([&]() -> std::string {
        // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with an error instead
        // of killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 4096 bytes, far below the 100000-byte answer, so the save fails partway
        // through.
        rlimit lim{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        try {
            TAnswerXML sheet(file);
            sheet.WriteAnswer("q", {"answer=" + std::string(100000, 'y')});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "saved";
    });
    EXPECT_NE(full.find("保存答卷文件失败"), std::string::npos) << full;
    EXPECT_EQ(TempTree::Read(file), before);
    EXPECT_EQ(FolderEntries(t.Root()), std::vector<std::string>{"f.xml"});

    // A folder the program may not write to (as root the child drops to nobody).
    fs::permissions(t.Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(t.Root(), fs::perms::owner_write, fs::perm_options::remove);
    // The sheet is created for its owner only; here it stays readable, only the folder is closed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    const std::string denied = InChild([&]() -> std::string {
        // setresuid also replaces the saved user id, so the child cannot regain root.
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return "setresuid failed";
        try {
            TAnswerXML sheet(file);
            sheet.WriteExamInfo({"status=2"});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "saved";
    });
    fs::permissions(t.Root(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_NE(denied.find("保存答卷文件失败"), std::string::npos) << denied;
    // The message carries the system's error text. The sheet file itself stays writable for its
    // owner, so the denial shows that the save needs to write into the folder.
    EXPECT_NE(denied.find("Permission denied"), std::string::npos) << denied;
    EXPECT_EQ(TempTree::Read(file), before);
}
