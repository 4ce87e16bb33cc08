// Tamper evidence for the answer package: "manifest.json" holds the SHA-256
// of every other entry, and "events.log" a hash chain of what happened to the
// package (one JSON line per event, each line's "mac" covering the previous
// line's "mac" and its own fields).
//
// The chain is keyed with HMAC-SHA256 when a key is given (handed out by the
// exam room, which keeps it: only the room can check, nobody on the seat can
// re-chain). Without a key each link is a plain SHA-256: it shows that the
// package and its log agree, not who wrote them.
#pragma once

#include <map>
#include <string>
#include <vector>

class TAnswerManifest {
  public:
    static constexpr const char* kManifestFile = "manifest.json";
    static constexpr const char* kEventsFile = "events.log";

    // Any thread (one at a time per folder). Appends an event to AFolder's
    // events.log and records the SHA-256 of AFiles (paths) in its
    // manifest.json, keeping the entries of earlier calls. Raises
    // std::runtime_error when a file cannot be read or written.
    static void Record(const std::string& AFolder, const std::string& AEvent,
                       const std::vector<std::string>& AFiles, const std::string& AKey = "");
    // Any thread (one at a time per folder). Appends an event of the exam
    // (login, an answer saved, a section end, the final status) to AFolder's
    // events.log; ANames are what it concerns (ids, file names), the manifest
    // is left as it is. The log is replaced whole (temporary file, fsync,
    // rename), so a reader or a crash never sees half a line.
    static void AppendEvent(const std::string& AFolder, const std::string& AEvent,
                            const std::vector<std::string>& ANames, const std::string& AKey = "");
    // The last event of the exam itself in AFolder's log, leaving out logins
    // and package updates ("final status" once an exam has ended); empty
    // without a log or such an event.
    static std::string LastExamEvent(const std::string& AFolder);
    // The events of AFolder's log as "<event>[ <name>...]" texts, in order.
    static std::vector<std::string> Events(const std::string& AFolder);

    // What is wrong with the unpacked package in AFolder (empty: nothing):
    // entries missing or altered against the manifest, entries the manifest
    // does not know, and breaks in the event chain.
    static std::vector<std::string> Verify(const std::string& AFolder, const std::string& AKey = "");

    static std::string Sha256File(const std::string& APath);
    static std::string Link(const std::string& AKey, const std::string& APrevMac, const std::string& ABody);
};
