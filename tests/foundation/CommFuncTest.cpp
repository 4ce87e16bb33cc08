/*
 * Tests the shared helper functions. The tests cover delimiter splitting, removing and moving
 * directories and files by mask, a named-mutex check across two processes, finding and killing
 * processes by name or path, starting a program detached, address and GUID helpers, and
 * SyncDelay's wait under a Qt application. Filesystem tests work inside TTempDir folders under the
 * system temp path. The named-mutex test runs this same binary again as a child with an
 * environment variable set. Without that variable the child test body skips itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "foundation/uCommFunc.h"
#include "foundation/uProcess.h"
#include "foundation/uThreadUtil.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A fresh directory under the system temp folder, removed afterwards.
struct TTempDir {
    fs::path Path;
    TTempDir() {
        // Joining the process id and a per-process counter keeps parallel test processes and
        // repeated uses apart. remove_all first clears leftovers from an earlier run that had the
        // same pid.
        Path = fs::temp_directory_path() /
               ("ec_f2_" + std::to_string(::getpid()) + "_" + std::to_string(Counter()++));
        fs::remove_all(Path);
        fs::create_directories(Path);
    }
    ~TTempDir() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    // The function-local static starts at 0 on its first call and keeps counting across every
    // TTempDir in the process.
    static int& Counter() {
        static int n = 0;
        return n;
    }
};

void Touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// Child mode: re-run of this test binary that tests the named mutex from a second process.
TEST(CommFuncChild, IsAppRunningInSecondProcess) {
    const char* name = ::getenv("EC_F2_CHILD_MUTEX");
    // The child reports back through its exit code: 10 when the name is already held, 11 when not.
    // _exit ends the process at once, so gtest's own exit status cannot replace that code.
    if (name == nullptr) GTEST_SKIP() << "only as a child of IsAppRunningFirstAndSecondInstance";
    ::_exit(IsAppRunning(name) ? 10 : 11);
}

// The cases pin these rules. Blank or empty text gives no parts, and a leading, doubled or
// trailing delimiter gives an empty part. The delimiter matches without regard to case: AND also
// splits at "and". Spaces around parts are kept, and an empty delimiter returns the text whole.
TEST(CommFunc, SplitByDelimiterCases) {
    using V = std::vector<std::string>;
    struct {
        std::string text, delim;
        V want;
    } cases[] = {
        {"first|second", "|", {"first", "second"}},
        {"   ", "|", {}},
        {"", "|", {}},
        {"word", "|", {"word"}},
        {"a_@#@$@#@_b_@#@$@#@_", "_@#@$@#@_", {"a", "b", ""}},
        {"|a", "|", {"", "a"}},
        {"a||b", "|", {"a", "", "b"}},
        {" a | b ", "|", {" a ", " b "}},
        {"oneANDtwoandthree", "AND", {"one", "two", "three"}},
        {"x|y", "", {"x|y"}},
        {"中文|英文", "|", {"中文", "英文"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitByDelimiter(c.text, c.delim), c.want)
            << "text [" << c.text << "] delim [" << c.delim << "]";
    }
}

TEST(CommFunc, DeleteDirectoryTree) {
    TTempDir tmp;
    const fs::path outside = tmp.Path / "outside";
    Touch(outside / "keep.txt");
    auto makeTree = [&](const fs::path& root) {
        Touch(root / "a.wov");
        Touch(root / ".hidden");
        Touch(root / "sub" / "b.dat");
        Touch(root / "sub" / "deeper" / "c.xml");
        // The link points outside the tree, so following it would delete keep.txt; the checks
        // below prove it is removed instead.
        fs::create_directory_symlink(outside, root / "link");
    };
    const fs::path root = tmp.Path / "answer";
    makeTree(root);
    // With false the directory is emptied and kept; with true, below, it is removed too, and a
    // trailing slash is accepted. A missing or empty path counts as success.
    EXPECT_TRUE(DeleteDirectory(root.string(), false));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));  // links are removed, not followed

    makeTree(root);
    EXPECT_TRUE(DeleteDirectory(root.string() + "/", true));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    EXPECT_TRUE(DeleteDirectory((tmp.Path / "missing").string(), true));
    EXPECT_TRUE(DeleteDirectory("", true));
}

TEST(CommFunc, DeleteAndMoveFilesByMask) {
    TTempDir tmp;
    const fs::path dir = tmp.Path / "answer";
    for (const char* n : {"1.wov", "2.WOV", "1.dat", "paper.oef", "noext"}) Touch(dir / n);
    // Masks match without regard to case, so 2.WOV is removed along with 1.wov.
    EXPECT_TRUE(DeleteFilesByMask((dir / "*.wov").string()));
    EXPECT_EQ(Names(dir), (std::set<std::string>{"1.dat", "paper.oef", "noext"}));
    EXPECT_TRUE(DeleteFilesByMask((dir / "*.irp").string()));  // nothing matches: not an error

    const fs::path backup = tmp.Path / "backup" / "run1";
    // An existing file of the same name, holding "old", checks that moving overwrites it.
    Touch(backup / "1.dat", "old");
    EXPECT_TRUE(MoveFilesByMask((dir / "*.dat").string(), backup.string()));
    EXPECT_TRUE(MoveFilesByMask((dir / "*.oef").string(), backup.string()));
    EXPECT_EQ(Names(dir), (std::set<std::string>{"noext"}));
    EXPECT_EQ(Names(backup), (std::set<std::string>{"1.dat", "paper.oef"}));
    std::ifstream moved(backup / "1.dat");
    std::string text;
    moved >> text;
    EXPECT_EQ(text, "x");  // the moved file replaced the old one

    Touch(dir / "sub" / "f");
    // This mask also removes the subdirectory and its file, leaving the directory empty.
    EXPECT_TRUE(DeleteFilesByMask((dir / "*.*").string()));  // every name, with or without a dot
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(CommFunc, IsAppRunningFirstAndSecondInstance) {
    const std::string name = "EC_F2_TEST_" + std::to_string(::getpid());
    // This first call takes the name and returns false; the child, started next, must then find it
    // held.
    EXPECT_FALSE(IsAppRunning(name));
    TChildProcess child;
    TProcessOptions opt;
    opt.env = {{"EC_F2_CHILD_MUTEX", name}};
    ASSERT_TRUE(
        child.Start({"/proc/self/exe", "--gtest_filter=CommFuncChild.IsAppRunningInSecondProcess"}, opt))
        << child.ErrorText();
    ASSERT_TRUE(child.Wait(60000));
    EXPECT_EQ(child.ExitCode(), 10) << child.Output();
    EXPECT_TRUE(IsAppRunning(name));  // the name stays held in this process too
    ::unlink(GetNamedMutexPath(name).c_str());
}

TEST(CommFunc, FindAndKillProcessByName) {
    TTempDir tmp;
    const std::string exeName = "ecsleep" + std::to_string(::getpid());
    const fs::path exe = tmp.Path / exeName;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);

    TChildProcess child;
    ASSERT_TRUE(child.Start({exe.string(), "60"}, {})) << child.ErrorText();
    // Name lookup ignores a ".exe" suffix and a Windows-style directory prefix; the binary is
    // copied under a unique name so only this child matches.
    EXPECT_EQ(GetProcessIdByName(exeName + ".exe"), static_cast<uint32_t>(child.Pid()));
    EXPECT_EQ(GetProcessIdByName("C:\\kernel\\" + exeName + ".exe"), static_cast<uint32_t>(child.Pid()));
    EXPECT_EQ(GetProcessIdByPath(exe.string()), static_cast<uint32_t>(child.Pid()));
    // Path lookup compares the full path, so the same name in another directory finds nothing.
    EXPECT_EQ(GetProcessIdByPath((tmp.Path / "other" / exeName).string()), 0u);

    EXPECT_TRUE(KillProcessByName(exeName));
    ASSERT_TRUE(child.Wait(10000));
    EXPECT_TRUE(child.Signalled());
    EXPECT_EQ(GetProcessIdByName(exeName), 0u);
    // With no matching process left, killing returns false.
    EXPECT_FALSE(KillProcessByName(exeName));

    TChildProcess again;
    ASSERT_TRUE(again.Start({exe.string(), "60"}, {}));
    EXPECT_TRUE(KillProcessByPath(exe.string()));
    EXPECT_TRUE(again.Wait(10000));
}

TEST(CommFunc, RunExeFileSplitsParamsAndStartsDetached) {
    TTempDir tmp;
    const fs::path script = tmp.Path / "args.sh";
    const fs::path out = tmp.Path / "args.txt";
    // The script writes a temporary file and renames it, so the polling loop below sees the output
    // file only once it is complete.
    std::ofstream(script) << "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" " << out << "\n";
    fs::permissions(script, fs::perms::owner_all);

    // Parameters split on spaces. Double quotes group words and are removed, a single quote stays
    // literal, and repeated spaces add no empty argument.
    EXPECT_TRUE(RunExeFile(script.string(), "one \"two words\"  three'q", 1));
    // RunExeFile returns before the detached script runs, so the test polls for up to 20 seconds.
    const int64_t deadline = GetTickCountMs() + 20000;
    while (!fs::exists(out) && GetTickCountMs() < deadline) std::this_thread::sleep_for(20ms);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[one][two words][three'q]");

    // A missing executable or a blank name makes the start fail.
    EXPECT_FALSE(RunExeFile((tmp.Path / "missing").string(), "", 0));
    EXPECT_FALSE(RunExeFile("  ", "", 0));
}

TEST(CommFunc, AddressesAndSmallHelpers) {
    const std::vector<std::string> ips = GetLocalIpList();
    const std::regex dotted(R"(\d+\.\d+\.\d+\.\d+)");
    bool seenLoopback = false;
    for (const std::string& ip : ips) {
        EXPECT_TRUE(std::regex_match(ip, dotted)) << ip;
        const bool loopback = ip.rfind("127.", 0) == 0;
        // Once a loopback address has appeared, no other address may follow.
        EXPECT_FALSE(seenLoopback && !loopback) << "loopback must come last";
        seenLoopback = seenLoopback || loopback;
        if (!loopback) {
            const std::string mac = GetMacByIp(ip);
            if (!mac.empty()) {
                EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9A-F]{2}-){5}[0-9A-F]{2}"))) << mac;
            }
        }
    }
    EXPECT_EQ(GetMacByIp("192.0.2.123"), "");  // documentation address, never answers
    EXPECT_EQ(GetMacByIp("not an ip"), "");

    // The second argument picks words over the digits 1 and 0.
    EXPECT_EQ(BoolToText(true, false), "1");
    EXPECT_EQ(BoolToText(false, false), "0");
    EXPECT_EQ(BoolToText(true, true), "true");
    EXPECT_EQ(BoolToText(false, true), "false");

    const std::string g1 = NewGuidText(), g2 = NewGuidText();
    EXPECT_TRUE(std::regex_match(
        g1, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
        << g1;
    EXPECT_NE(g1, g2);

    EXPECT_GT(GetFreeDiskBytes(fs::temp_directory_path().string()), 0);
    // A path that does not exist gives -1, not 0.
    EXPECT_EQ(GetFreeDiskBytes("/no/such/dir/ec_f2"), -1);

    uintptr_t focused = 0;
    ForceFocus(5);  // no handler: nothing happens
    // The handler receives the value passed to ForceFocus, and clearing it restores the do-nothing
    // case.
    SetForceFocusHandler([&](uintptr_t w) { focused = w; });
    ForceFocus(42);
    SetForceFocusHandler(nullptr);
    EXPECT_EQ(focused, 42u);
}

TEST(CommFunc, SyncDelayWaitsOnMainThreadOnly) {
    LogCapture log;
    // Without an application object: returns at once.
    SyncDelay(1, 2, [](int, int) { return false; });

    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    // Off the main thread: returns at once although the predicate never holds.
    std::thread([] { SyncDelay(0, 0, [](int, int) { return false; }); }).join();

    // On the main thread: returns once a worker has posted its completion.
    std::atomic<bool> done{false};
    int seen1 = 0, seen2 = 0;
    std::thread worker([&] {
        std::this_thread::sleep_for(100ms);
        done = true;
        // The queued empty call wakes the main thread's event processing, so SyncDelay checks the
        // predicate again and sees done set.
        QMetaObject::invokeMethod(
            &app, [] {}, Qt::QueuedConnection);
    });
    SyncDelay(7, 9, [&](int p1, int p2) {
        seen1 = p1;
        seen2 = p2;
        return done.load();
    });
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen1, 7);
    EXPECT_EQ(seen2, 9);

    // A closing application ends the wait.
    SetAppClosing(true);
    // With the closing flag set the wait returns although the predicate never holds. The flag is
    // cleared next so later tests run normally.
    SyncDelay(0, 0, [](int, int) { return false; });
    SetAppClosing(false);

    // Four calls, each logging begin and end, including the three that return at once.
    EXPECT_EQ(log.Count("SyncDelay begin"), 4);
    EXPECT_EQ(log.Count("SyncDelay end"), 4);
}
