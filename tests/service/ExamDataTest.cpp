// The exam data operations over a temporary installation: examinee record and
// folders, the demo paper's item resources, audio-test lines, listening
// answers, the answer package with Debian's 7-Zip, clean-up and the
// automation output.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "content/uAnswerManifest.h"
#include "content/uAnswerXML.h"
#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "foundation/uProcess.h"
#include "service/ServiceTestUtil.h"
#include "support/LogCapture.h"

using namespace svctest;

namespace {

// A seat after start-up with the default examinee's folders laid out.
class ExamDataTest : public ::testing::Test {
  protected:
    // Order matters here. The log capture exists before the seat starts, so start-up messages are
    // recorded. CreateTaskDir must succeed before Ds is read. A non-empty answer folder guards
    // every path the tests build by appending names to it.
    void SetUp() override {
        Log = std::make_unique<LogCapture>();
        Station = std::make_unique<Seat>(Tree);
        Station->Init();
        ASSERT_TRUE(Serv().CreateTaskDir());
        Ds = Serv().DatStruct();
        ASSERT_FALSE(Ds->StuAnsPath().empty());
    }
    // The seat is released while the log capture is still alive; freeing the capture first would
    // leave the seat's last messages with no capture to go to.
    void TearDown() override {
        Station.reset();
        Log.reset();
    }
    TServiceManager& Serv() { return *Station->Serv; }
    // With the default examinee this is the answer folder followed by "111111110001.oef", the same
    // id that names the answer sheet.
    std::string Package() { return Ds->StuAnsPath() + Serv().StuInfo()->ExamineeId() + ".oef"; }
    // The names the package lists, read with 7-Zip itself.
    std::set<std::string> PackageNames() {
        TProcessOptions o;
        o.timeoutMs = 60000;
        // The -slt switch gives one "Path = " line per entry. The package's headers are encrypted,
        // so even listing needs the password. A minute's timeout keeps a stuck 7-Zip from hanging
        // the test.
        const TProcessResult r = RunProcess({"7za", "l", "-slt", "-p" + kPackagePassword, Package()}, o);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::set<std::string> names;
        std::istringstream in(r.output);
        bool entries = false;  // the archive's own "Path = " line comes before "----------"
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 is a prefix test: it only matches at the start of the line.
            if (line.rfind("----------", 0) == 0) entries = true;
            // "Path = " is seven characters, so substr(7) leaves just the entry name as stored in
            // the archive, without the answer folder.
            if (entries && line.rfind("Path = ", 0) == 0) names.insert(line.substr(7));
        }
        // The tamper evidence travels with every package; the tests look at the answers.
        EvidencePacked =
            names.erase(TAnswerManifest::kManifestFile) + names.erase(TAnswerManifest::kEventsFile) == 2;
        // erase returns 1 or 0, so the sum is 2 only when both evidence files were listed. The
        // returned set never contains them, which lets the tests compare against answer names
        // alone.
        return names;
    }
    // The paper is unpacked into the examinee's paper folder and loaded. Then the password file is
    // read, because the per-item archives unpacked later need it.
    void LoadDemoPaper() {
        const std::string paperDir = Ds->StuPaperPath();
        ASSERT_TRUE(std::filesystem::is_regular_file(kDemoPaper)) << kDemoPaper;
        ASSERT_TRUE(Serv().UnZipFile(kDemoPaper, paperDir, true, "", false));
        ASSERT_TRUE(GlobVar->Paper().LoadPaper(paperDir + "paper.xml"));
        std::string joined;
        // Each line is trimmed of spaces, tabs and carriage returns and appended with no
        // separator; a blank line gives npos and is skipped. For example " ab\r" then "cd" join to
        // "abcd".
        std::istringstream in(ReadFile(paperDir + "zippwd.dat"));
        for (std::string line; std::getline(in, line);) {
            const auto b = line.find_first_not_of(" \t\r");
            const auto e = line.find_last_not_of(" \t\r");
            if (b != std::string::npos) joined += line.substr(b, e - b + 1);
        }
        ASSERT_TRUE(GlobVar->Paper().LoadPassWord(joined));
    }

    // Declared before Station, so the tree outlives the seat built over it.
    SeatTree Tree;
    bool EvidencePacked = false;
    std::unique_ptr<LogCapture> Log;
    std::unique_ptr<Seat> Station;
    // Not owned here; it points into the service and is set only after CreateTaskDir succeeds.
    TDataStruct* Ds = nullptr;
};

// ---- Examinee record and folders ----

TEST_F(ExamDataTest, UserInfoFromTheLocalService) {
    std::string info, msg;
    // This id is the default examinee of the local service; GetUserInfo returns its record as
    // text, and InitUserInfo parses it.
    ASSERT_TRUE(Serv().GetUserInfo("111111110001", "", info, msg));
    ASSERT_TRUE(Serv().InitUserInfo(info));
    EXPECT_EQ(Serv().StuInfo()->Name(), "默认考生");
    EXPECT_EQ(Serv().StuInfo()->Gender(), "男");
    EXPECT_EQ(Serv().StuInfo()->SeatCode(), "01");
    // Ports are kept as text, so the comparison is against "21" and not a number.
    EXPECT_EQ(Serv().FtpInfo()->FPhoto.Port, "21");
}

TEST_F(ExamDataTest, UserInfoTextsTable) {
    struct Case {
        const char* Text;
        bool Ok;
    };
    // Only the last row is accepted: it has an ExamineeInfo object and a PhotoFtpInfo object with
    // no badly typed field. A string Port "x" makes the record fail, while the numeric Port below
    // is turned into the text "2121".
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {"not json", false},
        {"[1,2]", false},
        {R"({"PhotoFtpInfo":{}})", false},
        {R"({"ExamineeInfo":{"ExamineeName":"A"}})", false},
        {R"({"ExamineeInfo":{"ExamineeName":"A"},"PhotoFtpInfo":{"Port":"x"}})", false},
        {R"({"ExamineeInfo":{"ExamineeName":"A"},"PhotoFtpInfo":{}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Serv().InitUserInfo(c.Text), c.Ok);
    }
    // Contains only needs one logged rejection with this prefix, not one per failing row.
    EXPECT_TRUE(Log->Contains("[ERR]", "InitUserInfo err: "));

    ASSERT_TRUE(Serv().InitUserInfo(
        R"({"ExamineeInfo":{"ExamineeName":"李四","Gender":"女","Photograph":"p.jpg"},)"
        R"("PhotoFtpInfo":{"IP":"192.0.2.5","Port":2121,"Path":"/photos","UserName":"u","Password":"pw"}})"));
    EXPECT_EQ(Serv().StuInfo()->Name(), "李四");
    EXPECT_EQ(Serv().StuInfo()->Gender(), "女");
    // The photo name from the record is resolved against the temp folder, not the examinee folder.
    EXPECT_EQ(Serv().StuInfo()->PhotoFile(), Ds->TempPath() + "p.jpg");
    const IFtp& ftp = Serv().FtpInfo()->FPhoto;
    EXPECT_EQ(ftp.IP, "192.0.2.5");
    EXPECT_EQ(ftp.Port, "2121");
    EXPECT_EQ(ftp.Path, "/photos");
    EXPECT_EQ(ftp.UserName, "u");
    EXPECT_EQ(ftp.Password, "pw");
}

TEST_F(ExamDataTest, PhotoIsCopiedBesideTheExamineeAndNeverFromOutsideTemp) {
    WriteFile(Ds->TempPath() + "p.jpg", "photo");
    ASSERT_TRUE(Serv().InitUserInfo(R"({"ExamineeInfo":{"Photograph":"p.jpg"},"PhotoFtpInfo":{}})"));
    // A second CreateTaskDir copies the photo from temp into the examinee folder and points
    // PhotoFile at the copy.
    ASSERT_TRUE(Serv().CreateTaskDir());
    EXPECT_EQ(Serv().StuInfo()->PhotoFile(), Ds->StuPath() + "p.jpg");
    EXPECT_EQ(ReadFile(Ds->StuPath() + "p.jpg"), "photo");

    // A folder part in the service's answer is not followed.
    WriteFile(Tree.Root() + "secret.jpg", "secret");
    // Only the file name of "../secret.jpg" is kept, so it is looked up in temp. The real file
    // lies under the tree root, so nothing is found and nothing is copied.
    ASSERT_TRUE(Serv().InitUserInfo(R"({"ExamineeInfo":{"Photograph":"../secret.jpg"},"PhotoFtpInfo":{}})"));
    EXPECT_EQ(Serv().StuInfo()->PhotoFile(), Ds->TempPath() + "secret.jpg");
    ASSERT_TRUE(Serv().CreateTaskDir());
    EXPECT_FALSE(std::filesystem::exists(Ds->StuPath() + "secret.jpg"));
}

TEST_F(ExamDataTest, CreateTaskDirRefusesAnIdThatLeavesTheTree) {
    // An id with parent-folder parts would put the examinee folder outside the tree, so
    // CreateTaskDir returns false and logs the error.
    Serv().StuInfo()->SetExamineeId("../../x");
    EXPECT_FALSE(Serv().CreateTaskDir());
    EXPECT_TRUE(Log->Contains("[ERR]", "CreateTaskDir Err: "));
}

TEST_F(ExamDataTest, RestoreInfoFillsEveryEndpointAndKeepsThePaths) {
    // The answer path is set before the restore. The loop and the last check show that restore
    // fills the connection fields of all three endpoints but leaves Path as it was.
    Serv().FtpInfo()->FAnswer.Path = "/answers";
    ASSERT_TRUE(Serv().GetRestoreInfo());
    for (const IFtp* ftp :
         {&Serv().FtpInfo()->FPhoto, &Serv().FtpInfo()->FAnswer, &Serv().FtpInfo()->FPaper}) {
        EXPECT_EQ(ftp->Port, "21");  // the local service sends lower-case names
    }
    EXPECT_EQ(Serv().FtpInfo()->FAnswer.Path, "/answers");
}

TEST_F(ExamDataTest, ServiceQuestionsTheLocalServiceAnswers) {
    // The local service accepts any CRC and reports no errors.
    EXPECT_TRUE(Serv().CheckAnswerPackage("CRC"));
    EXPECT_TRUE(Serv().InitErrList().empty());
    // The local service keeps no duration list and offers no logout.
    EXPECT_FALSE(Serv().GetDurationList().has_value());
    EXPECT_FALSE(Serv().InitSectionDuration());
    EXPECT_FALSE(Serv().Logout());
}

// Restore, duration list, logout and package check against a service with other answers.
TEST(ExamDataService, AnswersOfTheServiceAreTakenAsTheyCome) {
    SeatTree tree;
    LogCapture log;
    Seat seat(tree);
    // The script is shared between the test and the factory. Changing its fields after Init
    // changes what the scripted service answers next. The factory must be installed before Init
    // for the seat to use it.
    auto script = std::make_shared<ScriptedUserInfo::Script>();
    seat.Serv->SetUserInfoFactory([script](TServiceType) {
        return std::make_unique<TUserInfoManager>(std::make_unique<ScriptedUserInfo>(script));
    });
    seat.Init();
    TServiceManager& serv = *seat.Serv;
    serv.StuInfo()->SetExamineeId("E1");
    serv.StuInfo()->SetTaskId("T1");
    serv.StuInfo()->SetBatchId("B1");

    serv.FtpInfo()->FPaper.Path = "/papers";
    ASSERT_TRUE(serv.GetRestoreInfo());
    for (const IFtp* ftp : {&serv.FtpInfo()->FPhoto, &serv.FtpInfo()->FAnswer, &serv.FtpInfo()->FPaper}) {
        EXPECT_EQ(ftp->IP, "192.0.2.7");
        EXPECT_EQ(ftp->Port, "2100");
        EXPECT_EQ(ftp->UserName, "u");
        EXPECT_EQ(ftp->Password, "p");
    }
    EXPECT_EQ(serv.FtpInfo()->FPaper.Path, "/papers");
    // A refusal from the service makes GetRestoreInfo return false and log the service's message
    // verbatim.
    script->RestoreOk = false;
    script->RestoreMsg = "no such examinee";
    EXPECT_FALSE(serv.GetRestoreInfo());
    EXPECT_TRUE(log.Contains("[ERR]", "GetRestoreInfo failed: no such examinee"));
    script->RestoreOk = true;
    // An accepted answer with unreadable data still returns the service's success. The parse error
    // is only logged, and the endpoints keep their earlier values.
    script->RestoreInfo = "garbage";
    EXPECT_TRUE(serv.GetRestoreInfo()) << "the service's result";
    EXPECT_TRUE(log.Contains("[ERR]", "GetRestoreInfo err: "));

    EXPECT_TRUE(serv.Logout());
    script->CheckOk = false;
    script->CheckMsg = "crc differs";
    // The room worker checks the package while the main thread reads the error list.
    std::atomic<bool> checked{false};
    std::thread worker([&] {
        EXPECT_FALSE(serv.CheckAnswerPackage("ABCD"));
        checked = true;
    });
    while (!checked) (void)serv.InitErrList();
    worker.join();
    // Exactly one message after one failed check; the concurrent reads added nothing.
    EXPECT_EQ(serv.InitErrList(), std::vector<std::string>{"答卷包校验失败！"});
    EXPECT_TRUE(log.Contains("[ERR]", "答卷包校验失败！ crc differs"));
    // Each request is recorded as its name, a colon, and the JSON sent. The check request lists
    // TaskID, BatchNum, ExamineeID and CrcCode in that order.
    const std::vector<std::string> asked(script->Asked.begin(), script->Asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "GetRestoreInfo:{\"ExamineeID\":\"E1\"}"), asked.end());
    EXPECT_NE(std::find(asked.begin(), asked.end(), "Logout:{\"ExamineeID\":\"E1\"}"), asked.end());
    EXPECT_NE(
        std::find(
            asked.begin(), asked.end(),
            "CheckAnswer:{\"TaskID\":\"T1\",\"BatchNum\":\"B1\",\"ExamineeID\":\"E1\",\"CrcCode\":\"ABCD\"}"),
        asked.end());

    // Durations: every section found, then one missing (the rest keep theirs).
    TPaper& paper = GlobVar->Paper();
    ASSERT_TRUE(paper.LoadPaper(std::string(EC_SOURCE_DIR) + "/examdata/paper.xml"));
    // Builds one object with every section at 60. The comma left after the last pair is
    // overwritten with the closing brace. For sections A and B: "{\"A\":60,\"B\":60," becomes
    // "{\"A\":60,\"B\":60}".
    std::string all = "{";
    for (const auto& section : paper.Sections())
        all += "\"" + section->Name() + "\":" + std::to_string(60) + ",";
    all.back() = '}';
    script->Durations = all;
    const auto list = serv.GetDurationList();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), paper.Sections().size());
    ASSERT_TRUE(serv.InitSectionDuration());
    for (const auto& section : paper.Sections()) EXPECT_EQ(section->Duration(), 60);
    // Only the first section is in this list. It becomes 90, the second keeps 60 from the previous
    // call, and the missing key is logged while InitSectionDuration still succeeds.
    script->Durations = "{\"" + paper.Sections()[0]->Name() + "\":90}";
    EXPECT_TRUE(serv.InitSectionDuration());
    EXPECT_EQ(paper.Sections()[0]->Duration(), 90);
    EXPECT_EQ(paper.Sections()[1]->Duration(), 60);
    EXPECT_TRUE(
        log.Contains("[ERR]", "Init Section Duration durationList不存在key:" + paper.Sections()[1]->Name()));
    // Empty text, an empty object, non-JSON, and a non-numeric value all give no list and make
    // InitSectionDuration fail.
    for (const char* none : {"", "{}", "not json", R"({"a":"x"})"}) {
        SCOPED_TRACE(none);
        script->Durations = none;
        EXPECT_FALSE(serv.GetDurationList().has_value());
        EXPECT_FALSE(serv.InitSectionDuration());
    }
    EXPECT_TRUE(log.Contains("[ERR]", "Get Duration List Err: "));
}

// ---- Paper resources ----

TEST_F(ExamDataTest, DemoPaperResourcesUnpackAndAMissingItemStops) {
    LoadDemoPaper();
    // Every item of every section must unpack into a folder named by its id with an item.xml, and
    // the item's archive is kept beside it.
    ASSERT_TRUE(Serv().UnzipAndCheckResource());
    int items = 0;
    for (const auto& section : GlobVar->Paper().Sections()) {
        for (const auto& [id, item] : section->Items()) {
            ++items;
            EXPECT_TRUE(std::filesystem::is_regular_file(Ds->StuPaperPath() + id + "/item.xml")) << id;
            EXPECT_TRUE(std::filesystem::exists(Ds->StuPaperPath() + id + ".zip")) << "archive kept";
        }
    }
    EXPECT_GT(items, 3);

    // L002 is one of the demo paper's items. Losing only its archive fails the whole check and
    // logs that path.
    const std::string missing = Ds->StuPaperPath() + "L002.zip";
    std::filesystem::remove(missing);
    EXPECT_FALSE(Serv().UnzipAndCheckResource());
    EXPECT_TRUE(Log->Contains("[ERR]", "小题：" + missing + "不存在！"));

    // A damaged archive: present but not unpackable.
    WriteFile(missing, "not an archive");
    EXPECT_FALSE(Serv().UnzipAndCheckResource());
    EXPECT_TRUE(Log->Contains("[ERR]", "小题：" + missing + "解压失败！！"));
}

TEST_F(ExamDataTest, UnZipFileMissingArchiveAndDeletion) {
    // A missing archive fails before any unpacking and logs its path.
    EXPECT_FALSE(Serv().UnZipFile(Ds->TempPath() + "none.zip", Ds->TempPath(), true, "", false));
    EXPECT_TRUE(Log->Contains("[ERR]", "文件" + Ds->TempPath() + "none.zip不存在！"));

    WriteFile(Ds->TempPath() + "a.txt", "a");
    TCompress7z zip(Tree.Bin());
    ASSERT_TRUE(zip.ZipFiles({Ds->TempPath() + "a.txt"}, Ds->TempPath() + "a.zip", true, "pw"));
    // The last argument asks for deletion. After a wrong password the archive is still kept; only
    // the successful unpack below removes it.
    EXPECT_FALSE(Serv().UnZipFile(Ds->TempPath() + "a.zip", Ds->StuPaperPath(), true, "wrong", true));
    EXPECT_TRUE(std::filesystem::exists(Ds->TempPath() + "a.zip")) << "kept after a failed unpack";
    EXPECT_TRUE(Serv().UnZipFile(Ds->TempPath() + "a.zip", Ds->StuPaperPath(), true, "pw", true));
    EXPECT_EQ(ReadFile(Ds->StuPaperPath() + "a.txt"), "a");
    EXPECT_FALSE(std::filesystem::exists(Ds->TempPath() + "a.zip"));
}

// ---- Audio test and answers ----

TEST_F(ExamDataTest, AudioTestLinesAccumulate) {
    // Both calls append to the same list rather than replacing it. That gives five lines in all,
    // with the two statuses in call order.
    Serv().WriteAutoTestInfo(false);
    Serv().WriteAutoTestInfo(true);
    const auto& lines = Serv().AuditionInfo();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "status=失败");
    EXPECT_EQ(lines[1].substr(0, 5), "date=");
    EXPECT_EQ(lines[2], "audio=AudioTest.wov");
    EXPECT_EQ(lines[3], "status=成功");
    // "date=yyyy-mm-dd HH:nn:ss"
    ASSERT_EQ(lines[4].size(), 5u + 19u);
    EXPECT_EQ(lines[4][9], '-');
    EXPECT_EQ(lines[4][15], ' ');
    EXPECT_EQ(lines[4][18], ':');
    // The sheet file is the answer folder plus the examinee id plus ".xml".
    EXPECT_EQ(Serv().GetAutoTestInfoFileName(), Ds->StuAnsPath() + "111111110001.xml");
}

TEST_F(ExamDataTest, PackageLeavesOutMissingFilesSilently) {
    const std::string sheet = Serv().GetAutoTestInfoFileName();
    // An apostrophe and double quotes in the name check that file names reach 7-Zip unchanged.
    const std::string odd = Ds->StuAnsPath() + "it's \"odd\" name.wov";
    const std::string absent = Ds->StuAnsPath() + "absent.wov";
    WriteFile(sheet, "<xml/>");
    WriteFile(odd, "RIFF");
    // absent.wov is dropped from the package with no log line naming it, and the package still
    // counts as complete.
    ASSERT_TRUE(Serv().CreateAnswerOEF(Package(), {sheet, absent, odd}));
    EXPECT_TRUE(Serv().AnswerComplete());
    EXPECT_FALSE(Log->Contains("", "absent.wov"));

    const std::string sheetName = "111111110001.xml";
    // Entries are stored by base name, not by their full answer-folder path.
    EXPECT_EQ(PackageNames(), (std::set<std::string>{sheetName, "it's \"odd\" name.wov"}));

    // The completeness check against the files the exam wrote.
    Serv().SetAnswerFilesList({sheetName, "it's \"odd\" name.wov"});
    EXPECT_TRUE(Serv().CheckAnswerOEF(Package()));
    Serv().AddAnswerFile("absent.wov");
    EXPECT_FALSE(Serv().CheckAnswerOEF(Package()));
    EXPECT_FALSE(Serv().CheckAnswerOEF(Ds->StuAnsPath() + "none.oef"));

    // Adding replaces and grows; nothing is rebuilt from scratch.
    WriteFile(absent, "RIFF");
    // This call names only two files, yet the odd-named file from the first call is still listed,
    // so packing adds to the existing archive.
    ASSERT_TRUE(Serv().CreateAnswerOEF(Package(), {sheet, absent}));
    EXPECT_TRUE(Serv().CheckAnswerOEF(Package()));
    EXPECT_EQ(PackageNames(), (std::set<std::string>{sheetName, "absent.wov", "it's \"odd\" name.wov"}));
}

// The sheet is the truth. A package that lost answers (packed by an earlier
// session that crashed) is completed from the answer folder; one 7-Zip cannot
// read is set aside and built anew; and the loose files are cleaned up only
// once the package holds everything the sheet names.
TEST_F(ExamDataTest, ThePackageIsCheckedAgainstTheSheetAndCompletedFromTheFolder) {
    const std::string ans = Ds->StuAnsPath();
    const std::string sheetFile = Serv().GetAutoTestInfoFileName();
    {
        // The block ends the sheet object's lifetime before any file is packed or checked.
        TAnswerXML sheet(sheetFile);
        sheet.WriteAudition({"audio=AudioTest.wov", "status=成功"});
        sheet.WriteAnswer("L1", {"resid=r1", "type=listen", "index=1", "answer=B"});
        sheet.WriteAnswer("S1", {"resid=r2", "type=oral", "index=1", "answer=S1.wav"});
        TEvalNode eval;
        eval.QuestionId = "S1";
        eval.RtnCode = 0;
        eval.DistDatFile = ans + "S1.dat";
        sheet.WriteEvaluateInfo({eval});
    }
    for (const char* f : {"AudioTest.wov", "S1.wav", "S1.dat"}) WriteFile(ans + f, f);
    // The sheet plus the audio test, the oral recording, and the evaluation data it names: four
    // entries in all.
    const std::set<std::string> all{"111111110001.xml", "AudioTest.wov", "S1.wav", "S1.dat"};

    // Only the sheet was packed, and this session's own list knows nothing more.
    ASSERT_TRUE(Serv().CreateAnswerOEF(Package(), {sheetFile}));
    Serv().SetAnswerFilesList({});
    EXPECT_TRUE(Serv().CheckAnswerOEF(Package()));
    EXPECT_EQ(PackageNames(), all);
    EXPECT_TRUE(EvidencePacked);
    EXPECT_TRUE(Log->Contains("[ERR]", "不完整，从考生文件夹重新打包"));
    // The installation's verify tool finds the package intact, and then an answer changed behind its back.
    const std::string verify = std::string(EC_SEAT_DIR) + "/bin/examclient-verify";
    TProcessOptions o;
    o.timeoutMs = 60000;
    TProcessResult r = RunProcess({verify, Package()}, o);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("events:\n  packed 111111110001.xml\n  repacked "), std::string::npos)
        << r.output;
    // The recording is changed and put into the package directly with 7za, bypassing the seat, so
    // verify exits 1 and names the altered file. Restoring the original text afterwards keeps
    // later checks valid.
    WriteFile(ans + "S1.wav", "another take, not recorded by the seat");
    ASSERT_EQ(
        0,
        RunProcess({"7za", "a", "-p" + kPackagePassword, "-mhe=on", Package(), ans + "S1.wav"}, o).exitCode);
    r = RunProcess({verify, Package()}, o);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("altered: S1.wav"), std::string::npos) << r.output;
    WriteFile(ans + "S1.wav", "S1.wav");

    // A damaged package: set aside, rebuilt from the sheet and the folder.
    WriteFile(Package(), "not an archive");
    EXPECT_TRUE(Serv().CheckAnswerOEF(Package()));
    EXPECT_EQ(PackageNames(), all);
    bool aside = false;
    for (const auto& e : std::filesystem::directory_iterator(ans))
        aside = aside || e.path().filename().string().rfind("111111110001.oef.damaged-", 0) == 0;
    EXPECT_TRUE(aside);

    // Damaged again, and a recording lost from the folder too: nothing can
    // complete it, so the loose files stay.
    WriteFile(Package(), "not an archive");
    std::filesystem::remove(ans + "S1.wav");
    EXPECT_FALSE(Serv().CheckAnswerOEF(Package()));
    Serv().CleanStuFolder();
    for (const char* f : {"111111110001.xml", "AudioTest.wov", "S1.dat"})
        EXPECT_TRUE(std::filesystem::exists(ans + f)) << f;
    EXPECT_TRUE(Log->Contains("[ERR]", "CleanStuFolder: 答卷包不完整，保留考生答题文件"));

    // Once the package is whole again, the loose files go and the package stays.
    WriteFile(ans + "S1.wav", "S1.wav");
    Serv().CleanStuFolder();
    for (const char* f : {"111111110001.xml", "AudioTest.wov", "S1.dat"})
        EXPECT_FALSE(std::filesystem::exists(ans + f)) << f;
    EXPECT_TRUE(std::filesystem::exists(Package()));
    EXPECT_EQ(PackageNames(), all);
}

TEST_F(ExamDataTest, PackingFailureMarksThePackageIncomplete) {
    const std::string sheet = Serv().GetAutoTestInfoFileName();
    WriteFile(sheet, "<xml/>");
    WriteFile(Tree.Root() + "afile", "x");
    // afile is a regular file, so no folder can be created under it and packing must fail.
    const std::string package = Tree.Root() + "afile/x.oef";  // a folder that cannot exist
    EXPECT_FALSE(Serv().CreateAnswerOEF(package, {sheet}));
    EXPECT_FALSE(Serv().AnswerComplete());
    EXPECT_TRUE(Log->Contains("[ERR]", "压缩文件\"" + sheet + "\"到答卷包" + package + "失败！"));
}

TEST_F(ExamDataTest, ListeningAnswersReachTheSheetAlsoWithoutAStoredAnswer) {
    LoadDemoPaper();
    TPaper& paper = GlobVar->Paper();
    int listen = -1;
    // The loop keeps the last section with listening answers, not the first.
    for (int i = 0; i < paper.GetSecCount(); ++i) {
        if (paper.Sections()[i]->HasListeningAnswers()) listen = i;
    }
    ASSERT_GE(listen, 0);
    paper.SetSectionIndex(listen);
    TSection& section = paper.CurrentSection();
    // Only the first question has an answer stored; the others are unknown to the list.
    std::vector<std::string> ids;
    for (const auto& [itemId, item] : section.Items())
        for (const auto& [qid, q] : item->Questions()) ids.push_back(qid);
    ASSERT_GE(ids.size(), 2u);
    section.ListeningAnswers().Clear();
    // Only the first question gets a stored answer, "B". The sheet checks below still expect every
    // question id, so questions with no stored answer are written too.
    section.ListeningAnswers().Add(ids[0], "B");

    Serv().SetAnswerInfoFile(std::make_unique<TAnswerXML>(Serv().GetAutoTestInfoFileName()));
    Serv().SaveListeningAnswerToIni();
    EXPECT_TRUE(Serv().AnswerComplete());
    const std::string sheet = ReadFile(Serv().GetAutoTestInfoFileName());
    for (const auto& id : ids) EXPECT_NE(sheet.find("id=\"" + id + "\""), std::string::npos) << id;
    EXPECT_NE(sheet.find(">B</question>"), std::string::npos);
    EXPECT_NE(sheet.find("type=\"" + section.SecType() + "\""), std::string::npos);
    // Saving listening answers also packs the sheet; nothing else is in the package.
    EXPECT_EQ(PackageNames(), std::set<std::string>{"111111110001.xml"});

    // No answer sheet at all: logged, the package marked incomplete, nothing raised.
    Serv().SetAnswerInfoFile(nullptr);
    // With no answer sheet set, the error is logged, the package is marked incomplete, and no
    // exception escapes.
    EXPECT_NO_THROW(Serv().SaveListeningAnswerToIni());
    EXPECT_FALSE(Serv().AnswerComplete());
    EXPECT_TRUE(Log->Contains("[ERR]", "SaveListeningAnswerToIni err: "));
}

// ---- Clean-up and automation ----

TEST_F(ExamDataTest, CleanStuFolderKeepsThePackageAndThePaperFolder) {
    const std::string ans = Ds->StuAnsPath(), paper = Ds->StuPaperPath(), temp = Ds->TempPath();
    for (const char* f : {"a.wov", "b.WOV", "c.dat", "d.xml", "e.irp", "111111110001.oef", "notes.txt"})
        WriteFile(ans + f, "x");
    WriteFile(paper + "paper.xml", "x");
    WriteFile(paper + "L001/item.xml", "x");
    WriteFile(temp + "photo.jpg", "x");
    WriteFile(temp + "noext", "x");

    // In the answer folder, files ending in wov (any case), dat, xml and irp are removed; the .oef
    // package and the .txt file stay. The paper folder is emptied but kept, and temp is emptied,
    // including a file with no extension.
    Serv().CleanStuFolder();
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(ans)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"111111110001.oef", "notes.txt"}));
    EXPECT_TRUE(std::filesystem::is_directory(paper));
    EXPECT_TRUE(std::filesystem::is_empty(paper));
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    const auto messages = Log->Messages();
    const std::vector<std::string> expected{"CleanStuFolder begin",
                                            "FServManager.DatStruct.StuPaperPath : " + paper,
                                            "考试成功完成，清空考生数据文件！", "CleanStuFolder end"};
    std::vector<std::string> seen;
    // Other messages are filtered out. The four expected ones must each appear once and in this
    // order; a repeat or a swap would change seen.
    for (const auto& m : messages)
        if (std::find(expected.begin(), expected.end(), m) != expected.end()) seen.push_back(m);
    EXPECT_EQ(seen, expected);
}

TEST_F(ExamDataTest, AutomationOutputMapsStatusPicturesExactly) {
    std::vector<std::string> out;
    // Before a control is set, output is dropped without failing.
    Serv().DoOutputData("login", "login");  // no control yet: nothing, no failure
    Serv().SetAutoItControl([&](const std::string& d) { out.push_back(d); });
    // Matching is on the exact file name, so "choose.jpg" and "Recording.JPG" differ only in case
    // and still produce nothing. An unknown or empty name produces nothing as well.
    const std::pair<const char*, const char*> cases[] = {
        {"Choose.jpg", "step|choose"},
        {"ListenPrompt.jpg", "step|play"},
        {"Prepare.jpg", "step|prepare"},
        {"Wait.jpg", "step|wait"},
        {"Recording.jpg", "step|record"},
        {"choose.jpg", nullptr},
        {"Recording.JPG", nullptr},
        {"Other.jpg", nullptr},
        {"", nullptr},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        out.clear();
        Serv().DoOutputDataByExamStatusFile("step", file);
        if (expected)
            EXPECT_EQ(out, std::vector<std::string>{expected});
        else
            EXPECT_TRUE(out.empty());
    }
    out.clear();
    Serv().DoOutputData("login", "login");
    // Output is the name and the data joined by a bar.
    EXPECT_EQ(out, std::vector<std::string>{"login|login"});
}

}  // namespace
