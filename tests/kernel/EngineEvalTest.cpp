// The kernel driver against real kernel processes over the real channel; each
// test has an installation of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "KernelFixtures.h"
#include "engines/uEngineEval.h"
#include "foundation/uCommFunc.h"
#include "foundation/uProcess.h"

namespace {

using namespace std::chrono_literals;

TEngineEvalWaits ShortWaits() {
    TEngineEvalWaits w;
    w.Handshake = 60s;  // generous: only a broken kernel takes that long
    w.ClientEval = 60s;
    w.ServerEval = 60s;
    w.Liveness = 200ms;
    return w;
}

TEvalNode Node(const std::string& AWav, const std::string& ADist, const std::string& AParam = "Read_Chapter",
               const std::string& APaper = "") {
    TEvalNode n;
    n.QuestionId = "q1";
    n.WavFile = AWav;
    n.DistDatFile = ADist;
    n.Param = AParam;
    n.PprFile = APaper;
    return n;
}

// Polls for a condition that another process brings about (no event to wait on).
bool WaitFor(const std::function<bool()>& ADone, std::chrono::seconds ALimit = 60s) {
    const auto end = std::chrono::steady_clock::now() + ALimit;
    while (std::chrono::steady_clock::now() < end) {
        if (ADone()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ADone();
}

TEST(EngineEvalTest, HandshakeAndClientEvalWritesScoringData) {
    const auto& fx = TSpeechFixtures::Get();
    TTestInstall inst;
    TEngineEval eval(inst.KernelDir(), false);
    eval.SetWaits(ShortWaits());
    ASSERT_TRUE(eval.Start());
    EXPECT_TRUE(eval.IsStarted());
    EXPECT_NE(KernelPid(inst.KernelExe()), 0);

    TTempDir out;
    TEvalNode node = Node(CopyInto(out, fx.Full), out.File("sub/q1.dat"), "Read_Chapter", fx.Reference);
    EXPECT_EQ(eval.ClientEval(&node), 0);
    ASSERT_TRUE(std::filesystem::exists(node.DistDatFile));

    int err = -1;
    double score = -1;
    eval.ServerEval(node.DistDatFile, err, score);
    EXPECT_EQ(err, 0);
    EXPECT_GT(score, 0);

    // Kernel error codes come back unchanged; the kernel keeps serving.
    TEvalNode silent = Node(CopyInto(out, fx.Silence), out.File("s.dat"));
    EXPECT_EQ(eval.ClientEval(&silent), 1003);
    TEvalNode missing = Node(out.File("absent.wav"), out.File("m.dat"));
    EXPECT_EQ(eval.ClientEval(&missing), 1001);
    // A path with characters that mean something in JSON reaches the kernel intact.
    const std::string odd = out.File(R"(a "quoted" \ name.wav)");
    std::filesystem::copy_file(fx.Full, odd);
    TEvalNode quoted = Node(odd, out.File("q\"2.dat"), "topic");
    EXPECT_EQ(eval.ClientEval(&quoted), 0);
    EXPECT_TRUE(std::filesystem::exists(quoted.DistDatFile));

    eval.ServerEval(out.File("absent.dat"), err, score);
    EXPECT_EQ(err, 1007);
}

TEST(EngineEvalTest, ReplyWithAnotherIdentityGivesNoAnswer) {
    TTestInstall inst;
    inst.UseFakeKernel("wrong_identity");
    TEngineEval eval(inst.KernelDir(), false);
    auto w = ShortWaits();
    w.ClientEval = 2s;  // the right reply never comes
    eval.SetWaits(w);
    ASSERT_TRUE(eval.Start());
    TEvalNode node = Node("/x.wav", "/x.dat");
    EXPECT_EQ(eval.ClientEval(&node), NO_ANSWER_RTN);
}

TEST(EngineEvalTest, KernelKilledMidRequestThenRelaunched) {
    const auto& fx = TSpeechFixtures::Get();
    TTestInstall inst;
    inst.UseFakeKernel("hang");
    TEngineEval eval(inst.KernelDir(), false);
    eval.SetWaits(ShortWaits());
    ASSERT_TRUE(eval.Start());
    const int pid = KernelPid(inst.KernelExe());
    ASSERT_NE(pid, 0);

    TTempDir out;
    TEvalNode node = Node(CopyInto(out, fx.Full), out.File("a.dat"));
    auto pending = std::async(std::launch::async, [&] { return eval.ClientEval(&node); });
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(inst.KernelDir() + "got_request"); }));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The driver notices the kernel is gone long before its 60 s wait ends.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get(), NO_ANSWER_RTN);

    // The next request starts the (now real) kernel again and is answered.
    inst.UseRealKernel();
    TEvalNode next = Node(CopyInto(out, fx.Full), out.File("b.dat"));
    EXPECT_EQ(eval.ClientEval(&next), 0);
    EXPECT_NE(KernelPid(inst.KernelExe()), 0);
    EXPECT_NE(KernelPid(inst.KernelExe()), pid);
}

TEST(EngineEvalTest, KernelRestartedFromOutsideIsReached) {
    const auto& fx = TSpeechFixtures::Get();
    TTestInstall inst;
    TEngineEval eval(inst.KernelDir(), false);
    eval.SetWaits(ShortWaits());
    ASSERT_TRUE(eval.Start());
    const int pid = KernelPid(inst.KernelExe());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Until the killed kernel has closed its ends, its name is taken and a
    // request can still be written into the connection that dies with it.
    ASSERT_TRUE(WaitFor([&] { return ProcessEnded(pid); }));
    TChildProcess other;  // started by someone else who knows the channel key: the driver finds it running
    TProcessOptions o;
    o.captureOutput = false;
    o.env.emplace_back(kKernelChannelKeyEnv, eval.ChannelKey());
    ASSERT_TRUE(other.Start({inst.KernelExe()}, o));
    TTempDir out;
    TEvalNode node = Node(CopyInto(out, fx.Full), out.File("r.dat"), "topic");
    EXPECT_EQ(eval.ClientEval(&node), 0);
    EXPECT_EQ(KernelPid(inst.KernelExe()), static_cast<int>(other.Pid()));
}

TEST(EngineEvalTest, ASquatterOnThePredictableChannelNameDoesNotStopScoring) {
    const auto& fx = TSpeechFixtures::Get();
    TTestInstall inst;
    // Somebody holds the name the kernel would have had without a key.
    const std::string name = PredictableChannelName(inst.KernelDir());
    const int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ASSERT_EQ(listen(squatter, 8), 0);

    TEngineEval eval(inst.KernelDir(), false);
    eval.SetWaits(ShortWaits());
    EXPECT_EQ(eval.ChannelKey().size(), 32u);
    EXPECT_NE(eval.ChannelKey(), TEngineEval(inst.KernelDir(), false).ChannelKey());
    ASSERT_TRUE(eval.Start());
    TTempDir out;
    TEvalNode node = Node(CopyInto(out, fx.Full), out.File("q.dat"), "topic");
    EXPECT_EQ(eval.ClientEval(&node), 0);
    close(squatter);
}

TEST(EngineEvalTest, MissingKernelFailsAtOnce) {
    TTestInstall inst;
    inst.RemoveKernel();
    TEngineEval eval(inst.KernelDir(), false);
    auto w = ShortWaits();
    w.Handshake = 600s;  // would be noticed as a hang
    eval.SetWaits(w);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(eval.Start());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(EngineEvalTest, StartReplacesRunningKernelAndLeavesOtherInstallations) {
    TTestInstall mine, other;
    TEngineEval first(mine.KernelDir(), false);
    first.SetWaits(ShortWaits());
    TEngineEval foreign(other.KernelDir(), false);
    foreign.SetWaits(ShortWaits());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(foreign.Start());
    const int oldPid = KernelPid(mine.KernelExe());
    const int otherPid = KernelPid(other.KernelExe());
    ASSERT_NE(oldPid, 0);
    ASSERT_NE(otherPid, 0);

    ASSERT_TRUE(first.RestartKernel());
    const int newPid = KernelPid(mine.KernelExe());
    EXPECT_NE(newPid, 0);
    EXPECT_NE(newPid, oldPid);
    EXPECT_EQ(KernelPid(other.KernelExe()), otherPid);

    // The other installation's kernel still answers its own client (the
    // channel's callback has one receiver per process: the driver in use).
    ASSERT_TRUE(foreign.IsStarted());
    const auto& fx = TSpeechFixtures::Get();
    TTempDir out;
    TEvalNode node = Node(CopyInto(out, fx.Full), out.File("o.dat"), "topic");
    EXPECT_EQ(foreign.ClientEval(&node), 0);

    first.Stop();
    EXPECT_EQ(KernelPid(mine.KernelExe()), 0);
    EXPECT_EQ(KernelPid(other.KernelExe()), otherPid);
}

}  // namespace
