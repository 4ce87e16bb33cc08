/*
 * Reads the room's INI file into TRoomSettings. Each key falls back to the struct's default, or to
 * an empty string for the secrets and values that must be given. The values are then
 * range-checked, relative Roster and KernelDir paths are resolved against the settings file's
 * folder, and a warning is set when a file holding passwords is open to group or others. Any
 * invalid value throws std::runtime_error naming the file and the key.
 */
#include "room/uRoomSettings.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "content/uCompress7z.h"
#include "foundation/uIniFile.h"

TRoomSettings TRoomSettings::Load(const std::string& AFile, std::string& AWarning) {
    // AWarning is cleared first so the caller sees it empty whenever no warning applies.
    AWarning.clear();
    TIniFile ini(AFile);
    // A missing file is an error, not a room running on defaults.
    if (!ini.Exists()) throw std::runtime_error("settings file " + AFile + " not found");
    TRoomSettings s;
    s.RedisHost = ini.ReadString("Redis", "Host", s.RedisHost);
    s.RedisPort = ini.ReadInteger("Redis", "Port", s.RedisPort);
    s.RedisPassword = ini.ReadString("Redis", "Password", "");
    s.RoundIdentity = ini.ReadString("Round", "Identity", "");
    s.StartPhase = ini.ReadInteger("Round", "StartPhase", s.StartPhase);
    s.FtpIP = ini.ReadString("Ftp", "IP", s.FtpIP);
    s.FtpPort = ini.ReadInteger("Ftp", "Port", s.FtpPort);
    s.FtpUserName = ini.ReadString("Ftp", "UserName", "");
    s.FtpPassword = ini.ReadString("Ftp", "Password", "");
    s.PhotoPath = ini.ReadString("Ftp", "PhotoPath", s.PhotoPath);
    s.UploadDir = ini.ReadString("Ftp", "UploadDir", "");
    s.ToolPath = ini.ReadString("Archive", "ToolPath", s.ToolPath);
    // An absent key falls back to TCompress7z's built-in password, not to the struct's empty
    // default.
    s.PackagePassword = ini.ReadString("Archive", "PackagePassword", TCompress7z::kBuiltInPassword);
    s.Roster = ini.ReadString("Room", "Roster", "");
    s.ControlChannel = ini.ReadString("Room", "ControlChannel", s.ControlChannel);
    s.Workers = ini.ReadInteger("Room", "Workers", s.Workers);
    s.HistoryLength = ini.ReadInteger("Room", "HistoryLength", s.HistoryLength);
    s.ScoringEnabled = ini.ReadBool("Scoring", "Enabled", s.ScoringEnabled);
    // The default is the relative "kernel", which is resolved below to a folder beside the
    // settings file.
    s.KernelDir = ini.ReadString("Scoring", "KernelDir", "kernel");
    s.ScoringWorkers = ini.ReadInteger("Scoring", "Workers", s.ScoringWorkers);
    s.ScoringTimeLimit = ini.ReadInteger("Scoring", "TimeLimit", s.ScoringTimeLimit);
    s.DashboardListen = ini.ReadString("Dashboard", "Listen", s.DashboardListen);
    s.DashboardPort = ini.ReadInteger("Dashboard", "Port", s.DashboardPort);
    s.DashboardPassword = ini.ReadString("Dashboard", "Password", "");

    const std::string where = "settings " + AFile + ": ";
    if (s.RoundIdentity.empty()) throw std::runtime_error(where + "[Round] Identity is required");
    if (s.UploadDir.empty()) throw std::runtime_error(where + "[Ftp] UploadDir is required");
    if (s.StartPhase < 1 || s.StartPhase > 8)
        throw std::runtime_error(where + "[Round] StartPhase must be 1..8");
    if (s.RedisPort < 1 || s.RedisPort > 65535) throw std::runtime_error(where + "[Redis] Port out of range");
    if (s.FtpPort < 1 || s.FtpPort > 65535) throw std::runtime_error(where + "[Ftp] Port out of range");
    if (s.Workers < 1 || s.Workers > 64) throw std::runtime_error(where + "[Room] Workers must be 1..64");
    if (s.HistoryLength < 1) throw std::runtime_error(where + "[Room] HistoryLength must be positive");
    // Only the dashboard port may be 0, which means any free port.
    if (s.DashboardPort < 0 || s.DashboardPort > 65535)
        throw std::runtime_error(where + "[Dashboard] Port out of range");
    if (s.ControlChannel.empty()) throw std::runtime_error(where + "[Room] ControlChannel must not be empty");
    if (s.ScoringWorkers < 1 || s.ScoringWorkers > 16)
        throw std::runtime_error(where + "[Scoring] Workers must be 1..16");
    if (s.ScoringTimeLimit < 5 || s.ScoringTimeLimit > 3600)
        throw std::runtime_error(where + "[Scoring] TimeLimit must be 5..3600 seconds");
    // For a bare file name such as examroom.ini, parent_path is empty, so base / Roster stays
    // relative to the working directory.
    const std::filesystem::path base = std::filesystem::path(AFile).parent_path();
    if (!s.Roster.empty() && std::filesystem::path(s.Roster).is_relative())
        s.Roster = (base / s.Roster).string();
    if (!s.KernelDir.empty() && std::filesystem::path(s.KernelDir).is_relative())
        s.KernelDir = (base / s.KernelDir).string();

    struct stat st {};
    // The permission check runs only when at least one password is set.
    const bool secrets = !s.RedisPassword.empty() || !s.FtpPassword.empty() || !s.DashboardPassword.empty();
    // Any group or other permission bit triggers the warning, so mode 0640 warns and 0600 does
    // not; a failing stat gives no warning.
    if (secrets && ::stat(AFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        AWarning = AFile + " holds passwords and can be read by other users (chmod 600 it)";
    return s;
}
