/*
 * Builds the invigilator's live view. Free functions turn a seat record, its examinee's record and
 * the seat's liveness into a JSON view with alerts. TDashboardFeed runs one thread that caches
 * records and views. Mark and RequestSnapshot only note work under FLock and wake that thread. Run
 * swaps the notes out, polls Redis on its period and rereads marked seats; examinees are mapped to
 * seats through their EcpID field. A message goes through the sink only when a seat's view differs
 * from the last one sent.
 */
#include "room/uDashboardFeed.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/uLogger.h"
#include "room/uExamRoom.h"

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Field(const TRoomRecord& ARecord, const char* AName) {
    auto it = ARecord.find(AName);
    return it == ARecord.end() ? std::string() : it->second;
}

int64_t Millis(const std::string& AText) {
    try {
        // Empty or non-numeric text gives 0; stoll takes leading digits, so "12abc" gives 12.
        return AText.empty() ? 0 : std::stoll(AText);
    } catch (const std::exception&) {
        return 0;
    }
}

bool ExamState(const TRoomRecord& ASeat, const char* ACode) {
    return Field(ASeat, "Handler") == "SetExamState" && Field(ASeat, "Status") == ACode;
}

}  // namespace

namespace dashboard {

nlohmann::json SeatAlerts(const TRoomRecord& ASeat, const TRoomRecord& AExaminee, const TSeatLiveness& ALive,
                          int64_t ANowMs) {
    nlohmann::json alerts = nlohmann::json::array();
    // seen is the later of the last listening time and the seat's ReportTime. With the link down,
    // now 100000 and seen 65000, the gap 35000 reaches kSilentMs. A seat never seen has seen 0, so
    // it is silent at once.
    const int64_t seen = std::max(ALive.LastSeenMs, Millis(Field(ASeat, "ReportTime")));
    if (!ALive.LinkUp && ANowMs - seen >= kSilentMs) alerts.push_back("silent");
    if (ExamState(ASeat, "9")) alerts.push_back("terminated");
    // The seat's own verdict, or the room's check of what arrived.
    if (ExamState(ASeat, "8") || Field(AExaminee, "Verified") == "0") alerts.push_back("incomplete");
    if (ExamState(ASeat, "10")) alerts.push_back("voice");
    return alerts;
}

nlohmann::json SeatView(const std::string& AId, const TRoomRecord& ASeat, const TRoomRecord& AExaminee,
                        const TSeatLiveness& ALive, int64_t ANowMs) {
    std::string section;
    if (ExamState(ASeat, "5")) {
        // "<section> 答题中" while a section runs.
        section = Field(ASeat, "Message");
        const std::string tail = " 答题中";
        // The tail is stripped only from a longer message, so a message that is just the tail is
        // kept whole.
        if (section.size() > tail.size() &&
            section.compare(section.size() - tail.size(), tail.size(), tail) == 0)
            section.resize(section.size() - tail.size());
    }
    return {{"Id", AId},
            {"ExamineeID", Field(ASeat, "ExamineeID")},
            {"ExamineeName", Field(ASeat, "ExamineeName")},
            {"IPAddr", Field(ASeat, "IPAddr")},
            {"Handler", Field(ASeat, "Handler")},
            {"Status", Field(ASeat, "Status")},
            {"Message", Field(ASeat, "Message")},
            {"Section", section},
            {"ReportTime", Millis(Field(ASeat, "ReportTime"))},
            {"Link", ALive.LinkUp},
            {"Verified", Field(AExaminee, "Verified")},
            {"VerifyMessage", Field(AExaminee, "VerifyMessage")},
            {"SpeechLevel", Field(AExaminee, "SpeechLevel")},
            {"Alerts", SeatAlerts(ASeat, AExaminee, ALive, ANowMs)}};
}

}  // namespace dashboard

TDashboardFeed::TDashboardFeed(TExamRoom& ARoom, TSink ASink, int APollMs)
    : FRoom(ARoom), FSink(std::move(ASink)), FPollMs(APollMs) {}

TDashboardFeed::~TDashboardFeed() {
    Stop();
}

void TDashboardFeed::Start() {
    // A running feed is left alone; resetting FStopping lets a stopped feed start again.
    if (FThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = false;
    }
    FThread = std::thread([this] { Run(); });
}

void TDashboardFeed::Stop() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Setting the flag under the lock keeps the waiting predicate from missing it; calling
        // Stop twice is harmless, and the destructor relies on that.
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TDashboardFeed::Mark(const TRoomChange& AChange) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        // No Redis access on the caller's thread; repeated marks for one key merge in the sets.
        switch (AChange.Kind) {
            case TRoomChange::rcPhase:
                FPhaseDirty = true;
                break;
            case TRoomChange::rcSeat:
                FDirtySeats.insert(AChange.Key);
                break;
            case TRoomChange::rcExaminee:
                FDirtyExaminees.insert(AChange.Key);
                break;
        }
    }
    FWake.notify_one();
}

void TDashboardFeed::RequestSnapshot(int AClient) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FSnapshotFor.insert(AClient);
    }
    FWake.notify_one();
}

void TDashboardFeed::Run() {
    // 0 makes the first pass poll at once.
    int64_t nextPoll = 0;
    bool failing = false;
    for (;;) {
        std::set<std::string> seats, examinees;
        std::set<int> snapshots;
        bool phase = false;
        {
            std::unique_lock<std::mutex> lock(FLock);
            const int64_t wait = std::max<int64_t>(0, nextPoll - NowMs());
            // Wakes at the next poll time or as soon as work is marked; the predicate guards
            // against spurious wakeups.
            FWake.wait_for(lock, std::chrono::milliseconds(wait), [this] {
                return FStopping || FPhaseDirty || !FDirtySeats.empty() || !FDirtyExaminees.empty() ||
                       !FSnapshotFor.empty();
            });
            if (FStopping) return;
            // Swapping empties the pending sets under the lock, so marks made during the reads
            // below wait for the next pass.
            seats.swap(FDirtySeats);
            examinees.swap(FDirtyExaminees);
            snapshots.swap(FSnapshotFor);
            phase = std::exchange(FPhaseDirty, false);
        }
        const int64_t now = NowMs();
        try {
            // Marks can wake the loop early, so polling happens only when due.
            if (now >= nextPoll) {
                Poll(now);
                nextPoll = now + FPollMs;
            }
            for (const std::string& e : examinees) {
                const std::string seat = SeatOfExaminee(e);
                if (!seat.empty()) seats.insert(seat);
            }
            for (const std::string& s : seats) RefreshSeat(s, now);
            const int current = FRoom.State().Phase();
            // The phase is sent when marked, and also when it differs from the last one sent.
            if (phase || current != FLastPhase) {
                FLastPhase = current;
                FSink(0, nlohmann::json{{"type", "phase"}, {"phase", current}, {"now", now}}.dump());
            }
            // Snapshots come after the seat refreshes, so a newly signed-in client sees current
            // views.
            for (int client : snapshots) FSink(client, Snapshot(now));
            if (failing) GlobalLogInfo("examroom: dashboard reads the room again");
            failing = false;
        } catch (const std::exception& e) {
            // Redis away: what was marked is read again at the next poll.
            if (!failing) GlobalLogError("examroom: dashboard cannot read the room: %s", e.what());
            failing = true;
            // The phase mark is not re-queued, but the next pass compares the phase with
            // FLastPhase.
            std::lock_guard<std::mutex> lock(FLock);
            FDirtySeats.insert(seats.begin(), seats.end());
            FSnapshotFor.insert(snapshots.begin(), snapshots.end());
            nextPoll = now + FPollMs;
        }
    }
}

void TDashboardFeed::Poll(int64_t ANowMs) {
    // Seats not cached yet get a first read.
    for (const std::string& id : FRoom.State().SeatIds()) {
        if (FSeats.find(id) == FSeats.end()) RefreshSeat(id, ANowMs);
    }
    // Which seats still listen on their channel: one round trip for the room.
    std::vector<std::string> cmd{"PUBSUB", "NUMSUB"};
    std::map<std::string, std::string> seatOf;
    for (const auto& [id, seat] : FSeats) {
        const std::string channel = Field(seat, "Channel");
        if (channel.empty()) continue;
        cmd.push_back(channel);
        seatOf[channel] = id;
    }
    std::set<std::string> listening;
    if (cmd.size() > 2) {
        const TRedisReply reply = FRoom.State().Redis().ExecuteCommand(cmd);
        // The reply alternates channel and subscriber count, e.g. ["ch1","1","ch2","0"] marks only
        // the seat on ch1 as listening.
        for (size_t i = 0; i + 1 < reply.size(); i += 2) {
            if (Millis(reply[i + 1]) > 0 && seatOf.count(reply[i])) listening.insert(seatOf[reply[i]]);
        }
    }
    for (const auto& [id, seat] : FSeats) {
        dashboard::TSeatLiveness& live = FLive[id];
        live.LinkUp = listening.count(id) > 0;
        // LastSeenMs advances only while listening, so the silence timer counts from the last
        // listen. Rebuilding every seat lets "silent" appear without any report.
        if (live.LinkUp) live.LastSeenMs = ANowMs;
        Rebuild(id, ANowMs);
    }
}

void TDashboardFeed::RefreshSeat(const std::string& AId, int64_t ANowMs) {
    TRoomRecord seat = FRoom.State().Seat(AId);
    const std::string examinee = Field(seat, "ExamineeID");
    // A seat without an examinee gets an empty record, so its examinee fields are blank.
    FExaminees[AId] = examinee.empty() ? TRoomRecord{} : FRoom.State().Examinee(examinee);
    FSeats[AId] = std::move(seat);
    Rebuild(AId, ANowMs);
}

void TDashboardFeed::Rebuild(const std::string& AId, int64_t ANowMs) {
    nlohmann::json view = dashboard::SeatView(AId, FSeats[AId], FExaminees[AId], FLive[AId], ANowMs);
    nlohmann::json& old = FViews[AId];
    // The first build always differs from the null default, so each seat is sent once; unchanged
    // views are never resent.
    if (old == view) return;
    old = view;
    FSink(0, nlohmann::json{{"type", "seat"}, {"now", ANowMs}, {"seat", std::move(view)}}.dump());
}

std::string TDashboardFeed::SeatOfExaminee(const std::string& AExamineeID) {
    return Field(FRoom.State().Examinee(AExamineeID), "EcpID");
}

std::string TDashboardFeed::Snapshot(int64_t ANowMs) {
    nlohmann::json seats = nlohmann::json::array();
    // Uses cached views only, with no per-seat reads, in seat-id order.
    for (const auto& [id, view] : FViews) seats.push_back(view);
    return nlohmann::json{{"type", "state"},
                          {"now", ANowMs},
                          {"round", FRoom.State().Round()},
                          {"phase", FRoom.State().Phase()},
                          {"seats", std::move(seats)}}
        .dump();
}
