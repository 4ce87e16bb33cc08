// Process-wide log. Any thread may call the Global* functions; the format is
// printf-style and checked at compile time. Texts are UTF-8; the file holds
// them in the system ANSI code page.
//
// Settings come from one section of an INI file (LogCfg.ini). The file is
// shared between threads and between processes of the same program file
// through an flock-ed lock file; it rolls over at a size limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

// Level bit values; the tag of each line comes from the level.
enum TVondLogLevel : int {
    vll_Error = 1,
    vll_Warning = 2,
    vll_Info = 4,
    vll_Verbose = 8,
    vll_Perf = 16,
    vll_Debug = 32,
};

// Output bit values.
enum TVondLogOutput : int {
    vlo_File = 1,
    vlo_Console = 2,   // standard output, only when it is a terminal
    vlo_Debugger = 4,  // the debug channel: standard error
};

// Three-letter tag of a level value ("UNK" outside the six level bits).
const char* VondLogLevelTag(int ALevel);

class TVondLogCfg {
  public:
    TVondLogCfg() { Reset(); }

    // Reads the section (empty = "logger") of the INI file; false, with the
    // fields unchanged, when the file does not exist.
    bool Open(const std::string& szCfgFile, const std::string& szSection);
    // Every field except CfgFile back to its default.
    void Reset();

    const std::string& Title() const { return FTitle; }
    long long MaxSize() const { return FMaxSize; }
    bool OverWrite() const { return FOverWrite; }
    int Output() const { return FOutput; }
    int Level() const { return FLevel; }
    bool FlushAll() const { return FFlushAll; }
    const std::string& CfgFile() const { return FCfgFile; }
    const std::string& LogFile() const { return FLogFile; }
    void SetLogFile(const std::string& AValue) { FLogFile = AValue; }

  private:
    bool FFlushAll = false;
    bool FOverWrite = false;
    int FOutput = vlo_File;
    long long FMaxSize = 10000000;
    int FLevel = vll_Error | vll_Warning | vll_Info;
    std::string FLogFile;
    std::string FTitle;
    std::string FCfgFile;
};

class TVondLogger {
  public:
    TVondLogger();
    virtual ~TVondLogger();
    TVondLogger(const TVondLogger&) = delete;
    TVondLogger& operator=(const TVondLogger&) = delete;

    // Opens the log. bCfgOrLog true: szFile is the INI file (a missing one
    // leaves the defaults); false: szFile is the log file itself. hMod is any
    // address inside the module that names the lock and anchors relative
    // paths; nullptr = the program. False when the lock or the log file
    // cannot be had; logging then goes only to the other outputs.
    bool Open(const std::string& szFile, bool bCfgOrLog, const std::string& szSection,
              const void* hMod = nullptr);
    // Footer, file closed, lock released, settings back to the defaults.
    void Close();
    // Flushes the file to the storage device.
    void Flush();

    void LogMsg(int ALevel, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void LogMsgV(int ALevel, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
    void LogError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogWarning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogInfo(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogVerbose(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogPerf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogDebug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // The settings in force (copy, as another thread may reopen the log).
    TVondLogCfg Cfg() const;
    bool IsFileOpen() const;
    // Full path of the log file while one is open.
    std::string LogFilePath() const;

  private:
    // The following run with FLock held exclusively, or shared where a line
    // is written (and the flock taken where noted).
    bool WriteAll(std::string_view AData);
    void WriteLogHeader(bool ACreated);
    void WriteLogFooter(bool AEnd);
    void RollOver();
    // Reopens the path when another process rolled the file over; the size
    // of the file in use, -1 when none.
    long long FollowPath();
    void CloseFile();

    // In-process (flock is per open file description): held shared while a
    // line is appended, exclusively to open, close, look at or roll the file.
    mutable std::shared_mutex FLock;
    TVondLogCfg FCfg;
    std::string FModPath;  // full path of the module
    std::string FLogPath;  // full path of the open log file
    int FLockFd = -1;      // the named lock file, held while open
    int FFileHandle = -1;  // the log file; -1 = no file output
    unsigned long long FFileIno = 0;
    unsigned long long FFileDev = 0;
    // Lines are appended (O_APPEND: one write is one atomic append, whoever
    // else appends) without the cross-process lock. The file is looked at
    // again under the lock (another process may have rolled it over) at most
    // this often, and whenever our own count says it may be full.
    long long FKnownSize = 0;                 // its size when last looked at
    std::atomic<long long> FWrittenSince{0};  // bytes we appended since
    std::chrono::steady_clock::time_point FNextLook{};
    // Copies for the lock-free checks of LogMsg.
    std::atomic<int> FOutputBits{vlo_File};
    std::atomic<int> FLevelBits{vll_Error | vll_Warning | vll_Info};
    std::atomic<bool> FFlushAllFlag{false};
};

// The one process-wide logger; never destroyed, so lines logged from static
// destructors still find it.
TVondLogger& GlobalLogger();

bool OpenGlobalLog(const std::string& szFile, bool bCfgOrLog, const std::string& szSection,
                   const void* hMod = nullptr);
void CloseGlobalLog();

void GlobalLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GlobalLogWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GlobalLogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GlobalLogVerbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
