/*
 * Loads the room roster from CSV or JSON text into TRosterEntry records and checks each one as it
 * is added. FromCsv and FromJson parse their format and pass every record to Add, along with a
 * location text for messages. Add rejects bad ids, duplicates, photo names that are not bare and a
 * seat given twice; the first rejection throws and no roster is returned. FById maps an examinee
 * number to its index in FEntries, and FBySeat maps a seat to the examinee holding it. Find
 * answers through FById.
 */
#include "room/uRoster.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string StripBom(const std::string& AText) {
    // The UTF-8 byte-order mark is the three bytes EF BB BF; only a mark at the very start is
    // removed.
    if (AText.size() >= 3 && AText.compare(0, 3, "\xEF\xBB\xBF") == 0) return AText.substr(3);
    return AText;
}

// One CSV record from APos on; quoted fields may span lines. Advances APos.
std::vector<std::string> CsvRecord(const std::string& AText, size_t& APos, const std::string& AWhere) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    while (APos < AText.size()) {
        const char c = AText[APos++];
        if (quoted) {
            if (c == '"') {
                // Inside quotes, a doubled quote is one literal quote and a single one ends the
                // quoting, so "a""b" gives a"b.
                if (APos < AText.size() && AText[APos] == '"') {
                    field += '"';
                    ++APos;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"' && Trim(field).empty()) {
            field.clear();
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            // Quoted fields keep their spaces and unquoted ones are trimmed. Text after a closing
            // quote is appended to the field as is.
            fields.push_back(wasQuoted ? field : Trim(field));
            field.clear();
            wasQuoted = false;
        } else if (c == '\n') {
            break;
        } else {
            field += c;
        }
    }
    // Text that ends inside quotes cannot form a whole record.
    if (quoted) throw std::runtime_error(AWhere + ": unterminated quoted field");
    // The last field is always pushed, so an empty line yields one empty field.
    fields.push_back(wasQuoted ? field : Trim(field));
    return fields;
}

std::string JsonText(const nlohmann::json& AObj, const char* AName, const std::string& AWhere) {
    auto it = AObj.find(AName);
    if (it == AObj.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Integer members become decimal text, so ExamineeID 1001 gives "1001". Floats, booleans,
    // arrays and objects are rejected.
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    throw std::runtime_error(AWhere + ": \"" + AName + "\" must be text");
}

}  // namespace

bool TRoster::ValidId(const std::string& AId) {
    // Ids name files, so an empty id, a leading dot and more than 64 characters are refused.
    if (AId.empty() || AId.size() > 64 || AId[0] == '.') return false;
    return std::all_of(AId.begin(), AId.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; });
}

void TRoster::Add(TRosterEntry AEntry, const std::string& AWhere) {
    if (!ValidId(AEntry.ExamineeID))
        throw std::runtime_error(AWhere + ": examinee number \"" + AEntry.ExamineeID +
                                 "\" is empty or holds characters other than letters, digits, _ - .");
    if (FById.count(AEntry.ExamineeID))
        throw std::runtime_error(AWhere + ": examinee number " + AEntry.ExamineeID + " is listed twice");
    // An empty Photo passes; one with a slash, or one that is "." or "..", does not.
    if (AEntry.Photo.find('/') != std::string::npos || AEntry.Photo == ".." || AEntry.Photo == ".")
        throw std::runtime_error(AWhere + ": photo \"" + AEntry.Photo + "\" must be a bare file name");
    if (!AEntry.Seat.empty()) {
        auto other = FBySeat.find(AEntry.Seat);
        if (other != FBySeat.end())
            throw std::runtime_error(AWhere + ": seat " + AEntry.Seat + " is given to " + other->second +
                                     " already");
        FBySeat[AEntry.Seat] = AEntry.ExamineeID;
    }
    // The index is taken before push_back, so it is the new entry's position in FEntries.
    FById[AEntry.ExamineeID] = FEntries.size();
    FEntries.push_back(std::move(AEntry));
}

const TRosterEntry* TRoster::Find(const std::string& AExamineeID) const {
    auto it = FById.find(AExamineeID);
    return it == FById.end() ? nullptr : &FEntries[it->second];
}

TRoster TRoster::FromCsv(const std::string& AText, const std::string& AWhere) {
    const std::string text = StripBom(AText);
    size_t pos = 0;
    int line = 1;
    std::map<std::string, size_t> column;
    const char* names[] = {"examineeid", "name", "gender", "photo", "seat"};
    TRoster roster;
    while (pos < text.size()) {
        const size_t start = pos;
        const std::string where = AWhere + " line " + std::to_string(line);
        std::vector<std::string> rec = CsvRecord(text, pos, where);
        const std::string_view read(text.data() + start, pos - start);
        line += static_cast<int>(std::count(read.begin(), read.end(), '\n'));
        // A blank line comes back as one empty field and is skipped, both before and after the
        // header.
        if (rec.size() == 1 && rec[0].empty()) continue;
        if (column.empty()) {
            // The first non-blank record is the header. Names are lowercased, so "ExamineeId"
            // matches, and a name repeated in the header maps to its last column.
            for (size_t i = 0; i < rec.size(); ++i) column[Lower(rec[i])] = i;
            if (!column.count("examineeid"))
                throw std::runtime_error(where + ": the header names no ExamineeID column");
            continue;
        }
        auto get = [&](const char* AName) {
            auto it = column.find(AName);
            // A column the header lacks, or a row shorter than the header, gives an empty value.
            return it == column.end() || it->second >= rec.size() ? std::string() : rec[it->second];
        };
        roster.Add({get(names[0]), get(names[1]), get(names[2]), get(names[3]), get(names[4])}, where);
    }
    // Empty or blank-only text never sets a header.
    if (column.empty()) throw std::runtime_error(AWhere + ": no header line");
    return roster;
}

TRoster TRoster::FromJson(const std::string& AText, const std::string& AWhere) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(StripBom(AText));
    } catch (const std::exception& e) {
        throw std::runtime_error(AWhere + ": not JSON: " + e.what());
    }
    // {"Examinees": [...]} is unwrapped; any other object fails the array check that follows.
    if (doc.is_object() && doc.contains("Examinees")) doc = doc["Examinees"];
    if (!doc.is_array()) throw std::runtime_error(AWhere + ": expected an array of examinees");
    TRoster roster;
    for (size_t i = 0; i < doc.size(); ++i) {
        const std::string where = AWhere + " entry " + std::to_string(i + 1);
        const nlohmann::json& o = doc[i];
        if (!o.is_object()) throw std::runtime_error(where + ": not an object");
        roster.Add({JsonText(o, "ExamineeID", where), JsonText(o, "Name", where),
                    JsonText(o, "Gender", where), JsonText(o, "Photo", where), JsonText(o, "Seat", where)},
                   where);
    }
    return roster;
}

TRoster TRoster::Load(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open roster " + AFile);
    std::ostringstream text;
    text << in.rdbuf();
    // The last five characters, lowercased, decide the format, so "a.JSON" gives ".json". For CSV
    // only the last four count, so "room.CSV" loads as CSV.
    const std::string ext = Lower(AFile.size() >= 5 ? AFile.substr(AFile.size() - 5) : AFile);
    if (ext == ".json") return FromJson(text.str(), AFile);
    if (ext.size() >= 4 && ext.substr(ext.size() - 4) == ".csv") return FromCsv(text.str(), AFile);
    throw std::runtime_error("roster " + AFile + ": the name must end in .csv or .json");
}
