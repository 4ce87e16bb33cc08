#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <chrono>
#include <cstdlib>

#include "foundation/uProcess.h"
#include "foundation/uThreadUtil.h"

namespace {

bool ProcessExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

TEST(Process, ExitCodesAndBothStreams) {
    struct {
        std::vector<std::string> argv;
        int exitCode;
        std::string output;
    } cases[] = {
        {{"true"}, 0, ""},
        {{"/bin/sh", "-c", "exit 3"}, 3, ""},
        {{"sh", "-c", "echo out; echo err >&2; echo out2"}, 0, "out\nerr\nout2\n"},
        {{"printf", "%s|", "a b", "c\"d", "e'f", "$HOME", "*"}, 0, "a b|c\"d|e'f|$HOME|*|"},
    };
    for (const auto& c : cases) {
        const TProcessResult r = RunProcess(c.argv);
        EXPECT_TRUE(r.started) << c.argv[0];
        EXPECT_FALSE(r.timedOut);
        EXPECT_FALSE(r.signalled);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.argv.back();
        EXPECT_EQ(r.output, c.output) << c.argv.back();
    }
}

TEST(Process, StdinWorkDirEnvironment) {
    TProcessOptions opt;
    opt.stdinText = "line one\n密码\n";
    TProcessResult r = RunProcess({"cat"}, opt);
    EXPECT_EQ(r.output, opt.stdinText);

    // Larger than a pipe buffer both ways: no deadlock between writing and reading.
    opt.stdinText.assign(1 << 20, 'z');
    r = RunProcess({"cat"}, opt);
    EXPECT_EQ(r.output.size(), opt.stdinText.size());

    // A child that never reads its input does not hurt us.
    r = RunProcess({"true"}, opt);
    EXPECT_EQ(r.exitCode, 0);

    TProcessOptions where;
    where.workDir = "/";
    where.env = {{"EC_F2_VALUE", "v 1"}, {"HOME", "/nowhere"}};
    r = RunProcess({"sh", "-c", R"(pwd; echo "$EC_F2_VALUE"; echo "$HOME"; read x || echo eof)"}, where);
    EXPECT_EQ(r.output, "/\nv 1\n/nowhere\neof\n");
}

TEST(Process, TimeOutKillsTheChildAndItsHelpers) {
    TProcessOptions opt;
    opt.timeoutMs = 300;
    const int64_t t0 = GetTickCountMs();
    // The background sleep holds the output pipe; it must be killed too.
    const TProcessResult r = RunProcess({"sh", "-c", "sleep 60 & echo started; sleep 60"}, opt);
    EXPECT_LT(GetTickCountMs() - t0, 20000);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_EQ(r.output, "started\n");
}

TEST(Process, MissingProgramIsNotStarted) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/no/such/program"}, std::vector<std::string>{"ec-f2-no-such-program"},
          std::vector<std::string>{}}) {
        const TProcessResult r = RunProcess(argv);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.errorText.empty());
    }
}

TEST(Process, DescriptorsAreNotInherited) {
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 3);
    const TProcessResult r = RunProcess({"sh", "-c", "ls /proc/$$/fd"});
    ::close(fd);
    EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST(ChildProcess, IncrementalOutputWaitAndReap) {
    TChildProcess child;
    TProcessOptions opt;
    opt.stdinText = "abc";
    ASSERT_TRUE(child.Start({"cat"}, opt));
    std::string got;
    while (got.size() < 3 && child.WaitOutput(20000)) got += child.TakeOutput();
    EXPECT_EQ(got, "abc");
    ASSERT_TRUE(child.Wait(20000));  // stdin was closed after the text: cat ends
    EXPECT_FALSE(child.IsRunning());
    EXPECT_EQ(child.ExitCode(), 0);
    EXPECT_TRUE(child.WaitOutputEnd(20000));
    EXPECT_EQ(child.Output(), "abc");
    EXPECT_EQ(child.TakeOutput(), "");
    EXPECT_FALSE(ProcessExists(child.Pid()));  // reaped, no zombie

    pid_t pid = 0;
    {
        TChildProcess sleeper;
        ASSERT_TRUE(sleeper.Start({"sleep", "60"}));
        pid = sleeper.Pid();
        EXPECT_TRUE(sleeper.IsRunning());
        EXPECT_FALSE(sleeper.Wait(50));
    }
    EXPECT_FALSE(ProcessExists(pid));  // the destructor killed and reaped it

    TChildProcess killed;
    ASSERT_TRUE(killed.Start({"sleep", "60"}));
    killed.Kill();
    EXPECT_TRUE(killed.Signalled());
    EXPECT_EQ(killed.TermSignal(), SIGKILL);
    EXPECT_FALSE(killed.Start({}));  // a finished child may be replaced; an empty argv is refused
}

// The client may be killed at any moment; its children (7-Zip on the answer
// package, the scoring kernel) must not go on without it, also when the
// worker thread that started them has long ended.
TEST(ChildProcess, ChildrenDieWithTheClientEvenWhenTheirThreadHasEnded) {
    TChildProcess client;
    ASSERT_TRUE(client.Start({EC_PROCESS_CLIENT}));
    std::string out;
    while (out.find('\n') == std::string::npos && client.WaitOutput(20000)) out += client.TakeOutput();
    const auto sleeper = static_cast<pid_t>(std::atoi(out.c_str()));
    ASSERT_GT(sleeper, 0) << out;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0));  // running while the client runs
    ::kill(client.Pid(), SIGKILL);   // the client alone, as a crash would
    ASSERT_TRUE(client.Wait(20000));
    EXPECT_EQ(1, ::poll(&p, 1, 20000));  // readable once the sleeper has ended
    ::close(pidfd);
}
