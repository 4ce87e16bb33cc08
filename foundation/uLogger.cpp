/*
 * Writes printf-formatted lines, each with time, level tag, process and thread id, to a log file,
 * standard output and standard error, as the configuration bits choose. TVondLogCfg holds the INI
 * settings; TVondLogger::Open loads them, opens a per-module lock file and opens the log for
 * appending, LogMsgV writes lines, and Close writes a footer and restores the defaults. Threads
 * share FLock, taking it shared to append and exclusively to open, close or look at the file;
 * processes of the same module coordinate through flock on the lock file when a second has passed
 * or the counted size passes the limit, and an oversized file is rolled over. GlobalLogger is a
 * never-destroyed instance behind the Global* functions.
 */
#include "foundation/uLogger.h"

#include "foundation/uRuntimeDir.h"

#include "foundation/uCodePage.h"
#include "foundation/uIniFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <string_view>
#include <vector>

#ifndef EC_VERSION_TEXT
#define EC_VERSION_TEXT ""
#endif

namespace fs = std::filesystem;

namespace {

// How often a process looks whether another one rolled the shared log over.
constexpr std::chrono::milliseconds kLookInterval{1000};

const char* const kDefaultTitle = "ZARN Platform Running Information";
const char* const kDefaultLogFile = "vond.log";
const char* const kRule = "=============================================================\r\n";

// Empty when the /proc/self/exe link cannot be read.
std::string ProgramPath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Full path of the module that holds AAddr; the program for nullptr.
std::string ModulePath(const void* AAddr) {
    // dladdr names the loaded object that contains AAddr; the name is made canonical when possible
    // and otherwise used as reported.
    if (AAddr != nullptr) {
        Dl_info info{};
        if (dladdr(AAddr, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
            std::error_code ec;
            fs::path p = fs::canonical(info.dli_fname, ec);
            return ec ? std::string(info.dli_fname) : p.string();
        }
    }
    return ProgramPath();
}

// Lock files live in the per-user private folder; the name keeps the
// named-mutex form with the characters a file name cannot hold replaced.
// Empty when there is no private folder (logging then goes on without it).
std::string LockFilePath(const std::string& AModPath) {
    // Only the module's file name is used, so modules with the same file name in different folders
    // get the same lock file.
    std::string name = "VOND_Logger_Mutex::" + fs::path(AModPath).filename().string();
    for (char& c : name)
        if (c == ':' || c == '/') c = '_';
    const std::string dir = PrivateRuntimeDir();
    return dir.empty() ? std::string() : dir + name;
}

struct TLocalTime {
    std::tm Tm{};
    int Ms = 0;
};

TLocalTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    TLocalTime t;
    localtime_r(&ts.tv_sec, &t.Tm);
    t.Ms = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

// A line's "yy/mm/dd-hh:nn:ss" and its milliseconds. The text is made once a
// second per thread: localtime_r takes the C library's time-zone lock and
// cost as much as the rest of a line.
struct TLineClock {
    const char* Seconds;
    int Ms;
};

// Returns a pointer into this thread's buffer; it stays valid until the same thread asks again in
// a later second. The milliseconds are read fresh on every call.
TLineClock LineClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    thread_local time_t cachedSec = -1;
    thread_local char cached[80] = {};  // room for any int the format could meet
    if (ts.tv_sec != cachedSec) {
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        std::snprintf(cached, sizeof(cached), "%02d/%02d/%02d-%02d:%02d:%02d", tm.tm_year % 100,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cachedSec = ts.tv_sec;
    }
    return {cached, static_cast<int>(ts.tv_nsec / 1000000)};
}

// "yy/mm/dd-hh:nn:ss zzz"
std::string LineTime(const TLocalTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02d/%02d/%02d-%02d:%02d:%02d %03d", t.Tm.tm_year % 100, t.Tm.tm_mon + 1,
                  t.Tm.tm_mday, t.Tm.tm_hour, t.Tm.tm_min, t.Tm.tm_sec, t.Ms);
    return buf;
}

// "yymmdd_hhnnsszzz"
std::string FileTime(const TLocalTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02d%02d%02d_%02d%02d%02d%03d", t.Tm.tm_year % 100, t.Tm.tm_mon + 1,
                  t.Tm.tm_mday, t.Tm.tm_hour, t.Tm.tm_min, t.Tm.tm_sec, t.Ms);
    return buf;
}

// Formats into a 512-byte stack buffer first; vsnprintf reports the full length, so a
// 700-character result is redone into a 701-byte string, then cut to 700 to drop the terminator.
// The first pass uses a copy so ap is still unread for the second.
std::string FormatV(const char* fmt, va_list ap) {
    char stack[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(stack, sizeof(stack), fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof(stack)) return std::string(stack, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = FormatV(fmt, ap);
    va_end(ap);
    return s;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// ASCII-only text is passed unchanged without calling the converter.
std::string ToAnsi(const std::string& s) {
    return IsAscii(s) ? s : Utf8ToAnsi(s);
}

// Partial writes continue from where they stopped and EINTR retries; any other error drops the
// rest silently.
void WriteFd(int fd, std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Process and thread ids are cached (each costs a system call per line); a
// forked child drops the caches.
std::atomic<unsigned> gForkGeneration{0};
std::atomic<unsigned> gPid{0};

// Runs in a forked child: the child has a new process id, and bumping the generation makes every
// thread's cached thread id stale.
void OnForkChild() {
    gPid.store(0, std::memory_order_relaxed);
    gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Registered during static initialization; if registration fails, CurrentTid asks the system on
// every call.
const bool gAtForkRegistered = pthread_atfork(nullptr, nullptr, OnForkChild) == 0;

unsigned CurrentPid() {
    // Zero means not known yet; two threads filling it at once store the same value.
    unsigned pid = gPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<unsigned>(getpid());
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

unsigned CurrentTid() {
    struct TCache {
        // ~0u differs from the starting generation 0, so the first call on each thread looks its
        // id up.
        unsigned Generation = ~0u;
        unsigned Tid = 0;
    };
    thread_local TCache cache;
    const unsigned gen = gForkGeneration.load(std::memory_order_relaxed);
    if (cache.Generation != gen || !gAtForkRegistered) {
        cache.Tid = static_cast<unsigned>(gettid());
        cache.Generation = gen;
    }
    return cache.Tid;
}

// Holds the cross-process lock for one scope. Another process holds it only
// for one line or a roll-over; one that holds it longer (stopped, or hostile)
// must not stop this process's threads: after a short wait the line is
// written without the lock.
class TFlockGuard {
  public:
    static constexpr int kWaitMs = 200;
    // A negative fd takes no lock. Busy or interrupted attempts are retried about every
    // millisecond for about kWaitMs milliseconds; any other error gives up at once. FFd is set
    // only on success, so the destructor unlocks only what it locked.
    explicit TFlockGuard(int fd) {
        if (fd < 0) return;
        for (int waited = 0;; ++waited) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                FFd = fd;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            if (waited >= kWaitMs) return;
            ::usleep(1000);
        }
    }
    ~TFlockGuard() {
        if (FFd >= 0) ::flock(FFd, LOCK_UN);
    }
    TFlockGuard(const TFlockGuard&) = delete;
    TFlockGuard& operator=(const TFlockGuard&) = delete;

  private:
    int FFd{-1};
};

}  // namespace

const char* VondLogLevelTag(int ALevel) {
    static const char* const kTags[] = {"UNK", "ERR", "WAN", "INF", "VBS", "PRF", "DBG"};
    // A single level bit maps by its position: 1 gives "ERR", 4 gives ceilLog2 2 and "INF", 32
    // gives "DBG"; 0, negatives and values above 32 give "UNK".
    if (ALevel <= 0 || ALevel > vll_Debug) return kTags[0];
    int ceilLog2 = 0;
    while ((1 << ceilLog2) < ALevel) ++ceilLog2;
    return kTags[ceilLog2 + 1];
}

// ---- TVondLogCfg --------------------------------------------------------

void TVondLogCfg::Reset() {
    FFlushAll = false;
    FOverWrite = false;
    FOutput = vlo_File;
    FMaxSize = 10000000;
    FLevel = vll_Error | vll_Warning | vll_Info;
    FLogFile = kDefaultLogFile;
    FTitle = kDefaultTitle;
}

bool TVondLogCfg::Open(const std::string& szCfgFile, const std::string& szSection) {
    std::error_code ec;
    // Returns false before any field changes when the path is not a regular file; after that, keys
    // missing from the section take the defaults rather than the earlier values.
    if (!fs::is_regular_file(szCfgFile, ec)) return false;
    TIniFile ini(szCfgFile);
    if (!ini.Exists()) return false;
    const std::string section = szSection.empty() ? "logger" : szSection;
    FFlushAll = ini.ReadInteger(section, "flush", 0) != 0;
    FOverWrite = ini.ReadInteger(section, "overwrite", 0) != 0;
    FMaxSize = ini.ReadInteger(section, "maxsize", 10000000);
    FOutput = ini.ReadInteger(section, "output", vlo_File);
    FLevel = ini.ReadInteger(section, "level", vll_Error | vll_Warning | vll_Info);
    FTitle = ini.ReadString(section, "title", kDefaultTitle);
    FLogFile = ini.ReadString(section, "file", kDefaultLogFile);
    FCfgFile = szCfgFile;
    return true;
}

// ---- TVondLogger --------------------------------------------------------

TVondLogger::TVondLogger() = default;

TVondLogger::~TVondLogger() {
    Close();
}

bool TVondLogger::Open(const std::string& szFile, bool bCfgOrLog, const std::string& szSection,
                       const void* hMod) {
    // Close takes FLock itself and std::shared_mutex is not recursive, so it must run before the
    // lock below.
    Close();
    std::lock_guard<std::shared_mutex> lock(FLock);
    FModPath = ModulePath(hMod);
    const std::string lockFile = LockFilePath(FModPath);
    // Opened read-only since flock needs only a descriptor; O_NOFOLLOW refuses a symbolic link at
    // that name. A failed open leaves -1 and TFlockGuard then takes no lock.
    FLockFd =
        lockFile.empty() ? -1 : ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const fs::path modDir = fs::path(FModPath).parent_path();

    if (bCfgOrLog) {
        std::error_code ec;
        // A settings file that exists is used where it is; otherwise only its file name is looked
        // for beside the module.
        fs::path ini =
            fs::exists(szFile, ec) ? fs::absolute(szFile, ec) : modDir / fs::path(szFile).filename();
        FCfg.Open(ini.string(), szSection);
    } else {
        FCfg.SetLogFile(szFile);
    }
    // Refreshes the atomic copies that LogMsgV reads without the lock.
    FOutputBits = FCfg.Output();
    FLevelBits = FCfg.Level();
    FFlushAllFlag = FCfg.FlushAll();
    if ((FCfg.Output() & vlo_File) == 0) return true;

    fs::path logPath(FCfg.LogFile());
    if (logPath.is_relative()) logPath = modDir / logPath;
    FLogPath = logPath.lexically_normal().string();

    // The flock covers opening and the header, so those lines do not interleave with another
    // process's lines or a roll-over.
    TFlockGuard flock(FLockFd);
    struct stat st {};
    const bool existed = ::stat(FLogPath.c_str(), &st) == 0;
    // Appending (O_APPEND) under the lock lets other processes of the same
    // program share the file line by line.
    FFileHandle = ::open(FLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (FFileHandle < 0) {
        FLogPath.clear();
        return false;
    }
    if (::fstat(FFileHandle, &st) != 0) {
        CloseFile();
        return false;
    }
    // Logs name examinees and seats: an older log open to others is closed to them.
    if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) ::fchmod(FFileHandle, st.st_mode & 0700);
    // The identity is remembered so FollowPath can tell when the path names a different file.
    FFileIno = st.st_ino;
    FFileDev = st.st_dev;
    // A non-empty file gets a line break first, separating the new header from earlier content.
    if (st.st_size > 0 && !WriteAll("\r\n")) {
        CloseFile();
        return false;
    }
    WriteLogHeader(!existed);
    // WriteLogHeader closes the file when its write fails.
    if (FFileHandle < 0) return false;
    return true;
}

void TVondLogger::Close() {
    std::lock_guard<std::shared_mutex> lock(FLock);
    if (FFileHandle >= 0) {
        TFlockGuard flock(FLockFd);
        // Follows a roll-over by another process first, so the footer goes to the file now at the
        // path.
        FollowPath();
        if (FFileHandle >= 0) WriteLogFooter(true);
        CloseFile();
    }
    if (FLockFd >= 0) {
        ::close(FLockFd);
        FLockFd = -1;
    }
    // The defaults include file output, but with no handle open LogMsgV writes no file lines.
    FCfg.Reset();
    FOutputBits = FCfg.Output();
    FLevelBits = FCfg.Level();
    FFlushAllFlag = FCfg.FlushAll();
}

void TVondLogger::Flush() {
    std::lock_guard<std::shared_mutex> lock(FLock);
    if (FFileHandle >= 0) ::fdatasync(FFileHandle);
}

TVondLogCfg TVondLogger::Cfg() const {
    std::lock_guard<std::shared_mutex> lock(FLock);
    return FCfg;
}

bool TVondLogger::IsFileOpen() const {
    std::lock_guard<std::shared_mutex> lock(FLock);
    return FFileHandle >= 0;
}

std::string TVondLogger::LogFilePath() const {
    std::lock_guard<std::shared_mutex> lock(FLock);
    return FFileHandle >= 0 ? FLogPath : std::string();
}

void TVondLogger::CloseFile() {
    if (FFileHandle >= 0) ::close(FFileHandle);
    FFileHandle = -1;
    FFileIno = FFileDev = 0;
}

// With O_APPEND each write call lands at the current end; a partial write continues as a second
// append.
bool TVondLogger::WriteAll(std::string_view AData) {
    size_t done = 0;
    while (done < AData.size()) {
        ssize_t n = ::write(FFileHandle, AData.data() + done, AData.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void TVondLogger::WriteLogHeader(bool ACreated) {
    const std::string ver = EC_VERSION_TEXT;
    const int pid = static_cast<int>(getpid());
    std::string h = kRule;
    h += "\tMorvex log file\r\n";
    h += "\tSubject : " + FCfg.Title() + "\r\n";
    h += Format(ACreated ? "\tCreated-Time: %s\r\n" : "\tContinued-Time: %s\r\n", LineTime(Now()).c_str());
    h += Format("\tApplication: %s\r\n", ProgramPath().c_str());
    h += Format("\tModule: %s\r\n", FModPath.c_str());
    // The pid is shown in decimal and in hex of at least four digits.
    h += Format("\tPID: %d (0x%4.4X) App ver: %s, Module ver: %s\r\n", pid, pid, ver.c_str(), ver.c_str());
    h += kRule;
    if (!WriteAll(ToAnsi(h))) CloseFile();
}

void TVondLogger::WriteLogFooter(bool AEnd) {
    const int pid = static_cast<int>(getpid());
    std::string f = kRule;
    f += Format(AEnd ? "\t%s End-Time: %s\r\n" : "\t%s Continue-Time: %s\r\n", FCfg.Title().c_str(),
                LineTime(Now()).c_str());
    f += Format("\tPID: %d (0x%4.4X)\r\n", pid, pid);
    f += kRule;
    WriteAll(ToAnsi(f));
}

long long TVondLogger::FollowPath() {
    struct stat st {};
    // Same device and inode: the file in use is still the one at the path, so its current size is
    // returned.
    if (::stat(FLogPath.c_str(), &st) == 0 && st.st_ino == FFileIno && st.st_dev == FFileDev)
        return st.st_size;
    // Another process rolled the file over (or it was removed): continue in
    // the file that now has the name.
    CloseFile();
    const bool existed = ::stat(FLogPath.c_str(), &st) == 0;
    FFileHandle = ::open(FLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (FFileHandle < 0 || ::fstat(FFileHandle, &st) != 0) {
        CloseFile();
        return -1;
    }
    FFileIno = st.st_ino;
    FFileDev = st.st_dev;
    // Only a file this call created gets a header.
    if (!existed) WriteLogHeader(false);
    return FFileHandle >= 0 && ::fstat(FFileHandle, &st) == 0 ? st.st_size : -1;
}

void TVondLogger::RollOver() {
    // Overwriting empties the file in place, so the other processes appending
    // to it go on in the same file and lose nothing.
    if (FCfg.OverWrite() && ::ftruncate(FFileHandle, 0) == 0) {
        WriteLogHeader(false);
        return;
    }
    WriteLogFooter(false);
    CloseFile();
    bool kept = false;
    if (!FCfg.OverWrite()) {
        fs::path stem = fs::path(FLogPath);
        stem.replace_extension();
        // A rolled file keeps the log's path without extension plus a time stamp: "x/app.log"
        // becomes "x/app_yymmdd_hhnnsszzz.log", then "..._1.log" up to "..._99.log" when that name
        // is taken.
        const std::string base = stem.string() + "_" + FileTime(Now());
        // Never replace an earlier rolled file that got the same time stamp.
        for (int i = 0; i < 100 && !kept; ++i) {
            std::string target = i == 0 ? base + ".log" : base + "_" + std::to_string(i) + ".log";
            // RENAME_NOREPLACE fails with EEXIST instead of replacing an existing file; any other
            // error ends the attempts.
            if (::renameat2(AT_FDCWD, FLogPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
                kept = true;
            } else if (errno != EEXIST) {
                break;
            }
        }
    }
    // When the old file was not kept, either in overwrite mode after a failed truncate or when no
    // rename succeeded, it is removed and a new file is created at the path.
    if (!kept) ::unlink(FLogPath.c_str());
    FFileHandle = ::open(FLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    if (FFileHandle < 0 || ::fstat(FFileHandle, &st) != 0) {
        CloseFile();
        return;
    }
    FFileIno = st.st_ino;
    FFileDev = st.st_dev;
    WriteLogHeader(false);
}

void TVondLogger::LogMsgV(int ALevel, const char* fmt, va_list ap) {
    const int output = FOutputBits.load(std::memory_order_relaxed);
    // Bits are read without the lock; a line whose level bit is off, or with no output set, costs
    // no formatting.
    if (output == 0 || (FLevelBits.load(std::memory_order_relaxed) & ALevel) == 0) return;
    // The usual line is made in one buffer on the stack, header and text; a
    // longer one goes through the heap.
    char stackLine[1024];
    std::string longLine;
    std::string_view line;
    const TLineClock clock = LineClock();
    // Header such as "[yy/mm/dd-hh:nn:ss 042][INF][Px04D2][Tx04D3] "; %4.4X pads ids to four hex
    // digits, so 1234 prints as 04D2.
    const int head =
        std::snprintf(stackLine, sizeof(stackLine), "[%s %03d][%s][Px%4.4X][Tx%4.4X] ", clock.Seconds,
                      clock.Ms, VondLogLevelTag(ALevel), CurrentPid(), CurrentTid());
    if (head < 0 || static_cast<size_t>(head) >= sizeof(stackLine)) return;
    {
        // vsnprintf writes at most room-1 characters plus a terminator, so n < room means the text
        // fit, and the two spare bytes then hold CR and LF. With head 40, room is 982 and a
        // 981-character text ends the line at index 1022 of 1024.
        const size_t room = sizeof(stackLine) - static_cast<size_t>(head) - 2;  // 2: "\r\n"
        va_list copy;
        va_copy(copy, ap);
        const int n = std::vsnprintf(stackLine + head, room, fmt, copy);
        va_end(copy);
        if (n < 0) return;
        if (static_cast<size_t>(n) < room) {
            stackLine[head + n] = '\r';
            stackLine[head + n + 1] = '\n';
            line = std::string_view(stackLine, static_cast<size_t>(head) + static_cast<size_t>(n) + 2);
        } else {
            // Too long: the header is kept and the text formatted again from ap, untouched because
            // the first pass used a copy.
            longLine.assign(stackLine, static_cast<size_t>(head));
            longLine += FormatV(fmt, ap);
            longLine += "\r\n";
            line = longLine;
        }
    }
    bool wrote = false;
    if (output & vlo_File) {
        std::string converted;
        std::string_view bytes = line;
        // Converted before any lock is taken, so the conversion does not hold up other threads.
        if (!IsAscii(line)) {
            converted = Utf8ToAnsi(std::string(line));
            bytes = converted;
        }
        const auto size = static_cast<long long>(bytes.size());
        bool looked = false;
        {
            // The usual line: appended beside the other threads' lines.
            std::shared_lock<std::shared_mutex> lock(FLock);
            if (FFileHandle < 0) {
                looked = true;
            } else if (std::chrono::steady_clock::now() < FNextLook &&
                       FKnownSize + FWrittenSince.load(std::memory_order_relaxed) <= FCfg.MaxSize()) {
                looked = true;
                wrote = WriteAll(bytes);
                if (wrote) FWrittenSince.fetch_add(size, std::memory_order_relaxed);
            }
        }
        if (!looked) {
            std::lock_guard<std::shared_mutex> lock(FLock);
            if (FFileHandle >= 0) {
                const auto now = std::chrono::steady_clock::now();
                // Checked again, since another thread may have looked or rolled the file between
                // the two locks.
                if (now >= FNextLook || FKnownSize + FWrittenSince.load() > FCfg.MaxSize()) {
                    TFlockGuard flock(FLockFd);
                    FKnownSize = FollowPath();
                    // Rolls only when the size is above MaxSize; the size is then read from the
                    // new file, 0 when none is open.
                    if (FKnownSize > FCfg.MaxSize()) {
                        RollOver();
                        struct stat st {};
                        FKnownSize = FFileHandle >= 0 && ::fstat(FFileHandle, &st) == 0 ? st.st_size : 0;
                    }
                    FWrittenSince.store(0);
                    FNextLook = now + kLookInterval;
                }
                if (FFileHandle >= 0) wrote = WriteAll(bytes);
                if (wrote) FWrittenSince.fetch_add(size);
            }
        }
    }
    // Console and standard error get the UTF-8 line, not the converted bytes, and need no lock.
    if ((output & vlo_Console) && ::isatty(STDOUT_FILENO)) WriteFd(STDOUT_FILENO, line);
    if (output & vlo_Debugger) WriteFd(STDERR_FILENO, line);
    // Only a line that reached the file is flushed. Flush takes FLock exclusively, so this must
    // run after both lock scopes above have ended.
    if (wrote &&
        (ALevel == vll_Error || ALevel == vll_Warning || FFlushAllFlag.load(std::memory_order_relaxed)))
        Flush();
}

void TVondLogger::LogMsg(int ALevel, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogMsgV(ALevel, fmt, ap);
    va_end(ap);
}

#define EC_VOND_LOG_METHOD(name, level)            \
    void TVondLogger::name(const char* fmt, ...) { \
        va_list ap;                                \
        va_start(ap, fmt);                         \
        LogMsgV(level, fmt, ap);                   \
        va_end(ap);                                \
    }
EC_VOND_LOG_METHOD(LogError, vll_Error)
EC_VOND_LOG_METHOD(LogWarning, vll_Warning)
EC_VOND_LOG_METHOD(LogInfo, vll_Info)
EC_VOND_LOG_METHOD(LogVerbose, vll_Verbose)
EC_VOND_LOG_METHOD(LogPerf, vll_Perf)
EC_VOND_LOG_METHOD(LogDebug, vll_Debug)
#undef EC_VOND_LOG_METHOD

// ---- process-wide -------------------------------------------------------

TVondLogger& GlobalLogger() {
    // Built on first use and never destroyed: static destructors of other
    // units may still log during exit.
    union THolder {
        TVondLogger Logger;
        // A union does not destroy its member, and its empty destructor leaves the logger alive
        // past exit; the function-local static is built once even when threads race to it.
        THolder() : Logger() {}
        ~THolder() {}  // NOLINT(modernize-use-equals-default): the union must not destroy the logger
    };
    static THolder holder;
    return holder.Logger;
}

bool OpenGlobalLog(const std::string& szFile, bool bCfgOrLog, const std::string& szSection,
                   const void* hMod) {
    return GlobalLogger().Open(szFile, bCfgOrLog, szSection, hMod);
}

void CloseGlobalLog() {
    GlobalLogger().Close();
}

#define EC_GLOBAL_LOG_FN(name, level)           \
    void name(const char* fmt, ...) {           \
        va_list ap;                             \
        va_start(ap, fmt);                      \
        GlobalLogger().LogMsgV(level, fmt, ap); \
        va_end(ap);                             \
    }
// Only these four levels have process-wide shortcuts.
EC_GLOBAL_LOG_FN(GlobalLogError, vll_Error)
EC_GLOBAL_LOG_FN(GlobalLogWarning, vll_Warning)
EC_GLOBAL_LOG_FN(GlobalLogInfo, vll_Info)
EC_GLOBAL_LOG_FN(GlobalLogVerbose, vll_Verbose)
#undef EC_GLOBAL_LOG_FN
