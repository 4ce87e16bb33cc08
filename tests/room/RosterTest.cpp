// Roster files: both formats, and the entries a room must refuse to load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/uRoster.h"

// Loads the same three examinees from CSV and from JSON. The CSV has three marker bytes before its
// header, CRLF line ends, a blank line, a quoted comma, doubled quotes inside a quoted field, an
// empty Photo, an empty Seat, and no final newline.
TEST(RosterTest, CsvAndJsonGiveTheSameEntries) {
    const std::string csv =
        "\xEF\xBB\xBFSeat,ExamineeID,Name,Gender,Photo\r\n"
        "01,E1,\"Li, Lei\",男,e1.jpg\r\n"
        "\n"
        "02,E2,\"Han \"\"Meimei\"\"\",女,\r\n"
        ",E3,王芳,女,e3.jpg";
    // Seat is given three ways here: a number for E1, the string "02" for E2, and no key at all
    // for E3. E2 also has no Photo, so the JSON loader must turn numbers into text and treat
    // missing keys as empty.
    const std::string json =
        R"({"Examinees":[{"ExamineeID":"E1","Name":"Li, Lei","Gender":"男","Photo":"e1.jpg","Seat":1},)"
        R"({"ExamineeID":"E2","Name":"Han \"Meimei\"","Gender":"女","Seat":"02"},)"
        R"({"ExamineeID":"E3","Name":"王芳","Gender":"女","Photo":"e3.jpg"}]})";
    // Both rosters go through the same checks, so any difference between the two loaders fails
    // inside this loop.
    for (const TRoster& r : {TRoster::FromCsv(csv), TRoster::FromJson(json)}) {
        ASSERT_EQ(r.Entries().size(), 3u);
        const TRosterEntry* e2 = r.Find("E2");
        ASSERT_NE(e2, nullptr);
        EXPECT_EQ(e2->Name, "Han \"Meimei\"");
        // The leading zero survives because seats are kept as text.
        EXPECT_EQ(e2->Seat, "02");
        EXPECT_EQ(r.Find("E1")->Name, "Li, Lei");
        EXPECT_EQ(r.Find("E3")->Photo, "e3.jpg");
        EXPECT_EQ(r.Find("E3")->Seat, "");
        EXPECT_EQ(r.Find("E4"), nullptr);
    }
    // This check sits outside the loop because the formats differ here: JSON's number 1 reads back
    // as "1", while the CSV keeps "01".
    EXPECT_EQ(TRoster::FromJson(json).Find("E1")->Seat, "1");
}

// Each bad CSV is loaded under the name "r.csv". The error must contain the case's phrase and must
// begin with that name.
TEST(RosterTest, RefusesEntriesThatWouldConfuseTheRoom) {
    struct TCase {
        std::string Csv;
        std::string Says;  // part of the error
    };
    const std::vector<TCase> cases = {
        {"ExamineeID,Name\nE1,a\nE1,b\n", "line 3: examinee number E1 is listed twice"},
        {"ExamineeID,Name\n../etc,a\n", "holds characters other than"},
        {"ExamineeID,Name\n,a\n", "is empty"},
        {"ExamineeID,Seat\nE1,5\nE2,5\n", "seat 5 is given to E1"},
        {"ExamineeID,Photo\nE1,../x.jpg\n", "bare file name"},
        {"Name,Seat\nx,1\n", "no ExamineeID column"},
        {"ExamineeID,Name\nE1,\"open\n", "unterminated"},
    };
    for (const TCase& c : cases) {
        try {
            TRoster::FromCsv(c.Csv, "r.csv");
            ADD_FAILURE() << "accepted: " << c.Csv;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
            // rfind with position 0 can only match at the start, so this checks a prefix.
            EXPECT_EQ(std::string(e.what()).rfind("r.csv", 0), 0u) << e.what();
        }
    }
    // JSON must also be refused for an array entry with no ExamineeID, an object with no Examinees
    // list, and an ID that is not a string.
    EXPECT_THROW(TRoster::FromJson("[{\"Name\":\"no id\"}]"), std::runtime_error);
    EXPECT_THROW(TRoster::FromJson("{\"ExamineeID\":\"E1\"}"), std::runtime_error);
    EXPECT_THROW(TRoster::FromJson("[{\"ExamineeID\":[1]}]"), std::runtime_error);
}
