// The command channel: wire form, the registry of pending requests, and two
// managers talking through a real redis-server (a seat and a stand-in for the
// exam-room server subscribed to "CoreCmdList").
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "serverlink/uNetCmdManager.h"
#include "support/RedisTestServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Wire form

TEST(NetCmdWireTest, CompactTextWithFourEscapes) {
    TNetCmd cmd;
    cmd.sFrom = "seat/1";
    cmd.sID = "{ID}";
    cmd.sName = "SetEcpState";
    cmd.eType = ctRequest;
    cmd.eFlag = ftSuccess;
    cmd.sFlagMsg = "退出登录失败";
    // The NUL is appended as a separate char because the constructor taking a string literal stops
    // at the first NUL, which would cut off "g".
    cmd.sData = std::string("a\"b\\c/d\te\nf") + '\0' + "g";
    cmd.bIsOneWay = true;
    EXPECT_EQ(NetCmdToJson(cmd),
              "{\"From\":\"seat\\/1\",\"ID\":\"{ID}\",\"Name\":\"SetEcpState\",\"Type\":0,\"Flag\":0,"
              "\"FlagMsg\":\"退出登录失败\",\"Data\":\"a\\\"b\\\\c\\/d\te\nf\\u0000g\",\"IsOneWay\":true}");

    // A default command still writes all eight members, with empty texts and IsOneWay false, so a
    // record never leaves a member out.
    TNetCmd response;
    response.eType = ctRespose;
    response.eFlag = ftFail;
    EXPECT_EQ(NetCmdToJson(response),
              "{\"From\":\"\",\"ID\":\"\",\"Name\":\"\",\"Type\":1,\"Flag\":1,\"FlagMsg\":\"\",\"Data\":\"\","
              "\"IsOneWay\":false}");

    // What the writer produces, the reader takes back, raw control characters included.
    TNetCmd back = NetCmdFromJson(NetCmdToJson(cmd));
    EXPECT_EQ(back.sFrom, cmd.sFrom);
    EXPECT_EQ(back.sID, cmd.sID);
    EXPECT_EQ(back.sName, cmd.sName);
    EXPECT_EQ(back.eType, ctRequest);
    EXPECT_EQ(back.sFlagMsg, cmd.sFlagMsg);
    EXPECT_EQ(back.sData, cmd.sData);
    EXPECT_TRUE(back.bIsOneWay);
    // The first record carries ftSuccess, so the flag is checked on the second record, where the
    // numeric value 1 must come back as ftFail.
    EXPECT_EQ(NetCmdFromJson(NetCmdToJson(response)).eFlag, ftFail);
}

TEST(NetCmdWireTest, ReaderLooksMembersUpByNameAndRefusesBadRecords) {
    // Members come in another order, with spaces, and From and Name are missing. The reader
    // matches members by name and leaves missing texts empty. Data keeps its inner JSON as plain
    // text, not as a parsed object.
    TNetCmd cmd =
        NetCmdFromJson(R"({ "IsOneWay": true, "Data": "{\"a\":1}", "Type": 1, "ID": "x", "Flag": 1 })");
    EXPECT_EQ(cmd.sID, "x");
    EXPECT_EQ(cmd.eType, ctRespose);
    EXPECT_EQ(cmd.eFlag, ftFail);
    EXPECT_EQ(cmd.sData, "{\"a\":1}");
    EXPECT_EQ(cmd.sFrom, "");
    EXPECT_TRUE(cmd.bIsOneWay);

    // Each of these inputs must raise std::runtime_error: empty and non-JSON text, top-level
    // arrays, a missing ID, a missing Type, a Type outside 0 and 1, a Type given as a string, a
    // Flag of 7, and Data holding 1e999. ID and Type are required, while Flag may be left out, as
    // the last check in this test shows.
    for (const char* bad :
         {"", "not json", "[1,2]", "{\"Type\":0}", R"({"ID":"x"})", R"({"ID":"x","Type":2})",
          R"({"ID":"x","Type":"0"})", R"({"ID":"x","Type":0,"Flag":7})", "[400544E03444]",
          R"({"ID":"x","Type":0,"Data":1e999})"}) {
        // Streaming the input into the assertion names the record that slipped through.
        EXPECT_THROW(NetCmdFromJson(bad), std::runtime_error) << bad;
    }
    // Too deep or too large to be read: refused before parsing, with a reason.
    const std::string deep =
        R"({"ID":"x","Type":0,"Data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Data alone is kMaxNetCmdBytes long, so the whole record is over the size limit whatever its
    // shape.
    const std::string large = R"({"ID":"x","Type":0,"Data":")" + std::string(kMaxNetCmdBytes, 'a') + "\"}";
    for (const std::string* bad : {&deep, &large}) {
        try {
            NetCmdFromJson(*bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // Only the presence of "JSON text" in the reason is checked, not its exact wording.
            EXPECT_NE(std::string(e.what()).find("JSON text"), std::string::npos) << e.what();
        }
    }
    // Brackets inside texts do not count.
    EXPECT_EQ(
        NetCmdFromJson("{\"ID\":\"x\",\"Type\":0,\"Data\":\"" + std::string(1000, '[') + "\"}").sData.size(),
        1000u);
}

TEST(NetCmdWireTest, CommandIdsAreFreshGuidTexts) {
    // The check accepts only the 38-character braced shape, with uppercase hex digits at each X
    // and the hyphens and braces exactly where the shape has them; lowercase hex fails.
    auto isGuid = [](const std::string& AText) {
        const std::string shape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
        if (AText.size() != shape.size()) return false;
        for (size_t i = 0; i < shape.size(); ++i) {
            bool hex = (AText[i] >= '0' && AText[i] <= '9') || (AText[i] >= 'A' && AText[i] <= 'F');
            if (shape[i] == 'X' ? !hex : AText[i] != shape[i]) return false;
        }
        return true;
    };
    // Freshness is checked only between these two consecutive ids.
    std::string a = NewCmdId(), b = NewCmdId();
    EXPECT_TRUE(isGuid(a)) << a;
    EXPECT_NE(a, b);
}

TEST(CmdAutoEventsTest, RegistryOperations) {
    TCmdAutoEventDictionary dict;
    TNetCmd cmd;
    cmd.sData = "payload";
    // SetEvent and Wait on an id that was never added both return false, so a response with no
    // pending entry is never delivered.
    EXPECT_FALSE(dict.SetEvent("a", cmd));  // a late response finds no entry
    EXPECT_FALSE(dict.Wait("a", 0));

    auto first = dict.Add("a");
    EXPECT_TRUE(dict.ContainsKey("a"));
    EXPECT_EQ(dict.Find("a"), first);
    // Before any signal, a 10 ms wait times out with false.
    EXPECT_FALSE(dict.Wait("a", 10));
    EXPECT_TRUE(dict.SetEvent("a", cmd));
    // This Wait consumes the signal that SetEvent raised, and Tag now holds a copy of the
    // handed-over command.
    EXPECT_TRUE(dict.Wait("a", 0));
    EXPECT_EQ(first->Tag().sData, "payload");
    EXPECT_FALSE(first->Wait(0));  // one-shot: the signal was consumed

    auto second = dict.Add("a");  // replaces; the first stays usable by its holder
    EXPECT_NE(dict.Find("a"), first);
    // Count counts keys, so adding "a" a second time still leaves one entry.
    EXPECT_EQ(dict.Count(), 1u);
    dict.Add("b");
    EXPECT_EQ(dict.Count(), 2u);
    dict.Remove("a");
    // Removing a key that is absent is allowed and changes nothing.
    dict.Remove("none");
    EXPECT_FALSE(dict.ContainsKey("a"));
    EXPECT_EQ(dict.Find("a"), nullptr);
    dict.Clear();
    EXPECT_EQ(dict.Count(), 0u);

    // A hand-over from another thread wakes the waiter.
    auto event = dict.Add("c");
    // The waiter holds the event object returned by Add, so the wake-up reaches it directly. The
    // 20000 ms wait is only an upper bound.
    std::thread t([&] { dict.SetEvent("c", cmd); });
    EXPECT_TRUE(event->Wait(20000));
    t.join();
}

// ---------------------------------------------------------------------------
// Two managers on one server

class NetCmdManagerTest : public ::testing::Test {
  protected:
    // Each test gets a fresh redis-server. The core must be subscribed to "CoreCmdList" before
    // anything is published, or a request could go out with nobody listening. The seat is only
    // created here; each test decides whether to start it.
    void SetUp() override {
        ASSERT_TRUE(FServer.Start()) << FServer.ErrorText();
        // From() later reports the joined name "Client.Seat01".
        FSeat = NewManager(TNetCmdManager::ClientChannelName("Client.", "Seat01"));
        FCore = NewManager("CoreCmdList");
        // The handler is set before Start, so no incoming command can arrive without it.
        FCore->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& cmds) { OnCoreCmd(cmds); });
        FCore->Start();
        ASSERT_TRUE(FCore->WaitSubscribed(20000));
    }
    // Both managers are destroyed here, while FCoreEvents and FCoreReceived still exist. Members
    // are destroyed in reverse declaration order, so otherwise FCoreReceived would go before FCore
    // and its handler could still touch it.
    void TearDown() override {
        FSeat.reset();
        FCore.reset();
    }

    std::unique_ptr<TNetCmdManager> NewManager(const std::string& AFrom) {
        // The manager gets the host, the test server's port, an empty password, two 5000 ms
        // time-outs and its own channel name.
        auto m = std::make_unique<TNetCmdManager>("127.0.0.1", FServer.Port(), "", 5000, 5000, AFrom);
        // A 100 ms reconnect interval keeps the server-restart test short.
        m->SetReconnectInterval(100);
        return m;
    }

    // The stand-in server: answers "Echo" at once with the data, "Fail" with a
    // failed flag, holds "Hold" requests until told, records everything.
    void OnCoreCmd(const std::vector<TNetCmd>& ACmds) {
        // This runs on the core's receiving thread. Each command is recorded under FCoreEvents'
        // lock, and waiters are woken before any answer is sent. Names other than Echo and Fail
        // are only recorded.
        for (const TNetCmd& c : ACmds) {
            FCoreEvents.Notify([&] { FCoreReceived.push_back(c); });
            // The response goes to the requester's channel taken from sFrom and carries the
            // request's id, so the seat can match it to its pending entry.
            if (c.sName == "Echo") FCore->SendResponseCmd(c.sFrom, c.sID, "echo:" + c.sData, ftSuccess, "");
            if (c.sName == "Fail") FCore->SendResponseCmd(c.sFrom, c.sID, "", ftFail, "退出登录失败");
        }
    }

    // The lock is needed because the core's thread appends to FCoreReceived at the same time.
    size_t CoreReceivedCount() {
        std::lock_guard<std::mutex> lock(FCoreEvents.Lock());
        return FCoreReceived.size();
    }

    TRedisTestServer FServer;
    std::unique_ptr<TNetCmdManager> FSeat;
    std::unique_ptr<TNetCmdManager> FCore;
    TEventRecorder FCoreEvents;
    std::vector<TNetCmd> FCoreReceived;
};

TEST_F(NetCmdManagerTest, RequestAndResponseRoundTrip) {
    FSeat->Start();
    ASSERT_TRUE(FSeat->WaitSubscribed(20000));
    EXPECT_EQ(FSeat->From(), "Client.Seat01");

    // The outputs start with values unlike the expected ones, so each assignment is seen to
    // happen.
    TNetFlagType flag = ftFail;
    std::string msg = "old", result = "old";
    // Data holds Chinese text and a slash, so the expected echo shows both pass through the wire
    // form unchanged.
    EXPECT_TRUE(FSeat->SendRequestCmd("CoreCmdList", "Echo", "{\"ExamineeID\":\"考生/1\"}", flag, msg, result,
                                      20000));
    EXPECT_EQ(flag, ftSuccess);
    EXPECT_EQ(msg, "");
    EXPECT_EQ(result, "echo:{\"ExamineeID\":\"考生/1\"}");

    // A failed response is still a response: true, with its flag and message.
    EXPECT_TRUE(FSeat->SendRequestCmd("CoreCmdList", "Fail", "x", flag, msg, result, 20000));
    EXPECT_EQ(flag, ftFail);
    EXPECT_EQ(msg, "退出登录失败");
    EXPECT_EQ(result, "");
    // CmdAutoEvents is the shared registry of pending requests. Each finished request removes its
    // entry, so none remain.
    EXPECT_EQ(CmdAutoEvents.Count(), 0u);

    // The lock is held to the end of the test because the core's thread could still write.
    std::lock_guard<std::mutex> lock(FCoreEvents.Lock());
    ASSERT_EQ(FCoreReceived.size(), 2u);
    EXPECT_EQ(FCoreReceived[0].sFrom, "Client.Seat01");
    EXPECT_EQ(FCoreReceived[0].eType, ctRequest);
    // SendRequestCmd marks its command as not one-way.
    EXPECT_FALSE(FCoreReceived[0].bIsOneWay);
}

// The core records "Hold" requests but never answers them, so both requests are pending at the
// same time.
TEST_F(NetCmdManagerTest, TwoRequestsInFlightGetTheirOwnResponses) {
    FSeat->Start();
    ASSERT_TRUE(FSeat->WaitSubscribed(20000));
    std::string r1, r2;
    bool ok1 = false, ok2 = false;
    std::thread t1([&] {
        TNetFlagType f;
        std::string m;
        ok1 = FSeat->SendRequestCmd("CoreCmdList", "Hold", "first", f, m, r1, 20000);
    });
    std::thread t2([&] {
        TNetFlagType f;
        std::string m;
        ok2 = FSeat->SendRequestCmd("CoreCmdList", "Hold", "second", f, m, r2, 20000);
    });
    // Arrival order is not known, so the requests are answered from copies taken under the lock.
    ASSERT_TRUE(FCoreEvents.WaitFor([&] { return FCoreReceived.size() == 2; }));
    std::vector<TNetCmd> held;
    {
        std::lock_guard<std::mutex> lock(FCoreEvents.Lock());
        held = FCoreReceived;
    }
    // Answer in reverse order of arrival.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        ASSERT_TRUE(FCore->SendResponseCmd(it->sFrom, it->sID, "re:" + it->sData, ftSuccess, ""));
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
    EXPECT_EQ(r1, "re:first");
    EXPECT_EQ(r2, "re:second");
}

TEST_F(NetCmdManagerTest, ResponseAfterTheTimeOutIsDropped) {
    FSeat->Start();
    ASSERT_TRUE(FSeat->WaitSubscribed(20000));
    TNetFlagType flag = ftSuccess;
    std::string msg, result = "old";
    // With no answer within 200 ms, SendRequestCmd returns false, sets ftFail and "Timeout", and
    // clears result.
    EXPECT_FALSE(FSeat->SendRequestCmd("CoreCmdList", "Hold", "x", flag, msg, result, 200));
    EXPECT_EQ(flag, ftFail);
    EXPECT_EQ(msg, "Timeout");
    EXPECT_EQ(result, "");
    // The timed-out request's entry is removed.
    EXPECT_EQ(CmdAutoEvents.Count(), 0u);

    TNetCmd late;
    {
        std::lock_guard<std::mutex> lock(FCoreEvents.Lock());
        ASSERT_EQ(FCoreReceived.size(), 1u);
        late = FCoreReceived[0];
    }
    // With the entry gone, SetEvent finds nothing for the late id and returns false.
    EXPECT_FALSE(CmdAutoEvents.SetEvent(late.sID, late));
    ASSERT_TRUE(FCore->SendResponseCmd(late.sFrom, late.sID, "too late", ftSuccess, ""));
    // The seat stays usable, and the late answer is not taken for the next request.
    EXPECT_TRUE(FSeat->SendRequestCmd("CoreCmdList", "Echo", "next", flag, msg, result, 20000));
    EXPECT_EQ(result, "echo:next");
}

// The seat is never started here; it publishes through its own Redis client.
TEST_F(NetCmdManagerTest, NoSubscriberMeansTwentyPublishes) {
    // Resetting the server's statistics makes the publish count below count only this test's
    // calls.
    ASSERT_EQ(RawRedisCommand(FServer.Port(), {"CONFIG", "RESETSTAT"}), "+OK");
    TNetFlagType flag = ftSuccess;
    std::string msg, result;
    auto begin = Clock::now();
    // No subscriber ever receives the publish, so after its attempts SendRequestCmd gives up with
    // ftFail and the send-failure message, and leaves no entry behind.
    EXPECT_FALSE(FSeat->SendRequestCmd("NobodyListens", "Login", "x", flag, msg, result, 20000));
    auto elapsed = Clock::now() - begin;
    EXPECT_EQ(flag, ftFail);
    EXPECT_EQ(msg, "命令发送失败");
    EXPECT_EQ(CmdAutoEvents.Count(), 0u);
    // The bound assumes 19 gaps of at least 150 ms between the 20 attempts: 19 × 150 = 2850 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(19 * 150));
    TRedisReply stats = FSeat->RedisClient().ExecuteCommand({"INFO", "commandstats"});
    ASSERT_FALSE(stats.empty());
    // The trailing comma keeps a count like 200 from matching calls=20.
    EXPECT_NE(stats[0].find("cmdstat_publish:calls=20,"), std::string::npos) << stats[0];

    // One-way sending reports false the same way; a Redis failure passes on.
    EXPECT_FALSE(FSeat->SendOneWayCmd("NobodyListens", "SetEcpState", "{}"));
    // Once the server is gone, a one-way send raises ConnectionError. A request instead returns
    // false with the connection error's text in msg, which begins with "Port:0 " as the client's
    // own connection errors do.
    FServer.Kill();
    EXPECT_THROW(FSeat->SendOneWayCmd("ShellCmdList", "SetEcpState", "{}"), ConnectionError);
    EXPECT_FALSE(FSeat->SendRequestCmd("CoreCmdList", "Login", "x", flag, msg, result, 1000));
    EXPECT_EQ(msg.rfind("Port:0 ", 0), 0u) << msg;
}

TEST_F(NetCmdManagerTest, IncomingCommandsAndLinkStateReachTheHandlers) {
    TEventRecorder events;
    std::vector<TNetCmd> received;
    std::vector<bool> states;
    // The handlers use these locals: stop the seat before they go, also when
    // an assertion ends the test early.
    struct TStopOnExit {
        TNetCmdManager* Manager;
        // The destructor also runs when an ASSERT returns early, so the seat's threads stop before
        // events, received and states go out of scope.
        ~TStopOnExit() { Manager->Stop(); }
    } stopSeat{FSeat.get()};
    // The handler waits for its own nested request's response, so the seat must deliver responses
    // while a handler is still running.
    FSeat->SetOnRecvNetCmd([&](const std::vector<TNetCmd>& cmds) {
        for (const TNetCmd& c : cmds) {
            // A handler may itself send a request and wait for its response.
            TNetFlagType f;
            std::string m, r;
            bool ok = FSeat->SendRequestCmd("CoreCmdList", "Echo", c.sName, f, m, r, 20000);
            events.Notify([&] {
                received.push_back(c);
                // The recorded copy's sFlagMsg is reused to hold the nested request's outcome: the
                // echo text, or the failure message.
                received.back().sFlagMsg = ok ? r : "request failed: " + m;
            });
        }
    });
    FSeat->SetOnNetStatusChange([&](bool s) { events.Notify([&] { states.push_back(s); }); });
    FSeat->Start();
    // The first state change after Start is true, reported once the link is up.
    ASSERT_TRUE(events.WaitFor([&] { return states.size() == 1; }));
    EXPECT_TRUE(states[0]);

    // A broken record is dropped; the ones after it still arrive.
    ASSERT_EQ(RawRedisCommand(FServer.Port(), {"PUBLISH", FSeat->From(), "{broken"}), ":1");
    ASSERT_TRUE(FCore->SendOneWayCmd(FSeat->From(), "setphase", "3"));
    ASSERT_TRUE(FCore->SendOneWayCmd(FSeat->From(), "logout", ""));
    ASSERT_TRUE(events.WaitFor([&] { return received.size() == 2; }));
    {
        std::lock_guard<std::mutex> lock(events.Lock());
        EXPECT_EQ(received[0].sName, "setphase");
        EXPECT_EQ(received[0].sData, "3");
        EXPECT_EQ(received[0].sFrom, "CoreCmdList");
        EXPECT_TRUE(received[0].bIsOneWay);
        // "echo:setphase" shows that the handler's nested request completed.
        EXPECT_EQ(received[0].sFlagMsg, "echo:setphase");
        EXPECT_EQ(received[1].sName, "logout");
        EXPECT_EQ(received[1].sFlagMsg, "echo:logout");
    }

    // Server restart: link down, then up again once resubscribed; commands flow again.
    FServer.Kill();
    ASSERT_TRUE(events.WaitFor([&] { return states.size() == 2; }));
    ASSERT_TRUE(FServer.Start()) << FServer.ErrorText();
    ASSERT_TRUE(events.WaitFor([&] { return states.size() == 3; }));
    {
        std::lock_guard<std::mutex> lock(events.Lock());
        EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
    }
    // The core lost its subscription too, and the seat's handler sends Echo to "CoreCmdList", so
    // the core must be back before "restore" is sent.
    ASSERT_TRUE(FCore->WaitSubscribed(20000));
    ASSERT_TRUE(FCore->SendOneWayCmd(FSeat->From(), "restore", ""));
    ASSERT_TRUE(events.WaitFor([&] { return received.size() == 3; }));
    std::lock_guard<std::mutex> lock(events.Lock());
    EXPECT_EQ(received[2].sName, "restore");
    EXPECT_EQ(received[2].sFlagMsg, "echo:restore");
}

TEST_F(NetCmdManagerTest, SilentlyVanishedServerIsNoticedByPing) {
    TEventRecorder events;
    std::vector<bool> states;
    // A separate manager with a 300 ms second time-out and a 100 ms ping interval, so an
    // unanswered ping is noticed quickly.
    auto seat = std::make_unique<TNetCmdManager>("127.0.0.1", FServer.Port(), "", 5000, 300, "Client.Ping");
    seat->SetPingInterval(100);
    seat->SetOnNetStatusChange([&](bool s) { events.Notify([&] { states.push_back(s); }); });
    seat->Start();
    ASSERT_TRUE(events.WaitFor([&] { return states.size() == 1; }));
    // A paused server keeps the connection but answers nothing.
    ASSERT_EQ(RawRedisCommand(FServer.Port(), {"CLIENT", "PAUSE", "3000", "ALL"}), "+OK");
    ASSERT_TRUE(events.WaitFor([&] { return states.size() >= 2; }));
    EXPECT_FALSE(states[1]);
    // The link comes back once the pause ends. The check uses >= because more changes may follow.
    ASSERT_TRUE(events.WaitFor([&] { return states.size() >= 3; }));
    EXPECT_TRUE(states[2]);
}

}  // namespace
