// What the live view makes of a seat's records: its alerts and its section.
#include <gtest/gtest.h>

#include "room/uDashboardFeed.h"

namespace {

// A fixed clock in milliseconds is passed to every call, so ages such as kNow -
// dashboard::kSilentMs are exact and no case depends on the wall clock.
constexpr int64_t kNow = 1'800'000'000'000;

// Each case gives the seat's record, the examinee's record and the channel liveness, along with
// the alert list expected for them. The list is an ordered JSON array, and an empty array means
// nothing is flagged.
TEST(DashboardViewTest, AlertsFollowTheSeatsRecords) {
    struct TCase {
        const char* Name;
        TRoomRecord Seat;
        TRoomRecord Examinee;
        // The cases fill the liveness as a flag and a time in milliseconds: {true, kNow} listens
        // now, and {false, 0} has no live channel.
        dashboard::TSeatLiveness Live;
        nlohmann::json Alerts;
    };
    // old sits exactly kSilentMs before kNow, the age the cases already treat as silent; fresh is
    // one second old.
    const std::string old = std::to_string(kNow - dashboard::kSilentMs);
    const std::string fresh = std::to_string(kNow - 1000);
    const std::vector<TCase> cases = {
        {"listening, no report yet", {}, {}, {true, kNow}, nlohmann::json::array()},
        {"reported a second ago", {{"ReportTime", fresh}}, {}, {false, 0}, nlohmann::json::array()},
        {"channel gone, last report 30 s ago", {{"ReportTime", old}}, {}, {false, 0}, {"silent"}},
        {"channel gone 30 s ago", {}, {}, {false, kNow - dashboard::kSilentMs}, {"silent"}},
        {"listening though its report is old",
         {{"ReportTime", old}},
         {},
         {true, kNow},
         nlohmann::json::array()},
        {"terminated",
         {{"Handler", "SetExamState"}, {"Status", "9"}, {"ReportTime", fresh}},
         {},
         {true, kNow},
         {"terminated"}},
        {"the seat says incomplete",
         {{"Handler", "SetExamState"}, {"Status", "8"}, {"ReportTime", fresh}},
         {},
         {true, kNow},
         {"incomplete"}},
        {"the room's check failed",
         {{"ReportTime", fresh}},
         {{"Verified", "0"}},
         {true, kNow},
         {"incomplete"}},
        {"the room's check passed",
         {{"ReportTime", fresh}},
         {{"Verified", "1"}},
         {true, kNow},
         nlohmann::json::array()},
        // Code 9 of the seat's own status (its start-up failed is code 3) is no exam state.
        {"seat status code 9",
         {{"Handler", "SetEcpState"}, {"Status", "9"}},
         {},
         {true, kNow},
         nlohmann::json::array()},
        {"voice abnormal, silent",
         {{"Handler", "SetExamState"}, {"Status", "10"}, {"ReportTime", old}},
         {},
         {false, 0},
         {"silent", "voice"}},
    };
    // The clock goes in as an argument, and a mismatch is printed with the case's name.
    for (const TCase& c : cases)
        EXPECT_EQ(dashboard::SeatAlerts(c.Seat, c.Examinee, c.Live, kNow), c.Alerts) << c.Name;
}

TEST(DashboardViewTest, ViewShowsTheSectionAndKeepsTheRoomsOwnFieldsBack) {
    const TRoomRecord seat = {{"Handler", "SetExamState"},  {"Status", "5"},
                              {"Message", "Part B 答题中"}, {"ExamineeID", "E1"},
                              {"ExamineeName", "李雷"},     {"Channel", "Ecp.Cmd.Ecp01"},
                              {"Report", "{\"status\":5}"}, {"ReportTime", "bad"}};
    // The examinee record holds only SpeechLevel, and the view copies that field in next to the
    // seat's own fields.
    const nlohmann::json v = dashboard::SeatView("1", seat, {{"SpeechLevel", "4"}}, {true, kNow}, kNow);
    EXPECT_EQ(v["Id"], "1");
    // The section is the leading part of the seat's Message, here "Part B".
    EXPECT_EQ(v["Section"], "Part B");
    EXPECT_EQ(v["Message"], "Part B 答题中");
    EXPECT_EQ(v["ExamineeName"], "李雷");
    EXPECT_EQ(v["SpeechLevel"], "4");
    // ReportTime "bad" is not a number, so the view carries 0 instead of the text.
    EXPECT_EQ(v["ReportTime"], 0);
    EXPECT_EQ(v["Link"], true);
    // Channel and Report stay in the room's records and are left out of what the live view shows.
    EXPECT_FALSE(v.contains("Channel"));
    EXPECT_FALSE(v.contains("Report"));
}

}  // namespace
