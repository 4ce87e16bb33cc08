// The engine manager: node ordering, the three evaluation modes, audio
// checks (a scripted sound engine, and the real sound library on its virtual
// device), client runs against real kernel processes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "KernelFixtures.h"
#include "engines/uEngineManager.h"
#include "engines/uEngineSndUtil.h"
#include "engines/uSndUtilDriver.h"
#include "foundation/uCommFunc.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;

// A sound engine whose audio checks are answered from another thread: at once
// with the code scripted for the file, or (manual) when the test says so.
class TScriptedEngine : public TEngineBase {
  public:
    // Maps a file name to the code its audio check is answered with; a file not in the map is
    // answered with 0. Only read when Manual is false.
    std::map<std::string, int> Codes;
    // When true, AudioCheck only records the call, and the test delivers the answer itself through
    // Answer, at whatever time it chooses.
    bool Manual = false;

    // Each answering thread captured this and calls Answer, so all of them are joined before the
    // members they use are destroyed.
    ~TScriptedEngine() override {
        for (auto& t : FThreads) t.join();
    }
    // The other overrides do nothing or report success; AudioCheck is the only one with behaviour
    // the manager tests rely on.
    bool Start() override { return true; }
    void Stop() override {}
    void Play(const std::string&) override {}
    void SyncPlay(const std::string&) override {}
    bool PlayStop() override { return true; }
    void Pause() override {}
    void Resume() override {}
    void RecordBegin(const std::string&) override {}
    bool RecordStop() override { return true; }
    void AutoTestDev(const std::string&) override {}
    void PlayWithWave(const std::string&) override {}
    // Records the identity under FMu and wakes WaitCalls, then returns 0 at once; the real answer
    // arrives later on a separate thread. The identity must be numeric because std::stoi throws
    // otherwise. Example: with Codes = {fx.Noisy: 28679}, a check of fx.Noisy under identity "1"
    // starts a thread that calls Answer(1, 28679).
    int AudioCheck(const std::string& Identity, const std::string& AFileName) override {
        std::lock_guard lk(FMu);
        FCalls.push_back(Identity);
        FCv.notify_all();
        if (!Manual) {
            const int id = std::stoi(Identity);
            const int code = Codes.count(AFileName) ? Codes[AFileName] : 0;
            FThreads.emplace_back([this, id, code] { Answer(id, code); });
        }
        return 0;
    }
    // Fires the base class's audio-check-end handler only if one is set. Tests in manual mode call
    // this directly, including with identities the manager has already given up on.
    void Answer(int AIdentity, int ACode) {
        if (auto ev = OnAudioCheckEnd()) ev(AIdentity, ACode);
    }
    // Returns false if fewer than ACount checks have arrived after 60 s, so a manager that never
    // calls the engine fails the test instead of hanging it.
    bool WaitCalls(size_t ACount) {
        std::unique_lock lk(FMu);
        return FCv.wait_for(lk, 60s, [&] { return FCalls.size() >= ACount; });
    }
    size_t Calls() {
        std::lock_guard lk(FMu);
        return FCalls.size();
    }

  private:
    // Guards FCalls and FThreads, and is the mutex FCv waits with.
    std::mutex FMu;
    std::condition_variable FCv;
    std::vector<std::string> FCalls;
    // Grows by one thread per non-manual check and is only emptied by the destructor's joins.
    std::vector<std::thread> FThreads;
};

// Engine is a plain pointer taken before the unique_ptr is moved into the manager; nothing here
// owns it.
struct TManagerWithFake {
    TScriptedEngine* Engine;
    std::unique_ptr<TEngineManager> Mgr;
};

// The kernel folder does not exist, so only modes that never reach a kernel work with this
// manager. NodePause is zeroed so runs do not wait between nodes; the other waits keep their
// defaults.
TManagerWithFake Make(int AMode) {
    auto engine = std::make_unique<TScriptedEngine>();
    TScriptedEngine* raw = engine.get();
    auto mgr = std::make_unique<TEngineManager>("/nonexistent/kernel/", "", AMode, std::move(engine));
    TEngineManagerWaits w;
    w.NodePause = 0ms;
    mgr->SetWaits(w);
    return {raw, std::move(mgr)};
}

// Every node gets the same section, paper, user model and numeric arguments; only id, parameter,
// wave and scoring file vary.
void Add(TEngineManager& AMgr, const std::string& AId, const std::string& AParam,
         const std::string& AWav = "", const std::string& ADist = "d.dat") {
    AMgr.AddEvalNode("Sec", AId, AWav, ADist, AParam, "p.txt", "u.irp", 1, 2, 3, 40);
}

// Ids come back in list order, which is the order the manager arranged, not the order of adding.
std::vector<std::string> Ids(TEngineManager& AMgr) {
    std::vector<std::string> ids;
    for (auto& n : AMgr.GetEvalNodeList()) ids.push_back(n.QuestionId);
    return ids;
}

// A code of -1 marks a node that the run never gave a result to.
std::vector<int> Codes(TEngineManager& AMgr) {
    std::vector<int> codes;
    for (auto& n : AMgr.GetEvalNodeList()) codes.push_back(n.RtnCode);
    return codes;
}

// Each row lists parameters in adding order and the expected ids in list order. An id carries its
// adding index, so "1:read_chapter" is the second node added. Example: a, b, read_chapter comes
// out as read_chapter, b, a.
TEST(EngineManagerTest, ReadChapterNodesGoFirst) {
    using V = std::vector<std::string>;
    struct {
        V Params;
        V Order;
    } cases[] = {
        {{"a", "read_chapter", "b"}, {"1:read_chapter", "0:a", "2:b"}},
        {{"a", "b", "read_chapter"}, {"2:read_chapter", "1:b", "0:a"}},
        {{"read_chapter"}, {"0:read_chapter"}},
        {{"a", "Read_Chapter"}, {"1:Read_Chapter", "0:a"}},
        {{"read_chapter", "a", "read_chapter"}, {"2:read_chapter", "1:a", "0:read_chapter"}},
    };
    // A fresh manager per row, so nodes from one row never mix with another.
    for (const auto& c : cases) {
        auto m = Make(0);
        for (size_t i = 0; i < c.Params.size(); ++i) {
            // AddEvalNode returns the adding index, whatever position the node then takes in the
            // list.
            const int index = m.Mgr->AddEvalNode("S", std::to_string(i) + ":" + c.Params[i], "w.wav", "d.dat",
                                                 c.Params[i], "p", "u", 0, 0, 0, 0);
            EXPECT_EQ(index, static_cast<int>(i));
        }
        EXPECT_EQ(Ids(*m.Mgr), c.Order);
    }
}

// Only value 1 gives Et_Quality; 0, 5 and -1 all give Et_None.
TEST(EngineManagerTest, ModesAndKeptFields) {
    struct {
        int Value;
        TEvalType Mode;
    } cases[] = {{0, Et_None}, {1, Et_Quality}, {5, Et_None}, {-1, Et_None}};
    for (const auto& c : cases) {
        auto m = Make(c.Value);
        EXPECT_EQ(m.Mgr->EvalMode(), c.Mode) << c.Value;
        Add(*m.Mgr, "q", "a", "w.wav");
        const TEvalNode n = m.Mgr->GetEvalNodeList().front();
        // Only client scoring keeps the scoring files.
        EXPECT_EQ(n.DistDatFile, "");
        EXPECT_EQ(n.PprFile, "");
        EXPECT_EQ(n.UserModelFile, "");
        EXPECT_EQ(n.WavFile, "w.wav");
        EXPECT_EQ(n.RtnCode, -1);
    }
    // In mode 0 a run finishes at once, reports success to OnEvalEnd and never asks the engine for
    // a check.
    auto none = Make(0);
    Add(*none.Mgr, "q", "a", "w.wav");
    bool ended = false;
    none.Mgr->SetOnEvalEnd([&](bool suc) { ended = suc; });
    EXPECT_TRUE(none.Mgr->BeginEval());
    EXPECT_TRUE(ended);
    EXPECT_EQ(none.Engine->Calls(), 0u);
}

// Three nodes over two runs make six nodes, but only four checks reach the engine: the missing
// file is answered NO_ANSWER_RTN without a check in each run.
TEST(EngineManagerTest, QualityRunAndRepeatedRuns) {
    const auto& fx = TSpeechFixtures::Get();
    auto m = Make(1);
    m.Engine->Codes = {{fx.Full, 0}, {fx.Noisy, 28679}};
    Add(*m.Mgr, "ok", "a", fx.Full);
    Add(*m.Mgr, "missing", "a", "/nonexistent/a.wav");
    Add(*m.Mgr, "noisy", "a", fx.Noisy);
    EXPECT_TRUE(m.Mgr->BeginEval());
    EXPECT_EQ(Codes(*m.Mgr), (std::vector<int>{0, NO_ANSWER_RTN, 28679}));
    // A completed run leaves the terminate flag set.
    EXPECT_TRUE(m.Mgr->EvalTerminated());
    // The flag the first run left set does not stop the second one.
    m.Engine->Codes[fx.Full] = 28673;
    EXPECT_TRUE(m.Mgr->BeginEval());
    EXPECT_EQ(Codes(*m.Mgr), (std::vector<int>{28673, NO_ANSWER_RTN, 28679}));
    EXPECT_EQ(m.Engine->Calls(), 4u);
}

// A stop requested before the run makes that run return false with the node untouched at -1. The
// next run proceeds and gets 0, because fx.Full is not in Codes.
TEST(EngineManagerTest, TerminateBeforeRunStopsItOnce) {
    const auto& fx = TSpeechFixtures::Get();
    auto m = Make(1);
    Add(*m.Mgr, "ok", "a", fx.Full);
    m.Mgr->TerminateEval();
    EXPECT_FALSE(m.Mgr->BeginEval());
    EXPECT_EQ(Codes(*m.Mgr), (std::vector<int>{-1}));
    EXPECT_TRUE(m.Mgr->BeginEval());
    EXPECT_EQ(Codes(*m.Mgr), (std::vector<int>{0}));
}

// Node 0 gets no answer within its 2 s limit. The test then answers identity 0 late with 28673 and
// identity 1 with 28706. Only 28706 may land, on node 1, while node 0 keeps NO_ANSWER_RTN.
TEST(EngineManagerTest, LateAudioCheckAnswerIsNotTakenForTheNextNode) {
    const auto& fx = TSpeechFixtures::Get();
    auto m = Make(1);
    m.Engine->Manual = true;
    TEngineManagerWaits w;
    w.NodePause = 0ms;
    w.QualityCheck = 2s;  // node 0 is never answered in time
    m.Mgr->SetWaits(w);
    Add(*m.Mgr, "first", "a", fx.Full);
    Add(*m.Mgr, "second", "a", fx.Noisy);
    auto run = std::async(std::launch::async, [&] { return m.Mgr->BeginEval(); });
    // A second call means node 0's wait has already ended.
    ASSERT_TRUE(m.Engine->WaitCalls(2));  // node 0 timed out, node 1 is being checked
    m.Engine->Answer(0, 28673);           // late answer of node 0
    m.Engine->Answer(1, 28706);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_EQ(Codes(*m.Mgr), (std::vector<int>{NO_ANSWER_RTN, 28706}));
}

// AuditionQuality hands back the engine's code unchanged, and a missing file gives NO_ANSWER_RTN.
TEST(EngineManagerTest, AuditionQuality) {
    const auto& fx = TSpeechFixtures::Get();
    auto m = Make(0);
    m.Engine->Codes = {{fx.Noisy, 28679}};
    EXPECT_EQ(m.Mgr->AuditionQuality(fx.Noisy), 28679);
    EXPECT_EQ(m.Mgr->AuditionQuality("/nonexistent/AudioTest.wov"), NO_ANSWER_RTN);
    // A finished run leaves the terminate flag set; the sound test still waits for its answer.
    EXPECT_TRUE(m.Mgr->BeginEval());
    EXPECT_EQ(m.Mgr->AuditionQuality(fx.Full), 0);
}

// The lambda holds the manager by reference. The reset therefore runs the destructor while the
// worker is still inside AuditionQuality, and the test expects that destruction to end the
// ten-minute wait with NO_ANSWER_RTN.
TEST(EngineManagerTest, DestroyedWhileTheSoundTestWaitsLetsTheCheckLeaveFirst) {
    const auto& fx = TSpeechFixtures::Get();
    auto m = Make(0);
    m.Engine->Manual = true;
    TEngineManagerWaits w;
    w.Audition = 10min;  // only the destruction can end this wait
    m.Mgr->SetWaits(w);
    TEngineManager& mgr = *m.Mgr;
    auto check = std::async(std::launch::async, [&mgr, &fx] { return mgr.AuditionQuality(fx.Full); });
    ASSERT_TRUE(m.Engine->WaitCalls(1));
    m.Mgr.reset();
    ASSERT_EQ(check.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(check.get(), NO_ANSWER_RTN);
}

// Runs BeginEval on a worker while the main thread delivers the sound engine's events.
bool RunOnWorker(TEngineManager& AMgr) {
    // Events are pumped in slices of at most 50 ms for up to 120 s. If the run is still unfinished
    // after that, get() below blocks until it ends.
    auto run = std::async(std::launch::async, [&] { return AMgr.BeginEval(); });
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (run.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(run.wait_for(0ms), std::future_status::ready);
    return run.get();
}

TEST(EngineManagerTest, QualityRunOverRecordingsOfTheVirtualDevice) {
    const auto& fx = TSpeechFixtures::Get();
    const std::string lib = std::string(EC_SEAT_DIR) + "/kernel/libsndUtil.so";
    // This library handle only configures the virtual device to capture fx.Full without failures;
    // the engine below loads its own handle from the same path.
    TSndUtilLibrary config(lib);
    std::string error;
    ASSERT_TRUE(config.IsReady(error)) << error;
    config.SetParam("device_backend", "virtual");
    config.SetParam("virtual_capture_file", fx.Full);
    config.SetParam("virtual_fail_open", "0");
    config.SetParam("virtual_fail_after_ms", "0");
    auto engine = std::make_unique<TEngineSndUtil>(std::make_unique<TSndUtilLibrary>(lib));
    ASSERT_TRUE(engine->Start());

    // Record an answer the way the recording command does.
    TTempDir dir;
    const std::string answer = dir.File("answer.wav");
    bool recorded = false;
    engine->SetOnRecordEnd([&] { recorded = true; });
    // The call takes JSON naming the output file and a 30 s length, with the path pasted in as it
    // is. The loop pumps events until the record-end handler sets the flag.
    engine->RecordBegin(R"({"snd_file":")" + answer + R"(","time_len":30})");
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!recorded && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(recorded);
    engine->ResetEngineEvent();

    // A mode 1 manager uses the real sound library. Expected: the recording 0, silence 28689, the
    // missing file NO_ANSWER_RTN, noisy audio 28679.
    TEngineManager mgr(std::string(EC_SEAT_DIR) + "/kernel/", "", 1, std::move(engine));
    Add(mgr, "recorded", "a", answer);
    Add(mgr, "silent", "a", fx.Silence);
    Add(mgr, "missing", "a", dir.File("absent.wav"));
    Add(mgr, "noisy", "a", fx.Noisy);
    EXPECT_TRUE(RunOnWorker(mgr));
    const auto codes = Codes(mgr);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 28689);
    EXPECT_EQ(codes[2], NO_ANSWER_RTN);
    EXPECT_EQ(codes[3], 28679);
}

TEST(EngineManagerTest, ClientRunScoresEveryNodeAndKeepsKernelErrors) {
    const auto& fx = TSpeechFixtures::Get();
    TTestInstall inst;
    // Mode 2 sends each node to a real kernel in this test's own installation.
    TEngineManager mgr(inst.KernelDir(), "", 2, std::make_unique<TScriptedEngine>());
    mgr.SetWaits({30s, 5s, 0ms});
    TTempDir out;
    const std::vector<std::string> wavs = {fx.Full, fx.NotAudio, fx.Compact, fx.Paused, fx.Half};
    for (size_t i = 0; i < wavs.size(); ++i)
        Add(mgr, "q" + std::to_string(i), "topic", CopyInto(out, wavs[i]),
            out.File("q" + std::to_string(i) + ".dat"));
    Add(mgr, "norec", "topic", out.File("absent.wav"), out.File("norec.dat"));
    EXPECT_TRUE(mgr.BeginEval());
    // Non-audio input keeps the kernel's 1002 and writes no scoring file. The node without a
    // recording stays -1, yet the run still succeeds.
    EXPECT_EQ(Codes(mgr), (std::vector<int>{0, 1002, 0, 0, 0, -1}));
    EXPECT_TRUE(std::filesystem::exists(out.File("q0.dat")));
    EXPECT_FALSE(std::filesystem::exists(out.File("q1.dat")));
}

TEST(EngineManagerTest, ClientRunStopsAtNoAnswer) {
    const auto& fx = TSpeechFixtures::Get();
    TTestInstall inst;
    // This fake kernel exits when the second request arrives. The 200 ms liveness wait lets the
    // driver notice quickly.
    inst.UseFakeKernel("exit_on_second");
    TEngineEvalWaits waits;
    waits.Liveness = 200ms;
    TEngineManager mgr(inst.KernelDir(), "", 2, std::make_unique<TScriptedEngine>(), waits);
    mgr.SetWaits({30s, 5s, 0ms});
    for (int i = 0; i < 5; ++i) Add(mgr, "q" + std::to_string(i), "topic", fx.Full);
    bool endSuc = true;
    mgr.SetOnEvalEnd([&](bool suc) { endSuc = suc; });
    EXPECT_FALSE(mgr.BeginEval());
    EXPECT_FALSE(endSuc);
    // The run stops at the first NO_ANSWER_RTN: node 1 carries it, and nodes 2 to 4 are never
    // tried.
    EXPECT_EQ(Codes(mgr), (std::vector<int>{0, NO_ANSWER_RTN, -1, -1, -1}));
}

// Stopping a client run must not wait for a kernel busy with an answer (its
// own limit is minutes per answer).
TEST(EngineManagerTest, TerminateEndsTheWaitForABusyKernel) {
    const auto& fx = TSpeechFixtures::Get();
    TTestInstall inst;
    inst.UseFakeKernel("hang");
    TEngineEvalWaits waits;
    waits.ClientEval = 600s;
    TEngineManager mgr(inst.KernelDir(), "", 2, std::make_unique<TScriptedEngine>(), waits);
    mgr.SetWaits({30s, 5s, 0ms});
    for (int i = 0; i < 3; ++i) Add(mgr, "q" + std::to_string(i), "topic", fx.Full);
    auto run = std::async(std::launch::async, [&] { return mgr.BeginEval(); });
    const std::string got = inst.KernelDir() + "got_request";
    // Polls for up to 6000 × 10 ms = 60 s for the file the hanging fake kernel creates when a
    // request reaches it.
    for (int i = 0; i < 6000 && !std::filesystem::exists(got); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(got));
    mgr.TerminateEval();
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(run.get());
    // The request in flight gets NO_ANSWER_RTN and the remaining nodes stay -1.
    EXPECT_EQ(Codes(mgr), (std::vector<int>{NO_ANSWER_RTN, -1, -1}));

    // The next run is not cancelled by the stop of the last one.
    KillProcessByPath(inst.KernelExe());
    inst.UseRealKernel();
    // Drops the three nodes of the stopped run so that only the new node is scored.
    mgr.ClearEvalNode();
    TTempDir out;
    Add(mgr, "again", "topic", CopyInto(out, fx.Full), out.File("again.dat"));
    EXPECT_TRUE(mgr.BeginEval());
    EXPECT_EQ(Codes(mgr), (std::vector<int>{0}));
}

// A kernel left for later is launched by StartEngineAsync on a worker: the
// call returns while the kernel does not answer yet, and a run waits for the
// start to end before its first request.
TEST(EngineManagerTest, KernelLeftForLaterStartsOnAWorkerAndTheRunWaitsForIt) {
    // Captures log messages so the test can count the start message and check the order of events.
    LogCapture log;
    TTestInstall inst;
    inst.UseFakeKernel("gated");
    TEngineManager mgr(inst.KernelDir(), "", 2, std::make_unique<TScriptedEngine>(), {}, TKernelStart::Later);
    mgr.SetWaits({30s, 5s, 0ms});
    // With TKernelStart::Later the constructor launches no kernel.
    EXPECT_EQ(GetProcessIdByPath(inst.KernelExe()), 0);
    std::atomic<int> failures{0};
    mgr.StartEngineAsync([&](const std::string&) { ++failures; });
    mgr.StartEngineAsync([&](const std::string&) { ++failures; });  // once only
    TTempDir out;
    std::ofstream(out.File("q.wav")) << "RIFF";
    Add(mgr, "q", "topic", out.File("q.wav"), out.File("q.dat"));
    auto run = std::async(std::launch::async, [&] { return mgr.BeginEval(); });
    // The run is already waiting when this file lets the gated fake kernel open its channel, so
    // the client request has to come after the start finishes.
    std::ofstream(inst.KernelDir() + "open_channel").close();
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_EQ(Codes(mgr), std::vector<int>{0});
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(log.Count("TEngineManager.StartEngineAsync: starting the kernel"), 1);
    const std::vector<std::string> lines = log.Messages();
    // Finds the first log line containing the text, or lines.end() if none does. The comparison
    // below then fails when either line is absent.
    const auto at = [&](const std::string& AText) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(AText) != std::string::npos; });
    };
    EXPECT_LT(at("the kernel answers"), at("TEngineEval.ClientEval begin"));
}

// A start left for later that fails is told on the worker; a manager going
// away while the start waits for its kernel ends it at once and tells nothing.
TEST(EngineManagerTest, KernelStartedLaterFailsOrIsAbandoned) {
    {
        // Without a kernel, the start made on the worker reports its error through the callback.
        // The callback runs only once, since a promise cannot be set twice.
        TTestInstall inst;
        inst.RemoveKernel();
        TEngineManager mgr(inst.KernelDir(), "", 2, std::make_unique<TScriptedEngine>(), {},
                           TKernelStart::Later);
        std::promise<std::string> failed;
        mgr.StartEngineAsync([&](const std::string& AError) { failed.set_value(AError); });
        auto error = failed.get_future();
        ASSERT_EQ(error.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(error.get(), "启动Kernel失败！");
    }
    {
        TTestInstall inst;
        // The gated kernel is never let open its channel here, so the start can only end through
        // destruction.
        inst.UseFakeKernel("gated");  // never opened: the handshake would wait its whole time
        TEngineEvalWaits waits;
        waits.Handshake = 600s;
        std::atomic<int> failures{0};
        const auto begin = std::chrono::steady_clock::now();
        {
            TEngineManager mgr(inst.KernelDir(), "", 2, std::make_unique<TScriptedEngine>(), waits,
                               TKernelStart::Later);
            mgr.StartEngineAsync([&](const std::string&) { ++failures; });
            // Waits up to 3000 × 10 ms = 30 s for the launched kernel process to appear.
            for (int i = 0; i < 3000 && GetProcessIdByPath(inst.KernelExe()) == 0; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_NE(GetProcessIdByPath(inst.KernelExe()), 0);
        }
        // The 600 s handshake did not run out: destruction ended the start early, reported no
        // failure and removed the kernel process.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 120s);
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(GetProcessIdByPath(inst.KernelExe()), 0);
    }
}

// In mode 2 with the default start argument, a missing kernel makes the constructor itself throw,
// with the same message that StartEngineAsync reports.
TEST(EngineManagerTest, ClientModeWithoutKernelFailsToStart) {
    TTestInstall inst;
    inst.RemoveKernel();
    try {
        TEngineManager mgr(inst.KernelDir(), "", 2, std::make_unique<TScriptedEngine>());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "启动Kernel失败！");
    }
}

}  // namespace
