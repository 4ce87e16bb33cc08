// The scoring kernel process: serves the channel "kx_kernel2" of its own
// installation (the folder holding this executable) until it is ended.
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "KernelLog.h"
#include "KernelService.h"
#include "Recognizer.h"
#include "chnUtil.h"

namespace {

TKernelService gService;

void OnChannelMsg(int AMsg, const char* AText) {
    try {
        int replyMsg = 0;
        std::string reply;
        if (gService.Handle(AMsg, AText ? AText : "", replyMsg, reply) &&
            !chnSendMsg(replyMsg, reply.c_str()))
            KernelLog("Error", "reply %d not sent: the client is gone", replyMsg);
    } catch (const std::exception& e) {
        KernelLog("Error", "message %d failed: %s", AMsg, e.what());
    }
}

// The kernel belongs to the client that started it: when that process is
// gone, nothing is left to serve.
void WatchParent() {
    const pid_t parent = getppid();
    if (parent <= 1) return;
    std::thread([parent] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (getppid() != parent) {
                KernelLog("Info", "client process %d ended; kernel exits", static_cast<int>(parent));
                _exit(0);
            }
        }
    }).detach();
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string dir = ec ? std::filesystem::current_path().string() : self.parent_path().string();
    // The client hands a random part of the channel name over in the
    // environment; it is not passed on to anything the kernel might start.
    // Taken before any thread runs: the environment is not safe to change
    // while another thread may read it.
    std::string channelKey;
    bool hasChannelKey = false;
    if (const char* key =
            std::getenv("EC_KERNEL_CHANNEL_KEY")) {  // NOLINT(concurrency-mt-unsafe): one thread yet
        channelKey = key;
        hasChannelKey = true;
        unsetenv("EC_KERNEL_CHANNEL_KEY");  // NOLINT(concurrency-mt-unsafe): one thread yet
    }
    KernelLogOpen(dir + "/log");
    KernelLog("Info", "kernel2 started in %s", dir.c_str());
    WatchParent();
    // The speech model loads while the client connects; the first request waits for it.
    std::thread warmUp([] { TRecognizer::Shared(); });

    chnSetParam("channel_dir", dir.c_str());
    if (hasChannelKey && !chnSetParam("channel_key", channelKey.c_str()))
        KernelLog("Error", "channel key refused: not letters and digits");
    chnSetParam("listen", "1");
    chnSetParam("recv_msg_on_thread", "1");
    chnSetParam("run_on_thread", "0");
    chnSetParam("recv_msg", std::to_string(reinterpret_cast<uintptr_t>(&OnChannelMsg)).c_str());
    if (!chnRun("kx_kernel2", 0)) {
        KernelLog("Error", "channel kx_kernel2 cannot be opened (another kernel of this installation runs?)");
        warmUp.join();
        return 1;
    }
    KernelLog("Info", "kernel2 channel closed");
    warmUp.join();
    return 0;
}
