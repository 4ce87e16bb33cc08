// Start-up, shutdown, status reports and page callbacks of the service manager.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "foundation/InvokeHelper.h"
#include "foundation/uClientCfg.h"
#include "foundation/uProcess.h"
#include "serverlink/uExamStatusManager.h"
#include "serverlink/uNetCmdManager.h"
#include "service/ServiceTestUtil.h"
#include "support/LogCapture.h"
#include "support/RedisTestServer.h"

using namespace svctest;

namespace {

// Records what the service manager asks of the keyboard lock.
class FakeKeyBlock : public TRaKeyBlockBase {
  public:
    // Holds a reference to the caller's vector, so the vector must outlive the fake.
    // KeyboardLockFollowsTheSetting declares it outside the scope where the service is destroyed,
    // which keeps the calls made during shutdown recorded.
    explicit FakeKeyBlock(std::vector<std::string>& ACalls) : FCalls(ACalls) {}
    void SetBlockCtrlAltDelete(bool v) override { Note("CtrlAltDelete", v); }
    void SetBlockCtrl(bool v) override { Note("Ctrl", v); }
    void SetBlockAltTab(bool v) override { Note("AltTab", v); }
    void SetBlockAltEsc(bool v) override { Note("AltEsc", v); }
    void SetBlockAltF4(bool v) override { Note("AltF4", v); }
    void SetBlockWinApps(bool v) override { Note("WinApps", v); }
    // Besides recording the call, keeps the flag so that Active() reports whatever the service
    // last set; the lock test reads it right after Init.
    void SetActive(bool v) override {
        Note("Active", v);
        FActive = v;
    }
    bool Active() const override { return FActive; }

  private:
    // Each entry is the setter's short name plus "=1" or "=0". For example, SetBlockAltF4(true)
    // appends "AltF4=1", and the lock test compares the whole ordered list.
    void Note(const char* AName, bool AValue) {
        FCalls.push_back(std::string(AName) + (AValue ? "=1" : "=0"));
    }
    std::vector<std::string>& FCalls;
    bool FActive = false;
};

// Pumps the Qt event queue in slices of at most 20 ms until ADone returns true or ATimeoutMs runs
// out, and returns in either case, so callers still check their condition afterwards. Callbacks
// queued to the main thread are only delivered while this loop processes events.
void RunEventsUntil(const std::function<bool()>& ADone, int ATimeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!ADone() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// One row of the parameterized init test. Setup alters the tree or the service before Init, and
// Errors is the exact content of InitErrList, in order.
struct InitCase {
    const char* Name;
    std::function<void(SeatTree&, Seat&)> Setup;
    std::vector<std::string> Errors;
};

// Lets gtest print only the case name instead of dumping the bytes of the std::function member.
void PrintTo(const InitCase& ACase, std::ostream* AOut) {
    *AOut << ACase.Name;
}

class ServiceInitTest : public ::testing::TestWithParam<InitCase> {};

// Besides the exact error list, every expected error except the kernel one must also appear as an
// [ERR] log line. The kernel text is left out of that log check only.
TEST_P(ServiceInitTest, ListsExactlyTheFailures) {
    SeatTree tree;
    LogCapture log;
    Seat seat(tree);
    GetParam().Setup(tree, seat);
    seat.Init();
    EXPECT_EQ(seat.Serv->InitErrList(), GetParam().Errors);
    for (const auto& text : GetParam().Errors) {
        if (text != "启动kernel失败！") {
            EXPECT_TRUE(log.Contains("[ERR]", text)) << text;
        }
    }
    // Whatever failed, the rest of the sequence ran.
    EXPECT_EQ(seat.Serv->ServType(), st_None);
    EXPECT_NE(seat.Serv->UserInfoMgr(), nullptr);
    EXPECT_NE(seat.Serv->ExamStatusMgr(), nullptr);
    EXPECT_NE(seat.Serv->DataTransMgr(), nullptr);
    EXPECT_FALSE(GlobVar->BatchIdentify().empty());
    // The engine manager is missing only when the factory threw before returning one. In
    // NoSoundLibrary a manager still exists even though its start failed.
    EXPECT_EQ(seat.Serv->EngineMgr() != nullptr, std::string(GetParam().Name) != "EngineThrows");
    EXPECT_EQ(GlobVar->CoreCmdChannel(), "CoreCmdList");
    EXPECT_EQ(GlobVar->ShellCmdListChannel(), "ShellCmdList");
    EXPECT_EQ(GlobVar->ClientCmdListChannel(), "ClientCmdList");
    EXPECT_EQ(GlobVar->HeartbeatChannel(), "HeartbeatChannel");
}

// The last argument names each generated test after its case, so a failure reads as
// Cases/ServiceInitTest.ListsExactlyTheFailures/NoMac.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceInitTest,
    ::testing::Values(
        InitCase{"Complete", [](SeatTree&, Seat&) {}, {}},
        InitCase{"NoConfigurationFile",
                 [](SeatTree& t, Seat&) { std::filesystem::remove(t.Config()); },
                 {"获取local配置失败！"}},
        InitCase{"LoopbackOnly",
                 [](SeatTree&, Seat& s) {
                     // An address list holding only loopback is treated the same as an empty list:
                     // one IP error is recorded, and initialization goes on.
                     s.Serv->SetIpListSource([] { return std::vector<std::string>{"127.0.0.1"}; });
                 },
                 {"获取本地网络IP地址信息时发生错误"}},
        InitCase{
            "NoAddressAtAll",
            [](SeatTree&, Seat& s) { s.Serv->SetIpListSource([] { return std::vector<std::string>{}; }); },
            {"获取本地网络IP地址信息时发生错误"}},
        InitCase{"NoMac",
                 [](SeatTree&, Seat& s) {
                     // An empty string from the MAC lookup counts as a failed lookup.
                     s.Serv->SetMacLookup([](const std::string&) { return std::string(); });
                 },
                 {"获取本地Mac地址时发生错误"}},
        InitCase{"NoPageContainer",
                 [](SeatTree&, Seat& s) { s.Serv->SetWebCommFactory(nullptr); },
                 {"创建浏览容器失败！"}},
        InitCase{"OtherBrowserType",
                 [](SeatTree& t, Seat&) { t.EditConfig("<browserType>0<", "<browserType>1<"); },
                 {}},
        InitCase{"NoSoundLibrary",
                 [](SeatTree& t, Seat& s) { s.Serv->SetEngineFactory(SeatEngine(t.Root() + "none.so")); },
                 {"启动kernel失败！"}},
        InitCase{"EngineThrows",
                 [](SeatTree&, Seat& s) {
                     // The throw happens inside Init. It is caught there and ends up as the same
                     // kernel entry as a library that will not load.
                     s.Serv->SetEngineFactory([](const std::string&, int) -> std::unique_ptr<TEngineManager> {
                         throw std::runtime_error("启动Kernel失败！");
                     });
                 },
                 {"启动kernel失败！"}},
        InitCase{"LockWithoutLockOnThisDesk",
                 [](SeatTree& t, Seat&) { t.EditConfig("<isSuperLock>0<", "<isSuperLock>1<"); },
                 {}}),
    [](const ::testing::TestParamInfo<InitCase>& AInfo) { return std::string(AInfo.param.Name); });

// With only loopback available, loopback is kept as LocalIP and the MAC lookup is never called, so
// MacKey stays empty and MacLookups stays 0.
TEST(ServiceInit, LoopbackHostKeepsLoopbackAndLooksUpNoMac) {
    SeatTree tree;
    Seat seat(tree);
    seat.Serv->SetIpListSource([] { return std::vector<std::string>{"127.0.0.1"}; });
    seat.Init();
    EXPECT_EQ(GlobVar->LocalIP(), "127.0.0.1");
    EXPECT_EQ(GlobVar->MacKey(), "");
    EXPECT_EQ(seat.MacLookups, 0);
}

TEST(ServiceInit, TakesTheFirstAddressAndItsMac) {
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    EXPECT_EQ(GlobVar->LocalIP(), "192.0.2.10");
    EXPECT_EQ(GlobVar->MacKey(), "02-00-00-00-00-01");
    EXPECT_EQ(seat.MacLookups, 1);
    ASSERT_NE(seat.Page, nullptr);
    EXPECT_EQ(seat.Serv->WebContainer(), seat.Page);
}

TEST(ServiceInit, BatchIdentifierIsAskedUpToThreeTimes) {
    struct Case {
        std::vector<std::string> Answers;
        int Warnings;
        bool Ok;
    };
    // ScriptedUserInfo hands out the answers in turn, and an empty answer counts as missing.
    // {"B1"}: one ask, no warning. {"","","B3"}: three asks, warnings 1 and 2, batch B3.
    // {"","","","late"}: three asks, all three warnings, "late" is never read, and init fails.
    const Case cases[] = {
        {{"B1"}, 0, true},
        {{"", "", "B3"}, 2, true},
        {{"", "", "", "late"}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Warnings);
        SeatTree tree;
        LogCapture log;
        Seat seat(tree);
        auto script = std::make_shared<ScriptedUserInfo::Script>();
        script->BatchIds = c.Answers;
        seat.Serv->SetUserInfoFactory([script](TServiceType) {
            return std::make_unique<TUserInfoManager>(std::make_unique<ScriptedUserInfo>(script));
        });
        seat.Init();
        // The ask count is capped at three. For example, four scripted answers still give three
        // asks.
        EXPECT_EQ(script->BatchAsks, std::min<int>(3, static_cast<int>(c.Answers.size())));
        // Warning i must be logged exactly when i <= Warnings. In the second case Warn[3]
        // therefore has to be absent.
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(log.Contains("[WAN]",
                                   "InitService Warn[" + std::to_string(i) + "]: 没有取到当前的场次标识！"),
                      i <= c.Warnings);
        }
        if (c.Ok) {
            EXPECT_TRUE(seat.Serv->InitErrList().empty());
            EXPECT_EQ(GlobVar->BatchIdentify(), c.Answers.back());
        } else {
            EXPECT_EQ(seat.Serv->InitErrList(), std::vector<std::string>{"启动服务失败！"});
            EXPECT_TRUE(log.Contains("[ERR]", "InitService err: 没有取到当前的场次标识！"));
        }
    }
}

// mn_Ecl reads the eclConfig section, so the edited 25 replaces 10. MacLookups of 0 shows that the
// seat-only address steps are skipped.
TEST(ServiceInit, LectureHallVariantTakesItsOwnSettings) {
    SeatTree tree;
    tree.EditConfig("<eclConfig>\n    <testDevPreWaitTime>10<", "<eclConfig>\n    <testDevPreWaitTime>25<");
    Seat seat(tree);
    seat.Serv->Init(0, mn_Ecl, nullptr);
    EXPECT_TRUE(seat.Serv->InitErrList().empty());
    EXPECT_EQ(GlobVar->ClientCfg().ClientCfgInfo()->TestDevPreWaitTime(), 25);
    EXPECT_NE(seat.Serv->UserInfoMgr(), nullptr);
    // The seat's own steps (addresses, channels) are not part of it.
    EXPECT_EQ(seat.MacLookups, 0);
}

// The kernel error reaches the UI through InvHelper's notification, delivered on the main thread.
// It only arrives while RunEventsUntil pumps events.
TEST(ServiceInit, BrokenEngineRaisesTheKernelErrorBox) {
    SeatTree tree;
    LogCapture log;
    Seat seat(tree);
    seat.Serv->SetEngineFactory(SeatEngine(tree.Root() + "none.so"));
    std::vector<int> codes;
    seat.Serv->InvHelper()->SetOnNofityUI([&](const TVarArray& a) { codes.push_back(int(a.at(0).AsInt())); });
    seat.Init();
    RunEventsUntil([&] { return !codes.empty(); });
    EXPECT_EQ(codes, std::vector<int>{WMKERNELERROR});
    // A failed start is not an exception: the sequence still ends normally.
    EXPECT_TRUE(log.Contains("[INF]", "初始化引擎完成!"));
}

// The logged error is the fixed kernel text followed by the exception's message. The missing
// completion line shows the engine step was cut short.
TEST(ServiceInit, ThrowingEngineIsLoggedAndEndsTheEngineStep) {
    SeatTree tree;
    LogCapture log;
    Seat seat(tree);
    seat.Serv->SetEngineFactory([](const std::string&, int) -> std::unique_ptr<TEngineManager> {
        throw std::runtime_error("启动Kernel失败！");
    });
    seat.Init();
    EXPECT_TRUE(log.Contains("[ERR]", "启动kernel失败！ 启动Kernel失败！"));
    EXPECT_FALSE(log.Contains("", "初始化引擎完成!"));
}

TEST(ServiceInit, KeyboardLockFollowsTheSetting) {
    for (int isSuperLock : {0, 1}) {
        SCOPED_TRACE(isSuperLock);
        SeatTree tree;
        if (isSuperLock) tree.EditConfig("<isSuperLock>0<", "<isSuperLock>1<");
        std::vector<std::string> calls;
        int made = 0;
        {
            LogCapture log;
            Seat seat(tree);
            // The factory counts how often it is used and shares the outer calls vector. The test
            // can therefore check that no lock is even built when the setting is 0.
            seat.Serv->SetKeyBlockFactory([&] {
                ++made;
                return std::make_unique<FakeKeyBlock>(calls);
            });
            seat.Init();
            if (isSuperLock) {
                ASSERT_NE(seat.Serv->SuperLock(), nullptr);
                EXPECT_TRUE(seat.Serv->SuperLock()->Active());
            }
            // The service is destroyed while the LogCapture still exists, so shutdown's lock calls
            // are recorded and any shutdown error would be seen.
            seat.Serv.reset();
            EXPECT_FALSE(log.Contains("", "锁键盘失败！"));
            EXPECT_FALSE(log.Contains("", "InitSuperLock err"));
        }
        // Expected: the six block flags, then Active=1 during Init. At shutdown the same six flags
        // are set again before Active=0.
        if (isSuperLock) {
            EXPECT_EQ(made, 1);
            const std::vector<std::string> flags{"CtrlAltDelete=1", "Ctrl=1",  "AltTab=1",
                                                 "AltEsc=1",        "AltF4=1", "WinApps=1"};
            std::vector<std::string> expected = flags;
            expected.emplace_back("Active=1");
            expected.insert(expected.end(), flags.begin(), flags.end());
            expected.emplace_back("Active=0");
            EXPECT_EQ(calls, expected);
        } else {
            EXPECT_EQ(made, 0);
            EXPECT_TRUE(calls.empty());
        }
    }
}

// No factory is injected, so the default lock is tried and fails on this desk. That is logged as
// an error plus a warning, but InitErrList stays empty.
TEST(ServiceInit, FailingKeyboardLockIsAWarningOnly) {
    SeatTree tree;
    tree.EditConfig("<isSuperLock>0<", "<isSuperLock>1<");
    LogCapture log;
    Seat seat(tree);
    seat.Init();  // no lock injected: this desk cannot lock
    EXPECT_TRUE(seat.Serv->InitErrList().empty());
    EXPECT_TRUE(log.Contains("[ERR]", "InitSuperLock err: "));
    EXPECT_TRUE(log.Contains("[WAN]", "锁键盘失败！"));
}

// ---- Shutdown ----

// A seat set to the room link: the round comes from the room's ConfigTable,
// the seat listens on its own channel and a room command reaches the handler.
TEST(ServiceInit, TheRoomLinkSettingStartsTheCommandChannel) {
    // The HSET reply ":2" means both fields were newly created, so ConfigTable held neither
    // before. serviceType 3 selects st_REDIS, and the port edit points the seat at this server.
    TRedisTestServer redis;
    ASSERT_TRUE(redis.Start()) << redis.ErrorText();
    ASSERT_EQ(RawRedisCommand(redis.Port(), {"HSET", "ConfigTable", "RoundIdentity", "R-1", "Phase", "2"}),
              ":2");
    SeatTree tree;
    tree.EditConfig("<serviceType>0<", "<serviceType>3<");
    tree.EditConfig("<redisPort>6379<", "<redisPort>" + std::to_string(redis.Port()) + "<");
    Seat seat(tree);
    std::mutex m;
    std::vector<std::string> names;
    // The handler may run on the command manager's thread, so the list is guarded by the mutex and
    // read under the same lock.
    seat.Serv->SetOnRecvNetCmd([&](const std::vector<TNetCmd>& ACmds) {
        std::lock_guard<std::mutex> lock(m);
        for (const TNetCmd& c : ACmds) names.push_back(c.sName + ":" + c.sData);
    });
    seat.Init();
    EXPECT_TRUE(seat.Serv->InitErrList().empty());
    EXPECT_EQ(seat.Serv->ServType(), st_REDIS);
    EXPECT_EQ(GlobVar->BatchIdentify(), "R-1");
    ASSERT_NE(NetCmdMgr, nullptr);
    EXPECT_EQ(NetCmdMgr->From(), "Ecp.Cmd.Ecp01");
    // Waits for the seat's subscription to be live before the room sends, so the command cannot go
    // out before the seat listens.
    ASSERT_TRUE(NetCmdMgr->WaitSubscribed(20000));

    // A second command manager plays the room, sending a one-way command to the seat's channel
    // "Ecp.Cmd.Ecp01".
    TNetCmdManager room("127.0.0.1", redis.Port(), "", 5000, 5000, "CoreCmdList");
    ASSERT_TRUE(room.SendOneWayCmd("Ecp.Cmd.Ecp01", "setphase", "3"));
    RunEventsUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !names.empty();
    });
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(names, (std::vector<std::string>{"setphase:3"}));
    }
    // The handler is cleared before destruction, so nothing arriving during shutdown reaches the
    // test's lambda. Destruction also clears the global NetCmdMgr.
    seat.Serv->SetOnRecvNetCmd(nullptr);
    seat.Serv.reset();
    EXPECT_EQ(NetCmdMgr, nullptr);
}

TEST(ServiceDestroy, FreesInItsOrderAndEndsOnlyThisInstallationsKernel) {
    SeatTree tree, other;
    // Kernel stand-ins: a program named kernel2 in this tree and in another one.
    for (SeatTree* t : {&tree, &other}) std::filesystem::copy_file("/bin/sleep", t->Kernel() + "kernel2");
    TChildProcess ours, theirs;
    ASSERT_TRUE(ours.Start({tree.Kernel() + "kernel2", "300"}));
    ASSERT_TRUE(theirs.Start({other.Kernel() + "kernel2", "300"}));

    LogCapture log;
    {
        Seat seat(tree);
        seat.Init();
        ASSERT_TRUE(seat.Serv->InitErrList().empty());
        seat.Serv.reset();
    }
    // Seat's destructor resets the service, and that frees GlobVar. Only the process started from
    // this tree's kernel path gets a signal; the other keeps running until the test kills it.
    EXPECT_EQ(GlobVar, nullptr);
    EXPECT_TRUE(ours.Wait(10000));
    EXPECT_TRUE(ours.Signalled());
    EXPECT_TRUE(theirs.IsRunning());
    theirs.Kill();

    // Expected shutdown log lines in order; FSecurity appears three times.
    const std::vector<std::string> expected{
        "TServiceManager.Destroy begin",
        "FAnswerInfoFile end",
        "InitSuperLock end",
        "FPhaseProviderMgr end",
        "FDataTransMgr end",
        "FExamStatusMgr end",
        "FWebContainer end",
        "FDatStruct end",
        "FImagLoader end",
        "FTtpObj end",
        "FGlobvar end",
        "FUserInfo end",
        "FCompress end",
        "FStuInfo end",
        "FSecurity end",
        "FSuperLock end",
        "FInvHelper end",
        "FInitErrList end",
        "TNetCmdMgr.Destroy end",
        "FSecurity end",
        "FSecurity end",
        "kernel还在运行之中，强制结束kernel进程！",
        "FEngineManager end",
        "TServiceManager.Destroy end",
    };
    // Starts at the first "Destroy begin", keeps only messages that are in the expected list
    // (duplicates included), and ignores everything else logged in between.
    std::vector<std::string> messages = log.Messages();
    const auto begin = std::find(messages.begin(), messages.end(), expected.front());
    ASSERT_NE(begin, messages.end());
    std::vector<std::string> shutdown;
    for (auto it = begin; it != messages.end(); ++it) {
        if (std::find(expected.begin(), expected.end(), *it) != expected.end()) shutdown.push_back(*it);
    }
    EXPECT_EQ(shutdown, expected);
}

// A service built and destroyed without Init finds no kernel to end and logs no error.
TEST(ServiceDestroy, WithoutInitAndWithoutKernel) {
    SeatTree tree;
    LogCapture log;
    { Seat seat(tree); }
    EXPECT_TRUE(log.Contains("[INF]", "TServiceManager.Destroy end"));
    EXPECT_FALSE(log.Contains("", "强制结束kernel进程"));
    EXPECT_FALSE(log.Contains("[ERR]", ""));
}

// ---- Status reports ----

struct SentStatus {
    // Collects the results reported by the exam status manager's send-end callback, so a test can
    // wait for a given number of sends.
    std::mutex Lock;
    std::condition_variable Cv;
    std::vector<int> Codes;

    void Attach(TServiceManager& AServ) {
        AServ.ExamStatusMgr()->SetOnSendExamStatusEnd([this](int AStatus, bool ASuc) {
            std::lock_guard<std::mutex> lock(Lock);
            // A success records the status code. A failure records -1000 - status, so a failed 6
            // becomes -1006 and never equals any success code.
            Codes.push_back(ASuc ? AStatus : -1000 - AStatus);
            Cv.notify_all();
        });
    }
    std::vector<int> WaitFor(size_t ACount) {
        std::unique_lock<std::mutex> lock(Lock);
        // Waits up to 20 s and returns whatever has arrived, even if that is fewer than ACount.
        Cv.wait_for(lock, std::chrono::seconds(20), [&] { return Codes.size() >= ACount; });
        return Codes;
    }
};

TEST(ServiceStatus, FillsTheReportAndLeavesOutTheExamineeOnABatchMismatch) {
    SeatTree tree;
    Seat seat(tree);
    auto sent = std::make_shared<CapturingStatusServ::Sent>();
    // Replaces the status manager with one whose service keeps every JSON text it is handed.
    seat.Serv->SetExamStatusFactory([sent](TServiceType) {
        return std::make_unique<TExamStatusManager>(std::make_unique<CapturingStatusServ>(sent), "");
    });
    seat.Init();
    TServiceManager& serv = *seat.Serv;
    serv.StuInfo()->SetExamineeId("20260001");
    serv.StuInfo()->SetName("张三");
    serv.StuInfo()->SetPaperCode("P-7");
    serv.SetExamStatusTips("tips");

    // With errBatch set, the report keeps key, seat, IP and batch, but blanks the examinee fields
    // and sends speech level "0".
    for (bool errBatch : {false, true}) {
        SCOPED_TRACE(errBatch);
        serv.SetIsErrBatch(errBatch);
        serv.SendExamState(5, SetExamState, "Part A 答题中", "CRC1", "3");
        const auto st = serv.LastExamStatus();
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->FEcpKey, GlobVar->Key());
        EXPECT_EQ(st->FEcpId, "01");
        EXPECT_EQ(st->FEcpIp, "192.0.2.10");
        EXPECT_EQ(st->ModName(), 5);
        EXPECT_EQ(st->StatusHandler(), SetExamState);
        EXPECT_EQ(st->Message(), "Part A 答题中");
        EXPECT_EQ(st->FBatchIdentity, GlobVar->BatchIdentify());
        EXPECT_EQ(st->TryCount(), 0);
        EXPECT_EQ(st->FStuId, errBatch ? "" : "20260001");
        EXPECT_EQ(st->FStuName, errBatch ? "" : "张三");
        EXPECT_EQ(st->FCrcCode, errBatch ? "" : "CRC1");
        EXPECT_EQ(st->FPaperCode, errBatch ? "" : "P-7");
        EXPECT_EQ(st->FStatusTips, errBatch ? "" : "tips");
        EXPECT_EQ(st->FSpeechLevel, errBatch ? "0" : "3");
    }
    // What went out is the copy taken at the time of each report.
    std::unique_lock<std::mutex> lock(sent->Lock);
    // Json[0] comes from the errBatch=false report and Json[1] from the true one. Each JSON text
    // keeps the fields as they were when its report was made.
    ASSERT_TRUE(sent->Cv.wait_for(lock, std::chrono::seconds(20), [&] { return sent->Json.size() >= 2; }));
    const std::string batch = R"("roundIdentity":")" + GlobVar->BatchIdentify() + "\"";
    EXPECT_NE(sent->Json[0].find("\"stuid\":\"20260001\""), std::string::npos) << sent->Json[0];
    EXPECT_NE(sent->Json[0].find("\"CRCCode\":\"CRC1\""), std::string::npos);
    EXPECT_NE(sent->Json[0].find("\"speechlevel\":\"3\""), std::string::npos);
    EXPECT_NE(sent->Json[0].find(batch), std::string::npos);
    EXPECT_NE(sent->Json[1].find("\"stuid\":\"\""), std::string::npos) << sent->Json[1];
    EXPECT_NE(sent->Json[1].find("\"stuname\":\"\""), std::string::npos);
    EXPECT_NE(sent->Json[1].find("\"CRCCode\":\"\""), std::string::npos);
    EXPECT_NE(sent->Json[1].find("\"papercode\":\"\""), std::string::npos);
    EXPECT_NE(sent->Json[1].find("\"speechlevel\":\"0\""), std::string::npos);
    EXPECT_NE(sent->Json[1].find(batch), std::string::npos);
}

// Sequence: 6 is sent, and the resend repeats 6. Then 8 is sent, but the resend after 8 sends
// nothing. Then 7. Because sends are ordered, a stray resend of 8 would appear before 7 and break
// the list.
TEST(ServiceStatus, ResendRepeatsTheLastReportUnlessThePackageWasIncomplete) {
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    SentStatus sent;
    sent.Attach(*seat.Serv);
    seat.Serv->SendExamState(6, SetExamState, "正在上传答卷包", "", "");
    seat.Serv->ReSendExamState();
    seat.Serv->SendExamState(8, SetExamState, "答卷包不完整", "", "");
    seat.Serv->ReSendExamState();
    seat.Serv->SendExamState(7, SetExamState, "考试完成", "", "");
    // Reports go out in order, so the last one closes the list.
    EXPECT_EQ(sent.WaitFor(4), (std::vector<int>{6, 6, 8, 7}));
}

// Four threads each send 50 reports. Each copy returned by LastExamStatus must pair message "m<t>"
// with ModName t, or it counts as a mismatch.
TEST(ServiceStatus, ConcurrentReportsEachSendTheirOwnCopy) {
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    // Each copy of the last report, taken while others report, holds one report's message and code.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                seat.Serv->SendExamState(t, SetExamState, "m" + std::to_string(t), "", "");
                const auto st = seat.Serv->LastExamStatus();
                if (st->Message() != "m" + std::to_string(st->ModName())) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// ---- Page callbacks and UI ----

TEST(ServicePage, CallbackReachesThePageOnTheMainThread) {
    // Nothing is posted when the calls return, whether from the worker or the main thread. Only
    // event processing delivers them, in call order, on the main thread, with quotes in Args
    // passed through unchanged.
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    ASSERT_NE(seat.Page, nullptr);
    std::thread worker([&] { seat.Serv->NotifyJsCmdEnd("OnRecordEnd", "cb-1"); });
    worker.join();
    // From the main thread too, and never at once: the call is queued.
    seat.Serv->NotifyJsCmdEnd("OnPlayEnd", "it's \"quoted\"");
    EXPECT_TRUE(seat.Page->Posted().empty());
    ASSERT_TRUE(seat.Page->WaitForPosted(2, 10000));
    const auto posted = seat.Page->Posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].Name, "OnRecordEnd");
    EXPECT_EQ(posted[0].Args, "cb-1");
    EXPECT_TRUE(posted[0].OnMainThread);
    EXPECT_EQ(posted[1].Name, "OnPlayEnd");
    EXPECT_EQ(posted[1].Args, "it's \"quoted\"");
    EXPECT_TRUE(posted[1].OnMainThread);
}

// The queued callback is still pending when the service is destroyed. Processing events afterwards
// must not deliver it, and the test passes if nothing crashes.
TEST(ServicePage, CallbackQueuedBeforeShutdownIsDropped) {
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    seat.Serv->NotifyJsCmdEnd("OnRecordEnd", "late");
    seat.Serv.reset();
    QCoreApplication::processEvents();  // must not reach a freed container
    SUCCEED();
}

TEST(ServicePage, StatusPictureNotifiesTheWindowSynchronously) {
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    std::vector<std::string> shown;
    seat.Serv->InvHelper()->SetOnNofityUI([&](const TVarArray& a) {
        if (a.at(0).AsInt() == WMSHOWSTATUS) shown.push_back(a.at(1).AsString());
    });
    // The worker blocks until the main thread has run the notification, so events must be pumped
    // before join; joining first would never return. The second call runs on the main thread and
    // shows an empty picture.
    std::thread worker([&] { seat.Serv->ShowStatusImg("Recording.jpg"); });
    // The worker waits until the main thread has run the notification.
    RunEventsUntil([&] { return !shown.empty(); });
    worker.join();
    seat.Serv->ShowStatusImg("");
    EXPECT_EQ(shown, (std::vector<std::string>{"Recording.jpg", ""}));
}

TEST(ServicePage, ThemeFilesOfTheTaskReplaceTheThemes) {
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    TDataStruct& ds = *seat.Serv->DatStruct();
    // Points the task paths into the tree. Only files that exist there replace the theme path:
    // beep.wav does, while other.wav comes back unchanged.
    ds.SetTTPSoundPath(tree.Root() + "task/client/sound/");
    ds.SetTTPImgPath(tree.Root() + "task/client/image/");
    WriteFile(ds.TTPSoundPath() + "beep.wav", "x");
    WriteFile(ds.TTPImgPath() + "logo.png", "x");
    EXPECT_EQ(seat.Serv->GetSoundFile("/theme/sound/beep.wav"), ds.TTPSoundPath() + "beep.wav");
    EXPECT_EQ(seat.Serv->GetSoundFile("/theme/sound/other.wav"), "/theme/sound/other.wav");

    // Records every path handed to the loader. With true, LoadImg asks for the task copy of
    // logo.png; with false, it asks for the theme path as given.
    struct Loader : TImageLoaderBase {
        std::vector<std::string>* Files;
        void LoadImg(void*, const std::string& f) override { Files->push_back(f); }
    };
    std::vector<std::string> files;
    auto loader = std::make_unique<Loader>();
    loader->Files = &files;
    seat.Serv->SetImageLoader(std::move(loader));
    seat.Serv->LoadImg(nullptr, "/theme/image/logo.png", true);
    seat.Serv->LoadImg(nullptr, "/theme/image/logo.png", false);
    EXPECT_EQ(files, (std::vector<std::string>{ds.TTPImgPath() + "logo.png", "/theme/image/logo.png"}));
}

// Status reports come from workers (the paper download, the end flow's steps)
// and read the examinee record; a reset for the next examinee replaces the
// record under the same lock, so no report reads a record being freed (the
// thread sanitizer run shows the race otherwise).
TEST(ServiceReset, AResetWhileAWorkerReports) {
    // One thread reports in a loop while the main thread runs 200 resets. After both stop, the
    // examinee id is empty and at least one report went out.
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread reporter([&] {
        while (!stop.load()) {
            seat.Serv->SendExamState(5, SetExamState, "m", "", "");
            ++reports;
        }
    });
    while (reports.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) seat.Serv->Reset();
    stop = true;
    reporter.join();
    EXPECT_EQ(seat.Serv->StuInfo()->ExamineeId(), "");
    EXPECT_GT(reports.load(), 0);
}

// Fills every piece of per-examinee state, including one evaluation node in the engine, then
// checks that Reset returns each to its empty or default value.
TEST(ServiceReset, ReturnsThePerExamineeState) {
    SeatTree tree;
    Seat seat(tree);
    seat.Init();
    TServiceManager& serv = *seat.Serv;
    serv.StuInfo()->SetExamineeId("x");
    serv.FtpInfo()->FPhoto.IP = "192.0.2.1";
    serv.AuditionInfo().emplace_back("status=成功");
    serv.AddAnswerFile("a.xml");
    serv.SetAnswerComplete(false);
    GlobVar->SetIsExamEnd(true);
    serv.EngineMgr()->AddEvalNode("s", "q", "w.wav", "", "", "", "", 0, 0, 0, 1);
    serv.Reset();
    EXPECT_EQ(serv.StuInfo()->ExamineeId(), "");
    EXPECT_EQ(serv.FtpInfo()->FPhoto.IP, "");
    EXPECT_TRUE(serv.AuditionInfo().empty());
    EXPECT_TRUE(serv.AnswerFilesList().empty());
    EXPECT_TRUE(serv.InitErrList().empty());
    EXPECT_TRUE(serv.AnswerComplete());
    EXPECT_FALSE(GlobVar->IsExamEnd());
    EXPECT_TRUE(serv.EngineMgr()->GetEvalNodeList().empty());
}

}  // namespace
