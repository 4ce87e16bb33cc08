// The room's list of examinees: who may sit here, with the name, gender and
// photo the seat shows at login, and the seat they are meant for.
//
// Files (UTF-8, a leading byte-order mark is skipped):
//   - CSV (".csv"): a header line naming the columns ExamineeID, Name, Gender,
//     Photo, Seat in any order (names compared without regard to case), then
//     one examinee per line; fields may be double-quoted ("" inside quotes is
//     one quote); blank lines are skipped.
//   - JSON (".json"): an array of objects with the same member names, or an
//     object holding that array as "Examinees". Numbers are taken as text.
// ExamineeID is required, unique, and made of letters, digits, "_", "-" and
// "." (not first): it names the examinee's files in the room's FTP folders.
// Photo is a bare file name. A seat number may be given to one examinee only.
#pragma once

#include <map>
#include <string>
#include <vector>

struct TRosterEntry {
    std::string ExamineeID;
    std::string Name;
    std::string Gender;
    std::string Photo;
    std::string Seat;
};

class TRoster {
  public:
    // By the file's extension. Raises std::runtime_error naming the file and
    // the line (CSV) or entry (JSON) at fault.
    static TRoster Load(const std::string& AFile);
    static TRoster FromCsv(const std::string& AText, const std::string& AWhere = "roster");
    static TRoster FromJson(const std::string& AText, const std::string& AWhere = "roster");

    // Nullptr for an examinee not on the roster.
    const TRosterEntry* Find(const std::string& AExamineeID) const;
    const std::vector<TRosterEntry>& Entries() const { return FEntries; }

    // Letters, digits, "_", "-", "." (not first), at most 64 characters.
    static bool ValidId(const std::string& AId);

  private:
    // Raises with AWhere when the entry is not acceptable.
    void Add(TRosterEntry AEntry, const std::string& AWhere);

    std::vector<TRosterEntry> FEntries;
    std::map<std::string, size_t> FById;
    std::map<std::string, std::string> FBySeat;
};
