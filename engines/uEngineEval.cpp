/*
 * Drives the scoring kernel process over a message channel. Launch kills any process already
 * running from the kernel file's path, then starts a detached one with the channel key in its
 * environment. Handshake opens the channel once, makes this driver the process-wide message
 * receiver, and probes until the kernel echoes back. ClientEval and ServerEval clear the reply
 * flag, send one JSON request and block in WaitReply; the channel thread wakes them through
 * OnKernelMsg under FMu. CancelWaits and AbortStart let other threads end those waits early.
 */
#include "engines/uEngineEval.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "foundation/uCommFunc.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uProcess.h"
#include "foundation/uTextUtil.h"

namespace {

// These are message keys. 0 carries a score check and 3 a client evaluation. Replies arrive under
// 2900. 8888 is both the probe Handshake sends and the answer that marks the kernel as started.
constexpr int kMsgScoreCheck = 0;
constexpr int kMsgClientEval = 3;
constexpr int kMsgReply = 2900;
constexpr int kMsgHandshake = 8888;
constexpr const char* kPeerName = "kx_kernel2";
// OnKernelMsg drops a reply above 64 KiB or nested deeper than 8 levels before any waiting request
// sees it.
constexpr size_t kMaxKernelReplyBytes = size_t{64} * 1024;
constexpr int kMaxKernelReplyDepth = 8;

// The process-wide receiver of the channel's callback (the library holds one
// callback address); the driver that last shook hands owns it.
class TKernelMsg {
  public:
    using TKernelMsgEvent = std::function<void(int Key, const std::string& Value)>;

    // A function-local static is built once, on first use, and C++ guarantees that its
    // construction is thread-safe.
    static TKernelMsg& Instance() {
        static TKernelMsg inst;
        return inst;
    }
    // The last caller wins: an earlier owner's handler is replaced without notice.
    void SetReceiver(const void* AOwner, TKernelMsgEvent AEvent) {
        std::lock_guard lk(FMu);
        FOwner = AOwner;
        FOnKernelMsg = std::move(AEvent);
    }
    // Only the current owner can clear the receiver. A driver that has since been displaced by
    // another therefore cannot remove the newer driver's handler when it is destroyed.
    void ClearReceiver(const void* AOwner) {
        std::lock_guard lk(FMu);
        if (FOwner != AOwner) return;
        FOwner = nullptr;
        FOnKernelMsg = nullptr;
    }
    // The handler runs while FMu is held, so ClearReceiver cannot drop it in the middle of a call.
    // A null text is delivered as an empty string.
    void Deliver(int AKey, const char* AValue) {
        std::lock_guard lk(FMu);
        if (FOnKernelMsg) FOnKernelMsg(AKey, AValue ? AValue : "");
    }

  private:
    std::mutex FMu;
    const void* FOwner = nullptr;
    TKernelMsgEvent FOnKernelMsg;
};

// This has C linkage and a plain signature so that its address can be handed to the channel
// library as a number. Exceptions are caught and logged here so that none crosses back into the
// library.
extern "C" void OnRecvKernelMsg(int AKey, const char* AValue) {
    try {
        TKernelMsg::Instance().Deliver(AKey, AValue);
    } catch (const std::exception& e) {
        GlobalLogError("OnRecvKernelMsg err:%s", e.what());
    }
}

// Encodes the text as a quoted JSON string with escapes, so a"b becomes "a\"b". Invalid UTF-8
// bytes are replaced rather than thrown on.
std::string Quoted(const std::string& AText) {
    return nlohmann::json(AText).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The identity is a uniform value in [0,1] scaled by 10000 and rounded, so it lies in 0..10000;
// for example, 0.12345 gives 1235. One generator is shared by all callers, and the mutex guards
// it.
int NewIdentity() {
    static std::mutex mu;
    static std::mt19937 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    std::lock_guard lk(mu);
    return static_cast<int>(std::lround(dist(gen) * 10000.0));
}

// 128 random bits as 32 hex digits.
std::string NewChannelKey() {
    std::random_device rd;  // /dev/urandom
    std::string key;
    for (int i = 0; i < 4; ++i) {
        // The buffer holds eight hex digits plus the terminator; the four parts together give 32
        // digits.
        char part[9];
        std::snprintf(part, sizeof(part), "%08x", static_cast<unsigned>(rd()));
        key += part;
    }
    return key;
}

}  // namespace

// A trailing slash is added first, so "opt/k" yields "opt/k/kernel2". The canonical form is kept
// so that later lookups by process path compare like with like; if canonicalising fails, the plain
// path stays. A failed library load is only logged: Handshake then returns false because Loaded()
// is false.
TEngineEval::TEngineEval(const std::string& AKernelPath, bool AIsShow) : FIsShow(AIsShow) {
    FKernelPath = AKernelPath;
    if (FKernelPath.empty() || FKernelPath.back() != '/') FKernelPath += '/';
    FKernelFile = FKernelPath + "kernel2";
    FChannelKey = NewChannelKey();
    std::error_code ec;
    auto canon = std::filesystem::weakly_canonical(FKernelFile, ec);
    if (!ec) FKernelFile = canon.string();
    FChn = std::make_unique<TChnUtilDriver>();
    std::string error;
    if (!FChn->Load(FKernelPath, error))
        GlobalLogError("TEngineEval.Create: chnUtil load err: %s", error.c_str());
}

// The kernel is killed first. The process-wide receiver is then released so that channel callbacks
// no longer reach this object, and only after that is the channel driver destroyed.
TEngineEval::~TEngineEval() {
    Stop();
    TKernelMsg::Instance().ClearReceiver(this);
    FChn.reset();
}

// The kernel counts as running when any process has exactly this executable path.
bool TEngineEval::KernelRunning() const {
    return GetProcessIdByPath(FKernelFile) != 0;
}

bool TEngineEval::Launch() {
    if (KernelRunning()) {
        GlobalLogInfo("kernel已经在进程中！重新启动kernel");
        KillProcessByPath(FKernelFile);
    }
    // A new process has not answered yet, whatever an earlier one did.
    FStartSuc = false;
    std::error_code ec;
    // The file is checked before starting so that a missing or non-executable kernel gets its own
    // log line.
    if (!std::filesystem::is_regular_file(FKernelFile, ec) || access(FKernelFile.c_str(), X_OK) != 0) {
        GlobalLogError("TEngineEval.Launch: %s not found or not executable", FKernelFile.c_str());
        return false;
    }
    TProcessOptions options;
    options.workDir = FKernelPath;
    options.captureOutput = !FIsShow;  // hidden: its console output is discarded
    options.env.emplace_back(kKernelChannelKeyEnv, FChannelKey);
    TChildProcess child;
    if (!child.Start({FKernelFile}, options)) {
        GlobalLogError("TEngineEval.Launch: %s err: %s", FKernelFile.c_str(), child.ErrorText().c_str());
        return false;
    }
    // Detaching keeps the kernel alive after the child object goes. The process is then looked up
    // by path, so a kernel that exits at once counts as a failed launch.
    child.Detach();
    return KernelRunning();
}

bool TEngineEval::Handshake() {
    try {
        if (!FChn || !FChn->Loaded()) return false;
        // Registering on every call makes this driver take over the shared receiver even when the
        // channel is already open.
        TKernelMsg::Instance().SetReceiver(this, [this](int k, const std::string& v) { OnKernelMsg(k, v); });
        // The channel parameters and Run happen once per driver; later calls reuse the open
        // channel and only probe.
        if (!FChannelOpen) {
            // The callback's address is passed as the decimal text of its pointer value.
            FChn->SetParam("recv_msg", std::to_string(reinterpret_cast<uintptr_t>(&OnRecvKernelMsg)));
            FChn->SetParam("recv_msg_on_thread", "1");
            FChn->SetParam("run_on_thread", "1");
            FChn->SetParam("channel_dir", FKernelPath);
            FChn->SetParam("channel_key", FChannelKey);
            if (!FChn->Run(kPeerName)) {
                GlobalLogError("TEngineEval.Handshake: channel %s cannot be opened", kPeerName);
                return false;
            }
            FChannelOpen = true;
        }
        // The loop sends a probe and waits up to Probe for the echo, repeating until the Handshake
        // deadline. With the defaults, 10000 ms / 200 ms gives about 50 probes.
        const auto deadline = std::chrono::steady_clock::now() + FWaits.Handshake;
        std::unique_lock lk(FMu);
        while (!FStartSuc) {
            if (FAborted) return false;
            if (std::chrono::steady_clock::now() >= deadline) {
                GlobalLogError("TEngineEval.Handshake: no answer from the kernel");
                return false;
            }
            // FMu is released around the send so that OnKernelMsg, which takes FMu on the channel
            // thread, is not blocked during it.
            lk.unlock();
            FChn->SendMsg(kMsgHandshake, "kx");
            lk.lock();
            FCv.wait_for(lk, FWaits.Probe, [this] { return FStartSuc.load() || FAborted; });
        }
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("TEngineEval.Handshake err: %s", e.what());
        return false;
    }
}

// This runs on the channel thread. Keys other than the reply and handshake keys are ignored.
void TEngineEval::OnKernelMsg(int AKey, const std::string& AValue) {
    if (AKey == kMsgReply) {
        // A reply is a small flat object; anything else is no answer.
        std::string limitError;
        if (!TJsonUtil::WithinLimits(AValue, kMaxKernelReplyBytes, kMaxKernelReplyDepth, limitError)) {
            GlobalLogError("TEngineEval: kernel reply dropped: %s", limitError.c_str());
            return;
        }
        std::lock_guard lk(FMu);
        // Only the latest reply is kept: a second reply arriving before the waiter takes the first
        // overwrites it.
        FCallBackJson = AValue;
        FSignalled = true;
        FCv.notify_all();
    } else if (AKey == kMsgHandshake) {
        std::lock_guard lk(FMu);
        FStartSuc = true;
        FCv.notify_all();
    }
}

// A failed launch skips the handshake.
bool TEngineEval::Start() {
    if (!Launch()) return false;
    return Handshake();
}

// If the flag from an earlier handshake is still set, this returns after re-registering and never
// probes.
bool TEngineEval::IsStarted() {
    if (!KernelRunning()) return false;
    return Handshake();
}

// Start's Launch also kills a running kernel, so the process is killed here before Start runs.
bool TEngineEval::RestartKernel() {
    FStartSuc = false;
    if (KernelRunning()) {
        GlobalLogInfo("kernel已经启动！重启kernel中");
        KillProcessByPath(FKernelFile);
    }
    return Start();
}

void TEngineEval::Stop() {
    try {
        if (KernelRunning()) KillProcessByPath(FKernelFile);
    } catch (const std::exception& e) {
        GlobalLogError("Stop Kernel err: %s", e.what());
    }
}

// The cancel is sticky: every WaitReply fails at once until ResetCancel clears it.
void TEngineEval::CancelWaits() {
    std::lock_guard lk(FMu);
    FCancelled = true;
    FCv.notify_all();
}

void TEngineEval::AbortStart() {
    std::lock_guard lk(FMu);
    FAborted = true;
    FCv.notify_all();
}

void TEngineEval::ResetCancel() {
    std::lock_guard lk(FMu);
    FCancelled = false;
}

// The wait is cut into slices no longer than Liveness. With a 300000 ms wait and a 1000 ms
// Liveness, the kernel process is checked about once a second until a reply, a cancel or the
// deadline.
bool TEngineEval::WaitReply(int AIdentity, bool AAnyIdentity, std::chrono::milliseconds AWait,
                            std::string& AReply) {
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    std::unique_lock lk(FMu);
    for (;;) {
        if (FCancelled) {
            GlobalLogWarning("TEngineEval: the wait for the kernel's reply was cancelled");
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, FWaits.Liveness);
        if (FCv.wait_for(lk, slice, [this] { return FSignalled || FCancelled; })) {
            if (!FSignalled) continue;  // cancelled: said above
            FSignalled = false;
            AReply = FCallBackJson;
            if (AAnyIdentity) return true;
            // A reply that is not JSON or carries no integer identity is accepted here; the caller
            // checks its shape.
            nlohmann::json j = nlohmann::json::parse(AReply, nullptr, false);
            // A late reply to an earlier, timed-out request is no answer to this one.
            if (!j.is_discarded() && j.is_object() && j.contains("identity") &&
                j["identity"].is_number_integer() && j["identity"].get<int>() != AIdentity) {
                GlobalLogWarning("TEngineEval: reply for identity %d ignored, waiting for %d",
                                 j["identity"].get<int>(), AIdentity);
                continue;
            }
            return true;
        }
        // The lock is dropped while the process list is searched. If a reply lands meanwhile, the
        // liveness check below does not fail the wait and the next loop takes the reply.
        lk.unlock();
        const bool alive = KernelRunning();
        lk.lock();
        if (!alive && !FSignalled) {
            GlobalLogError("TEngineEval: the kernel process ended while a request was open");
            return false;
        }
    }
}

// If the kernel is not running, it is relaunched and greeted first. The outcome is not checked
// here, because a failed send below handles it.
int TEngineEval::ClientEval(TEvalNode* APNode) {
    GlobalLogInfo("TEngineEval.ClientEval begin: QID[%s].", APNode->QuestionId.c_str());
    int rtn = NO_ANSWER_RTN;
    if (!KernelRunning()) {
        if (Launch()) Handshake();
    }
    const int identity = NewIdentity();
    // Every text field goes through Quoted, and the category is lowercased. An identity of 42
    // gives {"identity":42,"notify_energy":0,"category":"...",...,"eval_params":""}.
    const std::string request =
        R"({"identity":)" + std::to_string(identity) + R"(,"notify_energy":0,"category":)" +
        Quoted(LowerCase(APNode->Param)) + R"(,"snd_file":)" + Quoted(APNode->WavFile) + R"(,"paper_file":)" +
        Quoted(APNode->PprFile) + R"(,"dist_file":)" + Quoted(APNode->DistDatFile) + R"(,"usermodel_file":)" +
        Quoted(APNode->UserModelFile) + R"(,"eval_params":""})";
    GlobalLogInfo("TEngineEval.ClientEval: %s", request.c_str());
    {
        // A reply that came after its request gave up must not answer this one.
        std::lock_guard lk(FMu);
        FSignalled = false;
    }
    std::string reply;
    bool sent = FChn && FChn->SendMsg(kMsgClientEval, request);
    if (!sent && FChn) {
        // The channel is between connections (e.g. the kernel was restarted
        // from outside): shake hands with the process that runs now, once.
        FStartSuc = false;
        sent = Handshake() && FChn->SendMsg(kMsgClientEval, request);
    }
    if (!sent) {
        GlobalLogError("TEngineEval.ClientEval: request not sent, no connection to the kernel");
    } else if (!WaitReply(identity, false, FWaits.ClientEval, reply)) {
        GlobalLogError("TEngineEval.ClientEval Timeout!");
    } else {
        nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("identity") || !j.contains("err_code") ||
            !j["identity"].is_number_integer() || !j["err_code"].is_number_integer())
            throw std::runtime_error("TEngineEval.ClientEval: bad reply: " + reply);
        // Any other identity is treated as no answer.
        rtn = j["identity"].get<int>() == identity ? j["err_code"].get<int>() : NO_ANSWER_RTN;
    }
    GlobalLogInfo("TEngineEval.ClientEval end: rtn[%d].", rtn);
    return rtn;
}

// Identity 0 is used, so WaitReply skips replies that carry another integer identity. Unlike
// ClientEval, a failed send is not retried after a new handshake.
void TEngineEval::ServerEval(const std::string& ADatFile, int& errCode, double& score) {
    const std::string request = R"({"identity":0,"check_score":1,"dist_file":)" + Quoted(ADatFile) + "}";
    {
        std::lock_guard lk(FMu);
        FSignalled = false;
    }
    // Preset so that every early return reports no answer. score is left unchanged unless a
    // numeric total_score arrives.
    errCode = NO_ANSWER_RTN;
    std::string reply;
    if (!FChn || !FChn->SendMsg(kMsgScoreCheck, request)) {
        GlobalLogError("TEngineEval.ServerEval: request not sent, no connection to the kernel");
        return;
    }
    if (!WaitReply(0, false, FWaits.ServerEval, reply)) {
        GlobalLogError("TEngineEval.ServerEval Timeout!");
        return;
    }
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("err_code") || !j["err_code"].is_number_integer()) {
        GlobalLogError("TEngineEval.ServerEval: bad reply from the kernel");
        return;
    }
    errCode = j.at("err_code").get<int>();
    if (j.contains("total_score") && j["total_score"].is_number()) score = j["total_score"].get<double>();
}
