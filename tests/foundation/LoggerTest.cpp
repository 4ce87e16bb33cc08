/*
 * Tests TVondLogger, its settings class TVondLogCfg and the global log functions against real
 * files in temporary folders. Helpers write an INI with a [logger_examclient] section, split log
 * bytes into CRLF lines and check the 8-line header and 4-line footer blocks. A file closed after
 * n single-line messages therefore holds 8 + n + 4 lines. The tests cover line layout and code
 * page, very long lines, level tags, level and output masks, continuing and rolling files,
 * defaults, relative paths, and threads and processes sharing one file. A lock held by another
 * process must not stop logging.
 */
#include "foundation/uLogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/uCodePage.h"
#include "foundation/uRuntimeDir.h"

namespace fs = std::filesystem;

namespace {

// The 61 '=' characters that open and close every header and footer block.
const std::string kRule(61, '=');

// Makes a unique folder with mkdtemp and deletes it with all its contents on destruction, so log
// files and rolled copies go with it.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ec-logger-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) FPath = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    // Joins a file name to the folder, so that dir / "x.log" reads like a path.
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }
    const std::string& Path() const { return FPath; }

  private:
    std::string FPath;
};

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Splits at "\r\n"; every line of a log file must end with it.
std::vector<std::string> SplitLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find("\r\n", pos);
        if (end == std::string::npos) {
            // ADD_FAILURE marks the test failed but lets it go on, and the unterminated tail is
            // left out of the result.
            ADD_FAILURE() << "unterminated line: " << bytes.substr(pos);
            break;
        }
        lines.push_back(bytes.substr(pos, end - pos));
        // Skips the two bytes of the CRLF.
        pos = end + 2;
    }
    return lines;
}

std::string WriteIni(const TempDir& dir, const std::string& body) {
    std::string ini = dir / "LogCfg.ini";
    // Only the section header is supplied here; the body must bring its own CRLF line ends.
    WriteBytes(ini, "[logger_examclient]\r\n" + body);
    return ini;
}

std::string Hex4(long v) {
    char buf[32];
    // At least four uppercase hex digits, zero-padded: 255 gives "00FF" and 70000 gives "11170".
    // This matches the [0-9A-F]{4,} fields of kLine.
    std::snprintf(buf, sizeof(buf), "%04lX", v);
    return buf;
}

// The bracketed stamp is 21 characters, so with its brackets it fills the first 23 characters of a
// line. The tests cut lines with substr(23) because of this, and the level tag sits at 24..26.
const std::regex kStamp(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d\d\d)");
const std::regex kLine(
    R"(\[\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d\d\d\]\[(ERR|WAN|INF|VBS|PRF|DBG)\]\[Px[0-9A-F]{4,}\]\[Tx[0-9A-F]{4,}\] .*)");

// Checks a header block at lines[i..i+7]; returns the time line's kind.
void ExpectHeader(const std::vector<std::string>& l, size_t i, const std::string& title,
                  const char* timeKey) {
    // An ASSERT in a void helper only returns from the helper; the calling test goes on.
    ASSERT_GE(l.size(), i + 8);
    // Both the Application and the Module line must name the test binary itself.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(l[i], kRule);
    EXPECT_EQ(l[i + 1], "\tMorvex log file");
    EXPECT_EQ(l[i + 2], "\tSubject : " + title);
    // rfind(prefix, 0) == 0 is a starts-with test, for example "\tCreated-Time: ".
    EXPECT_EQ(l[i + 3].rfind(std::string("\t") + timeKey + ": ", 0), 0u) << l[i + 3];
    EXPECT_TRUE(std::regex_search(l[i + 3], kStamp)) << l[i + 3];
    EXPECT_EQ(l[i + 4], "\tApplication: " + exe);
    EXPECT_EQ(l[i + 5], "\tModule: " + exe);
    const long pid = getpid();
    // EC_VERSION_TEXT is a string literal macro joined to the neighbouring literals at compile
    // time.
    EXPECT_EQ(l[i + 6], "\tPID: " + std::to_string(pid) + " (0x" + Hex4(pid) +
                            ") App ver: " EC_VERSION_TEXT ", Module ver: " EC_VERSION_TEXT);
    EXPECT_EQ(l[i + 7], kRule);
}

void ExpectFooter(const std::vector<std::string>& l, size_t i, const std::string& title,
                  const char* timeKey) {
    ASSERT_GE(l.size(), i + 4);
    EXPECT_EQ(l[i], kRule);
    EXPECT_EQ(l[i + 1].rfind("\t" + title + " " + timeKey + ": ", 0), 0u) << l[i + 1];
    const long pid = getpid();
    // The footer's PID line has no version part, unlike the header's.
    EXPECT_EQ(l[i + 2], "\tPID: " + std::to_string(pid) + " (0x" + Hex4(pid) + ")");
    EXPECT_EQ(l[i + 3], kRule);
}

}  // namespace

TEST(LoggerTest, HeaderLineAndFooterBytes) {
    TempDir dir;
    const std::string log = dir / "client.log";
    // The INI is UTF-8; the title lands in the file as GBK like every text.
    std::string ini = WriteIni(dir, "file=" + log + "\r\nlevel=15\r\ntitle=考试机日志\r\n");
    {
        TVondLogger logger;
        // With true, the first argument is an INI file read from the named section; its file key
        // gives the log path.
        ASSERT_TRUE(logger.Open(ini, true, "logger_examclient"));
        EXPECT_EQ(logger.Cfg().CfgFile(), ini);
        logger.LogInfo("TCmdRecord.Execute 录音开始 %d%%", 5);
        logger.LogVerbose("two\r\nlines");
        logger.Close();
    }
    const std::string bytes = ReadBytes(log);
    const std::string title = "考试机日志";
    EXPECT_NE(bytes.find(Utf8ToAnsi(title)), std::string::npos);
    EXPECT_NE(bytes.find(Utf8ToAnsi("] TCmdRecord.Execute 录音开始 5%\r\n")), std::string::npos);
    // The raw UTF-8 bytes of the message must not appear anywhere in the file.
    EXPECT_EQ(bytes.find("录音"), std::string::npos) << "message must not be UTF-8";

    // The whole file is converted back to UTF-8 before splitting, so it can be compared with UTF-8
    // literals.
    const std::vector<std::string> l = SplitLines(AnsiToUtf8(bytes));
    // 8 header lines, the INF line, the VBS message spread over two lines, and 4 footer lines.
    ASSERT_EQ(l.size(), 8u + 3u + 4u);
    ExpectHeader(l, 0, title, "Created-Time");
    EXPECT_TRUE(std::regex_match(l[8], kLine)) << l[8];
    // The thread id is the test thread's own, since that thread did the logging.
    const std::string ids = "[Px" + Hex4(getpid()) + "][Tx" + Hex4(gettid()) + "] ";
    // The format is printf-style, so %d%% with 5 becomes "5%".
    EXPECT_EQ(l[8].substr(23), "[INF]" + ids + "TCmdRecord.Execute 录音开始 5%");
    EXPECT_EQ(l[9].substr(23), "[VBS]" + ids + "two");
    // The text after an embedded CRLF is written as its own line, with no stamp or tags.
    EXPECT_EQ(l[10], "lines");
    ExpectFooter(l, 11, title, "End-Time");
}

// A line is made on the stack up to about 1 KB and on the heap beyond: both
// sides of that edge arrive whole, non-ASCII text converted on either side.
TEST(LoggerTest, LinesOfAnyLengthArriveWhole) {
    TempDir dir;
    const std::string log = dir / "long.log";
    std::string ini = WriteIni(dir, "file=" + log + "\r\n");
    std::vector<std::string> texts;
    // The lengths sit on both sides of 1 KB, and each ends in "|n" so a cut or swapped line shows.
    for (size_t n : {900u, 970u, 980u, 990u, 1000u, 1023u, 1024u, 3000u, 70000u})
        texts.push_back(std::string(n, 'x') + "|" + std::to_string(n));
    texts.push_back(std::string(990, 'y') + "录音");
    {
        TVondLogger logger;
        ASSERT_TRUE(logger.Open(ini, true, "logger_examclient"));
        // Passing the text through "%s" keeps any characters in it from being read as format
        // codes.
        for (const std::string& t : texts) logger.LogInfo("%s", t.c_str());
        logger.Close();
    }
    const std::vector<std::string> l = SplitLines(AnsiToUtf8(ReadBytes(log)));
    ASSERT_EQ(l.size(), 8u + texts.size() + 4u);
    for (size_t i = 0; i < texts.size(); ++i) {
        // Only the first 60 characters go through the regex, which keeps it off the long payload.
        EXPECT_TRUE(std::regex_match(l[8 + i].substr(0, 60), std::regex(R"(\[.{21}\]\[INF\]\[Px.*)")));
        // Everything after the first "] ", the close of the Tx field, must equal the logged text
        // exactly.
        EXPECT_EQ(l[8 + i].substr(l[8 + i].find("] ") + 2), texts[i]) << "line " << i;
    }
}

TEST(LoggerTest, LevelTags) {
    const std::vector<std::pair<int, std::string>> cases = {
        {vll_Error, "ERR"}, {vll_Warning, "WAN"}, {vll_Info, "INF"}, {vll_Verbose, "VBS"}, {vll_Perf, "PRF"},
        {vll_Debug, "DBG"}, {0, "UNK"},           {64, "UNK"},       {-1, "UNK"},          {3, "INF"}};
    for (const auto& [level, tag] : cases) EXPECT_EQ(VondLogLevelTag(level), tag) << level;
}

// Which lines reach which output for level and output masks.
TEST(LoggerTest, LevelAndOutputMasks) {
    struct Case {
        int level;
        int output;
        bool fileOpened;
        std::set<std::string> fileTags;
        std::set<std::string> stderrTags;
    };
    // The level is a bit mask: 7 passes ERR, WAN and INF, 8 only VBS, and 6 WAN and INF. In these
    // cases the file is opened only when output has bit 1 set, and stderr gets lines when bit 4 is
    // set.
    const std::vector<Case> cases = {
        {7, 1, true, {"ERR", "WAN", "INF"}, {}},
        {1, 1, true, {"ERR"}, {}},
        {8, 1, true, {"VBS"}, {}},
        {63, 0, false, {}, {}},
        {3, 4, false, {}, {"ERR", "WAN"}},
        {6, 5, true, {"WAN", "INF"}, {"WAN", "INF"}},
        // Standard output only when it is a terminal; under the test runner it is not.
        {7, 2, false, {}, {}},
    };
    auto tagsOf = [](const std::string& text) {
        std::set<std::string> tags;
        for (const auto& line : SplitLines(text))
            if (std::regex_match(line, kLine)) tags.insert(line.substr(24, 3));
        return tags;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " output " + std::to_string(c.output));
        TempDir dir;
        const std::string log = dir / "m.log";
        std::string ini = WriteIni(dir, "file=" + log + "\r\nlevel=" + std::to_string(c.level) +
                                            "\r\noutput=" + std::to_string(c.output) + "\r\n");
        TVondLogger logger;
        EXPECT_TRUE(logger.Open(ini, true, "logger_examclient"));
        EXPECT_EQ(logger.IsFileOpen(), c.fileOpened);
        ::testing::internal::CaptureStderr();
        logger.LogError("e");
        logger.LogWarning("w");
        logger.LogInfo("i");
        logger.LogVerbose("v");
        // Capture ends before Close, so only the four message lines are compared for stderr.
        const std::string err = ::testing::internal::GetCapturedStderr();
        logger.Close();
        // Without file output the log file is never created, and ReadBytes then returns "".
        EXPECT_EQ(fs::exists(log), c.fileOpened);
        EXPECT_EQ(tagsOf(ReadBytes(log)), c.fileTags);
        EXPECT_EQ(tagsOf(err), c.stderrTags);
    }
}

TEST(LoggerTest, ExistingFileIsContinuedAfterBlankLine) {
    TempDir dir;
    const std::string log = dir / "old.log";
    WriteBytes(log, "earlier run\r\n");
    TVondLogger logger;
    // With false, the first argument is the log file itself and the section name is not used.
    ASSERT_TRUE(logger.Open(log, false, ""));  // log file given directly: default settings
    logger.LogInfo("again");
    logger.Close();
    const std::vector<std::string> l = SplitLines(ReadBytes(log));
    ASSERT_GE(l.size(), 2u + 8u + 1u + 4u);
    EXPECT_EQ(l[0], "earlier run");
    // A blank line separates the earlier content from the new header, whose time line says
    // Continued-Time.
    EXPECT_EQ(l[1], "");
    ExpectHeader(l, 2, "ZARN Platform Running Information", "Continued-Time");
    EXPECT_EQ(l[10].substr(23, 5), "[INF]");
    ExpectFooter(l, 11, "ZARN Platform Running Information", "End-Time");
}

TEST(LoggerTest, RollOverKeepsOrDeletesTheFullFile) {
    for (int overwrite : {0, 1}) {
        SCOPED_TRACE("overwrite " + std::to_string(overwrite));
        TempDir dir;
        const std::string log = dir / "vond.log";
        std::string ini = WriteIni(
            dir, "file=" + log + "\r\nmaxsize=100\r\noverwrite=" + std::to_string(overwrite) + "\r\n");
        TVondLogger logger;
        ASSERT_TRUE(logger.Open(ini, true, "logger_examclient"));
        // The header alone passes 100 bytes: every line rolls the file over
        // first and lands in the new file after its header.
        for (int i = 0; i < 3; ++i) logger.LogInfo("line %d", i);

        std::vector<std::string> rolled;
        for (const auto& e : fs::directory_iterator(dir.Path())) {
            std::string name = e.path().filename().string();
            if (name != "vond.log" && name != "LogCfg.ini") rolled.push_back(name);
        }
        std::sort(rolled.begin(), rolled.end());
        const std::vector<std::string> cur = SplitLines(ReadBytes(log));
        // The current file holds only its header and the last line; it has no footer yet because
        // Close has not run.
        ASSERT_EQ(cur.size(), 9u);
        ExpectHeader(cur, 0, "ZARN Platform Running Information", "Continued-Time");
        EXPECT_EQ(cur[8].substr(23), "[INF][Px" + Hex4(getpid()) + "][Tx" + Hex4(gettid()) + "] line 2");
        if (overwrite) {
            EXPECT_TRUE(rolled.empty());
        } else {
            // Three roll-overs, none lost even within one millisecond.
            ASSERT_EQ(rolled.size(), 3u);
            // Rolled names carry two digit groups and an optional numeric suffix, which keeps
            // names apart when two roll-overs share the same digits.
            const std::regex name(R"(vond_\d{6}_\d{9}(_\d+)?\.log)");
            for (const auto& r : rolled) EXPECT_TRUE(std::regex_match(r, name)) << r;
            std::set<std::string> firstLines;
            for (const auto& r : rolled) {
                const std::vector<std::string> l = SplitLines(ReadBytes(dir / r));
                // Each rolled file has a header and a footer (12 lines) plus at most one message
                // line.
                ASSERT_GE(l.size(), 12u);
                // A rolled file ends with a Continue-Time footer, not End-Time.
                ExpectFooter(l, l.size() - 4, "ZARN Platform Running Information", "Continue-Time");
                firstLines.insert(l[3].substr(0, l[3].find(':')));
                if (l.size() == 13) {
                    EXPECT_EQ(l[8].substr(23, 5), "[INF]");
                }
            }
            // The original file (Created) and two continued ones.
            EXPECT_EQ(firstLines, (std::set<std::string>{"\tCreated-Time", "\tContinued-Time"}));
        }
        logger.Close();
    }
}

TEST(LoggerTest, MissingIniLeavesDefaults) {
    TVondLogCfg cfg;
    // A missing INI makes Open return false and leaves every setting at its default.
    EXPECT_FALSE(cfg.Open("/nonexistent/LogCfg.ini", "logger_examclient"));
    EXPECT_EQ(cfg.LogFile(), "vond.log");
    EXPECT_EQ(cfg.Title(), "ZARN Platform Running Information");
    EXPECT_EQ(cfg.Level(), 7);
    EXPECT_EQ(cfg.Output(), 1);
    EXPECT_EQ(cfg.MaxSize(), 10000000);
    EXPECT_FALSE(cfg.OverWrite());
    EXPECT_FALSE(cfg.FlushAll());
    EXPECT_EQ(cfg.CfgFile(), "");

    // An empty section name reads [logger]; absent keys keep their defaults.
    TempDir dir;
    // LF-only line ends are also accepted in the INI.
    WriteBytes(dir / "l.ini", "[logger]\nlevel=1\nflush=1\n[other]\nlevel=8\n");
    ASSERT_TRUE(cfg.Open(dir / "l.ini", ""));
    EXPECT_EQ(cfg.Level(), 1);
    EXPECT_TRUE(cfg.FlushAll());
    // A key absent from the section keeps its default.
    EXPECT_EQ(cfg.LogFile(), "vond.log");
}

TEST(LoggerTest, RelativeLogFileUnderProgramDirectory) {
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string sub = "logger-rel-" + std::to_string(getpid());
    TempDir dir;
    // A relative file is resolved against the executable's folder, and "sub/../sub" is folded away
    // in LogFilePath.
    std::string ini = WriteIni(dir, "file=" + sub + "/../" + sub + "/rel.log\r\n");
    TVondLogger logger;
    // The folder must exist already.
    EXPECT_FALSE(logger.Open(ini, true, "logger_examclient"));
    EXPECT_FALSE(logger.IsFileOpen());
    // Logging while no file is open must neither fail nor create a file.
    logger.LogError("nowhere");
    fs::create_directory(exeDir / sub);
    EXPECT_TRUE(logger.Open(ini, true, "logger_examclient"));
    EXPECT_EQ(logger.LogFilePath(), (exeDir / sub / "rel.log").string());
    logger.Close();
    EXPECT_TRUE(fs::exists(exeDir / sub / "rel.log"));
    // The folder lies beside the executable, outside TempDir, so it is removed by hand.
    fs::remove_all(exeDir / sub);
}

TEST(LoggerTest, DefaultLogCfgOfTheInstallation) {
    TVondLogCfg cfg;
    // EC_SOURCE_DIR is a string literal macro for the source tree, so this reads the configuration
    // kept there.
    ASSERT_TRUE(cfg.Open(EC_SOURCE_DIR "/config/bin/LogCfg.ini", "logger_examclient"));
    EXPECT_EQ(cfg.LogFile(), "../log/ExamClient.log");
    EXPECT_EQ(cfg.Level(), 7);
    EXPECT_EQ(cfg.Output(), 1);
}

TEST(LoggerTest, ThreadsNeverInterleaveWithinALine) {
    TempDir dir;
    const std::string log = dir / "t.log";
    TVondLogger logger;
    ASSERT_TRUE(logger.Open(log, false, ""));
    const std::string payload(200, 'x');
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) logger.LogInfo("t%d %d %s", t, i, payload.c_str());
        });
    for (auto& th : threads) th.join();
    logger.Close();
    int lines = 0;
    for (const auto& l : SplitLines(ReadBytes(log)))
        if (l[0] == '[') {
            ASSERT_TRUE(std::regex_match(l, kLine)) << l;
            // Each line must end in the full 200-character payload, so no other thread's bytes
            // landed inside it.
            ASSERT_EQ(l.substr(l.size() - payload.size()), payload);
            ++lines;
        }
    // Four threads times 300 lines.
    EXPECT_EQ(lines, 1200);
}

// Both processes append to one file; with a small size limit either one rolls
// it over and the other follows into the new file. No line is lost or split.
TEST(LoggerTest, SecondProcessAppendsToTheSameLog) {
    for (int maxsize : {0, 3000}) {
        SCOPED_TRACE("maxsize " + std::to_string(maxsize));
        TempDir dir;
        const std::string log = dir / "shared.log";
        std::string ini = WriteIni(
            dir, "file=" + log + "\r\n" + (maxsize ? "maxsize=" + std::to_string(maxsize) + "\r\n" : ""));
        TVondLogger logger;
        ASSERT_TRUE(logger.Open(ini, true, "logger_examclient"));
        logger.LogInfo("parent first");

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A process of its own with its own descriptors; it leaves without
            // running the test framework's exit code.
            TVondLogger other;
            // Exit code 2 reports a failed Open; the parent checks for exit code 0.
            if (!other.Open(ini, true, "logger_examclient")) _exit(2);
            for (int i = 0; i < 300; ++i) other.LogInfo("child %d", i);
            other.Close();
            _exit(0);
        }
        for (int i = 0; i < 300; ++i) logger.LogInfo("parent %d", i);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        logger.LogInfo("parent last");
        logger.Close();

        // The child's lines are told apart by its pid in the Px field.
        const std::string childPx = "[Px" + Hex4(child) + "]";
        int parentLines = 0, childLines = 0, headers = 0, footers = 0, files = 0;
        for (const auto& e : fs::directory_iterator(dir.Path())) {
            if (e.path().extension() != ".log") continue;
            ++files;
            for (const auto& l : SplitLines(ReadBytes(e.path().string()))) {
                // With one file, one header is the parent's and one is the child's continuation;
                // the two footers come from the two Close calls.
                if (l.rfind("\tMorvex log file", 0) == 0) ++headers;
                if (l.find("End-Time: ") != std::string::npos) ++footers;
                if (l.empty() || l[0] != '[') continue;
                ASSERT_TRUE(std::regex_match(l, kLine)) << l;
                if (l.find(childPx) != std::string::npos) {
                    EXPECT_NE(l.find("] child "), std::string::npos) << l;
                    ++childLines;
                } else {
                    EXPECT_NE(l.find("] parent "), std::string::npos) << l;
                    ++parentLines;
                }
            }
        }
        EXPECT_EQ(childLines, 300);
        // The 300 loop lines plus "parent first" and "parent last".
        EXPECT_EQ(parentLines, 302);
        EXPECT_EQ(footers, 2);
        if (maxsize == 0) {
            EXPECT_EQ(files, 1);
            EXPECT_EQ(headers, 2);
        } else {
            // With a 3000-byte limit, the 600-odd lines are spread over more than five files.
            EXPECT_GT(files, 5);
        }
    }
}

TEST(LoggerTest, GlobalFunctionsUseTheOneLogger) {
    TempDir dir;
    const std::string log = dir / "g.log";
    std::string ini = WriteIni(dir, "file=" + log + "\r\nlevel=9\r\n");
    // Level 9 lets only ERR and VBS through, so the warning and info calls below write nothing.
    ASSERT_TRUE(OpenGlobalLog(ini, true, "logger_examclient"));
    GlobalLogError("TFrmMain.FormDestroy err: %s", "boom");
    GlobalLogWarning("dropped");
    GlobalLogInfo("dropped");
    GlobalLogVerbose("v %d", 2);
    CloseGlobalLog();
    // After CloseGlobalLog the global functions write nowhere and do not fail.
    GlobalLogError("after close: nowhere");
    std::vector<std::string> msgs;
    for (const auto& l : SplitLines(ReadBytes(log)))
        if (!l.empty() && l[0] == '[') msgs.push_back(l.substr(23, 5) + l.substr(l.find("] ") + 2));
    EXPECT_EQ(msgs, (std::vector<std::string>{"[ERR]TFrmMain.FormDestroy err: boom", "[VBS]v 2"}));
}

// Lock files go only to a folder nobody else can enter, and another process
// holding the log's lock (stopped, or another user's) never stops our logging.
TEST(LoggerTest, LocksLiveInAPrivateFolderAndAHeldLockDoesNotStopLogging) {
    TempDir dir;
    const std::string runtime = dir / "run";
    fs::create_directories(runtime);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // The old value is copied because the pointer from getenv need not stay valid after setenv.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // perms::all opens the folder to group and others (0777), so it must be passed over.
    fs::permissions(runtime, fs::perms::all);  // open to everyone: not used
    EXPECT_FALSE(IsPrivateDir(runtime));
    // PrivateRuntimeDir then falls back to some other folder, which must itself pass IsPrivateDir.
    EXPECT_NE(PrivateRuntimeDir(), runtime + "/");
    EXPECT_TRUE(IsPrivateDir(PrivateRuntimeDir()));
    fs::permissions(runtime, fs::perms::owner_all);
    // Once only the owner can enter, the variable's folder is used, with a trailing slash.
    ASSERT_EQ(PrivateRuntimeDir(), runtime + "/");

    const std::string log = dir / "held.log";
    ASSERT_TRUE(OpenGlobalLog(WriteIni(dir, "file=" + log + "\r\nlevel=9\r\n"), true, "logger_examclient"));
    std::string lockFile;
    for (const auto& e : fs::directory_iterator(runtime))
        if (e.path().filename().string().rfind("VOND_Logger_Mutex", 0) == 0) lockFile = e.path().string();
    ASSERT_FALSE(lockFile.empty());
    // The lock file itself gives group and others no access.
    EXPECT_EQ(fs::status(lockFile).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    // Another process takes the lock and keeps it.
    int ready[2];
    // The pipe lets the parent wait until the child really holds the lock.
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Opening read-only is enough, because flock needs only an open descriptor.
        const int fd = ::open(lockFile.c_str(), O_RDONLY);
        ::flock(fd, LOCK_EX);
        // One byte tells the parent the lock is held; pause then keeps it until SIGKILL.
        [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    // This call must return and write its line while the other process holds the exclusive lock.
    GlobalLogError("written while another process holds the lock");
    CloseGlobalLog();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The variable is restored or removed so later tests see the environment as it was.
    if (old != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_NE(ReadBytes(log).find("written while another process holds the lock"), std::string::npos);
}
