// The channel library on its own: two copies of it in one process, one
// listening and one connecting, exchange frames of any size in order and
// find each other again after the listening end restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KernelFixtures.h"
#include "engines/uChnUtilDriver.h"

namespace {

using namespace std::chrono_literals;

struct TInbox {
    std::mutex Mu;
    std::condition_variable Cv;
    std::vector<std::pair<int, std::string>> Msgs;

    void Push(int AMsg, const char* AText) {
        std::lock_guard lk(Mu);
        Msgs.emplace_back(AMsg, AText ? AText : "");
        Cv.notify_all();
    }
    // The frames other than answers to probes (number 101).
    std::vector<std::pair<int, std::string>> Answers() {
        std::vector<std::pair<int, std::string>> out;
        for (auto& m : Msgs)
            if (m.first != 101) out.push_back(m);
        return out;
    }
    bool WaitAnswers(size_t ACount) {
        std::unique_lock lk(Mu);
        return Cv.wait_for(lk, 60s, [&] { return Answers().size() >= ACount; });
    }
    void Clear() {
        std::lock_guard lk(Mu);
        Msgs.clear();
    }
};

TInbox gServerInbox, gClientInbox;
TChnUtilDriver* gServer = nullptr;

// The listening end answers every frame with number + 1 and the same text.
void ServerRecv(int AMsg, const char* AText) {
    gServerInbox.Push(AMsg, AText);
    gServer->SendMsg(AMsg + 1, AText);
}

void ClientRecv(int AMsg, const char* AText) {
    gClientInbox.Push(AMsg, AText);
}

std::string Address(void (*AFn)(int, const char*)) {
    return std::to_string(reinterpret_cast<uintptr_t>(AFn));
}

// Probes until an answer comes back (the connecting end retries on its own).
bool Connected(TChnUtilDriver& AClient) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (AClient.SendMsg(100, "probe")) {
            std::unique_lock lk(gClientInbox.Mu);
            if (gClientInbox.Cv.wait_for(lk, 1s, [] { return !gClientInbox.Msgs.empty(); })) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ChannelTest, FramesRoundTripInOrderAndReconnect) {
    // Two copies of the library: each keeps its own channel.
    TTempDir serverDir, clientDir;
    const std::string lib = std::string(EC_SEAT_DIR) + "/kernel/libchnUtil.so";
    std::filesystem::copy_file(lib, serverDir.File("libchnUtil.so"));
    std::filesystem::copy_file(lib, clientDir.File("libchnUtil.so"));
    TChnUtilDriver server, client;
    std::string error;
    ASSERT_TRUE(server.Load(serverDir.Path(), error)) << error;
    ASSERT_TRUE(client.Load(clientDir.Path(), error)) << error;
    gServer = &server;

    auto startServer = [&] {
        server.SetParam("listen", "1");
        server.SetParam("channel_dir", serverDir.Path());
        server.SetParam("recv_msg", Address(&ServerRecv));
        server.SetParam("recv_msg_on_thread", "1");
        server.SetParam("run_on_thread", "1");
        return server.Run("kx_test");
    };
    ASSERT_TRUE(startServer());
    // The connecting end names the same installation folder.
    client.SetParam("channel_dir", serverDir.Path());
    client.SetParam("recv_msg", Address(&ClientRecv));
    client.SetParam("recv_msg_on_thread", "0");  // queued delivery on its own thread
    client.SetParam("run_on_thread", "1");
    ASSERT_TRUE(client.Run("kx_test"));
    ASSERT_TRUE(Connected(client));

    std::string big;
    while (big.size() < (1u << 20)) big += "汉字 and text ";
    ASSERT_TRUE(client.SendMsg(3, big));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.SendMsg(7, "n" + std::to_string(i)));
    ASSERT_TRUE(gClientInbox.WaitAnswers(101));
    {
        std::lock_guard lk(gClientInbox.Mu);
        const auto answers = gClientInbox.Answers();
        ASSERT_EQ(answers.size(), 101u);
        EXPECT_EQ(answers[0].first, 4);
        EXPECT_EQ(answers[0].second, big);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(answers[1 + i].first, 8);
            EXPECT_EQ(answers[1 + i].second, "n" + std::to_string(i));
        }
    }

    // The listening end goes away and comes back: the connecting end finds it again.
    server.StopChannel();
    gClientInbox.Clear();
    ASSERT_TRUE(startServer());
    EXPECT_TRUE(Connected(client));

    // A second listener for the same name and folder is refused.
    TTempDir thirdDir;
    std::filesystem::copy_file(lib, thirdDir.File("libchnUtil.so"));
    TChnUtilDriver third;
    ASSERT_TRUE(third.Load(thirdDir.Path(), error)) << error;
    third.SetParam("listen", "1");
    third.SetParam("channel_dir", serverDir.Path());
    third.SetParam("run_on_thread", "1");
    EXPECT_FALSE(third.Run("kx_test"));

    client.StopChannel();
    server.StopChannel();
    gServer = nullptr;
}

}  // namespace
