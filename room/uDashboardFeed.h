// What the invigilator's live view shows, and the thread that keeps it fresh.
//
// The room's changes arrive on the channels' delivery workers (Mark); the
// feed's own thread reads the changed records from Redis, builds each seat's
// view and hands the views that changed to the sink as JSON messages. Every
// two seconds it also asks Redis which seats still listen on their channel
// and looks for seats gone silent, so an alert appears without a report.
// Nothing here touches Qt: the dashboard's server decides where messages go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "room/uRoomState.h"

class TExamRoom;

namespace dashboard {

// A seat with neither a report nor a listening channel for this long is silent.
constexpr int64_t kSilentMs = 30000;

// What the view knows of a seat besides its records.
struct TSeatLiveness {
    bool LinkUp = false;
    int64_t LastSeenMs = 0;  // last report or last time its channel was heard listening
};

// The alerts of one seat view ("silent", "terminated", "incomplete", "voice").
nlohmann::json SeatAlerts(const TRoomRecord& ASeat, const TRoomRecord& AExaminee, const TSeatLiveness& ALive,
                          int64_t ANowMs);

// One seat as the page shows it. Only the fields the page needs: the full
// status text and the seat's channel stay in the room.
nlohmann::json SeatView(const std::string& AId, const TRoomRecord& ASeat, const TRoomRecord& AExaminee,
                        const TSeatLiveness& ALive, int64_t ANowMs);

}  // namespace dashboard

class TDashboardFeed {
  public:
    // Feed thread: a message for one client (AClient > 0) or for every
    // signed-in client (AClient 0).
    using TSink = std::function<void(int AClient, std::string AMessage)>;

    TDashboardFeed(TExamRoom& ARoom, TSink ASink, int APollMs = 2000);
    ~TDashboardFeed();
    TDashboardFeed(const TDashboardFeed&) = delete;
    TDashboardFeed& operator=(const TDashboardFeed&) = delete;

    // Owner's thread.
    void Start();
    void Stop();

    // Any thread: the room's change handler.
    void Mark(const TRoomChange& AChange);
    // Any thread: the whole room for one client (it just signed in).
    void RequestSnapshot(int AClient);

  private:
    // Feed thread.
    void Run();
    void Poll(int64_t ANowMs);
    // Reads the seat's records, then Rebuild.
    void RefreshSeat(const std::string& AId, int64_t ANowMs);
    // Builds the seat's view from what was read; sends it when it changed.
    void Rebuild(const std::string& AId, int64_t ANowMs);
    std::string SeatOfExaminee(const std::string& AExamineeID);
    std::string Snapshot(int64_t ANowMs);

    TExamRoom& FRoom;
    TSink FSink;
    const int FPollMs;

    std::mutex FLock;  // guards the marks below and FStopping
    std::condition_variable FWake;
    bool FStopping = false;
    bool FPhaseDirty = false;
    std::set<std::string> FDirtySeats;
    std::set<std::string> FDirtyExaminees;
    std::set<int> FSnapshotFor;

    // Feed thread only.
    std::map<std::string, nlohmann::json> FViews;
    std::map<std::string, TRoomRecord> FSeats;      // by seat id
    std::map<std::string, TRoomRecord> FExaminees;  // the seated examinee's record, by seat id
    std::map<std::string, dashboard::TSeatLiveness> FLive;
    int FLastPhase = -1;
    std::thread FThread;
};
