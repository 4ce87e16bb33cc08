/*
 * Carries commands between processes as JSON text on pub/sub channels. A sender publishes a
 * command and, for a request, waits on an event keyed by the command ID in the global
 * CmdAutoEvents until a response with that ID arrives. Each manager subscribes to the channel
 * named by its own From value, which it also puts on everything it sends. A receiver thread holds
 * the subscription, reconnects, pings and parses incoming records; a deliverer thread hands queued
 * requests and link-state changes to the callbacks in arrival order. Start begins both threads,
 * and Stop ends the receiver before the deliverer.
 */
#include "serverlink/uNetCmdManager.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "content/uCompactJson.h"
#include "foundation/uCommFunc.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"

TCmdAutoEventDictionary CmdAutoEvents;
std::unique_ptr<TNetCmdManager> NetCmdMgr;

namespace {

using Clock = std::chrono::steady_clock;

// Publishing is retried while no subscriber receives the text: 20 attempts with 150 ms after each
// failure, so about 3 s of waiting before giving up.
constexpr int kPublishAttempts = 20;
constexpr int kPublishGapMs = 150;
// How long one receiver pass waits for data; bounds how soon Stop is noticed.
constexpr int kReceiveSliceMs = 100;

// The writer leaves control characters raw inside strings; a strict JSON
// reader refuses them, so they are escaped before parsing.
std::string EscapeRawControls(const std::string& AText) {
    std::string out;
    out.reserve(AText.size());
    bool inString = false;
    bool escaped = false;
    for (char c : AText) {
        auto u = static_cast<unsigned char>(c);
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            } else if (u < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", u);
                out += buf;
                continue;
            }
        } else if (c == '"') {
            inString = true;
        }
        out += c;
    }
    return out;
}

std::string TextMember(const nlohmann::json& AObj, const char* AName) {
    // Missing and null read as empty text; numbers, booleans, arrays and objects come back as
    // compact JSON text, so 5 becomes "5".
    auto it = AObj.find(AName);
    if (it == AObj.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    // Text that is not UTF-8 is replaced, not raised over.
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int ZeroOrOne(const nlohmann::json& AObj, const char* AName, bool ARequired) {
    auto it = AObj.find(AName);
    if (it == AObj.end() || it->is_null()) {
        if (ARequired) throw std::runtime_error(std::string("missing member ") + AName);
        return 0;
    }
    // Only the integers 0 and 1 pass; 2, 1.0, true or "1" all throw, which makes the whole record
    // unreadable.
    if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        if (v == 0 || v == 1) return static_cast<int>(v);
    }
    throw std::runtime_error(std::string("member ") + AName + " is not 0 or 1");
}

}  // namespace

// ---------------------------------------------------------------------------
// Wire form

std::string NetCmdToJson(const TNetCmd& ACmd) {
    std::string out;
    // Members are written in a fixed order, with Type and Flag as integers and IsOneWay as a
    // literal; the 96 extra bytes are for the member names and punctuation.
    out.reserve(96 + ACmd.sFrom.size() + ACmd.sID.size() + ACmd.sName.size() + ACmd.sFlagMsg.size() +
                ACmd.sData.size());
    out += "{\"From\":";
    out += CompactJsonQuote(ACmd.sFrom);
    out += ",\"ID\":";
    out += CompactJsonQuote(ACmd.sID);
    out += ",\"Name\":";
    out += CompactJsonQuote(ACmd.sName);
    out += ",\"Type\":";
    out += std::to_string(static_cast<int>(ACmd.eType));
    out += ",\"Flag\":";
    out += std::to_string(static_cast<int>(ACmd.eFlag));
    out += ",\"FlagMsg\":";
    out += CompactJsonQuote(ACmd.sFlagMsg);
    out += ",\"Data\":";
    out += CompactJsonQuote(ACmd.sData);
    out += ",\"IsOneWay\":";
    out += ACmd.bIsOneWay ? "true" : "false";
    out += '}';
    return out;
}

TNetCmd NetCmdFromJson(const std::string& AText) {
    std::string limitError;
    // Size and nesting are checked on the raw text before parsing, so an oversized record is
    // refused without building a tree.
    if (!TJsonUtil::WithinLimits(AText, kMaxNetCmdBytes, kMaxNetCmdDepth, limitError))
        throw std::runtime_error(limitError);
    nlohmann::json obj;
    try {
        obj = nlohmann::json::parse(EscapeRawControls(AText));
    } catch (const nlohmann::json::parse_error& e) {
        // The reader's own message quotes part of the text, which may carry
        // secrets (FTP passwords travel in results): only the position is kept.
        throw std::runtime_error("not JSON (byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::exception& e) {
        // E.g. a number beyond every number type: as unreadable as bad syntax.
        throw std::runtime_error("not readable JSON (reader error " + std::to_string(e.id) + ")");
    }
    if (!obj.is_object()) throw std::runtime_error("not a JSON object");
    // ID must be present, but a null ID still reads as empty text.
    if (!obj.contains("ID")) throw std::runtime_error("missing member ID");
    TNetCmd cmd;
    cmd.sFrom = TextMember(obj, "From");
    cmd.sID = TextMember(obj, "ID");
    cmd.sName = TextMember(obj, "Name");
    // Type is required; Flag is optional and 0 when absent; IsOneWay takes a boolean or a number,
    // and anything else keeps the default.
    cmd.eType = static_cast<TNetCmdType>(ZeroOrOne(obj, "Type", true));
    cmd.eFlag = static_cast<TNetFlagType>(ZeroOrOne(obj, "Flag", false));
    cmd.sFlagMsg = TextMember(obj, "FlagMsg");
    cmd.sData = TextMember(obj, "Data");
    auto oneWay = obj.find("IsOneWay");
    if (oneWay != obj.end()) {
        if (oneWay->is_boolean())
            cmd.bIsOneWay = oneWay->get<bool>();
        else if (oneWay->is_number())
            cmd.bIsOneWay = oneWay->get<double>() != 0;
    }
    return cmd;
}

std::string NewCmdId() {
    return NewGuidText();
}

// ---------------------------------------------------------------------------
// TCmdAutoEventDictionary

bool TCmdAutoEventDictionary::ContainsKey(const std::string& AKey) {
    std::lock_guard<std::mutex> lock(FLock);
    return FDictionary.count(AKey) != 0;
}

void TCmdAutoEventDictionary::Add(const std::string& AKey, TEventPtr AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    // A second Add with the same key replaces the earlier event, and SetEvent can no longer reach
    // a waiter holding the old one.
    FDictionary[AKey] = std::move(AEvent);
}

TCmdAutoEventDictionary::TEventPtr TCmdAutoEventDictionary::Add(const std::string& AKey) {
    auto event = std::make_shared<TEvent>(false);
    Add(AKey, event);
    return event;
}

void TCmdAutoEventDictionary::Remove(const std::string& AKey) {
    std::lock_guard<std::mutex> lock(FLock);
    FDictionary.erase(AKey);
}

TCmdAutoEventDictionary::TEventPtr TCmdAutoEventDictionary::Find(const std::string& AKey) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FDictionary.find(AKey);
    return it == FDictionary.end() ? nullptr : it->second;
}

bool TCmdAutoEventDictionary::SetEvent(const std::string& AKey, const TNetCmd& ANetCmd) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FDictionary.find(AKey);
    if (it == FDictionary.end()) return false;
    // Signalled under the dictionary lock, so Remove cannot take the entry out between lookup and
    // signal.
    it->second->SetEvent(ANetCmd);
    return true;
}

bool TCmdAutoEventDictionary::Wait(const std::string& AKey, int ATimeOutMillseconds) {
    // Looked up under the lock but waited on outside it, so SetEvent and waits on other keys are
    // not blocked; the shared pointer keeps the event alive if Remove runs meanwhile. A missing
    // key fails at once.
    TEventPtr event = Find(AKey);
    return event && event->Wait(ATimeOutMillseconds);
}

void TCmdAutoEventDictionary::Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FDictionary.clear();
}

size_t TCmdAutoEventDictionary::Count() {
    std::lock_guard<std::mutex> lock(FLock);
    return FDictionary.size();
}

// ---------------------------------------------------------------------------
// TNetCmdManager: sending

TNetCmdManager::TNetCmdManager(const std::string& AHost, int APort, const std::string& APassword,
                               int AConnectTimeout, int AReadTimeout, std::string AFrom)
    : FHost(AHost),
      FPort(APort),
      FPassword(APassword),
      FConnectTimeout(AConnectTimeout),
      FReadTimeout(AReadTimeout),
      FFrom(std::move(AFrom)),
      FRedis(std::make_unique<TRedisClient>(AHost, APort, APassword, AConnectTimeout, AReadTimeout)) {}

TNetCmdManager::~TNetCmdManager() {
    Stop();
}

std::string TNetCmdManager::ClientChannelName(const std::string& AClientCmdChannelPrefix,
                                              const std::string& AKey) {
    return AClientCmdChannelPrefix + AKey;
}

bool TNetCmdManager::PublishCmd(const std::string& AChannel, const TNetCmd& ACmd) {
    std::string text = NetCmdToJson(ACmd);
    for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
        // A result above 0 means at least one subscriber received the text; anything else is
        // retried.
        if (FRedis->Publish(AChannel, text) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPublishGapMs));
    }
    return false;
}

bool TNetCmdManager::SendRequestCmd(const std::string& AChannel, const std::string& AName,
                                    const std::string& AData, TNetFlagType& AFlag, std::string& AFlagMsg,
                                    std::string& AResult, int ATimeOut) {
    TNetCmd cmd;
    bool added = false;
    bool result = false;
    try {
        cmd.sFrom = FFrom;
        cmd.sID = NewCmdId();
        cmd.sName = AName;
        cmd.sData = AData;
        cmd.eType = ctRequest;
        cmd.bIsOneWay = false;
        cmd.eFlag = ftSuccess;
        // Registered before publishing so a fast response finds its entry; Dispatch drops any
        // response whose ID has none.
        auto event = CmdAutoEvents.Add(cmd.sID);
        added = true;
        if (!PublishCmd(AChannel, cmd)) throw TWaitTimeOutException("命令发送失败");
        if (!event->Wait(ATimeOut)) throw TWaitTimeOutException("Timeout");
        // A true result only means an answer arrived; the responder's own failure comes back
        // through AFlag and AFlagMsg.
        TNetCmd response = event->Tag();
        AFlag = response.eFlag;
        AFlagMsg = response.sFlagMsg;
        AResult = response.sData;
        result = true;
    } catch (const std::exception& e) {
        GlobalLogInfo("TNetCmdManager.SendRequestCmd:%s", e.what());
        // Publish failure and time-out both end here, with AFlag ftFail and AFlagMsg holding the
        // exception text, such as Timeout.
        AFlag = ftFail;
        AFlagMsg = e.what();
        AResult.clear();
    }
    // The entry is removed on every path, so later responses to this ID are logged and dropped.
    if (added) CmdAutoEvents.Remove(cmd.sID);
    return result;
}

bool TNetCmdManager::SendOneWayCmd(const std::string& AChannel, const std::string& AName,
                                   const std::string& AData) {
    TNetCmd cmd;
    cmd.sFrom = FFrom;
    cmd.sID = NewCmdId();
    cmd.sName = AName;
    cmd.sData = AData;
    cmd.bIsOneWay = true;
    cmd.eType = ctRequest;
    cmd.eFlag = ftSuccess;
    return PublishCmd(AChannel, cmd);
}

bool TNetCmdManager::SendResponseCmd(const std::string& AChannel, const std::string& AID,
                                     const std::string& AData, TNetFlagType AFlag,
                                     const std::string& AFlagMsg) {
    TNetCmd cmd;
    cmd.sFrom = FFrom;
    // The response reuses the request's ID, which is how the requester's waiting event is found.
    cmd.sID = AID;
    cmd.eType = ctRespose;
    cmd.sData = AData;
    cmd.eFlag = AFlag;
    cmd.sFlagMsg = AFlagMsg;
    cmd.bIsOneWay = true;
    return PublishCmd(AChannel, cmd);
}

// ---------------------------------------------------------------------------
// TNetCmdManager: receiving

void TNetCmdManager::SetOnRecvNetCmd(TOnReceiveNetCmd AEvent) {
    std::lock_guard<std::mutex> lock(FStateLock);
    FOnRecvNetCmd = std::move(AEvent);
}

void TNetCmdManager::SetOnNetStatusChange(TNetStateChangeEvent AEvent) {
    std::lock_guard<std::mutex> lock(FStateLock);
    FOnNetStatusChange = std::move(AEvent);
}

bool TNetCmdManager::Subscribed() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FSubscribed;
}

bool TNetCmdManager::WaitSubscribed(int ATimeoutMs) {
    std::unique_lock<std::mutex> lock(FStateLock);
    // True once a subscription is in place, false if ATimeoutMs passes first.
    return FStateChanged.wait_for(lock, std::chrono::milliseconds(ATimeoutMs),
                                  [this] { return FSubscribed; });
}

void TNetCmdManager::Start() {
    // A second Start while running does nothing; FStopping is reset first, or the new deliverer
    // would return at once on every pass.
    if (FReceiver) return;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FStopping = false;
    }
    FSubConn = std::make_unique<TRedisConnection>();
    FNextAttempt = Clock::now();
    FDeliverer = std::make_unique<TLoopThread>(false, false, [this] { DeliverPass(); });
    FReceiver = std::make_unique<TLoopThread>(false, false, [this] { ReceivePass(); });
}

void TNetCmdManager::Stop() {
    if (!FReceiver && !FDeliverer) return;
    // The receiver is freed first so nothing more gets queued; setting FStopping then wakes the
    // deliverer, which returns without delivering, and the queue is cleared unsent.
    FreeThreadAndWait("NetCmdReceiver", std::move(FReceiver));
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FStopping = true;
        FSubscribed = false;
    }
    FStateChanged.notify_all();
    FreeThreadAndWait("NetCmdDeliverer", std::move(FDeliverer));
    if (FSubConn) FSubConn->Disconnect();
    FSubConn.reset();
    std::lock_guard<std::mutex> lock(FStateLock);
    FQueue.clear();
    // Forgetting the last reported status makes the next Start report its first status again.
    FReportedStatus.reset();
}

void TNetCmdManager::Queue(TDelivery ADelivery) {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FQueue.push_back(std::move(ADelivery));
    }
    FStateChanged.notify_all();
}

void TNetCmdManager::QueueStatus(bool AStatus) {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FSubscribed = AStatus;
        // FSubscribed and its waiters are always updated, but a delivery is queued only when the
        // state differs from the last one reported, so repeated failed reconnects report a single
        // loss; after a reset the first status is always queued.
        if (FReportedStatus == AStatus) {
            FStateChanged.notify_all();
            return;
        }
        FReportedStatus = AStatus;
        TDelivery d;
        d.IsStatus = true;
        d.Status = AStatus;
        FQueue.push_back(std::move(d));
    }
    FStateChanged.notify_all();
}

void TNetCmdManager::Subscribe() {
    // AUTH is sent only when a password is set; the SUBSCRIBE answer must confirm channel FFrom,
    // otherwise the caller drops the connection.
    FSubConn->Connect(FHost, FPort, 0, FConnectTimeout, FReadTimeout);
    if (!FPassword.empty()) TRedisClient::Authenticate(*FSubConn, "", FPassword);
    FSubConn->WriteLn(TRedisClient::BuildCmd({"SUBSCRIBE", FFrom}));
    TRedisReply reply = TRedisClient::ReadReply(*FSubConn);
    if (reply.size() < 2 || reply[0] != "subscribe" || reply[1] != FFrom)
        throw ConnectionError("unexpected answer to SUBSCRIBE");
}

void TNetCmdManager::DropSubscription(const std::string& AReason) {
    try {
        // Disconnect destroys the client, so HasClient turns false and a later pass reconnects
        // once FNextAttempt is reached; errors while closing are ignored.
        FSubConn->Disconnect();
    } catch (...) {
    }
    FPingPending = false;
    // The loss is logged once per outage; a successful subscribe resets the flag.
    if (!FFailureLogged) {
        GlobalLogWarning("TNetCmdManager: channel %s lost: %s", FFrom.c_str(), AReason.c_str());
        FFailureLogged = true;
    }
    QueueStatus(false);
}

void TNetCmdManager::ReceivePass() {
    try {
        if (!FSubConn->HasClient()) {
            auto now = Clock::now();
            // Sleeps in slices of at most 100 ms so Stop is noticed: with 350 ms left, this pass
            // sleeps 100 ms and returns.
            if (now < FNextAttempt) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FNextAttempt - now).count();
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min<int64_t>(left, kReceiveSliceMs)));
                return;
            }
            // Set before trying, so a failed subscribe is retried only after FReconnectInterval.
            FNextAttempt = now + std::chrono::milliseconds(FReconnectInterval);
            try {
                Subscribe();
            } catch (const std::exception& e) {
                DropSubscription(e.what());
                return;
            }
            GlobalLogInfo("TNetCmdManager: subscribed to %s", FFrom.c_str());
            FFailureLogged = false;
            FLastTraffic = Clock::now();
            FPingPending = false;
            QueueStatus(true);
            return;
        }
        if (!FSubConn->WaitReadable(kReceiveSliceMs)) {
            auto now = Clock::now();
            // An idle link is probed with PING after FPingInterval without traffic; an answer
            // missing for longer than FReadTimeout drops the link, and with a read time-out of 0
            // or less a pending PING never does.
            if (FPingPending) {
                if (FReadTimeout > 0 && now - FPingSent > std::chrono::milliseconds(FReadTimeout))
                    throw ConnectionError("PING unanswered");
            } else if (now - FLastTraffic > std::chrono::milliseconds(FPingInterval)) {
                FSubConn->WriteLn(TRedisClient::BuildCmd({"PING"}));
                FPingSent = now;
                FPingPending = true;
            }
            return;
        }
        TRedisReply reply = TRedisClient::ReadReply(*FSubConn);
        FLastTraffic = Clock::now();
        // A published record arrives as message, channel, payload, so the payload is the third
        // element.
        if (reply.size() >= 3 && reply[0] == "message") {
            Dispatch(reply[2]);
        } else if (!reply.empty() && (reply[0] == "pong" || reply[0] == "PONG")) {
            FPingPending = false;
        }
    } catch (const std::exception& e) {
        // A link that fails after subscribing is retried on the next pass, without waiting for the
        // reconnect interval.
        FNextAttempt = Clock::now();
        DropSubscription(e.what());
    }
}

void TNetCmdManager::Dispatch(const std::string& AText) {
    TNetCmd cmd;
    // A record that is not a readable command is logged and dropped, and the receiver keeps
    // running.
    try {
        cmd = NetCmdFromJson(AText);
    } catch (const std::exception& e) {
        GlobalLogError("TNetCmdManager: record on %s dropped, %s", FFrom.c_str(), e.what());
        return;
    }
    cmd.QueueTime = std::chrono::system_clock::now();
    // Responses never reach the callback; they only wake the request waiting on the same ID.
    if (cmd.eType == ctRespose) {
        if (!CmdAutoEvents.SetEvent(cmd.sID, cmd))
            GlobalLogInfo("TNetCmdManager: response %s has no waiting request, dropped", cmd.sID.c_str());
        return;
    }
    TDelivery d;
    d.Cmd = std::move(cmd);
    Queue(std::move(d));
}

void TNetCmdManager::DeliverPass() {
    std::deque<TDelivery> batch;
    TOnReceiveNetCmd onRecv;
    TNetStateChangeEvent onStatus;
    {
        std::unique_lock<std::mutex> lock(FStateLock);
        // Waits at most 200 ms, so each pass returns to the loop even when nothing is queued.
        FStateChanged.wait_for(lock, std::chrono::milliseconds(200),
                               [this] { return FStopping || !FQueue.empty(); });
        if (FStopping) return;
        // The whole queue is taken and the callbacks copied under the lock; they then run without
        // it, so a callback may set new callbacks without deadlock.
        batch.swap(FQueue);
        onRecv = FOnRecvNetCmd;
        onStatus = FOnNetStatusChange;
    }
    // Consecutive commands go out as one list; link-state changes keep their place.
    std::vector<TNetCmd> cmds;
    // For a queue of A, B, lost, C, onRecv gets [A, B], then onStatus(false) runs, then onRecv
    // gets [C]; with no onRecv set, commands are discarded.
    auto flush = [&] {
        if (cmds.empty()) return;
        if (onRecv) {
            // A throwing callback is logged, and the rest of the batch is still delivered.
            try {
                onRecv(cmds);
            } catch (const std::exception& e) {
                GlobalLogError("TNetCmdManager.OnRecvNetCmd err: %s", e.what());
            }
        }
        cmds.clear();
    };
    for (TDelivery& d : batch) {
        if (!d.IsStatus) {
            d.Cmd.DeQueueTime = std::chrono::system_clock::now();
            cmds.push_back(std::move(d.Cmd));
            continue;
        }
        flush();
        if (onStatus) {
            try {
                onStatus(d.Status);
            } catch (const std::exception& e) {
                GlobalLogError("TNetCmdManager.OnNetStatusChange err: %s", e.what());
            }
        }
    }
    // Commands after the last status change go out here.
    flush();
}
