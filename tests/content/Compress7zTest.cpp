#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "TempTree.h"
#include "content/uCompress7z.h"
#include "foundation/uCodePage.h"
#include "foundation/uLogger.h"

namespace fs = std::filesystem;

namespace {

std::string System7za() {
    for (const char* p : {"/usr/bin/7za", "/usr/local/bin/7za", "/bin/7za"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

// An installation tree whose bin/7za links to the system's 7-Zip.
class Compress7zTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tool_ = System7za();
        if (tool_.empty()) GTEST_SKIP() << "7za is not installed";
        fs::create_directories(t_.Root() + "bin");
        fs::create_symlink(tool_, t_.Root() + "bin/7za");
        ans_ = t_.Root() + "stu/answer/";
        fs::create_directories(ans_);
    }
    std::string Bin() const { return t_.Root() + "bin/"; }

    TempTree t_;
    std::string tool_;
    std::string ans_;
};

// Routes the process log to a file of the test for the lifetime of the object.
class LogCapture {
  public:
    explicit LogCapture(const std::string& file) : file_(file) { OpenGlobalLog(file, false, ""); }
    ~LogCapture() { CloseGlobalLog(); }
    std::string Text() const {
        GlobalLogger().Flush();
        return AnsiToUtf8(TempTree::Read(file_));
    }

  private:
    std::string file_;
};

// /proc files of a process may vanish while they are read.
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

TEST(Compress7zText, ListingSummaryMustShowExactlyTheCount) {
    const std::string head = "Listing archive: /x/a.oef\n--\nPath = /x/a.oef\n";
    struct Case {
        std::string summary;
        size_t count;
        bool expected;
    } cases[] = {
        {"2026-12-16 08:13:35                  8           32  2 files\n", 2, true},
        {"2026-12-16 08:13:35                  8           32  12 files\n", 2, false},
        {"2026-12-16 08:13:35                  8           32  11 files\n", 1, false},
        {"2026-12-16 08:13:35                  8           32  1 files\n", 1, true},
        {"2026-12-16 08:13:35                  8           32  3 files, 1 folders\n", 3, true},
        {"2026-12-16 08:13:35                  8           32  3 files\n", 2, false},
        {"", 1, false},
        {"1 file, 286 bytes (1 KiB)\n", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TCompress7z::ListingShowsFiles(head + c.summary, c.count), c.expected)
            << c.summary << c.count;
    }
}

TEST(Compress7zText, QuotedPathListsAndMasking) {
    EXPECT_EQ(TCompress7z::SplitQuoted("\"/a/x y.xml\" \"/a/b.wav\""),
              (std::vector<std::string>{"/a/x y.xml", "/a/b.wav"}));
    EXPECT_EQ(TCompress7z::SplitQuoted("\"/a/dir with space\""),
              (std::vector<std::string>{"/a/dir with space"}));
    EXPECT_EQ(TCompress7z::SplitQuoted("/a/b"), (std::vector<std::string>{"/a/b"}));
    EXPECT_EQ(TCompress7z::MaskPassword("x -pAbC1 y abc1abc1", "aBc1"),
              "x -p*************** y ******************************");
    EXPECT_EQ(TCompress7z::MaskPassword("nothing", ""), "nothing");
}

TEST(Compress7zText, LoggedCommandLinesKeepTheClassicShape) {
    TempTree t;  // no tool here: the runs fail, the command lines are still formed
    TCompress7z z(t.Root() + "bin");
    EXPECT_EQ(z.UnZipExeFile(), t.Root() + "bin/7za");
    const std::string tool = "\"" + t.Root() + "bin/7za\"";
    const std::string mask = TCompress7z::kMask;

    EXPECT_FALSE(z.ZipPackage("/s/D", "/s/A.oef", true));
    EXPECT_EQ(z.LastCommand(), tool + " a  -p" + mask + " -t7z -mx5 -ms=off -mhe=on \"/s/A.oef\"  \"/s/D\"");
    EXPECT_FALSE(z.ZipPackage("\"/s/a.xml\" \"/s/b.wav\"", "/s/A.oef", false));
    EXPECT_EQ(z.LastCommand(),
              tool + " a  -t7z -mx5 -ms=off -mhe=on \"/s/A.oef\"  \"/s/a.xml\" \"/s/b.wav\"");
    EXPECT_FALSE(z.UnZipPackage("/p/P.oee", "\"/p/out/\"", "", true, "pw"));
    EXPECT_EQ(z.LastCommand(), tool + " x  -p" + mask + " -aoa  \"/p/P.oee\"  -o\"/p/out/\"");
    EXPECT_FALSE(z.UnZipPackage("/p/P.oee", "/p/out/", "paper.xml", false));
    EXPECT_EQ(z.LastCommand(), tool + " x  -aoa  \"/p/P.oee\"  \"paper.xml\" -o\"/p/out/\"");
    EXPECT_FALSE(z.CheckZipFile("/s/A.oef", {"a.xml", "b.wav"}, true));
    EXPECT_EQ(z.LastCommand(),
              tool + " l  -p" + mask + " -t7z -mx5 -ms=off -mhe=on \"/s/A.oef\"  \"a.xml\" \"b.wav\" ");
    EXPECT_TRUE(z.CheckZipFile("/s/A.oef", {}, true));  // nothing to check: the tool is not needed
}

TEST_F(Compress7zTest, MissingToolIsAClearFailure) {
    TCompress7z z(t_.Root() + "nobin/");
    const std::string file = t_.Write("stu/answer/a.xml", "<a/>");
    LogCapture log(t_.Root() + "missing.log");
    EXPECT_FALSE(z.ZipPackage(file, ans_ + "a.oef", true));
    EXPECT_FALSE(z.UnZipPackage(ans_ + "a.oef", ans_, "", true));
    EXPECT_FALSE(z.CheckZipFile(ans_ + "a.oef", {"a.xml"}, true));
    const std::string text = log.Text();
    EXPECT_NE(text.find("7-Zip tool not found or not executable: " + t_.Root() + "nobin/7za"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("TVondCompress.UnRar Command:["), std::string::npos) << text;
    EXPECT_NE(text.find("TCompress7z.TestRar Command:["), std::string::npos) << text;
}

TEST_F(Compress7zTest, PackTwiceIntoOnePackageThenCheckAndUnpack) {
    const std::string sheet = t_.Write("stu/answer/1001.xml", "<examination/>");
    const std::string audio = t_.Write("stu/answer/AudioTest.wov", "RIFF audio");
    const std::string odd = t_.Write("stu/answer/q 1 \"it's\".wav", "odd name");
    const std::string pkg = ans_ + "1001.oef";
    TCompress7z z(Bin());
    EXPECT_EQ(z.DefaultPassword(), "qmtrvazk4p7n2wy");

    // As the exam data operations call it: quoted paths in one text.
    ASSERT_TRUE(z.ZipPackage("\"" + sheet + "\" \"" + audio + "\"", pkg, true)) << z.RarMsg();
    t_.Write("stu/answer/1001.xml", "<examination><answers/></examination>");
    ASSERT_TRUE(z.ZipFiles({sheet, odd}, pkg, true)) << z.RarMsg();

    EXPECT_TRUE(z.CheckZipFile(pkg, {"1001.xml", "AudioTest.wov", "q 1 \"it's\".wav"}, true)) << z.RarMsg();
    EXPECT_TRUE(z.CheckZipFile(pkg, {"1001.xml", "1001.xml"}, true)) << z.RarMsg();
    EXPECT_FALSE(z.CheckZipFile(pkg, {"1001.xml", "missing.wav"}, true));
    EXPECT_FALSE(z.CheckZipFile(pkg, {"1001.xml"}, true, "wrong-password"));
    EXPECT_FALSE(z.CheckZipFile(pkg, {"1001.xml"}, false));  // headers are encrypted

    const std::string out = t_.Root() + "out dir/";
    EXPECT_FALSE(z.UnZipPackage(pkg, out, "", true, "wrong-password"));
    ASSERT_TRUE(z.UnZipPackage(pkg, "\"" + out + "\"", "", true)) << z.RarMsg();
    EXPECT_EQ(TempTree::Read(out + "1001.xml"), "<examination><answers/></examination>");  // replaced
    EXPECT_EQ(TempTree::Read(out + "AudioTest.wov"), "RIFF audio");
    EXPECT_EQ(TempTree::Read(out + "q 1 \"it's\".wav"), "odd name");

    const std::string only = t_.Root() + "only/";
    ASSERT_TRUE(z.UnZipPackage(pkg, only, "AudioTest.wov", true)) << z.RarMsg();
    EXPECT_TRUE(fs::exists(only + "AudioTest.wov"));
    EXPECT_FALSE(fs::exists(only + "1001.xml"));
}

TEST_F(Compress7zTest, CountIsMatchedExactlyAgainstTheRealListing) {
    std::vector<std::string> files;
    files.reserve(11);
    for (int i = 0; i < 11; ++i) files.push_back(t_.Write("stu/answer/r" + std::to_string(i) + ".wav", "x"));
    TCompress7z z(Bin());
    const std::string pkg = ans_ + "many.oef";
    ASSERT_TRUE(z.ZipFiles(files, pkg, true)) << z.RarMsg();
    ASSERT_NE(z.RarMsg().find("Everything is Ok"), std::string::npos);
    // "*.wav" lists 11 files; a check for one name must not pass on "11 files".
    EXPECT_FALSE(z.CheckZipFile(pkg, {"*.wav"}, true));
    EXPECT_NE(z.RarMsg().find("11 files"), std::string::npos) << z.RarMsg();
    EXPECT_TRUE(z.CheckZipFile(pkg, {"r1.wav"}, true)) << z.RarMsg();
}

TEST_F(Compress7zTest, WarningsAndWrongPasswordsFailAndNothingHangs) {
    const std::string file = t_.Write("stu/answer/a.xml", "<a/>");
    TCompress7z z(Bin());
    LogCapture log(t_.Root() + "warn.log");
    // Exit code 1 (a source is missing) is a failure.
    EXPECT_FALSE(z.ZipFiles({file, ans_ + "gone.wav"}, ans_ + "w.oef", true, "Secret-Pw9"));
    const std::string text = log.Text();
    EXPECT_NE(text.find("TVondCompress.Rar Command:["), std::string::npos) << text;
    EXPECT_NE(text.find("ExitCode:[1]"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("-p") + TCompress7z::kMask), std::string::npos) << text;
    EXPECT_EQ(text.find("Secret-Pw9"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-pw9"), std::string::npos) << text;

    // Adding to a package under another password is refused.
    ASSERT_TRUE(z.ZipFiles({file}, ans_ + "p.oef", true, "first-pw"));
    EXPECT_FALSE(z.ZipFiles({file}, ans_ + "p.oef", true, "second-pw"));
    // A plain archive, unpacked as if it had a password: the tool never reads it.
    ASSERT_TRUE(z.ZipFiles({file}, ans_ + "plain.7z", false));
    EXPECT_TRUE(z.UnZipPackage(ans_ + "plain.7z", t_.Root() + "plain/", "", true)) << z.RarMsg();
    EXPECT_TRUE(z.CheckZipFile(ans_ + "plain.7z", {"a.xml"}, false)) << z.RarMsg();
    // Passwords that cannot travel as one line are refused before the tool runs.
    EXPECT_FALSE(z.ZipFiles({file}, ans_ + "nl.oef", true, "a\nb"));
    EXPECT_FALSE(fs::exists(ans_ + "nl.oef"));
}

// The package is the only copy of the answers: no failed, stopped or refused
// update may change or remove it, and none leaves the working copy behind.
TEST_F(Compress7zTest, UpdatesThatFailLeaveThePackageAsItWas) {
    const std::string sheet = t_.Write("stu/answer/a.xml", "<a/>");
    const std::string pkg = ans_ + "a.oef";
    TCompress7z z(Bin());
    ASSERT_TRUE(z.ZipFiles({sheet}, pkg, true)) << z.RarMsg();
    const std::string before = TempTree::Read(pkg);
    EXPECT_FALSE(fs::exists(pkg + TCompress7z::kPartSuffix));

    LogCapture log(t_.Root() + "fail.log");
    // A source that is gone: the tool fails on the working copy.
    EXPECT_FALSE(z.ZipFiles({sheet, ans_ + "gone.wav"}, pkg, true));
    // Nothing to pack: refused before the tool runs (it would pack "/").
    EXPECT_FALSE(z.ZipFiles({}, pkg, true));
    EXPECT_FALSE(z.ZipPackage("  ", pkg, true));

    // A tool that hangs is stopped after the configured time.
    fs::remove(t_.Root() + "bin/7za");
    t_.Write("bin/7za", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(t_.Root() + "bin/7za", fs::perms::owner_all);
    t_.Write("bin/Compress7z.ini", "[Archive]\r\nTimeoutSeconds=1\r\n");
    TCompress7z hung(Bin());
    EXPECT_FALSE(hung.ZipFiles({sheet}, pkg, true));
    EXPECT_FALSE(hung.UnZipPackage(pkg, t_.Root() + "out/", "", true));

    EXPECT_EQ(before, TempTree::Read(pkg));
    EXPECT_FALSE(fs::exists(pkg + TCompress7z::kPartSuffix));
    const std::string text = log.Text();
    EXPECT_NE(text.find("ExitCode:[1]"), std::string::npos) << text;
    EXPECT_NE(text.find("nothing to pack: no file given"), std::string::npos) << text;
    EXPECT_NE(text.find("7-Zip did not end within 1 s and was stopped"), std::string::npos) << text;

    // The half-written copy of a run killed with the client is not built on.
    fs::remove(t_.Root() + "bin/Compress7z.ini");
    fs::remove(t_.Root() + "bin/7za");
    fs::create_symlink(tool_, t_.Root() + "bin/7za");
    t_.Write("stu/answer/a.oef.part", "half written");
    ASSERT_TRUE(z.ZipFiles({sheet}, pkg, true)) << z.RarMsg();
    EXPECT_TRUE(z.CheckZipFile(pkg, {"a.xml"}, true)) << z.RarMsg();
    EXPECT_FALSE(fs::exists(pkg + TCompress7z::kPartSuffix));
}

// The update works on a second name of the package (a hard link): the tool
// killed while it writes leaves the package's bytes as they were, and the next
// update cleans up after it.
TEST_F(Compress7zTest, ToolKilledInTheMiddleOfAnUpdateLeavesThePackageAsItWas) {
    const std::string sheet = t_.Write("stu/answer/a.xml", "<a/>");
    const std::string pkg = ans_ + "a.oef";
    const std::string part = pkg + TCompress7z::kPartSuffix;
    const std::string big = ans_ + "big.wav";
    {
        std::mt19937_64 rng(7);
        std::ofstream out(big, std::ios::binary);
        std::vector<uint64_t> block(1 << 16);
        for (int i = 0; i < 32; ++i) {  // 16 MiB that do not compress
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    TCompress7z z(Bin());
    ASSERT_TRUE(z.ZipFiles({sheet}, pkg, true)) << z.RarMsg();
    const std::string before = TempTree::Read(pkg);
    auto done = std::async(std::launch::async, [&] { return z.ZipFiles({big}, pkg, true); });
    // Kill the tool once it has begun to write its new archive.
    bool killed = false;
    while (!killed && done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        if (!fs::exists(part + ".tmp")) continue;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (ReadProcFile("/proc/" + pid + "/cmdline").find(std::string(1, '\0') + part + '\0') ==
                std::string::npos)
                continue;
            killed = ::kill(std::stoi(pid), SIGKILL) == 0;
        }
    }
    ASSERT_TRUE(killed) << "the update ended before the tool could be killed";
    EXPECT_FALSE(done.get());
    EXPECT_EQ(before, TempTree::Read(pkg));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(part + ".tmp"));
    EXPECT_TRUE(z.CheckZipFile(pkg, {"a.xml"}, true)) << z.RarMsg();
    // The next update goes through and leaves no second name behind.
    ASSERT_TRUE(z.ZipFiles({big}, pkg, true)) << z.RarMsg();
    EXPECT_TRUE(z.CheckZipFile(pkg, {"a.xml", "big.wav"}, true)) << z.RarMsg();
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(Compress7zTest, DefaultPasswordComesFromTheSettingsFile) {
    const std::string file = t_.Write("stu/answer/a.xml", "<a/>");
    t_.Write("bin/Compress7z.ini", "[Archive]\r\nDefaultPassword=room42pass\r\n");
    TCompress7z z(Bin());
    EXPECT_EQ(z.DefaultPassword(), "room42pass");
    ASSERT_TRUE(z.ZipFiles({file}, ans_ + "s.oef", true));
    EXPECT_TRUE(z.CheckZipFile(ans_ + "s.oef", {"a.xml"}, true, "room42pass"));
    EXPECT_FALSE(z.CheckZipFile(ans_ + "s.oef", {"a.xml"}, true, TCompress7z::kBuiltInPassword));

    t_.Write("bin/Compress7z.ini", "[Archive]\r\nDefaultPassword=\r\n");
    EXPECT_EQ(TCompress7z(Bin()).DefaultPassword(), TCompress7z::kBuiltInPassword);
}

TEST_F(Compress7zTest, PasswordNeverOnTheToolsCommandLine) {
    // Enough incompressible data that the packing runs long enough to be seen.
    const std::string big = t_.Root() + "stu/answer/big.wav";
    {
        std::mt19937_64 rng(42);
        std::ofstream out(big, std::ios::binary);
        std::vector<uint64_t> block(1 << 16);
        for (int i = 0; i < 16; ++i) {  // 8 MiB
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const std::string password = "Tq8Zr5UniqueP4ss";
    const std::string pkg = ans_ + "big.oef";
    const std::string part = pkg + TCompress7z::kPartSuffix;  // the tool works on a second name
    TCompress7z z(Bin());
    LogCapture log(t_.Root() + "cmdline.log");
    auto done = std::async(std::launch::async, [&] { return z.ZipFiles({big}, pkg, true, password); });

    std::vector<std::string> seen;
    bool leaked = false;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = ReadProcFile("/proc/" + pid + "/cmdline");
            // Debian's 7za is a shell wrapper that execs the real tool: both count.
            if (cmdline.find(std::string(1, '\0') + part + '\0') == std::string::npos) continue;
            if (seen.empty() || seen.back() != cmdline) seen.push_back(cmdline);
            leaked = leaked || cmdline.find(password) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // leave the cores to the tool
    }
    ASSERT_TRUE(done.get()) << z.RarMsg();
    ASSERT_FALSE(seen.empty()) << "the tool was never seen running";
    EXPECT_FALSE(leaked);
    std::string args = seen.front();
    std::replace(args.begin(), args.end(), '\0', ' ');
    EXPECT_NE(args.find(" a -p -t7z -mx5 -ms=off -mhe=on -- " + part + " " + big), std::string::npos) << args;
    EXPECT_TRUE(z.CheckZipFile(pkg, {"big.wav"}, true, password));
    EXPECT_EQ(log.Text().find(password), std::string::npos);
    EXPECT_EQ(z.RarMsg().find(password), std::string::npos);
}
