/*
 * Keeps an answer folder's manifest.json and its chained events.log. Record hashes the given files
 * into the manifest and then appends a log line, AppendEvent only appends, and Verify recomputes
 * both from disk. Each log line's "mac" comes from Link over the previous line's "mac" and the
 * line's own fields as Body writes them. Every write replaces a whole file through
 * TAnswerXML::SaveTextAtomically.
 */
#include "content/uAnswerManifest.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "content/uAnswerXML.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Throws std::runtime_error when the file cannot be opened; Verify catches this to report the file
// as missing.
std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + APath);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses localtime_r rather than localtime, which shares one static buffer between threads.
std::string NowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The fields a link covers, in a fixed order.
std::string Body(const ojson& ALine) {
    // ordered_json keeps insertion order, so the same fields give the same text when the line is
    // written and when it is verified. A missing field becomes null. "mac" is left out, so a link
    // never covers itself.
    ojson body = ojson::object();
    for (const char* k : {"seq", "time", "event", "files"}) body[k] = ALine.contains(k) ? ALine[k] : ojson();
    return body.dump();
}

// An empty folder stays empty, so paths resolve against the working directory.
std::string Dir(const std::string& AFolder) {
    return AFolder.empty() || AFolder.back() == '/' ? AFolder : AFolder + "/";
}

// Appends one chained line to ADir's events.log, written anew as a whole.
void AppendLine(const std::string& ADir, const std::string& AEvent, const ojson& ANames,
                const std::string& AKey) {
    // The chain goes on from the last line of the log.
    std::string text;
    // With no log, or no readable line, the chain starts with an empty previous mac and seq 0.
    std::string prevMac;
    long long seq = 0;
    const std::string eventsFile = ADir + TAnswerManifest::kEventsFile;
    if (fs::exists(eventsFile)) {
        text = ReadAll(eventsFile);
        std::istringstream in(text);
        // Lines that do not parse, or that lack a string "mac", are skipped. For example, a last
        // good line with seq 4 gives seq 5; a good line without "seq" gives the running value plus
        // one.
        for (std::string line; std::getline(in, line);) {
            const ojson j = ojson::parse(line, nullptr, false);
            if (j.is_object() && j.contains("mac") && j["mac"].is_string()) {
                prevMac = j["mac"].get<std::string>();
                seq = j.value("seq", seq) + 1;
            }
        }
        // Without this, the new line would be joined to an unterminated last line, and neither
        // could be parsed.
        if (!text.empty() && text.back() != '\n') text += "\n";
    }
    ojson line = ojson::object();
    line["seq"] = seq;
    line["time"] = NowText();
    line["event"] = AEvent;
    line["files"] = ANames;
    // The mac is computed before "mac" is set, over the four fields that Body selects.
    line["mac"] = TAnswerManifest::Link(AKey, prevMac, Body(line));
    TAnswerXML::SaveTextAtomically(eventsFile, text + line.dump() + "\n");
}

}  // namespace

void TAnswerManifest::AppendEvent(const std::string& AFolder, const std::string& AEvent,
                                  const std::vector<std::string>& ANames, const std::string& AKey) {
    ojson names = ojson::array();
    for (const std::string& n : ANames) names.push_back(n);
    AppendLine(Dir(AFolder), AEvent, names, AKey);
}

std::string TAnswerManifest::LastExamEvent(const std::string& AFolder) {
    std::string last;
    const std::string file = Dir(AFolder) + kEventsFile;
    if (!fs::exists(file)) return last;
    std::istringstream in(ReadAll(file));
    for (std::string line; std::getline(in, line);) {
        const ojson j = ojson::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) continue;
        const std::string event = j["event"].get<std::string>();
        // Later events overwrite earlier ones, so the result is the last exam event in file order.
        if (event != "login" && event != "packed" && event != "repacked") last = event;
    }
    return last;
}

std::vector<std::string> TAnswerManifest::Events(const std::string& AFolder) {
    std::vector<std::string> events;
    const std::string file = Dir(AFolder) + kEventsFile;
    if (!fs::exists(file)) return events;
    std::istringstream in(ReadAll(file));
    for (std::string line; std::getline(in, line);) {
        const ojson j = ojson::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) continue;
        std::string text = j["event"].get<std::string>();
        // For example, {"event":"saved","files":["q1.xml"]} becomes "saved q1.xml"; names that are
        // not strings are dropped.
        if (j.contains("files") && j["files"].is_array())
            for (const auto& n : j["files"])
                if (n.is_string()) text += " " + n.get<std::string>();
        events.push_back(text);
    }
    return events;
}

std::string TAnswerManifest::Sha256File(const std::string& APath) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::ifstream in(APath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + APath);
    char buf[65536];
    // Reads 64 KiB at a time; gcount gives the size of the short final chunk. The loop ends once a
    // read hits end of file.
    while (in) {
        in.read(buf, sizeof buf);
        hash.addData(QByteArrayView(buf, static_cast<qsizetype>(in.gcount())));
    }
    return hash.result().toHex().toStdString();
}

std::string TAnswerManifest::Link(const std::string& AKey, const std::string& APrevMac,
                                  const std::string& ABody) {
    // The newline separates the previous mac from the body, so the first link covers "\n" plus the
    // body.
    const QByteArray data = QByteArray::fromStdString(APrevMac + "\n" + ABody);
    if (AKey.empty()) return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
    return QMessageAuthenticationCode::hash(data, QByteArray::fromStdString(AKey), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

void TAnswerManifest::Record(const std::string& AFolder, const std::string& AEvent,
                             const std::vector<std::string>& AFiles, const std::string& AKey) {
    const std::string dir = Dir(AFolder);
    ojson manifest = ojson::object();
    const std::string manifestFile = dir + kManifestFile;
    if (fs::exists(manifestFile)) {
        // A manifest that is not a JSON object is replaced by an empty one rather than treated as
        // an error.
        manifest = ojson::parse(ReadAll(manifestFile), nullptr, false);
        if (!manifest.is_object()) manifest = ojson::object();
    }
    ojson& files = manifest["files"];
    if (!files.is_object()) files = ojson::object();
    ojson names = ojson::array();
    // Entries are keyed by file name only, so two paths with the same name keep the hash of the
    // later one. An unreadable file throws here, before anything is written.
    for (const std::string& f : AFiles) {
        const std::string name = fs::path(f).filename().string();
        files[name] = Sha256File(f);
        names.push_back(name);
    }

    // The log is written before the manifest, so a failure in between leaves an event whose hashes
    // are not recorded.
    AppendLine(dir, AEvent, names, AKey);
    TAnswerXML::SaveTextAtomically(manifestFile, manifest.dump(1) + "\n");
}

std::vector<std::string> TAnswerManifest::Verify(const std::string& AFolder, const std::string& AKey) {
    std::vector<std::string> problems;
    const std::string dir = AFolder.empty() || AFolder.back() == '/' ? AFolder : AFolder + "/";
    ojson manifest;
    try {
        manifest = ojson::parse(ReadAll(dir + kManifestFile), nullptr, false);
    } catch (const std::exception&) {
        problems.push_back(std::string("missing: ") + kManifestFile);
        return problems;
    }
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_object()) {
        problems.push_back(std::string("unreadable: ") + kManifestFile);
        return problems;
    }
    const ojson& files = manifest["files"];
    // Each manifest entry must be a regular file whose SHA-256 matches the stored string.
    for (const auto& [name, hash] : files.items()) {
        const std::string path = dir + name;
        if (!fs::is_regular_file(path)) {
            problems.push_back("missing: " + name);
        } else if (!hash.is_string() || Sha256File(path) != hash.get<std::string>()) {
            problems.push_back("altered: " + name);
        }
    }
    std::error_code ec;
    // Files in subfolders are named relative to the folder, such as "sub/a.xml". With the
    // error_code overload, a folder that cannot be listed yields no entries instead of throwing.
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), dir).string();
        if (name == kManifestFile || name == kEventsFile) continue;
        if (!files.contains(name)) problems.push_back("not in the manifest: " + name);
    }

    std::string events;
    try {
        events = ReadAll(dir + kEventsFile);
    } catch (const std::exception&) {
        problems.push_back(std::string("missing: ") + kEventsFile);
        return problems;
    }
    std::istringstream in(events);
    std::string prevMac;
    long long expected = 0;
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        const ojson j = ojson::parse(line, nullptr, false);
        // An unreadable line ends the chain check, because no later link can be checked without
        // its mac.
        if (!j.is_object() || !j.contains("mac") || !j["mac"].is_string()) {
            problems.push_back("event " + std::to_string(lineNo) + ": unreadable");
            return problems;
        }
        // seq must run 0, 1, 2, and so on. prevMac comes from the stored mac, so one altered line
        // breaks only its own link.
        if (j.value("seq", -1LL) != expected)
            problems.push_back("event " + std::to_string(lineNo) + ": out of order");
        if (Link(AKey, prevMac, Body(j)) != j["mac"].get<std::string>())
            problems.push_back("event " + std::to_string(lineNo) + ": chain broken");
        prevMac = j["mac"].get<std::string>();
        ++expected;
    }
    // A log with no lines is reported as a problem even though no link is broken.
    if (lineNo == 0) problems.push_back(std::string("empty: ") + kEventsFile);
    return problems;
}
