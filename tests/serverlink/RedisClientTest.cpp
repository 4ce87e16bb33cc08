// The Redis client against a real redis-server (started per test on a free
// loopback port) and, for replies a real server never sends, a scripted peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "foundation/uCodePage.h"
#include "serverlink/RedisClient.h"
#include "support/RedisTestServer.h"

namespace {

// ASort suits replies whose order Redis does not fix, such as KEYS or SMEMBERS.
std::string Join(std::vector<std::string> AList, bool ASort = false) {
    if (ASort) std::sort(AList.begin(), AList.end());
    std::string out;
    for (size_t i = 0; i < AList.size(); ++i) out += (i ? "|" : "") + AList[i];
    return out;
}

// Results joined by ","; a braced list evaluates its elements in order.
std::string S(std::initializer_list<std::string> AParts) {
    std::string out;
    bool first = true;
    for (const auto& p : AParts) {
        if (!first) out += ",";
        out += p;
        first = false;
    }
    return out;
}

std::string B(bool AValue) {
    return AValue ? "true" : "false";
}
std::string I(int64_t AValue) {
    return std::to_string(AValue);
}

// The client's own address as the server sees it ("addr=127.0.0.1:PORT").
int ClientPortSeenByServer(TRedisClient& AClient) {
    // CLIENT INFO returns one line of space-separated fields. The port starts after the first ':'
    // that follows " addr=", and atoi stops at the space after its digits.
    TRedisReply reply = AClient.ExecuteCommand({"CLIENT", "INFO"});
    std::string all = reply.empty() ? "" : reply[0];
    size_t a = all.find(" addr=");
    size_t colon = all.find(':', a);
    return atoi(all.c_str() + colon + 1);
}

// Every connection gets its own CLIENT ID, so comparing ids shows whether the client reconnected.
std::string ClientId(TRedisClient& AClient) {
    return AClient.ExecuteCommand({"CLIENT", "ID"}).at(0);
}

class RedisClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(FServer.Start()) << FServer.ErrorText(); }

    // The connect time-out is fixed at 5000 ms; tests choose the read time-out and the password.
    std::unique_ptr<TRedisClient> NewClient(int AReadTimeout = 5000, const std::string& APassword = "") {
        return std::make_unique<TRedisClient>("127.0.0.1", FServer.Port(), APassword, 5000, AReadTimeout);
    }

    TRedisTestServer FServer;
};

// ---------------------------------------------------------------------------
// Every command and its result rule

struct TCommandCase {
    const char* Name;
    std::function<std::string(TRedisClient&)> Run;
    std::string Expected;
};

// Each case runs on a freshly flushed database and builds one text from its results with S. An
// exception counts as a failure of that case only, and the loop goes on.
TEST_F(RedisClientTest, EveryCommandFollowsItsResultRule) {
    const std::vector<TCommandCase> cases = {
        {"LPush counts",
         [](TRedisClient& c) {
             // LPush returns the list's length after the push: 1, then 2.
             return S({I(c.LPush("l", "a")), I(c.LPush("l", "b"))});
         },
         "1,2"},
        {"RPush counts",
         [](TRedisClient& c) {
             return S({I(c.RPush("l", "a")), I(c.RPush("l", "b"))});
         },
         "1,2"},
        {"LPop head, nil empty",
         [](TRedisClient& c) {
             c.RPush("l", "a");
             c.RPush("l", "b");
             // The third LPop finds the list empty; its nil reply comes back as an empty text,
             // giving "a,b,".
             return S({c.LPop("l"), c.LPop("l"), c.LPop("l")});
         },
         "a,b,"},
        {"RPop tail",
         [](TRedisClient& c) {
             c.RPush("l", "a");
             c.RPush("l", "b");
             return S({c.RPop("l"), c.RPop("nolist")});
         },
         "b,"},
        {"SetValue/GetValue",
         [](TRedisClient& c) {
             return S({B(c.SetValue("k", "v")), c.GetValue("k"), c.GetValue("none")});
         },
         "true,v,"},
        {"Publish without subscriber", [](TRedisClient& c) { return I(c.Publish("nobody", "x")); }, "0"},
        {"Keys",
         [](TRedisClient& c) {
             c.SetValue("ka", "1");
             c.SetValue("kb", "2");
             c.SetValue("x", "3");
             // A pattern with no match gives an empty vector, which Join turns into "".
             return S({Join(c.Keys("k*"), true), Join(c.Keys("zz*"))});
         },
         "ka|kb,"},
        {"Expire",
         [](TRedisClient& c) {
             c.SetValue("k", "v");
             // TTL is read right away, so it still shows the full 100 seconds.
             return S(
                 {B(c.Expire("k", 100)), B(c.Expire("none", 100)), c.ExecuteCommand({"TTL", "k"}).at(0)});
         },
         "true,false,100"},
        {"Del",
         [](TRedisClient& c) {
             c.SetValue("k", "v");
             // Del is true only when a key was removed; the second call finds none.
             return S({B(c.Del("k")), B(c.Del("k"))});
         },
         "true,false"},
        {"Exists",
         [](TRedisClient& c) {
             c.SetValue("k", "v");
             return S({B(c.Exists("k")), B(c.Exists("none"))});
         },
         "true,false"},
        {"FlushDb",
         [](TRedisClient& c) {
             c.SetValue("k", "v");
             return S({B(c.FlushDb()), B(c.Exists("k"))});
         },
         "true,false"},
        {"FlushAll",
         [](TRedisClient& c) {
             c.SetValue("k", "v");
             return S({B(c.FlushAll()), B(c.Exists("k"))});
         },
         "true,false"},
        {"Ping", [](TRedisClient& c) { return B(c.Ping()); }, "true"},
        {"HGetAll",
         [](TRedisClient& c) {
             c.HSet("h", "f1", "v1");
             c.HSet("h", "f2", "v2");
             std::string out;
             // HGetAll returns a std::map ordered by field, so f1 comes before f2.
             for (auto& [k, v] : c.HGetAll("h")) out.append(k).append("=").append(v).append(";");
             return S({out, I(static_cast<int64_t>(c.HGetAll("none").size()))});
         },
         "f1=v1;f2=v2;,0"},
        {"HMGet keeps order, empty for missing",
         [](TRedisClient& c) {
             c.HMSet("h", {"a", "1", "c", "3"});
             // HMGet answers in the order the fields were asked for, and the missing "b" gives an
             // empty text: "3||1".
             return Join(c.HMGet("h", {"c", "b", "a"}));
         },
         "3||1"},
        {"HGet",
         [](TRedisClient& c) {
             c.HSet("h", "f", "v");
             return S({c.HGet("h", "f"), c.HGet("h", "none"), c.HGet("nohash", "f")});
         },
         "v,,"},
        {"HSet always true",
         [](TRedisClient& c) {
             // The second HSet overwrites an existing field and still reports true.
             return S({B(c.HSet("h", "f", "v")), B(c.HSet("h", "f", "w")), c.HGet("h", "f")});
         },
         "true,true,w"},
        {"HMSet",
         [](TRedisClient& c) {
             return S({B(c.HMSet("h", {"a", "1", "b", "2"})), c.HGet("h", "b")});
         },
         "true,2"},
        {"HDel",
         [](TRedisClient& c) {
             c.HSet("h", "f", "v");
             // HDel returns how many fields it removed: 1, then 0.
             return S({I(c.HDel("h", "f")), I(c.HDel("h", "f"))});
         },
         "1,0"},
        {"HLen",
         [](TRedisClient& c) {
             c.HMSet("h", {"a", "1", "b", "2"});
             return S({I(c.HLen("h")), I(c.HLen("none"))});
         },
         "2,0"},
        {"HExists",
         [](TRedisClient& c) {
             c.HSet("h", "f", "v");
             return S({B(c.HExists("h", "f")), B(c.HExists("h", "g"))});
         },
         "true,false"},
        {"HKeys/HVals",
         [](TRedisClient& c) {
             c.HMSet("h", {"a", "1", "b", "2"});
             return S({Join(c.HKeys("h"), true), Join(c.HVals("h"), true), Join(c.HKeys("none"))});
         },
         "a|b,1|2,"},
        {"SAdd",
         [](TRedisClient& c) {
             // SAdd returns 1 for a new member and 0 for a duplicate.
             return S({I(c.SAdd("s", "x")), I(c.SAdd("s", "x"))});
         },
         "1,0"},
        {"SMembers/SCard",
         [](TRedisClient& c) {
             c.SAdd("s", "y");
             c.SAdd("s", "x");
             return S({Join(c.SMembers("s"), true), I(c.SCard("s")), I(c.SCard("none"))});
         },
         "x|y,2,0"},
    };
    auto client = NewClient();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.Name);
        // A failed flush ends the whole test, since later cases would see earlier keys.
        ASSERT_TRUE(client->FlushDb());
        try {
            EXPECT_EQ(tc.Run(*client), tc.Expected);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "raised " << e.what();
        }
    }
}

// The peer would answer +OK, but each call must raise RedisException before connecting: HMGet with
// no fields, HMSet with no pairs, and HMSet with an odd count.
TEST_F(RedisClientTest, ArgumentCountErrorsSendNothing) {
    TScriptedPeer peer({"+OK\r\n"});
    TRedisClient client("127.0.0.1", peer.Port(), "", 2000, 2000);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { client.HMGet("h", {}); },
             [&] { client.HMSet("h", {}); },
             [&] {
                 client.HMSet("h", {"a", "1", "b"});
             },
         }) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const RedisException& e) {
            EXPECT_STREQ(e.what(), "Invalid Key/Value Count!");
        }
    }
    // No connections and no commands show the count check runs before connecting.
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_TRUE(peer.Commands().empty());
}

TEST_F(RedisClientTest, ArgumentsGoOnTheWireInOrder) {
    // The peer answers each command with the next scripted reply: integer 1, a two-element array
    // ending in nil, OK, and integer 1.
    TScriptedPeer peer({":1\r\n", "*2\r\n$1\r\nx\r\n$-1\r\n", "+OK\r\n", ":1\r\n"});
    TRedisClient client("127.0.0.1", peer.Port(), "", 2000, 2000);
    EXPECT_TRUE(client.Expire("key", 42));
    // The nil second element comes back as an empty text, hence "x|".
    EXPECT_EQ(Join(client.HMGet("h", {"a", "b"})), "x|");
    EXPECT_TRUE(client.HMSet("h", {"a", "1", "b", "2"}));
    EXPECT_EQ(client.Publish("CoreCmdList", "T"), 1);
    using V = std::vector<std::string>;
    // The peer records each command's arguments exactly as they arrived, so this checks argument
    // order and the decimal "42".
    EXPECT_EQ(peer.Commands(),
              (std::vector<V>{V{"EXPIRE", "key", "42"}, V{"HMGET", "h", "a", "b"},
                              V{"HMSET", "h", "a", "1", "b", "2"}, V{"PUBLISH", "CoreCmdList", "T"}}));
}

// ---------------------------------------------------------------------------
// Encoding and reply shapes

TEST_F(RedisClientTest, CommandLengthsAreAnsiBytes) {
    // BuildCmd writes the array count after "*", then each argument as "$" and its byte length
    // followed by its bytes, each part ending in CRLF.
    EXPECT_EQ(TRedisClient::BuildCmd({"PUBLISH", "CoreCmdList", "T"}),
              "*3\r\n$7\r\nPUBLISH\r\n$11\r\nCoreCmdList\r\n$1\r\nT\r\n");
    // Two Chinese characters are 6 bytes of UTF-8 but 4 of GBK.
    EXPECT_EQ(TRedisClient::BuildCmd({"SET", "k", "中文"}),
              "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\n\xD6\xD0\xCE\xC4\r\n");

    // Against a real server, text is converted on the way out and back, so GetValue returns the
    // original UTF-8 text.
    auto client = NewClient();
    const std::string text = "考试 Exam 口语";
    ASSERT_TRUE(client->SetValue("键", text));
    EXPECT_EQ(client->GetValue("键"), text);
    // STRLEN counts stored bytes, which equal the converted text's size; this shows the server
    // holds the converted form.
    EXPECT_EQ(client->ExecuteCommand({"STRLEN", "键"}).at(0), std::to_string(Utf8ToAnsi(text).size()));
    client->HSet("h", "名字", "张三");
    // Hash fields and values are converted back as well.
    EXPECT_EQ(client->HGetAll("h"), (std::map<std::string, std::string>{{"名字", "张三"}}));
}

TEST_F(RedisClientTest, NilAndEmptyRepliesAndNestedArrays) {
    auto client = NewClient();
    // Missing and empty values both become one empty element, so the reply alone cannot tell them
    // apart.
    EXPECT_EQ(client->ExecuteCommand({"GET", "none"}), TRedisReply{""});  // $-1
    client->SetValue("empty", "");
    EXPECT_EQ(client->ExecuteCommand({"GET", "empty"}), TRedisReply{""});         // $0
    EXPECT_EQ(client->ExecuteCommand({"KEYS", "zz*"}), TRedisReply{});            // *0
    // A BLPOP that times out after 0.01 s returns a nil array, which becomes no elements, like an
    // empty array.
    EXPECT_EQ(client->ExecuteCommand({"BLPOP", "none", "0.01"}), TRedisReply{});  // *-1
    // Nested arrays are flattened depth-first in order, and the empty inner array adds nothing.
    EXPECT_EQ(client->ExecuteCommand({"EVAL", "return {'a', {'b', {'c'}, {}}, 'd'}", "0"}),
              (TRedisReply{"a", "b", "c", "d"}));
    EXPECT_TRUE(client->Ping());

    // The same shapes from a scripted peer, plus what a server never sends.
    TScriptedPeer peer({"$-1\r\n", "$0\r\n\r\n", "*0\r\n", "*-1\r\n", "*2\r\n$2\r\nab\r\n*2\r\n:1\r\n+x\r\n",
                        "+pong\r\n", "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"});
    TRedisClient scripted("127.0.0.1", peer.Port(), "", 2000, 2000);
    EXPECT_EQ(scripted.ExecuteCommand({"A"}), TRedisReply{""});
    EXPECT_EQ(scripted.ExecuteCommand({"B"}), TRedisReply{""});
    EXPECT_EQ(scripted.ExecuteCommand({"C"}), TRedisReply{});
    EXPECT_EQ(scripted.ExecuteCommand({"D"}), TRedisReply{});
    // Integer and status elements inside an array become their texts, "1" and "x".
    EXPECT_EQ(scripted.ExecuteCommand({"E"}), (TRedisReply{"ab", "1", "x"}));
    EXPECT_FALSE(scripted.Ping());  // the comparison is case-sensitive
    EXPECT_EQ(scripted.HGetAll("h"), (std::map<std::string, std::string>{{"a", "b"}}));  // odd one ignored
    // All seven replies came over one connection, so none of these shapes closed it.
    EXPECT_EQ(peer.Connections(), 1);
}

// ---------------------------------------------------------------------------
// Error replies

TEST_F(RedisClientTest, ErrorRepliesRaiseResponseErrorAndKeepTheConnection) {
    auto client = NewClient();
    // The id is noted so the end of the test can show the connection was kept.
    std::string id = ClientId(*client);
    try {
        client->ExecuteCommand({"NOSUCHCOMMAND"});
        ADD_FAILURE() << "no error";
    } catch (const ResponseError& e) {
        // The error text comes without its leading '-', so it starts with "ERR unknown command".
        EXPECT_EQ(std::string(e.what()).rfind("ERR unknown command", 0), 0u) << e.what();
    }
    // Any error kind, not only "ERR ", is a failure: a WRONGTYPE reply must not
    // pass for an empty list, a missing field or a successful HSet.
    client->SetValue("str", "v");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { client->HGet("str", "f"); },
             [&] { client->HKeys("str"); },
             [&] { client->HSet("str", "f", "v"); },
             [&] { client->LPush("str", "v"); },
         }) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ResponseError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("WRONGTYPE", 0), 0u) << e.what();
        }
    }
    // An error inside an array: the rest of the reply is still read, so the
    // next command gets its own answer.
    EXPECT_THROW(client->ExecuteCommand({"EVAL", "return {1, redis.error_reply('ERR boom'), 3}", "0"}),
                 ResponseError);
    EXPECT_TRUE(client->Ping());
    // The same id shows the error replies did not cause a reconnect.
    EXPECT_EQ(ClientId(*client), id);
}

TEST_F(RedisClientTest, BrokenRepliesFromAScriptedPeer) {
    struct TCase {
        const char* Name;
        std::string Reply;
        std::function<void(const std::exception&)> Check;
    };
    // The two announced-size cases are refused as InvalidResponse from the size alone, since the
    // peer sends at most three bytes of the bulk and no elements.
    const std::vector<TCase> cases = {
        {"LOADING closes", "-LOADING Redis is loading the dataset in memory\r\n",
         [](const std::exception& e) {
             // A LOADING error reply becomes ConnectionError, not ResponseError, and the message
             // loses its leading '-' and CRLF.
             EXPECT_NE(dynamic_cast<const ConnectionError*>(&e), nullptr);
             EXPECT_STREQ(e.what(), "LOADING Redis is loading the dataset in memory");
         }},
        {"unknown type byte", "?what\r\n",
         [](const std::exception& e) {
             // A first byte that names no known reply type raises InvalidResponse "Protocol
             // Error!".
             EXPECT_NE(dynamic_cast<const InvalidResponse*>(&e), nullptr);
             EXPECT_STREQ(e.what(), "Protocol Error!");
         }},
        {"array count not a number", "*abc\r\n",
         [](const std::exception& e) { EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr); }},
        {"truncated bulk", "$10\r\nabc",
         [](const std::exception& e) {
             // Only three of the ten announced bytes arrive, and the short read raises
             // ConnectionError.
             EXPECT_NE(dynamic_cast<const ConnectionError*>(&e), nullptr) << e.what();
         }},
        {"bulk of 2 GiB announced", "$2147483000\r\nabc",
         [](const std::exception& e) { EXPECT_NE(dynamic_cast<const InvalidResponse*>(&e), nullptr); }},
        {"array of two million elements announced", "*2000000\r\n",
         [](const std::exception& e) { EXPECT_NE(dynamic_cast<const InvalidResponse*>(&e), nullptr); }},
        {"a line without end", "+" + std::string(size_t{200} * 1024, 'x'),
         [](const std::exception& e) {
             // A 200 KiB status line with no CRLF raises ConnectionError.
             EXPECT_NE(dynamic_cast<const ConnectionError*>(&e), nullptr) << e.what();
         }},
        {"no reply at all", TScriptedPeer::kSilence,
         [](const std::exception& e) {
             // The silent peer sends nothing, so the 300 ms read time-out raises ReadNullError.
             EXPECT_NE(dynamic_cast<const ReadNullError*>(&e), nullptr);
             EXPECT_STREQ(e.what(), "read data is null!");
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.Name);
        // Each failure must close the connection: the retry is answered "+PONG"
        // on a second connection, never from the remains of the broken reply.
        TScriptedPeer peer({tc.Reply});
        // A 300 ms read time-out keeps the silent case short.
        TRedisClient client("127.0.0.1", peer.Port(), "", 2000, 300);
        try {
            client.Ping();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            tc.Check(e);
        }
        EXPECT_FALSE(client.Connected());
        // One connection and Connected false show the client closed the link and did not reconnect
        // by itself.
        EXPECT_EQ(peer.Connections(), 1);
    }
}

// A hostile peer's deeply nested reply is read without recursion: it is one
// element, and the connection goes on.
TEST_F(RedisClientTest, DeeplyNestedReplyIsReadWithoutRecursion) {
    std::string nested;
    // Each "*1" header opens an array of one element, so +PONG ends up 200000 levels deep: one
    // element after flattening.
    for (int i = 0; i < 200000; ++i) nested += "*1\r\n";
    TScriptedPeer peer({nested + "+PONG\r\n", "+PONG\r\n"});
    TRedisClient client("127.0.0.1", peer.Port(), "", 2000, 5000);
    EXPECT_NO_THROW(client.Ping());
    // The second Ping reads the second scripted reply on the same connection, which shows the
    // whole nested reply was consumed.
    EXPECT_NO_THROW(client.Ping());
    EXPECT_EQ(peer.Connections(), 1);
}

// ---------------------------------------------------------------------------
// Connection life

TEST_F(RedisClientTest, ReadTimeoutGivesReadNullErrorAndReconnects) {
    // A 300 ms read time-out is far shorter than BLPOP's 5 s block.
    auto client = NewClient(300);
    std::string id = ClientId(*client);
    try {
        client->ExecuteCommand({"BLPOP", "none", "5"});
        ADD_FAILURE() << "no error";
    } catch (const ReadNullError& e) {
        EXPECT_STREQ(e.what(), "read data is null!");
    }
    // The link is closed after the time-out, so BLPOP's late reply cannot be read as the answer to
    // a later command.
    EXPECT_FALSE(client->Connected());
    EXPECT_TRUE(client->Ping());
    // A new id shows that Ping went over a new connection.
    EXPECT_NE(ClientId(*client), id);
}

TEST_F(RedisClientTest, ServerRestartBetweenCommands) {
    TEventRecorder events;
    std::vector<bool> states;
    auto client = NewClient();  // after the locals its callback uses
    // The handler records each link change under events' lock: true when the first Ping connects.
    client->RegisterNetStatusEvent([&](bool s) { events.Notify([&] { states.push_back(s); }); });
    EXPECT_TRUE(client->Ping());
    ASSERT_TRUE(FServer.Restart()) << FServer.ErrorText();
    // The dead connection is noticed by the next exchange, which goes over a new one.
    EXPECT_TRUE(client->SetValue("k", "after restart"));
    EXPECT_EQ(client->GetValue("k"), "after restart");
    {
        std::lock_guard<std::mutex> lock(events.Lock());
        // The states are true for the first connection, false when the next exchange finds the
        // link dead, and true for the new link.
        EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
    }
    FServer.Kill();
    try {
        client->Ping();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        // With no bound port set, the connection error begins with "Port:0 ".
        EXPECT_EQ(std::string(e.what()).rfind("Port:0 ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(client->Connected());
}

// The server closes an idle link (CLIENT KILL here, as its idle time-out
// would): the next command finds it by its own exchange, goes over a new link
// and is done exactly once.
TEST_F(RedisClientTest, LinkClosedByTheServerBetweenCommands) {
    TEventRecorder events;
    std::vector<bool> states;
    auto client = NewClient();
    client->RegisterNetStatusEvent([&](bool s) { events.Notify([&] { states.push_back(s); }); });
    std::string id = ClientId(*client);
    auto other = NewClient();
    // Another client kills this client's connection by id; the reply 1 means one connection was
    // killed.
    ASSERT_EQ(other->ExecuteCommand({"CLIENT", "KILL", "ID", id}), TRedisReply{"1"});
    // INCR changes the value each time it runs, so the other client reading "1" proves the command
    // ran exactly once despite the reconnect.
    EXPECT_EQ(client->ExecuteCommand({"INCR", "n"}), TRedisReply{"1"});
    EXPECT_EQ(other->GetValue("n"), "1");
    EXPECT_NE(ClientId(*client), id);
    std::lock_guard<std::mutex> lock(events.Lock());
    EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
}

// A link that ends before any answer is tried again once only when it served
// an earlier command; a new link that ends so is the caller's error.
TEST_F(RedisClientTest, HangUpBeforeTheAnswer) {
    // kHangUp makes the peer close the connection without replying.
    const std::string hangUp = TScriptedPeer::kHangUp;
    {
        TScriptedPeer peer({"+PONG\r\n", hangUp});
        TRedisClient client("127.0.0.1", peer.Port(), "", 2000, 2000);
        EXPECT_TRUE(client.Ping());
        EXPECT_TRUE(client.Ping());  // the second link answers from the script's start
        EXPECT_EQ(peer.Connections(), 2);
        // The three commands are: the first Ping, the second Ping that was hung up on, and its
        // retry on the second link.
        EXPECT_EQ(peer.Commands().size(), 3u);
    }
    {
        TScriptedPeer peer({hangUp});
        TRedisClient client("127.0.0.1", peer.Port(), "", 2000, 2000);
        EXPECT_THROW(client.Ping(), ConnectionError);
        EXPECT_EQ(peer.Connections(), 1);
        // A first command on a fresh link that is hung up on is not retried: one command arrives
        // and ConnectionError reaches the caller.
        EXPECT_EQ(peer.Commands().size(), 1u);
        EXPECT_FALSE(client.Connected());
    }
}

// A link-change handler may send commands itself: the change is told once the
// client's lock is released, on the thread whose command caused it.
TEST_F(RedisClientTest, ALinkChangeHandlerMaySendCommands) {
    // A shared_ptr lets the worker keep the client alive if the worker has to be detached.
    std::shared_ptr<TRedisClient> client = NewClient();
    auto states = std::make_shared<std::vector<std::string>>();  // the worker's alone until it is done
    // The handler captures a raw pointer rather than the shared_ptr, so the client does not own
    // itself through its own handler.
    client->RegisterNetStatusEvent([c = client.get(), states](bool s) {
        states->push_back(s ? "up" : "down");
        if (s) states->push_back(c->Ping() ? "ping" : "no ping");
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The worker's Ping connects and raises "up", and the handler's Ping then runs on this same
    // thread.
    std::thread worker([client, done] {
        client->Ping();
        done->store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling instead of join turns a deadlock into a failure after 20 s instead of a hung run.
    while (!done->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done->load()) {
        // Stuck on the lock its own thread holds: it keeps the client it shares.
        worker.detach();
        FAIL() << "the handler's command never got the client's lock";
    }
    worker.join();
    // The vector is read only after join, so it needs no lock.
    EXPECT_EQ(*states, (std::vector<std::string>{"up", "ping"}));
}

TEST_F(RedisClientTest, BoundPorts) {
    // A port held by another socket: one port means one attempt.
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    int busyPort = ntohs(a.sin_port);

    auto single = NewClient();
    // BoundPorts lists the local ports the client binds before connecting.
    single->BoundPorts() = {busyPort};
    try {
        single->Ping();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        // The error text begins with the local port that failed.
        EXPECT_EQ(std::string(e.what()).rfind("Port:" + std::to_string(busyPort) + " ", 0), 0u) << e.what();
    }

    // With another port in the list, the retry takes it.
    int freePort = FreeLoopbackPort();
    auto pair = NewClient();
    pair->BoundPorts() = {busyPort, freePort};
    EXPECT_TRUE(pair->Ping());
    // The server sees the connection come from freePort, so after the first bind failed the client
    // moved on to the second entry.
    EXPECT_EQ(ClientPortSeenByServer(*pair), freePort);
    ::close(busy);

    // Successive connections never take the same index twice in a row.
    auto many = NewClient();
    many->BoundPorts() = {FreeLoopbackPort(), FreeLoopbackPort(), FreeLoopbackPort()};
    int previous = -1;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(many->Ping());
        // PortIndex is the index into BoundPorts used for the current connection.
        int index = many->PortIndex();
        EXPECT_NE(index, previous);
        EXPECT_EQ(ClientPortSeenByServer(*many), many->BoundPorts()[static_cast<size_t>(index)]);
        previous = index;
        // The server closes first, so the local port is not left in TIME_WAIT.
        many->ExecuteCommand({"QUIT"});
        // Polls until the client reports the link gone, for about two seconds at most.
        for (int w = 0; w < 2000 && many->Connected(); ++w) usleep(1000);
        // DisConnect makes the next Ping open a new connection, which moves to another index.
        many->DisConnect();
    }
}

TEST(RedisClientAuthTest, PasswordIsSentAfterConnecting) {
    TRedisTestServer secured({"--requirepass", "s3cret"});
    ASSERT_TRUE(secured.Start()) << secured.ErrorText();
    // The password is sent right after connecting, so commands then succeed.
    TRedisClient good("127.0.0.1", secured.Port(), "s3cret", 5000, 5000);
    EXPECT_TRUE(good.Ping());
    EXPECT_TRUE(good.SetValue("k", "v"));

    TRedisClient wrong("127.0.0.1", secured.Port(), "nope", 5000, 5000);
    try {
        wrong.Ping();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        // A refused password raises ConnectionError saying "AUTH refused", and the message never
        // contains the password itself.
        EXPECT_NE(std::string(e.what()).find("AUTH refused"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("nope"), std::string::npos);
    }
    EXPECT_FALSE(wrong.Connected());

    TRedisClient none("127.0.0.1", secured.Port(), "", 5000, 5000);
    try {
        none.Ping();
        ADD_FAILURE() << "no error";
    } catch (const ResponseError& e) {
        // With no password sent, the server's NOAUTH reply to PING comes through as ResponseError.
        EXPECT_EQ(std::string(e.what()).rfind("NOAUTH", 0), 0u) << e.what();
    }

    // A stored password does no harm with a server that has none.
    TRedisTestServer open;
    ASSERT_TRUE(open.Start()) << open.ErrorText();
    TRedisClient spare("127.0.0.1", open.Port(), "s3cret", 5000, 5000);
    // Ping succeeds even though this server has no password set.
    EXPECT_TRUE(spare.Ping());
}

// ---------------------------------------------------------------------------
// Time-out mode

TEST_F(RedisClientTest, TimeoutModeGivesUpAndTheWorkerConsumesTheLateReply) {
    // A 10000 ms read time-out means only the time-out mode's own limit ends the wait below.
    auto client = NewClient(10000);
    // In time-out mode the exchange runs on a worker, and the caller waits at most the SetTimeout
    // value in ms.
    client->SetEnableTimeout(true);
    client->SetTimeout(10000);
    EXPECT_TRUE(client->Ping());

    // Pause every client of the server; the reply to SET comes only afterwards.
    ASSERT_EQ(RawRedisCommand(FServer.Port(), {"CLIENT", "PAUSE", "1500", "ALL"}), "+OK");
    // The caller gives up after 100 ms with "Timeout!" while the SET is still held by the paused
    // server.
    client->SetTimeout(100);
    try {
        client->SetValue("k", "late");
        ADD_FAILURE() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Timeout!");
    }
    // The next command waits for the worker's exchange and gets its own reply.
    client->SetTimeout(20000);
    // "late" shows the timed-out SET was still carried out. Its OK was read by the worker, so
    // GetValue gets its own reply.
    EXPECT_EQ(client->GetValue("k"), "late");
    EXPECT_TRUE(client->Ping());

    // A client destroyed while its worker still waits for a reply.
    ASSERT_EQ(RawRedisCommand(FServer.Port(), {"CLIENT", "PAUSE", "500", "ALL"}), "+OK");
    // A 50 ms limit ends Ping while the worker still waits out the 500 ms pause.
    client->SetTimeout(50);
    EXPECT_THROW(client->Ping(), std::runtime_error);
    // The reset runs while that worker is still waiting; the test only requires it to finish.
    client.reset();
}

}  // namespace

namespace {

TEST(RedisClientConnectTest, ConnectTimeOutOnAPeerThatNeverAccepts) {
    // A listener whose accept queue is full drops further connection attempts.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // With a backlog of 0, the kernel queues very few connections and ignores further connection
    // attempts, so a later connect is neither accepted nor refused.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // Four non-blocking connects fill the queue; their results are ignored.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        // Left in progress once the backlog is full: only the queue's filling matters.
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(fd);
    }
    // With a 300 ms connect time-out, the connect attempt that never completes fails with "Connect
    // timed out.".
    TRedisClient client("127.0.0.1", ntohs(a.sin_port), "", 300, 300);
    try {
        client.Ping();
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("Connect timed out."), std::string::npos) << e.what();
        // No bound ports are set, so the text begins with "Port:0 ".
        EXPECT_EQ(std::string(e.what()).rfind("Port:0 ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(client.Connected());
    // The fillers are closed only after the check, so the queue stays full the whole time.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

}  // namespace
