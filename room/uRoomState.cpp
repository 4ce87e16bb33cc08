/*
 * Keeps one exam room's phase, seats, examinees and per-seat status history in Redis hashes, sets
 * and lists, under keys that Key builds from the round identity. Each writer takes FLock around
 * its Redis calls, so read-modify-write steps such as seating do not interleave within the
 * process. Each writer then calls Notify after releasing the lock, so the change handler runs
 * unlocked. Phase is only meaningful after Open, since the cached FPhase starts at 0 and only Open
 * and SetPhase set it. The read helpers return whatever Redis holds.
 */
#include "room/uRoomState.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// A fixed hash outside the round's key prefix, so it names whichever round last ran Open or
// SetPhase.
const char* kConfigTable = "ConfigTable";

// Reads a status member as text. A missing or null member gives "", a string is taken as is, and
// any other value is written back as JSON, so 5 gives "5" and true gives "true".
std::string Text(const nlohmann::json& AObj, const char* AName) {
    auto it = AObj.find(AName);
    if (it == AObj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_null()) return {};
    return it->dump();
}

// 32 bytes from the kernel's random source as 64 hex digits.
std::string NewChainKey() {
    unsigned char bytes[32];
    // If the device cannot be opened or yields fewer than 32 bytes, the read fails and no key is
    // made.
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(bytes)))
        throw std::runtime_error("no random source for the chain key");
    std::string key;
    for (unsigned char b : bytes) {
        char hex[3];
        // Each byte becomes two lowercase hex digits; the third char holds snprintf's terminator.
        std::snprintf(hex, sizeof(hex), "%02x", b);
        key += hex;
    }
    return key;
}

}  // namespace

// Digit-only ids lose their leading zeros, so "01" from a report and 1 from a request name the
// same seat. For example, "007" gives "7" and "000" gives "0". Empty ids and ids with other
// characters, such as "A07", pass unchanged.
std::string TSeatRef::NormalId(const std::string& AId) {
    if (AId.empty() || AId.find_first_not_of("0123456789") != std::string::npos) return AId;
    const size_t nz = AId.find_first_not_of('0');
    return nz == std::string::npos ? "0" : AId.substr(nz);
}

TRoomState::TRoomState(std::unique_ptr<TRedisClient> ARedis, std::string ARound, int AHistoryLength)
    : FRedis(std::move(ARedis)), FRound(std::move(ARound)), FHistoryLength(AHistoryLength) {}

void TRoomState::SetOnChange(TOnChange AOnChange) {
    std::lock_guard<std::mutex> lock(FLock);
    FOnChange = std::move(AOnChange);
}

// Milliseconds since the epoch as decimal text, the time format of every stored field.
std::string TRoomState::NowText() {
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// With round "R1", Key("Seat","7") gives "Room:R1:Seat:7" and Key("Meta") gives "Room:R1:Meta"; an
// empty id adds no trailing colon.
std::string TRoomState::Key(const std::string& AKind, const std::string& AId) const {
    return "Room:" + FRound + ":" + AKind + (AId.empty() ? "" : ":" + AId);
}

// The handler is copied under the lock and called after it is released. FLock is a plain mutex, so
// a handler that calls back into this object would otherwise deadlock.
void TRoomState::Notify(TRoomChange::TKind AKind, const std::string& AKey) {
    TOnChange handler;
    {
        std::lock_guard<std::mutex> lock(FLock);
        handler = FOnChange;
    }
    if (handler) handler({AKind, AKey});
}

int TRoomState::Open(int AStartPhase) {
    int phase = AStartPhase;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // HGet gives "" for a missing field, so a round never seen keeps AStartPhase.
        const std::string saved = FRedis->HGet(Key("Meta"), "Phase");
        if (!saved.empty()) {
            try {
                // std::stoi takes a leading number and ignores what follows, so "3x" gives 3. Text
                // with no leading number throws and falls back to AStartPhase.
                phase = std::stoi(saved);
            } catch (const std::exception&) {
                phase = AStartPhase;
            }
        }
        // Both hashes are rewritten even when the phase came from Meta, so ConfigTable agrees with
        // Meta again after every Open.
        FRedis->HMSet(Key("Meta"), {"Phase", std::to_string(phase)});
        FRedis->HMSet(kConfigTable, {"RoundIdentity", FRound, "Phase", std::to_string(phase)});
        FPhase = phase;
    }
    Notify(TRoomChange::rcPhase, std::to_string(phase));
    return phase;
}

int TRoomState::Phase() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FPhase;
}

void TRoomState::SetPhase(int APhase) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Meta, ConfigTable and the cache all change under one lock, so Phase cannot see the new
        // value before both writes are done.
        FRedis->HSet(Key("Meta"), "Phase", std::to_string(APhase));
        FRedis->HMSet(kConfigTable, {"RoundIdentity", FRound, "Phase", std::to_string(APhase)});
        FPhase = APhase;
    }
    Notify(TRoomChange::rcPhase, std::to_string(APhase));
}

void TRoomState::TouchSeat(const TSeatRef& ASeat) {
    const std::string id = ASeat.Id();
    // A seat with neither EcpID nor EcpKey has no id to file it under and is ignored without
    // notice.
    if (id.empty()) return;
    std::vector<std::string> kv{"EcpID", ASeat.EcpID, "EcpKey", ASeat.EcpKey};
    // Channel is written only when given, so a reference without one keeps the stored channel.
    if (!ASeat.Channel.empty()) kv.insert(kv.end(), {"Channel", ASeat.Channel});
    {
        std::lock_guard<std::mutex> lock(FLock);
        FRedis->SAdd(Key("Seats"), id);
        FRedis->HMSet(Key("Seat", id), kv);
    }
    Notify(TRoomChange::rcSeat, id);
}

TRoomState::TSeatResult TRoomState::SeatExaminee(const std::string& AExamineeID, const std::string& AName,
                                                 const TSeatRef& ASeat, std::string& AOtherSeat) {
    AOtherSeat.clear();
    const std::string id = ASeat.Id();
    std::string displaced;
    TSeatResult result;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // The examinee's current seat decides the outcome. Another seat returns srElsewhere with
        // nothing written. The same seat gives srAlreadyHere. No seat gives srSeated.
        const std::string current = FRedis->HGet(Key("Examinee", AExamineeID), "EcpID");
        if (!current.empty() && current != id) {
            AOtherSeat = current;
            return srElsewhere;
        }
        result = current == id ? srAlreadyHere : srSeated;
        // Another examinee still on this seat loses it. Example: seat 7 holds B and A sits down at
        // 7; B's EcpID becomes "", and B, then seat 7, then A are notified.
        const std::string previous = FRedis->HGet(Key("Seat", id), "ExamineeID");
        if (!previous.empty() && previous != AExamineeID) {
            FRedis->HSet(Key("Examinee", previous), "EcpID", "");
            displaced = previous;
        }
        std::vector<std::string> seat{"EcpID",      ASeat.EcpID, "EcpKey",       ASeat.EcpKey,
                                      "ExamineeID", AExamineeID, "ExamineeName", AName};
        if (!ASeat.Channel.empty()) seat.insert(seat.end(), {"Channel", ASeat.Channel});
        // LoginTime marks the first seating only; logging in again at the same seat keeps the
        // earlier time.
        if (result == srSeated) seat.insert(seat.end(), {"LoginTime", NowText()});
        FRedis->SAdd(Key("Seats"), id);
        FRedis->HMSet(Key("Seat", id), seat);
        FRedis->HMSet(Key("Examinee", AExamineeID), {"ExamineeID", AExamineeID, "Name", AName, "EcpID", id});
    }
    if (!displaced.empty()) Notify(TRoomChange::rcExaminee, displaced);
    Notify(TRoomChange::rcSeat, id);
    Notify(TRoomChange::rcExaminee, AExamineeID);
    return result;
}

bool TRoomState::FreeSeat(const std::string& AExamineeID, const std::string& ASeatId, std::string& AWhy) {
    AWhy.clear();
    std::string seat;
    {
        std::lock_guard<std::mutex> lock(FLock);
        seat = FRedis->HGet(Key("Examinee", AExamineeID), "EcpID");
        // An empty EcpID means the examinee holds no seat; that counts as success with nothing
        // written or notified.
        if (seat.empty()) return true;
        if (!ASeatId.empty() && seat != ASeatId) {
            AWhy = "考生" + AExamineeID + "不在本座位（座位" + seat + "）";
            return false;
        }
        FRedis->HSet(Key("Examinee", AExamineeID), "EcpID", "");
        // The seat is cleared only if it still names this examinee, so a seat already taken by
        // someone else is left to them.
        if (FRedis->HGet(Key("Seat", seat), "ExamineeID") == AExamineeID)
            FRedis->HMSet(Key("Seat", seat), {"ExamineeID", "", "ExamineeName", ""});
    }
    Notify(TRoomChange::rcSeat, seat);
    Notify(TRoomChange::rcExaminee, AExamineeID);
    return true;
}

void TRoomState::RecordStatus(const std::string& AHandler, const TSeatRef& ASeat,
                              const nlohmann::json& AStatus, const std::string& AText) {
    const std::string id = ASeat.Id();
    // One timestamp serves the history entry, the seat hash and the examinee hash, so the three
    // can be matched.
    const std::string now = NowText();
    const std::string stuid = Text(AStatus, "stuid");
    const std::string status = Text(AStatus, "status");
    const std::string message = Text(AStatus, "message");
    nlohmann::json entry = {{"Time", now},        {"Handler", AHandler}, {"Status", status},
                            {"Message", message}, {"ExamineeID", stuid}, {"Report", AText}};
    std::vector<std::string> seat{
        "EcpID",   ASeat.EcpID, "EcpKey",     ASeat.EcpKey, "IPAddr",  Text(AStatus, "IPAddr"),
        "Handler", AHandler,    "Status",     status,       "Message", message,
        "Report",  AText,       "ReportTime", now};
    if (!ASeat.Channel.empty()) seat.insert(seat.end(), {"Channel", ASeat.Channel});
    {
        std::lock_guard<std::mutex> lock(FLock);
        FRedis->SAdd(Key("Seats"), id);
        FRedis->HMSet(Key("Seat", id), seat);
        // Without stuid, the report updates only the seat and its history.
        if (!stuid.empty()) {
            FRedis->HMSet(
                Key("Examinee", stuid),
                {"ExamineeID", stuid, "Handler", AHandler, "Status", status, "Message", message, "CRCCode",
                 Text(AStatus, "CRCCode"), "SpeechLevel", Text(AStatus, "speechlevel"), "ReportTime", now});
        }
        // The history last: a reader that sees the entry sees the hashes written too.
        FRedis->RPush(Key("History", id), entry.dump());
        // LTRIM with a negative start keeps only the newest entries. With FHistoryLength 50 it
        // keeps indices -50 to -1, the last 50. A length of 0 gives start "0", which keeps the
        // whole list.
        FRedis->ExecuteCommand({"LTRIM", Key("History", id), std::to_string(-FHistoryLength), "-1"});
    }
    Notify(TRoomChange::rcSeat, id);
    if (!stuid.empty()) Notify(TRoomChange::rcExaminee, stuid);
}

void TRoomState::SetExamineeFields(const std::string& AExamineeID,
                                   const std::vector<std::string>& AKeyValues) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FRedis->HMSet(Key("Examinee", AExamineeID), AKeyValues);
    }
    Notify(TRoomChange::rcExaminee, AExamineeID);
}

std::string TRoomState::ChainKey(const std::string& AExamineeID) {
    const std::string key = Key("Examinee", AExamineeID);
    std::lock_guard<std::mutex> lock(FLock);
    // The read, the HSETNX and the re-read give one key per examinee even if another writer to the
    // same Redis sets it in between. In that case HSETNX leaves the other writer's value, and the
    // re-read returns it.
    std::string chain = FRedis->HGet(key, "ChainKey");
    if (chain.empty()) {
        // HSETNX: a key once handed out is never replaced.
        FRedis->ExecuteCommand({"HSETNX", key, "ChainKey", NewChainKey()});
        chain = FRedis->HGet(key, "ChainKey");
    }
    // An empty value after HSETNX means the write did not stick, so no key is returned.
    if (chain.empty()) throw std::runtime_error("the chain key was not kept");
    return chain;
}

TRoomRecord TRoomState::Seat(const std::string& ASeatId) {
    // HGetAll gives an empty map for a seat never written.
    return FRedis->HGetAll(Key("Seat", ASeatId));
}

TRoomRecord TRoomState::Examinee(const std::string& AExamineeID) {
    return FRedis->HGetAll(Key("Examinee", AExamineeID));
}

std::vector<std::string> TRoomState::History(const std::string& ASeatId) {
    // Returns the entries as JSON text, oldest first; LRANGE 0 -1 covers the whole list.
    return FRedis->ExecuteCommand({"LRANGE", Key("History", ASeatId), "0", "-1"});
}

std::vector<std::string> TRoomState::SeatIds() {
    return FRedis->SMembers(Key("Seats"));
}
