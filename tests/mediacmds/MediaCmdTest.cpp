// The playback, recording and audio-check commands driven on the main thread
// with the real UI bridge and a scripted page: recordings and playback go
// through the seat's sound library on its virtual device, answer packages
// through Debian's 7-Zip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/uCmdMedia.h"
#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "content/uDataStruct.h"
#include "content/uGlobVar.h"
#include "content/uStuInfo.h"
#include "engines/uEngineManager.h"
#include "engines/uEngineSndUtil.h"
#include "engines/uSndUtilDriver.h"
#include "foundation/uThreadUtil.h"
#include "soundengine/FakeSndUtil.h"
#include "support/LogCapture.h"
#include "support/OffMain.h"
#include "support/ScriptedPage.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLong = 20000;  // generous bound for anything expected within about two seconds

// Both the configuring library instance and the engine's own instance load this path.
const std::string kLibrary = std::string(EC_SEAT_DIR) + "/kernel/libsndUtil.so";
// Names the answer package and the user model file in the answer folder.
const char* const kExamineeId = "20260001";

// 16 kHz mono 16-bit PCM: a tone of AMs milliseconds.
void WriteTone(const std::string& APath, int AMs) {
    // Multiplies before dividing, so whole milliseconds give exact frame counts. 300 ms gives
    // 16000*300/1000 = 4800 frames and 9600 data bytes; even 20000 ms gives only 320,000,000
    // before the division, well inside uint32.
    const uint32_t frames = 16000u * static_cast<uint32_t>(AMs) / 1000u;
    const uint32_t dataBytes = frames * 2;
    std::ofstream out(APath, std::ios::binary);
    // Writes each value's bytes as they lie in memory.
    auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts everything after itself: "WAVE" (4) + the fmt chunk header and body (8
    // + 16) + the data header (8) = 36, plus the samples.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    // PCM format 1, one channel, 16000 Hz, byte rate 16000 * 2 = 32000, block align 2 bytes, 16
    // bits per sample.
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    // A square wave of 20 samples at +6000 and then 20 at -6000, a 40-sample period, i.e. 400 Hz
    // at 16 kHz. -6000 is stored as its 16-bit two's-complement pattern.
    for (uint32_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>((i % 40 < 20) ? 6000 : -6000));
}

// A seat installation just large enough for the commands: bin/ with 7-Zip and
// its password setting, the answer folder, a one-question oral paper.
class MediaTree {
  public:
    MediaTree() {
        std::string tmpl = (fs::temp_directory_path() / "ec_mediacmds_XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and creates the folder, so runs get separate roots.
        // A failure throws before anything is written.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        FRoot = tmpl + "/";
        fs::create_directories(Bin());
        fs::create_directories(Kernel());
        fs::create_directories(AnswerDir());
        fs::create_directories(PaperDir());
        // Packaging uses the system 7-Zip through this link, with the password taken from the
        // settings file written next to it.
        fs::create_symlink("/usr/bin/7za", Bin() + "7za");
        std::ofstream(Bin() + TCompress7z::kSettingsFile)
            << "[Archive]\nDefaultPassword=" << TCompress7z::kBuiltInPassword << "\n";
        // One oral section S2 with item I9 (resource R9) holding Q8 and Q9. SetUp selects Q9, and
        // the expected sheet line takes its resid and type from here.
        std::ofstream(FRoot + "paper.xml") << R"(<paper>
  <section name="S2" type="oral"><title>Speaking</title>
    <item id="I9" ResIndexId="R9"><group><question id="Q8" num="8"/><question id="Q9" num="9"/></group></item>
  </section>
</paper>)";
    }
    ~MediaTree() {
        // Removal errors go to ec and are dropped, so the destructor does not throw.
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }
    MediaTree(const MediaTree&) = delete;
    MediaTree& operator=(const MediaTree&) = delete;

    const std::string& Root() const { return FRoot; }
    std::string Bin() const { return FRoot + "bin/"; }
    std::string Kernel() const { return FRoot + "kernel/"; }
    std::string AnswerDir() const { return FRoot + "answer/"; }
    std::string PaperDir() const { return FRoot + "paper/"; }
    // The tests treat this file's existence as proof that an answer was packaged.
    std::string Package() const { return AnswerDir() + kExamineeId + ".oef"; }

  private:
    std::string FRoot;
};

class MediaCmdTest : public ::testing::Test {
  protected:
    // Tree is declared before Seat, so its folders exist when the seat is built over its bin
    // folder.
    MediaCmdTest() : Seat(Tree.Bin()) {}

    // Each test starts from a freshly loaded paper set to S2/I9/Q9, so a recording registers
    // against Q9. The answer and paper folders point into the tree, and the answer sheet is new.
    void SetUp() override {
        ASSERT_NE(Seat.Page, nullptr);
        GlobVar->ResetPaper();
        ASSERT_TRUE(GlobVar->Paper().LoadPaper(Tree.Root() + "paper.xml"));
        GlobVar->Paper().SetSectionIndex(0);
        TSection& section = GlobVar->Paper().CurrentSection();
        section.SetCurItemId("I9");
        section.CurrentItem().SetCurQuestionId("Q9");
        Serv()->DatStruct()->SetStuAnsPath(Tree.AnswerDir());
        Serv()->DatStruct()->SetStuPaperPath(Tree.PaperDir());
        Serv()->StuInfo()->SetExamineeId(kExamineeId);
        Serv()->SetAnswerInfoFile(std::make_unique<TAnswerXML>(Serv()->GetAutoTestInfoFileName()));
    }
    void TearDown() override {
        // Drops the engine manager and answer sheet the test installed before the seat is
        // destroyed.
        Serv()->SetEngineMgr(nullptr);
        Serv()->SetAnswerInfoFile(nullptr);
    }

    // The engine manager over the seat's library on its virtual device;
    // AFailAfterMs > 0 makes the device fail after that long.
    void UseRealLibrary(int AFailAfterMs = 0) {
        // A separate instance of the library, used only to check that it loads and to set the
        // virtual device parameters before the engine's own instance is created. IsReady writes
        // the reason for a failure into error.
        Config = std::make_unique<TSndUtilLibrary>(kLibrary);
        std::string error;
        ASSERT_TRUE(Config->IsReady(error)) << error;
        Config->SetParam("device_backend", "virtual");
        Config->SetParam("virtual_capture_file", "");
        Config->SetParam("virtual_fail_open", "0");
        // With 0 the device does not fail; the device-error test passes 300 to break a 5-second
        // recording.
        Config->SetParam("virtual_fail_after_ms", std::to_string(AFailAfterMs));
        auto engine = std::make_unique<TEngineSndUtil>(std::make_unique<TSndUtilLibrary>(kLibrary));
        Engine = engine.get();
        Serv()->SetEngineMgr(std::make_unique<TEngineManager>(Tree.Kernel(), "", 0, std::move(engine)));
        // The engine must start, or the test stops here.
        ASSERT_TRUE(Engine->Start());
    }
    // The fake library lets a test drive engine events by hand with Emit and read the calls it
    // received with TakeCalls.
    void UseFakeLibrary() {
        auto fake = std::make_unique<TFakeSndUtil>();
        Fake = fake.get();
        auto engine = std::make_unique<TEngineSndUtil>(std::move(fake));
        Engine = engine.get();
        auto mgr = std::make_unique<TEngineManager>(Tree.Kernel(), "", 0, std::move(engine));
        mgr->SetWaits({std::chrono::milliseconds(30000), std::chrono::milliseconds(30000),
                       std::chrono::milliseconds(0)});
        Serv()->SetEngineMgr(std::move(mgr));
        ASSERT_TRUE(Engine->Start());
    }

    ScriptedPage& Page() { return *Seat.Page; }
    TServiceManager* Serv() { return Seat.Serv.get(); }
    std::string AnswerFile(const std::string& AName) { return Tree.AnswerDir() + AName; }

    // Returns false if the command is still running after kLong milliseconds, which the callers'
    // ASSERT_TRUE turns into a failure.
    static bool WaitFinished(const TCmdBase& ACmd) {
        return ScriptedPage::WaitUntil([&ACmd] { return !ACmd.IsInCmd(); }, kLong);
    }
    // Values holds the code at index 0, so index 1 is the first argument, e.g. the recording
    // length in WMRECORDBEGIN.
    std::vector<TVarArray> NotificationsOf(int ACode) {
        std::vector<TVarArray> out;
        for (const auto& n : Page().Notifications())
            if (n.Code() == ACode) out.push_back(n.Values);
        return out;
    }
    std::vector<std::string> CallbackArgs(const std::string& AName) {
        std::vector<std::string> out;
        for (const auto& c : Page().Callbacks(AName)) out.push_back(c.Args);
        return out;
    }
    // Searches for id="Q9" including its quotes, so an id such as Q90 does not match.
    bool SheetHasAnswer(const std::string& AQuestionId) {
        return Serv()->AnswerInfoFile()->ToText().find("id=\"" + AQuestionId + "\"") != std::string::npos;
    }

    MediaTree Tree;
    ScriptedSeat Seat;
    std::unique_ptr<TSndUtilLibrary> Config;
    TEngineSndUtil* Engine = nullptr;
    TFakeSndUtil* Fake = nullptr;
};

// ---------------------------------------------------------------- recording

TEST_F(MediaCmdTest, RecordedAnswerIsWrittenPackagedAndRegisteredForScoring) {
    UseRealLibrary();
    const std::string wav = AnswerFile("Q9.wav");
    const std::string dat = AnswerFile("Q9.dat");
    const std::string ppr = Tree.PaperDir() + "I9/Q9.ppr";
    // The arguments are callback|length|sound|scoring data|reference|category. A length of 1 is
    // held as FileLen 10, and 30 as 300.
    TCmdRecord cmd(rp_Answer, "rec-cb|1|" + wav + "|" + dat + "|" + ppr + "|read_chapter", Serv());
    // The constructor has already parsed the arguments and set the error type before Execute.
    EXPECT_EQ(cmd.FileLen(), 10);
    EXPECT_EQ(cmd.ErrType(), cet_RecErr);
    // Started here so the search below sees only lines from Execute on.
    LogCapture log;
    cmd.Execute();
    ASSERT_TRUE(WaitFinished(cmd));
    ASSERT_TRUE(Page().WaitForCallback("OnRecordEnd", kLong));
    EXPECT_EQ(CallbackArgs("OnRecordEnd"), std::vector<std::string>{"rec-cb"});
    EXPECT_TRUE(Page().Callbacks("OnRecordErr").empty());

    // The request the sound engine got, members in their fixed order.
    const std::string model = Tree.AnswerDir() + kExamineeId + ".irp";
    // The exact text also fixes the member order. identity is 0, and the user model file is the
    // answer folder plus the examinee id and ".irp".
    EXPECT_EQ(Engine->LastRecJson(),
              "{\"identity\":0,\"snd_file\":\"" + wav +
                  "\",\"time_len\":10,\"category\":\"read_chapter\",\"paper_file\":\"" + ppr +
                  "\",\"dist_file\":\"" + dat + "\",\"usermodel_file\":\"" + model + "\"}");
    // The scoring node.
    const std::vector<TEvalNode> nodes = Serv()->EngineMgr()->GetEvalNodeList();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].SectionName, "S2");
    EXPECT_EQ(nodes[0].QuestionId, "Q9");
    EXPECT_EQ(nodes[0].WavFile, wav);
    EXPECT_EQ(nodes[0].Param, "read_chapter");
    EXPECT_EQ(nodes[0].TimeLen, 10);
    // The kernel's files are kept only in client evaluation mode (not this seat's).
    EXPECT_EQ(nodes[0].DistDatFile, "");
    const int qIndex = GlobVar->Paper().CurrentSection().CurrentItem().CurQuestion().QuestionIndex();
    EXPECT_EQ(nodes[0].QuestionIndex, qIndex);
    // The log line joins these values with '|': section, question, wav, dat, category, reference,
    // model, identity, item index, question index and length.
    EXPECT_TRUE(log.Contains("[INF]", "TCmdRecord.AddEvalNode: S2|Q9|" + wav + "|" + dat + "|read_chapter|" +
                                          ppr + "|" + model + "|0|" + std::to_string(nodes[0].ItemIndex) +
                                          "|" + std::to_string(qIndex) + "|10"));

    // The answer sheet line, the lists and the package.
    EXPECT_NE(
        Serv()->AnswerInfoFile()->ToText().find("<question id=\"Q9\" resid=\"R9\" type=\"oral\" index=\"" +
                                                std::to_string(qIndex) + "\">Q9.wav</question>"),
        std::string::npos)
        << Serv()->AnswerInfoFile()->ToText();
    EXPECT_EQ(Serv()->AnswerFilesList(), std::vector<std::string>{"Q9.wav"});
    ASSERT_EQ(Serv()->OralList().size(), 1u);
    EXPECT_EQ(Serv()->OralList()[0].first, "S2");
    EXPECT_EQ(Serv()->OralList()[0].second.Div1, "Speaking");
    EXPECT_EQ(Serv()->OralList()[0].second.Div2, "Q9");
    EXPECT_EQ(Serv()->OralList()[0].second.Div3, wav);
    // A 44-byte file would be a header alone; anything larger holds samples.
    EXPECT_GT(fs::file_size(wav), 44u);
    ASSERT_TRUE(fs::exists(Tree.Package()));
    EXPECT_TRUE(OffMain([&] { return Serv()->CheckAnswerOEF(Tree.Package()); }));
    EXPECT_TRUE(Serv()->AnswerComplete());

    // Progress and window notifications: begin with the length, end.
    ASSERT_EQ(NotificationsOf(WMRECORDBEGIN).size(), 1u);
    EXPECT_EQ(NotificationsOf(WMRECORDBEGIN)[0][1].AsInt(), 10);
    EXPECT_EQ(NotificationsOf(WMRECORDEND).size(), 1u);
    ASSERT_NE(cmd.BaseWaitCmd(), nullptr);
    EXPECT_EQ(cmd.BaseWaitCmd()->WaitType(), wt_Prg);
    EXPECT_EQ(cmd.BaseWaitCmd()->WaitTime(), 1000);
    EXPECT_TRUE(NotificationsOf(WMDEVICEERROR).empty());
}

TEST_F(MediaCmdTest, RecordingStoppedByTheNextCommandWritesItsAnswerWithoutCallback) {
    UseRealLibrary();
    const std::string wav = AnswerFile("Q9.wav");
    // Empty scoring-data and reference fields are accepted for an answer recording.
    auto cmd = std::make_unique<TCmdRecord>(rp_Answer, "rec-cb|30|" + wav + "|||c", Serv());
    EXPECT_EQ(cmd->FileLen(), 300);
    cmd->Execute();
    ASSERT_TRUE(Page().WaitForNotification(WMRECORDBEGIN, kLong));
    EXPECT_EQ(NotificationsOf(WMRECORDBEGIN)[0][1].AsInt(), 300);
    // The wait covers the whole 30 s and counts 300 steps, one per FileLen unit.
    EXPECT_EQ(cmd->BaseWaitCmd()->WaitTime(), 30000);
    EXPECT_EQ(cmd->BaseWaitCmd()->TotalCnt(), 300);

    // The dispatcher's way: stop, wait, destroy, then the next command.
    cmd->Stop(false);
    ASSERT_TRUE(WaitFinished(*cmd));
    // The answer is checked only after destruction, so it must be written by the time the stopped
    // command is gone.
    cmd.reset();
    EXPECT_TRUE(SheetHasAnswer("Q9"));
    EXPECT_EQ(Serv()->AnswerFilesList(), std::vector<std::string>{"Q9.wav"});
    EXPECT_EQ(Serv()->OralList().size(), 1u);
    EXPECT_TRUE(OffMain([&] { return Serv()->CheckAnswerOEF(Tree.Package()); }));
    EXPECT_EQ(NotificationsOf(WMRECORDEND).size(), 1u);

    // The stop command finishes at once and answers with its own argument; the stopped recording
    // sends no OnRecordEnd of its own.
    TCmdRecordStop stop("stop-cb", Serv());
    stop.Execute();
    EXPECT_FALSE(stop.IsInCmd());
    ASSERT_TRUE(Page().WaitForCallback("OnRecordEnd", kLong));
    // Gives a late OnRecordEnd carrying "rec-cb" time to arrive, so the exact comparison would
    // catch it.
    ScriptedPage::RunEventsFor(200);
    EXPECT_EQ(CallbackArgs("OnRecordEnd"), std::vector<std::string>{"stop-cb"});
}

TEST_F(MediaCmdTest, RecordingStoppedDirectlyWritesNothing) {
    UseRealLibrary();
    TCmdRecord cmd(rp_Answer, "rec-cb|30|" + AnswerFile("Q9.wav") + "|||c", Serv());
    cmd.Execute();
    ASSERT_TRUE(Page().WaitForNotification(WMRECORDBEGIN, kLong));
    // Stop(true) ends the command at once without waiting for the library. No answer, list entry,
    // package or callback follows; only WMRECORDEND is still sent.
    cmd.Stop(true);
    EXPECT_FALSE(cmd.IsInCmd());
    ScriptedPage::RunEventsFor(300);
    EXPECT_FALSE(SheetHasAnswer("Q9"));
    EXPECT_TRUE(Serv()->AnswerFilesList().empty());
    EXPECT_TRUE(Serv()->OralList().empty());
    EXPECT_FALSE(fs::exists(Tree.Package()));
    EXPECT_TRUE(Page().Callbacks("OnRecordEnd").empty());
    EXPECT_EQ(NotificationsOf(WMRECORDEND).size(), 1u);
}

TEST_F(MediaCmdTest, DeviceErrorTakesTheErrorPathAndWritesNoAnswer) {
    // The device fails 300 ms into the 5-second recording.
    UseRealLibrary(300);
    std::vector<TCmdErrType> errors;
    TCmdRecord cmd(rp_Answer, "rec-cb|5|" + AnswerFile("Q9.wav") + "|||c", Serv());
    cmd.SetOnCmdErr([&errors](TCmdErrType AType) { errors.push_back(AType); });
    LogCapture log;
    cmd.Execute();
    ASSERT_TRUE(WaitFinished(cmd));
    ASSERT_TRUE(Page().WaitForCallback("OnRecordErr", kLong));
    ASSERT_TRUE(Page().WaitForNotification(WMDEVICEERROR, kLong));
    EXPECT_EQ(CallbackArgs("OnRecordErr"), std::vector<std::string>{"rec-cb"});
    EXPECT_TRUE(Page().Callbacks("OnRecordEnd").empty());
    // The command's error handler hears of it exactly once, with the recording error type set in
    // the constructor.
    EXPECT_EQ(errors, std::vector<TCmdErrType>{cet_RecErr});
    EXPECT_EQ(NotificationsOf(WMRECORDEND).size(), 1u);
    EXPECT_FALSE(SheetHasAnswer("Q9"));
    EXPECT_TRUE(Serv()->AnswerFilesList().empty());
    EXPECT_FALSE(fs::exists(Tree.Package()));
    EXPECT_TRUE(log.Contains("", "DoRecordErr start"));
    EXPECT_TRUE(log.Contains("", "DoRecordErr end"));
    // The progress wait has ended as well.
    EXPECT_FALSE(cmd.BaseWaitCmd()->IsInCmd());
}

TEST_F(MediaCmdTest, PathsOutsideTheExamineesFoldersAreRefusedAndNothingIsWritten) {
    UseFakeLibrary();
    const std::string victim = Tree.Root() + "victim.txt";
    std::ofstream(victim) << "keep";
    // Both links lie inside the answer folder but lead out of it, one to a file and one to the
    // tree root. Their refusal shows that the check resolves links instead of comparing the text
    // of the path.
    fs::create_symlink(victim, AnswerFile("link.wav"));
    fs::create_symlink(Tree.Root(), AnswerFile("up"));
    const std::string wav = AnswerFile("Q9.wav");
    struct Case {
        std::string Sound, Dat, Ppr, Refused;
    };
    // The sound must be an absolute path in the answer folder, so the bare "Q9.wav" is refused.
    // The scoring data must be in the answer folder, so the paper folder is refused, and the
    // reference may be in the answer or the paper folder. Each case breaks only the field named in
    // Refused.
    const Case cases[] = {
        {victim, "", "", "the recording"},
        {AnswerFile("../victim.txt"), "", "", "the recording"},
        {AnswerFile("link.wav"), "", "", "the recording"},
        {AnswerFile("up/victim.txt"), "", "", "the recording"},
        {"Q9.wav", "", "", "the recording"},
        {wav, victim, "", "the scoring data file"},
        {wav, AnswerFile("x/../../victim.txt"), "", "the scoring data file"},
        {wav, Tree.PaperDir() + "Q9.dat", "", "the scoring data file"},
        {wav, AnswerFile("Q9.dat"), "/etc/passwd", "the reference file"},
        {wav, AnswerFile("Q9.dat"), AnswerFile("up/victim.txt"), "the reference file"},
    };
    // Drops the calls made so far, so the check after the loop sees only those of the refused
    // commands.
    Fake->TakeCalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sound + "|" + c.Dat + "|" + c.Ppr);
        Page().ClearRecords();
        TCmdRecord cmd(rp_Answer, "r-cb|30|" + c.Sound + "|" + c.Dat + "|" + c.Ppr + "|read_chapter", Serv());
        // Execute itself returns the refusal, prefixed with "record refused: " and the field, and
        // the command is over at once; the page still gets OnRecordErr.
        const std::string answer = cmd.Execute();
        EXPECT_EQ(answer.rfind("record refused: " + c.Refused + " ", 0), 0u) << answer;
        EXPECT_FALSE(cmd.IsInCmd());
        ASSERT_TRUE(Page().WaitForCallback("OnRecordErr", kLong));
        EXPECT_EQ(CallbackArgs("OnRecordErr"), std::vector<std::string>{"r-cb"});
    }
    // None of the refused commands started a recording in the library.
    for (const std::string& call : Fake->TakeCalls()) EXPECT_NE(call.rfind("Record", 0), 0u) << call;
    EXPECT_TRUE(Serv()->EngineMgr()->GetEvalNodeList().empty());
    EXPECT_TRUE(Serv()->AnswerFilesList().empty());
    EXPECT_FALSE(SheetHasAnswer("Q9"));
    EXPECT_FALSE(fs::exists(Tree.Package()));
    std::ifstream in(victim);
    // The file outside the folders still holds exactly what it was given.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // Inside the folders, with a reference from the paper folder, it records.
    TCmdRecord ok(rp_Answer,
                  "r-cb|30|" + wav + "|" + AnswerFile("Q9.dat") + "|" + Tree.PaperDir() + "r.txt|c", Serv());
    EXPECT_EQ(ok.Execute(), "");
    EXPECT_TRUE(ok.IsInCmd());
    const auto calls = Fake->TakeCalls();
    // The library is asked to record this path with the length 300, from 30 s.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Record " + wav + " 300"), calls.end());
    // Stops the running recording before ok leaves scope.
    ok.Stop(false);
}

TEST_F(MediaCmdTest, RecordArgumentsAreCheckedInTheConstructor) {
    struct Case {
        const char* Args;
        bool Valid;
        int FileLen;
    };
    // Six fields are needed, and the length is trimmed (" 2 " gives 20) and must be a whole number
    // in range. A missing category field, letters, a decimal, an empty length, 9999999999 and an
    // empty string all throw; an empty category is accepted.
    const Case cases[] = {
        {"cb|30|a.wav|a.dat|a.ppr|c", true, 300}, {"cb| 2 |a.wav|d|p|", true, 20},
        {"cb|30|a.wav|a.dat|a.ppr", false, 0},    {"cb|x|a.wav|d|p|c", false, 0},
        {"cb|1.5|a.wav|d|p|c", false, 0},         {"cb||a.wav|d|p|c", false, 0},
        {"cb|9999999999|a.wav|d|p|c", false, 0},  {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        if (c.Valid) {
            TCmdRecord cmd(rp_Answer, c.Args, Serv());
            EXPECT_EQ(cmd.FileLen(), c.FileLen);
            EXPECT_EQ(cmd.SoundFile(), "a.wav");
        } else {
            EXPECT_THROW(TCmdRecord(rp_Answer, c.Args, Serv()), std::exception);
        }
    }
}

// ---------------------------------------------------------------- playback

TEST_F(MediaCmdTest, PlayCallsThePageBackAtItsEnd) {
    UseRealLibrary();
    const std::string tone = Tree.Root() + "tone.wav";
    WriteTone(tone, 300);
    struct Case {
        const char* CallBack;
        int EndFlag;
    };
    // A callback named "_continuation" gets end flag 1 in WMPLAYEND, and other names get 0. The
    // page is cleared each round, so the counts are per case.
    for (const Case& c : {Case{"p-cb", 0}, Case{"_continuation", 1}}) {
        SCOPED_TRACE(c.CallBack);
        Page().ClearRecords();
        TCmdPlay cmd(std::string(c.CallBack) + "|" + tone, Serv());
        cmd.Execute();
        ASSERT_TRUE(WaitFinished(cmd));
        ASSERT_TRUE(Page().WaitForCallback("OnPlayEnd", kLong));
        EXPECT_EQ(CallbackArgs("OnPlayEnd"), std::vector<std::string>{c.CallBack});
        EXPECT_EQ(NotificationsOf(WMPLAYBEGIN).size(), 1u);
        ASSERT_EQ(NotificationsOf(WMPLAYEND).size(), 1u);
        EXPECT_EQ(NotificationsOf(WMPLAYEND)[0][1].AsInt(), c.EndFlag);
        EXPECT_TRUE(NotificationsOf(WMAUDIOFILEMISSING).empty());
    }
}

TEST_F(MediaCmdTest, PlayOfAMissingFileEndsAtOnce) {
    UseRealLibrary();
    TCmdPlay cmd("p-cb|" + Tree.Root() + "missing.wav", Serv());
    // A missing file ends within Execute. There is no WMPLAYBEGIN, only WMPLAYEND followed by the
    // missing-file notification, and OnPlayEnd still comes.
    cmd.Execute();
    EXPECT_FALSE(cmd.IsInCmd());
    ASSERT_TRUE(Page().WaitForCallback("OnPlayEnd", kLong));
    EXPECT_EQ(CallbackArgs("OnPlayEnd"), std::vector<std::string>{"p-cb"});
    EXPECT_EQ(Page().NotificationCodes(), (std::vector<int>{WMPLAYEND, WMAUDIOFILEMISSING}));
}

TEST_F(MediaCmdTest, StopPlayGivesExactlyOneOnPlayEndWithItsOwnArgument) {
    UseRealLibrary();
    const std::string tone = Tree.Root() + "long.wav";
    // A 20-second tone keeps the playback running until the stop.
    WriteTone(tone, 20000);
    auto play = std::make_unique<TCmdPlay>("p-cb|" + tone, Serv());
    play->Execute();
    ASSERT_TRUE(Page().WaitForNotification(WMPLAYBEGIN, kLong));
    // Stopped, waited for and destroyed before the stop command runs. The stop command's OnPlayEnd
    // must be the only one, and the pause after it gives a stray one time to show.
    play->Stop(false);
    ASSERT_TRUE(WaitFinished(*play));
    play.reset();
    TCmdPlayStop stop("stop-cb", Serv());
    stop.Execute();
    EXPECT_FALSE(stop.IsInCmd());
    ASSERT_TRUE(Page().WaitForCallback("OnPlayEnd", kLong));
    ScriptedPage::RunEventsFor(300);
    EXPECT_EQ(CallbackArgs("OnPlayEnd"), std::vector<std::string>{"stop-cb"});
    EXPECT_EQ(NotificationsOf(WMPLAYEND).size(), 1u);
}

TEST_F(MediaCmdTest, ListenAuditionShowsTheWaveFormInsteadOfEnergy) {
    UseRealLibrary();
    const std::string tone = Tree.Root() + "tone.wav";
    WriteTone(tone, 1000);
    // Constructing a play with this callback already shows the player panel with 5, before
    // Execute. At the end the panel gets 6, right after WMPLAYEND.
    TCmdPlay cmd("_listenaudition|" + tone, Serv());
    // The player panel comes up as soon as the command exists.
    ASSERT_TRUE(Page().WaitForNotification(WMVOICEADJUST, kLong));
    ASSERT_EQ(Page().Notifications().size(), 1u);
    EXPECT_EQ(Page().Notifications()[0].Values, (TVarArray{WMVOICEADJUST, true, 5}));
    cmd.Execute();
    ASSERT_TRUE(WaitFinished(cmd));
    ASSERT_TRUE(Page().WaitForCallback("OnPlayEnd", kLong));
    EXPECT_EQ(CallbackArgs("OnPlayEnd"), std::vector<std::string>{"_listenaudition"});
    // Playback under this callback reports the wave form instead of energy. An empty wave form
    // comes when the scan begins, and the gathered one, without a trailing '|', when it ends; both
    // carry 2 at index 3.
    EXPECT_TRUE(NotificationsOf(WMPLAYENERGY).empty());
    const auto waves = NotificationsOf(WMWAVEFORM);
    ASSERT_EQ(waves.size(), 2u);  // scan begin (empty) and scan end (the gathered wave form)
    EXPECT_EQ(waves[0][2].AsString(), "");
    EXPECT_NE(waves[1][2].AsString(), "");
    EXPECT_NE(waves[1][2].AsString().back(), '|');
    for (const auto& w : waves) EXPECT_EQ(w[3].AsInt(), 2);
    const auto codes = Page().NotificationCodes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(std::vector<int>(codes.end() - 2, codes.end()), (std::vector<int>{WMPLAYEND, WMVOICEADJUST}));
    EXPECT_EQ(NotificationsOf(WMPLAYEND)[0][1].AsInt(), 0);
    EXPECT_EQ(NotificationsOf(WMVOICEADJUST).back(), (TVarArray{WMVOICEADJUST, true, 6}));
}

TEST_F(MediaCmdTest, SyncPlayReturnsAfterTheSound) {
    UseRealLibrary();
    const std::string tone = Tree.Root() + "tone.wav";
    WriteTone(tone, 300);
    TCmdSyncPlay cmd(tone, Serv());
    // Execute blocks for the sound, so a 300 ms tone must take at least 250 ms, and nothing is
    // called back.
    const int64_t start = GetTickCountMs();
    cmd.Execute();
    EXPECT_GE(GetTickCountMs() - start, 250);  // paced to the wall clock
    EXPECT_FALSE(cmd.IsInCmd());
    EXPECT_TRUE(Page().CallbackNames().empty());
}

// ---------------------------------------------------------------- audio test
TEST_F(MediaCmdTest, AudioTestRecordingShowsItsPanelAndWritesNoAnswer) {
    UseFakeLibrary();
    // For an audio test the given path and length are ignored. The sound goes to AudioTest.wov in
    // the answer folder, FileLen is 10, the wait is a 10000 ms audition wait, and the library is
    // asked to record for 100.
    TCmdRecord cmd(rp_AudioTest, "at-cb|60|ignored.wav|d|p|c", Serv());
    cmd.Execute();
    EXPECT_EQ(cmd.SoundFile(), AnswerFile("AudioTest.wov"));
    EXPECT_EQ(cmd.FileLen(), 10);
    EXPECT_EQ(cmd.BaseWaitCmd()->WaitType(), wt_Audition);
    EXPECT_EQ(cmd.BaseWaitCmd()->WaitTime(), 10000);
    const auto calls = Fake->TakeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Record " + AnswerFile("AudioTest.wov") + " 100"),
              calls.end());
    // The first WMWAVEFORM (empty, type 2) is sent at the start, so the emitted data arrives as
    // the second.
    Fake->Emit(sunt_WaveForm, "1,2,3");
    ASSERT_TRUE(Page().WaitForNotification(WMWAVEFORM, kLong, 2));
    Fake->Emit(sunt_RecordEnd, "{\"err_code\":0}");
    ASSERT_TRUE(WaitFinished(cmd));
    ASSERT_TRUE(Page().WaitForCallback("OnRecordEnd", kLong));
    EXPECT_EQ(CallbackArgs("OnRecordEnd"), std::vector<std::string>{"at-cb"});
    std::vector<TVarArray> shown;
    for (const auto& n : Page().Notifications()) {
        if (n.Code() == WMWAVEFORM || n.Code() == WMRECORDBEGIN || n.Code() == WMVOICEADJUST ||
            n.Code() == WMRECORDEND)
            shown.push_back(n.Values);
    }
    // The panel gets 1 at the begin and 2 at the end, and the emitted wave form arrives with type
    // 1.
    EXPECT_EQ(shown, (std::vector<TVarArray>{{WMWAVEFORM, 0, "", 2},
                                             {WMRECORDBEGIN, 10},
                                             {WMVOICEADJUST, true, 1},
                                             {WMWAVEFORM, 0, "1,2,3", 1},
                                             {WMRECORDEND},
                                             {WMVOICEADJUST, true, 2}}));
    // The audio test leaves no answer file, sheet line or scoring node.
    EXPECT_TRUE(Serv()->AnswerFilesList().empty());
    EXPECT_FALSE(SheetHasAnswer("Q9"));
    EXPECT_TRUE(Serv()->EngineMgr()->GetEvalNodeList().empty());
}

TEST_F(MediaCmdTest, DeviceErrorAfterAStopStillReachesTheErrorPath) {
    struct Case {
        TRecordPurpose Purpose;
        bool PageHearsOfIt;
    };
    // The audio test tells the page about the error; an answer recording does not.
    for (const Case& c : {Case{rp_AudioTest, true}, Case{rp_Answer, false}}) {
        SCOPED_TRACE(static_cast<int>(c.Purpose));
        // Each round installs a new fake engine, replacing the one before.
        UseFakeLibrary();
        Page().ClearRecords();
        std::vector<TCmdErrType> errors;
        TCmdRecord cmd(c.Purpose, "e-cb|30|" + AnswerFile("Q9.wav") + "|||c", Serv());
        cmd.SetOnCmdErr([&errors](TCmdErrType AType) { errors.push_back(AType); });
        cmd.Execute();
        cmd.Stop(false);
        EXPECT_TRUE(cmd.IsInCmd());  // the library accepted the stop: its end is awaited
        EXPECT_TRUE(cmd.IsNeedForceEnd());
        // A nonzero err_code in the late end sends the stopped recording down the error path.
        Fake->Emit(sunt_RecordEnd, "{\"err_code\":39169}");
        ASSERT_TRUE(WaitFinished(cmd));
        ASSERT_TRUE(Page().WaitForNotification(WMDEVICEERROR, kLong));
        EXPECT_EQ(errors, std::vector<TCmdErrType>{cet_RecErr});
        EXPECT_EQ(Page().Callbacks("OnRecordErr").size(), c.PageHearsOfIt ? 1u : 0u);
        EXPECT_TRUE(Page().Callbacks("OnRecordEnd").empty());
        EXPECT_TRUE(Serv()->AnswerFilesList().empty());
        EXPECT_FALSE(SheetHasAnswer("Q9"));
    }
}

TEST_F(MediaCmdTest, ForceEndAfterAnAcceptedStopWritesNothingAndIgnoresTheLateEnd) {
    UseFakeLibrary();
    TCmdRecord cmd(rp_Answer, "f-cb|30|" + AnswerFile("Q9.wav") + "|||c", Serv());
    cmd.Execute();
    cmd.Stop(false);
    ASSERT_TRUE(cmd.IsInCmd());
    // ForceEnd ends a stopped recording that is still awaiting its end. The end the library sends
    // afterwards is ignored: there is one WMRECORDEND, no answer and no callback.
    cmd.ForceEnd();
    EXPECT_FALSE(cmd.IsInCmd());
    Fake->Emit(sunt_RecordEnd, "{\"err_code\":0}");
    ScriptedPage::RunEventsFor(300);
    EXPECT_EQ(NotificationsOf(WMRECORDEND).size(), 1u);
    EXPECT_TRUE(Serv()->AnswerFilesList().empty());
    EXPECT_FALSE(SheetHasAnswer("Q9"));
    EXPECT_TRUE(Page().CallbackNames().empty());
}

TEST_F(MediaCmdTest, CheckAudioAnswersTheAdviceForEachQualityCode) {
    UseFakeLibrary();
    // The check needs AudioTest.wov to exist, and a few bytes are enough for the fake.
    std::ofstream(AnswerFile("AudioTest.wov")) << "RIFF";
    struct Case {
        int Code;
        std::string Advice;
    };
    const std::string device = "您的录音设备连接不正常，请联系监考老师解决。";
    // Codes not in the table, 0 and 12345, answer with empty advice. Two different codes share the
    // same advice.
    const Case cases[] = {
        {28673, "您的录音音量过小，请适当调高录音音量，若该问题一直存在，请联系监考老师。"},
        {28679, "您的录音噪音过大，请重新试音。如果问题一直存在，请联系监考老师。"},
        {28689, device},
        {28706, "录音音量过大，导致录音效果已失真，请调低录音音重新试音。如果问题一直存在，请联系监考老师。"},
        {39321, device},
        {0, ""},
        {12345, ""},
    };
    size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        Page().ClearRecords();
        TCmdCheckAudio cmd("ignored", Serv());
        cmd.Execute();
        ++asked;
        // Each check hands the fake one more user-data value. The end is emitted with the newest
        // value so that it reaches this command.
        ASSERT_TRUE(PumpUntil([&] { return Fake->CheckUserData().size() == asked; }));
        Fake->Emit(sunt_AudioCheckEnd, "{\"err_code\":" + std::to_string(c.Code) + "}",
                   Fake->CheckUserData().back());
        ASSERT_TRUE(WaitFinished(cmd));
        ASSERT_TRUE(Page().WaitForCallback("OnCheckAudioEnd", kLong));
        EXPECT_EQ(CallbackArgs("OnCheckAudioEnd"), std::vector<std::string>{c.Advice});
    }
}

TEST_F(MediaCmdTest, CheckAudioDestroyedBeforeItsAnswerCallsNobody) {
    UseFakeLibrary();
    std::ofstream(AnswerFile("AudioTest.wov")) << "RIFF";
    auto cmd = std::make_unique<TCmdCheckAudio>("", Serv());
    cmd->Execute();
    ASSERT_TRUE(PumpUntil([&] { return Fake->CheckUserData().size() == 1u; }));
    cmd.reset();  // the worker is still waiting for the check's answer
    // The end carries the destroyed command's user data, and nothing may call the page for it.
    Fake->Emit(sunt_AudioCheckEnd, "{\"err_code\":28673}", Fake->CheckUserData().back());
    ScriptedPage::RunEventsFor(500);
    EXPECT_TRUE(Page().Callbacks("OnCheckAudioEnd").empty());
}

TEST_F(MediaCmdTest, AuditionResultRecordsTheExamineesVerdict) {
    struct Case {
        const char* Args;
        std::vector<int> Calls;
        std::string Status;
    };
    // The argument is trimmed (" 1 " gives 1). A non-number calls nobody and adds no status entry.
    const Case cases[] = {
        {" 1 ", {1}, "status=成功"},
        {"0", {0}, "status=失败"},
        {"yes", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        // Cleared so each case's status entry is checked on its own.
        Serv()->AuditionInfo().clear();
        std::vector<int> calls;
        TCmdAuditionResult cmd(c.Args, Serv());
        cmd.SetOnAuditionResult([&calls](int AFlag) { calls.push_back(AFlag); });
        cmd.Execute();
        EXPECT_FALSE(cmd.IsInCmd());
        EXPECT_EQ(calls, c.Calls);
        const auto& info = Serv()->AuditionInfo();
        if (c.Status.empty()) {
            EXPECT_TRUE(info.empty());
        } else {
            EXPECT_NE(std::find(info.begin(), info.end(), c.Status), info.end());
        }
    }
}

}  // namespace
