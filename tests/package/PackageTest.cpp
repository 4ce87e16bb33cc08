// The seat's .deb as a technician installs it: built by cpack from the built
// targets (no compiling here), checked with dpkg-deb and unpacked with dpkg -x
// into a scratch root. The package is built once for the whole program.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/uClientCfg.h"
#include "foundation/uIniFile.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
// Install prefix inside the package; it is joined to Root() to find files in the unpacked tree and
// compared as written with the absolute paths the archive records, such as symlink targets and
// conffiles.
const std::string kRoot = "/opt/examclient/";

// Runs a command line of fixed words and test paths; its output and exit code.
std::string Sh(const std::string& ACmd, int* ARc = nullptr) {
    // When popen fails the output is empty and ARc is left untouched, which is why callers preset
    // rc to -1.
    std::string out;
    // Appending 2>&1 folds stderr into the captured text, so a failing tool's message reaches the
    // assertion output.
    FILE* p = ::popen((ACmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(p);
    // An exit by signal yields -1 instead of a code, so a check against 0 also fails when the
    // command crashed.
    if (ARc) *ARc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "ec_package_XXXXXX").string();
        // An ASSERT in this static set-up only returns from it; Deb then stays empty and SetUp
        // skips every test.
        ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
        Dir = tmpl + "/";
        // Under ctest the fixture has built the package; run alone, build it here.
        if (const char* built = std::getenv("EC_SEAT_DEB_DIR")) Deb = FindDeb(built);
        if (Deb.empty()) {
            int rc = -1;
            const std::string log =
                Sh(std::string(EC_CPACK) + " -G DEB --config " EC_BUILD_DIR "/CPackConfig.cmake -B " + Dir +
                       "out",
                   &rc);
            ASSERT_EQ(0, rc) << log;
            Deb = FindDeb(Dir + "out");
        }
        ASSERT_FALSE(Deb.empty());
        int rc = -1;
        // The comma expression runs Sh and then yields rc, so the exit code is what is asserted;
        // dpkg -x unpacks the data files into root without running any maintainer script.
        ASSERT_EQ(0, (Sh("dpkg -x " + Deb + " " + Dir + "root", &rc), rc));
        // dpkg-deb -e extracts the control area (control, conffiles, postinst, postrm) into
        // control/ for the tests to read.
        ASSERT_EQ(0, (Sh("dpkg-deb -e " + Deb + " " + Dir + "control", &rc), rc));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        fs::remove_all(Dir, ec);
    }
    void SetUp() override {
        // Catches a suite set-up that stopped before a package was found.
        if (Deb.empty()) GTEST_SKIP() << "no package was built";
    }
    static std::string Root() { return Dir + "root"; }
    static std::string FindDeb(const std::string& ADir) {
        std::error_code ec;
        // A missing directory sets ec and the loop runs zero times, giving an empty string.
        for (const auto& e : fs::directory_iterator(ADir, ec))
            if (e.path().extension() == ".deb") return e.path().string();
        return {};
    }
    static std::string Field(const char* AName) { return Sh("dpkg-deb -f " + Deb + " " + AName); }

    // Inline statics, so every test sees the single package unpacked in SetUpTestSuite; Dir ends
    // in a slash, so paths are built by plain concatenation.
    static inline std::string Dir, Deb;
};

TEST_F(PackageTest, NamedAndLaidOutAsTheSeatTree) {
    // The file name must contain examclient_, the first seven characters of the Version field, and
    // _amd64.deb; later characters of the field are not checked.
    EXPECT_NE(std::string::npos, Deb.find("examclient_" + Field("Version").substr(0, 7) + "_amd64.deb"))
        << Deb;
    // Paths are relative to kRoot in the unpacked tree; is_regular_file follows symlinks, so a
    // dangling link fails too.
    for (const char* f :
         {"bin/ExamClient", "bin/examclient-close", "bin/examclient-verify", "bin/examclient-setup",
          "bin/Ftp_C", "bin/examseat-session", "bin/ExamClient.config", "bin/LogCfg.ini", "bin/SeatLock.ini",
          "kernel/kernel2", "kernel/libsndUtil.so", "kernel/libchnUtil.so", "kernel/sndUtil.ini",
          "modules/ExamineeLogin.html", "examdata/Default_Paper.oee", "share/openbox/rc.xml"})
        EXPECT_TRUE(fs::is_regular_file(Root() + kRoot + f)) << f;
    for (const char* d : {"log", "temp", "plguins", "kernel/log", "theme/image", "theme/sound"})
        EXPECT_TRUE(fs::is_directory(Root() + kRoot + d)) << d;
    // read_symlink checks the link text, not its target; the target lies outside the scratch root
    // and is not looked for there.
    EXPECT_EQ("/usr/bin/7za", fs::read_symlink(Root() + kRoot + "bin/7za").string());
    // Root() has no trailing slash, hence the leading slash on the system path here.
    EXPECT_EQ(kRoot + "bin/examclient-setup",
              fs::read_symlink(Root() + "/usr/bin/examclient-setup").string());
    // Nothing a run of the build left behind: no logs, answers or run-time records.
    for (const char* d : {"log", "temp", "kernel/log"}) EXPECT_TRUE(fs::is_empty(Root() + kRoot + d)) << d;
    // examdata must hold exactly one entry, the demo paper listed above.
    EXPECT_EQ(1,
              std::distance(fs::directory_iterator(Root() + kRoot + "examdata"), fs::directory_iterator()));
    // These names appear in postinst's list of seat-writable paths but must not be shipped in the
    // archive.
    for (const char* f : {"bin/ExamClientInfo.dat", "bin/ShellPolicy.ini", "bin/ShellLock.dat"})
        EXPECT_FALSE(fs::exists(Root() + kRoot + f)) << f;
    // Root owns every file in the archive; the seat user gets its paths at install.
    const std::string listing = Sh("dpkg-deb -c " + Deb);
    // The listing shows owner/group per entry, so " examseat/" would mean an entry owned by the
    // seat user.
    EXPECT_EQ(std::string::npos, listing.find(" examseat/")) << listing;
    // find prints every non-link path with the other-write bit; links are excluded since their own
    // mode is not meaningful, and empty output means none.
    EXPECT_EQ("", Sh("find " + Root() + " -perm -o+w ! -type l")) << "world-writable files";
}

TEST_F(PackageTest, DeclaresWhatTheSeatLinksAndRuns) {
    // Matching is by substring, so version constraints are ignored and a name contained in a
    // longer one also matches.
    const std::string deps = Field("Depends");
    for (const char* p : {"libqt6webenginewidgets6", "libqt6webenginecore6-bin", "qt6-qpa-plugins",
                          "libqt6dbus6", "libasound2", "libsndfile1", "libudev1", "libcurl4", "libxkbfile1",
                          "p7zip-full", "pocketsphinx-en-us", "xkb-data", "openbox", "adduser"})
        EXPECT_NE(std::string::npos, deps.find(p)) << p << " missing in: " << deps;
    // Any declared dependency whose text contains espeak fails this check.
    EXPECT_EQ(std::string::npos, deps.find("espeak")) << "a build tool declared for run time";
    // A technician's edits survive an upgrade.
    std::vector<std::string> conffiles;
    // conffiles holds one absolute path per line; blank lines are dropped and the list sorted so
    // the file's order does not matter.
    std::istringstream list(testfiles::ReadFile(Dir + "control/conffiles"));
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) conffiles.push_back(line);
    std::sort(conffiles.begin(), conffiles.end());
    EXPECT_EQ((std::vector<std::string>{kRoot + "bin/ExamClient.config", kRoot + "bin/LogCfg.ini",
                                        kRoot + "bin/SeatLock.ini", kRoot + "kernel/sndUtil.ini"}),
              conffiles);
    // Conffile paths are absolute, so they are appended directly to Root().
    for (const std::string& f : conffiles) EXPECT_TRUE(fs::is_regular_file(Root() + f)) << f;
    // The maintainer scripts and the session script are valid shell, and the
    // seat user is made and given the writable paths.
    for (const std::string& s :
         {Dir + "control/postinst", Dir + "control/postrm", Root() + kRoot + "bin/examseat-session"}) {
        int rc = -1;
        // sh -n parses without running; any syntax error is printed, so both empty output and exit
        // code 0 are required.
        EXPECT_EQ("", Sh("sh -n " + s, &rc)) << s;
        EXPECT_EQ(0, rc) << s;
    }
    const std::string postinst = testfiles::ReadFile(Dir + "control/postinst");
    // The scripts are only read as text here, never run.
    EXPECT_NE(std::string::npos, postinst.find("adduser --system --group")) << postinst;
    // Each string must appear verbatim, so reordering the names in postinst fails the test.
    for (const char* p : {"log temp examdata kernel/log", "ExamClientInfo.dat ShellPolicy.ini",
                          "ExamClient.config SeatLock.ini"})
        EXPECT_NE(std::string::npos, postinst.find(p)) << p;
}

TEST_F(PackageTest, SessionEntryAndWindowManagerSetUpForAKiosk) {
    // The .desktop files are read as INI; a missing key gives the "" default, which makes the
    // checks below fail.
    const TIniFile session(Root() + "/usr/share/xsessions/examseat.desktop");
    EXPECT_EQ("Exam seat", session.ReadString("Desktop Entry", "Name", ""));
    const std::string exec = session.ReadString("Desktop Entry", "Exec", "");
    // Exec is an absolute path, resolved inside the unpacked root; only the owner execute bit is
    // required next.
    EXPECT_TRUE(fs::is_regular_file(Root() + exec)) << exec;
    EXPECT_TRUE((fs::status(Root() + exec).permissions() & fs::perms::owner_exec) != fs::perms::none);
    const TIniFile app(Root() + "/usr/share/applications/examclient.desktop");
    EXPECT_EQ(kRoot + "bin/ExamClient", app.ReadString("Desktop Entry", "Exec", ""));
    // openbox under our configuration: well-formed, no key binding, no decoration.
    const std::string rc = Root() + kRoot + "share/openbox/rc.xml";
    int xmlRc = -1;
    // Output is ignored; only xmllint's exit code counts.
    Sh("xmllint --noout " + rc, &xmlRc);
    EXPECT_EQ(0, xmlRc);
    const std::string text = testfiles::ReadFile(rc);
    EXPECT_EQ(std::string::npos, text.find("<keybind"));
    EXPECT_NE(std::string::npos, text.find("<decor>no</decor>"));
    // The session script must hand openbox this rc.xml through $ROOT with exactly this quoting.
    EXPECT_NE(std::string::npos, testfiles::ReadFile(Root() + kRoot + "bin/examseat-session")
                                     .find("--config-file \"$ROOT/share/openbox/rc.xml\""));
}

TEST_F(PackageTest, ShippedSettingsLockTheSeatAndSetUpTakesASeatNumber) {
    const std::string bin = Root() + kRoot + "bin/";
    TClientCfg cfg;
    // Asserted so the info pointers below are only used on a loaded configuration.
    ASSERT_TRUE(cfg.LoadLocalCfg(bin + "ExamClient.config"));
    EXPECT_EQ(1, cfg.ClientCfgInfo()->IsSuperLock());
    EXPECT_EQ(1, cfg.EclConfig()->IsSuperLock());
    // The "?" default tells a missing key from an empty one: the key must exist with an empty
    // value.
    EXPECT_EQ("", TIniFile(bin + "SeatLock.ini").ReadString("Exit", "PasswordHash", "?"));
    int rc = -1;
    // The packaged setup tool edits the unpacked ExamClient.config in place, so the shared scratch
    // copy carries these values afterwards.
    const std::string out = Sh(bin + "examclient-setup --seat 23 --service redis --redis 10.20.0.1", &rc);
    ASSERT_EQ(0, rc) << out;
    // GetNode reads a node by its slash-separated path.
    EXPECT_EQ("23", TClientCfg::GetNode(bin + "ExamClient.config", "localParam/ecpId"));
    EXPECT_EQ("10.20.0.1", TClientCfg::GetNode(bin + "ExamClient.config", "localParam/empIphost"));
}

// The session's supervisor loop with stand-ins for the client and openbox:
// a client that dies twice is started again after 1 s, then 2 s; a client
// that closes normally ends the session.
TEST_F(PackageTest, SessionRestartsADeadClientWithBackOff) {
    // A separate seat tree keeps the run counter and session log out of the unpacked package.
    const std::string seat = Dir + "seat/";
    fs::create_directories(seat + "bin");
    fs::create_directories(seat + "log");
    fs::create_directories(Dir + "fakebin");
    fs::copy_file(Root() + kRoot + "bin/examseat-session", seat + "bin/examseat-session");
    // The script counts its starts in ExamClient.runs beside itself; starts 1 and 2 kill
    // themselves with SIGKILL, giving status 137 (128 + 9), and start 3 exits 0.
    testfiles::WriteFile(
        seat + "bin/ExamClient",
        "#!/bin/sh\nn=$(cat \"$0.runs\" 2>/dev/null || echo 0); n=$((n+1)); echo $n >\"$0.runs\"\n"
        "[ $n -ge 3 ] && exit 0\nkill -9 $$\n");
    // This openbox, found first on PATH, just sleeps; timeout 60 bounds the whole session.
    testfiles::WriteFile(Dir + "fakebin/openbox", "#!/bin/sh\nexec sleep 600\n");
    // Read and execute for all, so the scripts still run after dropping to uid 65534.
    for (const std::string& f :
         {seat + "bin/ExamClient", Dir + "fakebin/openbox", seat + "bin/examseat-session"})
        fs::permissions(f, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                               fs::perms::group_read | fs::perms::others_read);
    // The session refuses root: run it as nobody.
    const std::string user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // Opens the scratch tree to that user so the session can write its counter and log.
    if (::geteuid() == 0) Sh("chmod -R a+rwX " + Dir);
    int rc = -1;
    // EXAMSEAT_ROOT points the session at the seat tree; fakebin first on PATH supplies the
    // openbox above.
    const std::string out = Sh("env EXAMSEAT_ROOT=" + seat + " PATH=" + Dir + "fakebin:/usr/bin:/bin " +
                                   user + "timeout 60 sh " + seat + "bin/examseat-session",
                               &rc);
    EXPECT_EQ(0, rc) << out;
    // Exactly three starts: two killed, then the normal close.
    EXPECT_EQ("3\n", testfiles::ReadFile(seat + "bin/ExamClient.runs"));
    const std::string log = testfiles::ReadFile(seat + "log/session.log");
    // Seconds are whole wall-clock seconds: a short run may straddle a tick.
    EXPECT_NE(std::string::npos, log.find("ended with status 137 after ")) << log;
    // The wait doubles between restarts: 1 s after the first death, 2 s after the second.
    EXPECT_NE(std::string::npos, log.find("starting it again in 1s")) << log;
    EXPECT_NE(std::string::npos, log.find("starting it again in 2s")) << log;
    EXPECT_NE(std::string::npos, log.find("client closed")) << log;
    if (::geteuid() == 0) {
        int rootRc = -1;
        // The counter is already 3, so a client started here would exit 0 and the session with it;
        // exit code 1 therefore shows the session stopped before starting the client.
        Sh("env EXAMSEAT_ROOT=" + seat + " PATH=" + Dir + "fakebin:/usr/bin:/bin sh " + seat +
               "bin/examseat-session",
           &rootRc);
        EXPECT_EQ(1, rootRc) << "the session ran as root";
    }
}

}  // namespace
