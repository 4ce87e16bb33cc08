// A misbehaving kernel for the driver's tests. Installed as "kernel2" in a
// test installation; its behaviour comes from the file "fake_mode" beside it:
//   wrong_identity   answers every request with the identity + 1
//   hang             never answers a request; touches "got_request" when one arrives
//   exit_on_second   answers requests with err_code 0 and exits on the second
//   gated            opens its channel only once the file "open_channel" exists
//                    beside it, then answers requests with err_code 0
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "chnUtil.h"

namespace {

std::string gDir;
std::string gMode;
int gRequests = 0;

void OnMsg(int AMsg, const char* AText) {
    if (AMsg == 8888) {
        chnSendMsg(8888, "kx");
        return;
    }
    if (AMsg != 3 && AMsg != 0) return;
    ++gRequests;
    nlohmann::json req = nlohmann::json::parse(AText, nullptr, false);
    int identity = req.is_object() && req.contains("identity") ? req["identity"].get<int>() : 0;
    if (gMode == "hang") {
        std::ofstream(gDir + "/got_request") << AText;
        return;
    }
    if (gMode == "exit_on_second" && gRequests == 2) _exit(3);
    if (gMode == "wrong_identity") identity += 1;
    chnSendMsg(2900, nlohmann::json{{"identity", identity}, {"err_code", 0}}.dump().c_str());
}

}  // namespace

int main() {
    gDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::ifstream(gDir + "/fake_mode") >> gMode;
    if (gMode == "gated")
        while (!std::filesystem::exists(gDir + "/open_channel")) usleep(10000);
    chnSetParam("channel_dir", gDir.c_str());
    if (const char* key = std::getenv("EC_KERNEL_CHANNEL_KEY")) chnSetParam("channel_key", key);
    chnSetParam("listen", "1");
    chnSetParam("recv_msg_on_thread", "1");
    chnSetParam("recv_msg", std::to_string(reinterpret_cast<uintptr_t>(&OnMsg)).c_str());
    return chnRun("kx_kernel2", 0) ? 0 : 1;
}
