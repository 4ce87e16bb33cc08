// The data and status commands over a temporary installation: the keys each
// flow answers, the common file keys, the start-up check, the oral-answer
// list, the section page data, "savedata" and "showstatus".
#include <gtest/gtest.h>

#include <climits>

#include "commands/uCmdData.h"
#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "foundation/uClientCfg.h"
#include "loginflow/LoginFlowTestUtil.h"
#include "support/LogCapture.h"

using namespace lftest;

namespace {

class DataCmdTest : public ::testing::Test {
  protected:
    // The file keys below need the task folders; the data structure is kept for building paths.
    void SetUp() override {
        ASSERT_NE(Seat.Page, nullptr);
        ASSERT_TRUE(Serv().CreateTaskDir());
        Ds = Serv().DatStruct();
        // Start-up leaves the seat marked as logged in; the checks below set it.
        GlobVar->SetIsLogined(false);
    }
    TServiceManager& Serv() { return *Seat.Serv; }
    // Builds a command of type T for the key, applies the optional set-up, runs it on the calling
    // thread and checks that it has left its command state.
    template <class T>
    std::string Get(const std::string& AKey, const std::function<void(T&)>& ASetUp = nullptr) {
        T cmd(AKey, &Serv());
        if (ASetUp) ASetUp(cmd);
        std::string result = cmd.Execute();
        EXPECT_FALSE(cmd.IsInCmd());
        return result;
    }
    // Compared as exact text, so the field order and spacing must match what the command writes.
    std::string CfgJson() {
        return R"({"prefix":"11111111","postfixN":4,"headphoneTime":10,"userIdType":2,"userIdDes":"准考证号"})";
    }

    LogCapture Log;
    LoginTree Tree;
    LoginSeat Seat{Tree};
    TDataStruct* Ds = nullptr;
};

TEST_F(DataCmdTest, EachFlowAnswersItsOwnKeys) {
    GlobVar->ClientCfg().LocalParam()->SetEcpId("07");
    Serv().StuInfo()->SetExamineeId("20260042");
    const std::string ans = Ds->StuAnsPath();
    const std::string snd = Ds->ThemeSoundPath();
    // A test count of 3 and a download result of 0, which come back through getaudiotestindex and
    // DownloadPaperCompleted.
    auto autoTest = [](TCmdGetDataAutoTest& c) {
        c.SetOnGetAutoTestCnt([] { return 3; });
        c.SetDownLoadTTPResult(0);
    };
    struct Case {
        const char* Flow;
        std::string Key;
        std::string Expected;
    };
    // Keys are matched without regard to letter case, as "SeatCode" shows. A key a flow does not
    // answer gives an empty reply. The login and audio-test flows both answer examcfg, while
    // autologinid gives the examinee id on the login page.
    const std::vector<Case> cases = {
        {"login", "SeatCode", "07"},
        {"login", "seatcode", "07"},
        {"login", "getexamidinfo", ""},
        {"login", "examcfg", CfgJson()},
        {"login", "autologinid", "20260042"},
        {"login", "getaudition", ""},
        {"autotest", "examcfg", CfgJson()},
        {"autotest", "getaudiotestindex", "3"},
        {"autotest", "DownloadPaperCompleted", "0"},
        {"autotest", "getaudition", R"({"PlayMusicFile":")" + ans + "AudioTest.wov\"}"},
        {"autotest", "getexamdata",
         R"({"PlayMusicFile":")" + snd + R"(PlayMusic.wav","RecordGuideFile":")" + snd +
             R"(RecordGuide.wav","OriginalFile":")" + snd + R"(Original.wav","AnswerPrompt":")" + snd +
             R"(AnswerPrompt.wav","AuditionFile":")" + ans +
             R"(AudioTest.wov","PreWaitTime":10,"IsAudioCheck":0})"},
        {"autotest", "autologinid", ""},  // environmentcheck 0: the common (empty) result
        {"autotest", "seatcode", ""},
        {"examin", "seatcode", ""},
        {"end", "getexamdata", ""},  // no good-bye prompt in the theme
        {"base", "nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Flow) + " " + c.Key);
        std::string got;
        // Picks the command type for the flow named in the case.
        if (std::string(c.Flow) == "login") got = Get<TCmdGetDataLogin>(c.Key);
        if (std::string(c.Flow) == "autotest") got = Get<TCmdGetDataAutoTest>(c.Key, autoTest);
        if (std::string(c.Flow) == "examin") got = Get<TCmdGetDataExamin>(c.Key);
        if (std::string(c.Flow) == "end") got = Get<TCmdGetDataExaminEnd>(c.Key);
        if (std::string(c.Flow) == "base") got = Get<TCmdGetDataBase>(c.Key);
        EXPECT_EQ(got, c.Expected);
    }
    // Only the audio-test flow logs the configuration object.
    EXPECT_EQ(Log.Count("examcfg: " + CfgJson()), 1);

    // With the environment check on, the audio-test page gets the seat number.
    GlobVar->ClientCfg().ClientCfgInfo()->SetEnvironmentcheck(1);
    // With the check on, the audio-test page gets the seat number; the login page still gets the
    // examinee id.
    EXPECT_EQ(Get<TCmdGetDataAutoTest>("autologinid"), "07");
    EXPECT_EQ(Get<TCmdGetDataLogin>("autologinid"), "20260042");
    // Each of these two commands logs the check once.
    EXPECT_EQ(Log.Count("TCmdGetClientData.Execute environmentcheck: 1"), 2);

    // The good-bye prompt once the theme has it.
    WriteFile(snd + "GoodByePrompt.wav", "RIFF");
    EXPECT_EQ(Get<TCmdGetDataExaminEnd>("getexamdata"),
              "{\"ExamEndPrompt\":\"" + snd + "GoodByePrompt.wav\"}");
}

TEST_F(DataCmdTest, CommonFileKeysFindTheFilesAndStayInTheirFolders) {
    WriteFile(Ds->TTPImgPath() + "Logo.PNG", "png");
    WriteFile(Ds->StuPaperPath() + "support/Action.js", "line1\nline2\n");
    WriteFile(Tree.Modules() + "support/Action.js", "modules copy");
    WriteFile(Tree.Modules() + "support/Only.css", "css");
    WriteFile(Tree.Root() + "secret.txt", "secret");
    struct Case {
        std::string Key;
        std::string Expected;
    };
    // The ttpfile and cssfile keys answer with the file's path. The actionfile key answers with
    // the file's contents, each line feed turned into carriage return plus line feed:
    // "line1\nline2\n" becomes "line1\r\nline2\r\n".
    const std::vector<Case> cases = {
        // The file name keeps the letter case the page sent.
        {"ttpfile::Logo.PNG", Ds->TTPImgPath() + "Logo.PNG"},
        {"ttpfile::missing.png", ""},
        // The paper's support folder first, then the modules'.
        {"actionfile::Action.js", "line1\r\nline2\r\n"},
        {"ACTIONFILE::Action.js", "line1\r\nline2\r\n"},
        {"cssfile::Only.css", Tree.Modules() + "support/Only.css"},
        {"cssfile::none.css", ""},
        // Names that leave the folder are refused.
        {"actionfile::../../secret.txt", ""},
        {"actionfile::" + Tree.Root() + "secret.txt", ""},
        {"ttpfile::../../../../secret.txt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key);
        EXPECT_EQ(Get<TCmdGetDataLogin>(c.Key), c.Expected);
        // The login and examination commands give the same answer for every common key.
        EXPECT_EQ(Get<TCmdGetDataExamin>(c.Key), c.Expected);
    }
    // The log shows which folder served each file; Action.js came from the paper's support folder,
    // not the modules'.
    EXPECT_TRUE(Log.Contains("[INF]", "cssFile: " + Tree.Modules() + "support/Only.css"));
    EXPECT_TRUE(Log.Contains("[INF]", "actionFile: " + Ds->StuPaperPath() + "support/Action.js"));
}

TEST_F(DataCmdTest, StartUpCheckListsTheStartUpErrorsThenTheDiskSpace) {
    // This seat started without a kernel: that error is listed.
    ASSERT_FALSE(Serv().InitErrList().empty());
    std::string errs;
    // Builds the quoted, comma-separated list: errors A and B give "A","B".
    for (const auto& e : Serv().InitErrList()) errs += (errs.empty() ? "\"" : ",\"") + e + "\"";

    // With 512 bytes configured, only the start-up errors are listed. The seat stays logged out,
    // and one "login|login" entry goes to AutoIt.
    EXPECT_EQ(Get<TCmdGetDataLogin>("initexamin"), "{\"errInf\":[" + errs + "]}");
    EXPECT_FALSE(GlobVar->IsLogined());
    EXPECT_EQ(Seat.AutoIt, std::vector<std::string>{"login|login"});
    EXPECT_TRUE(Log.Contains("[INF]", ";【binDriveFreeBytes】: 512"));

    // Raising the configured byte count to INT_MAX makes the disk check fail.
    GlobVar->ClientCfg().ClientCfgInfo()->SetBinDriveFreeBytes(INT_MAX);
    EXPECT_EQ(Get<TCmdGetDataLogin>("InitExamin"),
              "{\"errInf\":[" + errs + ",\"程序安装盘磁盘空间不足！\"]}");
    // The failing check marks the seat logged in, sends the disk-space notification, logs the
    // error and adds a second AutoIt entry.
    EXPECT_TRUE(GlobVar->IsLogined());
    EXPECT_TRUE(Seat.Page->WaitForNotification(WMDISKSPACEERROR, kLong));
    EXPECT_TRUE(Log.Contains("[ERR]", "程序安装盘磁盘空间不足！"));
    EXPECT_EQ(Seat.AutoIt.size(), 2u);
}

TEST_F(DataCmdTest, OralListAndSectionPageData) {
    // Two oral sections around a listening one. The title carries carriage-return and line-feed
    // entities, so that line breaks can be traced through.
    WriteFile(Ds->StuPaperPath() + "paper.xml", R"(<paper>
  <section name="S1" type="oral"><title>Read&#13;&#10;aloud&#13;one&#10;two</title>
    <item id="I1"><group><question id="Q1" num="1"/><question id="Q2" num="2"/></group></item>
  </section>
  <section name="L1" type="listen"><title>Listening</title>
    <item id="I2"><group><question id="Q3" num="3"/></group></item>
  </section>
  <section name="S2" type="oral"><title>Talk</title>
    <item id="I3"><group><question id="Q4" num="4"/></group></item>
  </section>
</paper>)");
    // The paper is reset so that this hand-written one replaces any paper already loaded.
    GlobVar->ResetPaper();
    ASSERT_TRUE(GlobVar->Paper().LoadPaper(Ds->StuPaperPath() + "paper.xml"));
    const std::string title = GlobVar->Paper().Sections()[0]->Title();
    // The loaded title keeps carriage return plus line feed, a lone carriage return and a lone
    // line feed.
    ASSERT_EQ(title, "Read\r\naloud\rone\ntwo");
    // Q1 is entered twice, so the list must keep duplicates and their order.
    for (const char* q : {"Q1", "Q2", "Q1"})
        Serv().OralList().push_back({"S1", TTripleNode{title, q, std::string("/a/") + q + ".wav"}});

    // Only oral sections appear, in paper order; S2 has no entries, so its items are empty.
    // Slashes are written as "\/", and the title's line breaks stay raw in this answer.
    const std::string oral =
        R"([{"title":"Read)"
        "\r\n"
        R"(aloud)"
        "\r"
        R"(one)"
        "\n"
        R"(two","items":[{"id":"Q1","audio":"\/a\/Q1.wav"},{"id":"Q2","audio":"\/a\/Q2.wav"},)"
        R"({"id":"Q1","audio":"\/a\/Q1.wav"}]},{"title":"Talk","items":[]}])";
    EXPECT_EQ(Get<TCmdGetDataExamin>("orallist"), oral);
    // The end command gives the same list, and its key also ignores letter case.
    EXPECT_EQ(Get<TCmdGetDataExaminEnd>("OralList"), oral);

    // The page data of the current section, line breaks written as escapes.
    GlobVar->Paper().SetSectionIndex(0);
    // The section's raw page data still holds the raw line breaks.
    const std::string raw = GlobVar->Paper().CurrentSection().Load(Ds->StuPaperPath(), "20260042", 0);
    ASSERT_NE(raw.find("Read\r\naloud\rone\ntwo"), std::string::npos) << raw;
    const std::string data = Get<TCmdGetDataExamin>("getexamdata");
    EXPECT_NE(data.find("Read\\r\\naloud\\rone\\ntwo"), std::string::npos) << data;
    // In the examination page data every break is written as an escape, so no raw carriage return
    // or line feed is left.
    EXPECT_EQ(data.find_first_of("\r\n"), std::string::npos);
}

TEST_F(DataCmdTest, SaveDataSetsOnlyTheAudioTestCount) {
    struct Case {
        std::string Args;
        bool Created;
        bool Executes;
        int Count;  // the count afterwards (starts at 1)
    };
    // The key ignores letter case, and the value is trimmed: " 4 " gives 4. Another key runs but
    // leaves the count unchanged. A value that is not a number throws in Execute, and arguments
    // without the separator throw in the constructor.
    const std::vector<Case> cases = {
        {"getaudiotestindex_@#@$@#@_3", true, true, 3},
        {"GetAudioTestIndex_@#@$@#@_ 4 ", true, true, 4},
        {"other_@#@$@#@_9", true, true, 1},
        {"getaudiotestindex_@#@$@#@_x", true, false, 1},
        {"getaudiotestindex", false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        int count = 1;
        std::unique_ptr<TCmdSaveData> cmd;
        try {
            // Construction can throw, which the Created column checks.
            cmd = std::make_unique<TCmdSaveData>(c.Args, &Serv());
        } catch (const std::exception&) {
        }
        ASSERT_EQ(cmd != nullptr, c.Created);
        if (!cmd) continue;
        cmd->SetOnSetAutoTestCnt([&count](int v) { count = v; });
        bool executed = true;
        try {
            EXPECT_EQ(cmd->Execute(), "");
        } catch (const std::exception&) {
            executed = false;
        }
        EXPECT_EQ(executed, c.Executes);
        EXPECT_FALSE(cmd->IsInCmd());
        // Only the matched key with a number changes the count from 1.
        EXPECT_EQ(count, c.Count);
    }
    // Without the audio-test flow's binding the key does nothing.
    TCmdSaveData plain("getaudiotestindex_@#@$@#@_3", &Serv());
    // Without the binding, the count key does nothing and still returns an empty reply.
    EXPECT_EQ(plain.Execute(), "");
}

TEST_F(DataCmdTest, ShowStatusShowsThePicture) {
    TCmdShowStatus cmd("Recording.jpg", &Serv());
    EXPECT_EQ(cmd.Execute(), "");
    EXPECT_FALSE(cmd.IsInCmd());
    const auto notes = Seat.Page->Notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Code(), WMSHOWSTATUS);
    // The second value of the notification carries the picture name, as sent.
    EXPECT_EQ(notes[0].Values[1].AsString(), "Recording.jpg");
}

}  // namespace
