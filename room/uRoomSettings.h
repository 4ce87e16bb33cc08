// Settings of one exam room, from an INI file (see room/README.md and
// room/samples/examroom.ini). Secrets live only here; the file should be
// readable by the room's account alone.
#pragma once

#include <string>

struct TRoomSettings {
    // [Redis]
    std::string RedisHost = "127.0.0.1";
    int RedisPort = 6379;
    std::string RedisPassword;
    // [Round]: the round identity the seats compare, and the phase a new round starts in.
    std::string RoundIdentity;
    int StartPhase = 1;  // enum_PMStartEcp
    // [Ftp]: what the seats are told, and where this machine finds the uploads.
    std::string FtpIP = "127.0.0.1";
    int FtpPort = 21;
    std::string FtpUserName;
    std::string FtpPassword;
    std::string PhotoPath = "/photos";
    std::string UploadDir;  // local folder the FTP server writes uploaded packages to
    // [Archive]
    std::string ToolPath = "/usr/bin";  // folder holding 7za
    std::string PackagePassword;        // empty: the seats' built-in default
    // [Room]
    std::string Roster;
    std::string ControlChannel = "RoomCtl";
    int Workers = 2;
    int HistoryLength = 200;  // status reports kept per seat
    // [Scoring]: the room's own scoring kernel for "EvaluateExamData" and "SpeechEvaluate".
    bool ScoringEnabled = true;
    std::string KernelDir;   // holds kernel2 and libchnUtil.so; Load: "kernel" beside the settings
    int ScoringWorkers = 1;  // packages unpacked and read at once (the kernel scores one answer at a time)
    int ScoringTimeLimit = 170;  // seconds from the request to the answer; below the seats' maxSEvalTime
    // [Dashboard]: the invigilator's live view; served only when a password is set.
    std::string DashboardListen = "127.0.0.1";
    int DashboardPort = 8080;  // 0: any free port (printed at start)
    std::string DashboardPassword;

    // Raises std::runtime_error for a missing file, a missing RoundIdentity or
    // UploadDir, or a value out of range. AWarning gets a note when the file
    // can be read by other users while it holds a password.
    static TRoomSettings Load(const std::string& AFile, std::string& AWarning);
};
