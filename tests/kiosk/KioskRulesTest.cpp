// The blocking rules on their own, the exit password's digest and
// examclient-setup on a copy of the shipped configuration.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <QProcess>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/uExitPassword.h"
#include "app/uRaKeyBlock.h"
#include "foundation/uClientCfg.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Modifier bits as they appear in an X key event's state field; Mod1 is Alt here.
constexpr uint16_t kNone = 0, kCtrl = XCB_MOD_MASK_CONTROL, kAlt = XCB_MOD_MASK_1,
                   kShift = XCB_MOD_MASK_SHIFT;

TEST(KeyBlockRules, EachRuleBlocksItsCombinationOnly) {
    TKeyBlockRules all;
    // Every combination rule is on, but not Ctrl. This lets the table show that Ctrl+A passes
    // without that rule.
    all.CtrlAltDelete = all.AltTab = all.CtrlEsc = all.AltEsc = all.CtrlEnter = all.CustomKey = all.Power =
        all.Sleep = all.WinApps = all.CtrlAltEnter = all.AltF4 = true;
    all.CustomKeyCode = XK_Pause;
    // Only the Ctrl rule is set, so the cases can isolate what it blocks.
    TKeyBlockRules ctrl;
    ctrl.Ctrl = true;
    const TKeyBlockRules none;
    struct Case {
        const TKeyBlockRules* Rules;
        uint32_t Keysym;
        uint16_t State;
        bool Press;
        bool Blocked;
        const char* What;
    };
    // F1 and F11 are blocked even with no rule set, and F11 on release too. The Ctrl rule blocks
    // only the press of another key while Ctrl is held. It does not block that key's release, a
    // press of either Ctrl key, or the key pressed alone.
    const Case cases[] = {
        {&none, XK_F1, kNone, true, true, "F1 always"},
        {&none, XK_F11, kShift, false, true, "F11 always, release too"},
        {&all, XK_F12, kNone, true, false, "F12 passes"},
        {&none, XK_Tab, kAlt, true, false, "Alt+Tab without its rule"},
        {&all, XK_Tab, kAlt, true, true, "Alt+Tab"},
        {&all, XK_ISO_Left_Tab, kAlt | kShift, true, true, "Alt+Shift+Tab"},
        {&all, XK_Tab, kNone, true, false, "Tab alone"},
        {&all, XK_F4, kAlt, false, true, "Alt+F4"},
        {&all, XK_Escape, kCtrl, true, true, "Ctrl+Esc"},
        {&all, XK_Escape, kAlt, true, true, "Alt+Esc"},
        {&all, XK_Escape, kNone, true, false, "Esc alone"},
        {&all, XK_Return, kCtrl, true, true, "Ctrl+Enter"},
        {&all, XK_KP_Enter, kCtrl | kAlt, true, true, "Ctrl+Alt+keypad Enter"},
        {&all, XK_Return, kNone, true, false, "Enter alone"},
        {&all, XK_Delete, kCtrl | kAlt, true, true, "Ctrl+Alt+Delete"},
        {&all, XK_Delete, kCtrl, true, false, "Ctrl+Delete"},
        {&all, XK_Super_L, kNone, true, true, "left Windows key"},
        {&all, XK_Menu, kNone, true, true, "application key"},
        {&all, XF86XK_PowerOff, kNone, true, true, "power key"},
        {&all, XF86XK_Sleep, kNone, true, true, "sleep key"},
        {&all, XK_Pause, kNone, true, true, "the custom key"},
        {&all, XK_a, kCtrl, true, false, "Ctrl+A without BlockCtrl"},
        {&ctrl, XK_a, kCtrl, true, true, "Ctrl+A"},
        {&ctrl, XK_a, kCtrl, false, false, "release of A while Ctrl is held"},
        {&ctrl, XK_Control_L, kNone, true, false, "the press of Ctrl"},
        {&ctrl, XK_Control_R, kCtrl, true, false, "the second Ctrl"},
        {&ctrl, XK_a, kNone, true, false, "A alone"},
    };
    // What names the failing case in the report.
    for (const Case& c : cases) EXPECT_EQ(c.Blocked, c.Rules->Blocks(c.Keysym, c.State, c.Press)) << c.What;
    TKeyBlockRules unset;
    // The custom rule with its default code of 0 must not turn keysym 0 into a blocked key.
    unset.CustomKey = true;  // CustomKeyCode 0 names no key
    EXPECT_FALSE(unset.Blocks(0, kNone, true));
}

TEST(ExitPassword, DigestIsSaltedAndVerifiesOnlyTheRightPassword) {
    // Two digests of the same password must differ, so each hash carries its own salt.
    const std::string a = HashExitPassword("Invigilator-7");
    const std::string b = HashExitPassword("Invigilator-7");
    EXPECT_NE(a, b) << "no salt";
    EXPECT_EQ(std::string::npos, a.find("Invigilator")) << "stored in the clear";
    EXPECT_TRUE(VerifyExitPassword(a, "Invigilator-7"));
    EXPECT_TRUE(VerifyExitPassword(b, "Invigilator-7"));
    EXPECT_FALSE(VerifyExitPassword(a, "invigilator-7"));
    EXPECT_FALSE(VerifyExitPassword(a, ""));
    std::string tampered = a;
    // Flips one character three from the end of the digest, 'A' to 'B' or anything else to 'A', so
    // the stored hash no longer matches.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    // Malformed stored values must all fail against the right password. These are: empty, the
    // password in the clear, the tampered digest, a copy whose field after the first '$' is
    // replaced by 0 (keeping the rest of a from the next '$' found at or after index 14), another
    // algorithm tag, and the digest with its last '$' field cut off.
    for (const std::string& bad : {std::string(), std::string("Invigilator-7"), tampered,
                                   std::string("pbkdf2-sha256$0$") + a.substr(a.find('$', 14) + 1),
                                   std::string("md5$1$x$y"), a.substr(0, a.rfind('$'))})
        EXPECT_FALSE(VerifyExitPassword(bad, "Invigilator-7")) << bad;
}

// Each test works on its own temporary copy of the shipped ExamClient.config, removed in TearDown.
class SeatSetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ec_setup_XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
        FDir = tmpl + "/";
        fs::copy_file(std::string(EC_SOURCE_DIR) + "/config/bin/ExamClient.config", Cfg());
    }
    void TearDown() override { fs::remove_all(FDir); }
    std::string Cfg() const { return FDir + "ExamClient.config"; }
    // Runs examclient-setup on the copy with --dir. AInput is written to its stdin and the channel
    // is closed, so a prompt reading stdin sees EOF instead of waiting. Waits up to 60 seconds and
    // returns the exit code.
    int RunSetup(const QStringList& AArgs, const QByteArray& AInput = {}) {
        QProcess p;
        p.start(QStringLiteral(EC_SEAT_DIR "/bin/examclient-setup"),
                QStringList{QStringLiteral("--dir"), QString::fromStdString(FDir)} + AArgs);
        p.write(AInput);
        p.closeWriteChannel();
        p.waitForFinished(60000);
        return p.exitCode();
    }
    std::string Node(const char* APath) const { return TClientCfg::GetNode(Cfg(), APath); }
    std::string FDir;
};

TEST_F(SeatSetupTest, SetsTheSeatAndKeepsTheRestOfTheFile) {
    const std::string before = testfiles::ReadFile(Cfg());
    ASSERT_EQ(0, RunSetup({"--seat", "7", "--service", "redis", "--redis", "10.0.8.2:6380"}));
    EXPECT_EQ("07", Node("localParam/ecpId"));
    EXPECT_EQ("10.0.8.2", Node("localParam/empIphost"));
    EXPECT_EQ("3", Node("localParam/serviceType"));
    EXPECT_EQ("6380", Node("localParam/redisPort"));
    TClientCfg cfg;
    ASSERT_TRUE(cfg.LoadLocalCfg(Cfg())) << "the client can no longer read its configuration";
    EXPECT_EQ("07", cfg.LocalParam()->EcpId());
    // The gb2312 text elsewhere in the file is untouched.
    const std::string after = testfiles::ReadFile(Cfg());
    // The 40 bytes from this tag on are looked up in the rewritten file. This shows the non-ASCII
    // text around it survived byte for byte.
    const auto des = before.find("<userIdentityTypeDes>");
    ASSERT_NE(std::string::npos, des);
    EXPECT_NE(std::string::npos, after.find(before.substr(des, 40)));

    // A second run without --seat keeps "07". "local" becomes service 0, and a host without a port
    // gets 6379.
    ASSERT_EQ(0, RunSetup({"--service", "local", "--redis", "room-3.exam"}));
    EXPECT_EQ("0", Node("localParam/serviceType"));
    EXPECT_EQ("room-3.exam", Node("localParam/empIphost"));
    EXPECT_EQ("6379", Node("localParam/redisPort"));
    EXPECT_EQ("07", Node("localParam/ecpId"));
}

TEST_F(SeatSetupTest, RefusesBadValuesAndChangesNothing) {
    const std::string before = testfiles::ReadFile(Cfg());
    // Each invocation must exit with 1 and leave the file byte-identical. The cases cover: seat
    // out of range, non-numeric seat, unknown service, a host with shell characters, port 70000, a
    // host starting with '-', an unknown option, no options, and --seat missing its value.
    const QStringList bad[] = {{"--seat", "0"},
                               {"--seat", "123"},
                               {"--seat", "7a"},
                               {"--service", "ws"},
                               {"--redis", "a;rm -rf /"},
                               {"--redis", "host:70000"},
                               {"--redis", "-x:1"},
                               {"--bogus"},
                               {},
                               {"--seat", "3", "--seat"}};
    for (const QStringList& args : bad) {
        EXPECT_EQ(1, RunSetup(args)) << args.join(' ').toStdString();
        EXPECT_EQ(before, testfiles::ReadFile(Cfg())) << args.join(' ').toStdString();
    }
    // The password arrives on stdin. "abc" is rejected as too short, and no password file may be
    // created.
    EXPECT_EQ(1, RunSetup({"--exit-password"}, "abc\n")) << "too short";
    EXPECT_FALSE(fs::exists(ExitPasswordFile(FDir)));
}

TEST_F(SeatSetupTest, StoresTheExitPasswordHashed) {
    ASSERT_EQ(0, RunSetup({"--exit-password"}, "Room 12 exit\n"));
    const std::string hash = ReadExitPasswordHash(FDir);
    EXPECT_TRUE(VerifyExitPassword(hash, "Room 12 exit")) << hash;
    EXPECT_EQ(std::string::npos, testfiles::ReadFile(ExitPasswordFile(FDir)).find("Room 12"));
    // The password file must grant no permissions to others.
    EXPECT_EQ(fs::perms::none, fs::status(ExitPasswordFile(FDir)).permissions() & fs::perms::others_all);
}

}  // namespace
