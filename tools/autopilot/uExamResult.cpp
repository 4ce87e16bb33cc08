/*
 * Reads back what an exam left on disk: status reports parsed out of the client's log, the newest
 * answer package below a seat's examdata folder, and the answer sheet and scores inside that
 * package. ReadAnswerPackage unpacks into a folder it empties first, lists that folder and loads
 * the examinee's XML sheet. It collects the answers in sheet order, then attaches result codes and
 * scores from the sheet's evaluation section.
 */
#include "tools/autopilot/uExamResult.h"

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "content/uCompress7z.h"
#include "foundation/uCodePage.h"

namespace fs = std::filesystem;

namespace {

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The log is converted to UTF-8 first so the markers can match. A line's JSON sits between the
// head marker and the last tail marker. Lines missing either marker, or whose text between them is
// not a JSON object, are skipped.
std::vector<TStatusReport> ReadStatusReports(const std::string& ALogFile) {
    static const std::string head = "状态:";
    static const std::string tail = " 发送成功！";
    std::vector<TStatusReport> out;
    std::istringstream in(AnsiToUtf8(ReadAll(ALogFile)));
    for (std::string line; std::getline(in, line);) {
        const auto b = line.find(head);
        const auto e = b == std::string::npos ? b : line.rfind(tail);
        if (e == std::string::npos || e < b) continue;
        const auto j =
            nlohmann::json::parse(line.substr(b + head.size(), e - b - head.size()), nullptr, false);
        if (!j.is_object()) continue;
        TStatusReport r;
        // A missing or non-integer status leaves the default -1.
        if (j.contains("status") && j["status"].is_number_integer()) r.Status = j["status"].get<int>();
        r.Message = j.value("message", "");
        out.push_back(std::move(r));
    }
    return out;
}

// Walks the tree recursively and keeps the .oef file with the latest modification time. An
// iteration error ends the walk early, and whatever was found so far is returned.
std::string FindAnswerPackage(const std::string& ASeatRoot) {
    std::error_code ec;
    std::string best;
    fs::file_time_type bestTime{};
    const fs::path root = fs::path(ASeatRoot) / "examdata";
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".oef") continue;
        const auto t = fs::last_write_time(it->path(), ec);
        if (best.empty() || t > bestTime) {
            best = it->path().string();
            bestTime = t;
        }
    }
    return best;
}

const TAnswer* TPackageContents::Find(const std::string& AQuestionId) const {
    for (const auto& a : Answers)
        if (a.QuestionId == AQuestionId) return &a;
    return nullptr;
}

TPackageContents ReadAnswerPackage(const std::string& APackage, const std::string& ABinPath,
                                   const std::string& AFolder, const std::string& AExamineeId) {
    TPackageContents c;
    c.Folder = fs::path(AFolder).lexically_normal().string();
    // The trailing slash lets file names be appended directly, as with the sheet file below.
    if (!c.Folder.empty() && c.Folder.back() != '/') c.Folder += '/';
    std::error_code ec;
    // Removes leftovers from an earlier run, so Files lists only this package.
    fs::remove_all(c.Folder, ec);
    fs::create_directories(c.Folder, ec);
    TCompress7z zip(ABinPath);
    if (!zip.UnZipPackage(APackage, c.Folder, "", true)) {
        c.Error = "cannot unpack " + APackage + ": " + zip.RarMsg();
        return c;
    }
    c.Unpacked = true;
    for (const auto& e : fs::directory_iterator(c.Folder, ec))
        c.Files.push_back(e.path().filename().string());

    pugi::xml_document sheet;
    const std::string sheetFile = c.Folder + AExamineeId + ".xml";
    if (!sheet.load_file(sheetFile.c_str())) {
        c.Error = "no answer sheet " + sheetFile;
        return c;
    }
    const pugi::xml_node root = sheet.child("examination");
    const pugi::xml_node info = root.child("examinfo");
    c.ExamStatus = info.child_value("status");
    c.DataStatus = info.child_value("datastatus");
    c.LastItem = info.child_value("lastitem");
    const pugi::xml_node answers = root.child("answersheet").child("answers");
    for (pugi::xml_node q : answers.children("question")) {
        TAnswer a;
        a.QuestionId = q.attribute("id").value();
        a.Answer = q.child_value();
        c.Answers.push_back(std::move(a));
    }
    // Evaluation entries are matched to answers by question id. When ids repeat, the last answer
    // with that id gets the result, and entries with no matching answer are ignored.
    for (pugi::xml_node q : root.child("answersheet").child("evalinfo").children("question")) {
        const std::string id = q.attribute("id").value();
        TAnswer* a = nullptr;
        for (auto& x : c.Answers)
            if (x.QuestionId == id) a = &x;
        if (!a) continue;
        a->ResultCode = q.attribute("resultcode").value();
        const std::string dat = q.child_value();
        // Only result code "0" with a named data file is scored. The score is total_score from
        // that JSON file, read relative to the unpacked folder; a missing or malformed file leaves
        // Score empty.
        if (a->ResultCode == "0" && !dat.empty()) {
            const auto j = nlohmann::json::parse(ReadAll(c.Folder + dat), nullptr, false);
            if (j.is_object() && j.contains("total_score") && j["total_score"].is_number())
                a->Score = j["total_score"].get<double>();
        }
    }
    return c;
}
