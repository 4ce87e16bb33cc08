/*
 * Process-wide helpers: a closing flag and an event-pumping wait for the main thread, text
 * splitting, deleting and moving files by wildcard, single-instance locks, IPv4 and MAC lookups,
 * starting and killing programs, and small formatters. Process lookup scans /proc, reading each
 * pid's stat line and exe link; killing sends SIGKILL, then polls until the pid is gone or reused.
 * SyncDelay and WakeSyncDelay work as a pair: the wait blocks in the Qt event loop, and another
 * thread posts an empty task to make it check its condition again. The shared state is the focus
 * handler, guarded by a mutex, and the closing flag, which is atomic.
 */
#include "foundation/uCommFunc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "foundation/uProcess.h"
#include "foundation/uRuntimeDir.h"

namespace fs = std::filesystem;

namespace {

// Set by SetAppClosing or by the application's aboutToQuit, and cleared when that application
// object is destroyed, so a later application does not start out closing.
std::atomic<bool> GAppClosing{false};

// Separates the arguments of RunExeFile: blanks and control characters.
bool IsArgSeparator(char c) {
    // Every byte up to and including space separates, so tabs and newlines act like blanks; bytes
    // of non-ASCII characters are above 0x7F and never separate.
    return static_cast<unsigned char>(c) <= ' ';
}

// Once per application object: its quit marks the application as closing.
void HookApplication(QCoreApplication* AApp) {
    // The QPointer becomes null when the hooked application is destroyed, so a new application
    // object is hooked even if it lands at the same address.
    static QPointer<QCoreApplication> hooked;
    if (hooked == AApp) return;
    hooked = AApp;
    QObject::connect(AApp, &QCoreApplication::aboutToQuit, [] { GAppClosing = true; });
    QObject::connect(AApp, &QObject::destroyed, [] { GAppClosing = false; });
}

// Entries of the directory of AMask whose names match its last part. A mask of
// "*.*" matches every name (also names without a dot), as the file managers do.
bool ListMask(const std::string& AMask, std::vector<fs::path>& AOut) {
    const fs::path mask(AMask);
    fs::path dir = mask.parent_path();
    std::string pattern = mask.filename().string();
    if (dir.empty()) dir = ".";
    if (pattern.empty()) return false;
    if (pattern == "*.*") pattern = "*";
    std::error_code ec;
    // A missing directory is not an error: nothing matches and the listing succeeds.
    if (!fs::is_directory(dir, ec)) return true;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // FNM_CASEFOLD ignores case, so a mask ending in "*.TXT" also takes "a.txt".
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) AOut.push_back(it->path());
    }
    // False when the walk stopped on an error; entries found before the error stay in AOut.
    return !ec;
}

// ---- /proc scanning

struct TProcInfo {
    pid_t Pid = 0;
    unsigned long long StartTime = 0;
    char State = '?';
    std::string Comm;
};

bool ReadProcStat(pid_t APid, TProcInfo& AInfo) {
    std::ifstream f("/proc/" + std::to_string(APid) + "/stat");
    std::string line;
    if (!f || !std::getline(f, line)) return false;
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // ends it and the numbered fields are read after it.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    AInfo.Pid = APid;
    AInfo.Comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    rest >> AInfo.State;
    // Fields after the state: ppid(4) ... starttime(22); state was field 3.
    for (int i = 4; i <= 22 && rest >> field; ++i) {
        // The start time, in clock ticks since boot, identifies one process together with the pid;
        // stoull throws on a malformed field, and the public callers catch it.
        if (i == 22) AInfo.StartTime = std::stoull(field);
    }
    return true;
}

std::string ReadExeLink(pid_t APid) {
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/" + std::to_string(APid) + "/exe", ec);
    if (ec) return {};
    std::string s = target.string();
    const std::string deleted = " (deleted)";
    // The kernel appends " (deleted)" when the executable was removed or replaced on disk;
    // dropping the suffix lets a running copy of a replaced program still match its path.
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
        s.resize(s.size() - deleted.size());
    }
    return s;
}

// The executable name a caller means: the file-name part, without ".exe".
std::string ProgramName(const std::string& AExeName) {
    std::string name = Trim(AExeName);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // Example: "C:\App\Exam.EXE" gives "Exam"; the suffix is matched regardless of case, and a
    // name that is only ".exe" is kept as it stands.
    if (name.size() > 4 && LowerCase(name.substr(name.size() - 4)) == ".exe") name.resize(name.size() - 4);
    return name;
}

template <class Match>
std::vector<TProcInfo> FindProcesses(Match AMatch) {
    std::vector<TProcInfo> found;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only numeric entries of /proc are processes; the caller's own process is skipped so it
        // can never be matched or killed, and zombie or dead entries are left out.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        TProcInfo info;
        if (!ReadProcStat(pid, info) || info.State == 'Z' || info.State == 'X') continue;
        if (AMatch(info)) found.push_back(info);
    }
    return found;
}

std::vector<TProcInfo> FindByName(const std::string& AExeName) {
    const std::string want = ProgramName(AExeName);
    if (want.empty()) return {};
    return FindProcesses([&want](const TProcInfo& AInfo) {
        const std::string exe = ReadExeLink(AInfo.Pid);
        // The file name of the resolved executable must equal the wanted name exactly, case
        // included.
        if (!exe.empty()) return fs::path(exe).filename().string() == want;
        // No access to the link (another user's process): the kernel keeps 15 characters of the name.
        return AInfo.Comm == want.substr(0, 15);
    });
}

std::vector<TProcInfo> FindByPath(const std::string& AExePath) {
    std::error_code ec;
    // weakly_canonical resolves symlinks and dot parts, as the kernel does for the exe link, so a
    // path reached through a symlink still matches; a failed resolution matches nothing.
    const std::string want = fs::weakly_canonical(fs::path(AExePath), ec).string();
    if (ec || want.empty()) return {};
    return FindProcesses([&want](const TProcInfo& AInfo) { return ReadExeLink(AInfo.Pid) == want; });
}

// Gone: no such process, a zombie, or the pid now names a newer process.
bool ProcessGone(const TProcInfo& AInfo) {
    TProcInfo now;
    if (!ReadProcStat(AInfo.Pid, now)) return true;
    // A changed start time means the pid now belongs to a newer process, so the killed one counts
    // as gone.
    return now.State == 'Z' || now.State == 'X' || now.StartTime != AInfo.StartTime;
}

// A killed process normally goes within milliseconds; one stuck in the
// kernel (a hung disk, a dead NFS server) must not hang its caller.
constexpr auto kKillWait = std::chrono::seconds(10);

bool KillAll(const std::vector<TProcInfo>& AProcs) {
    // The result follows the last process in the list; an empty list gives false.
    bool result = false;
    for (const TProcInfo& p : AProcs) {
        // SIGKILL cannot be caught, so the only thing left is to wait: each process is polled
        // every 10 ms until it is gone or kKillWait has passed.
        result = ::kill(p.Pid, SIGKILL) == 0;
        if (!result) continue;
        const auto deadline = std::chrono::steady_clock::now() + kKillWait;
        while (!ProcessGone(p)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                GlobalLogError("KillProcess: process %d has not ended %lld s after SIGKILL",
                               static_cast<int>(p.Pid), static_cast<long long>(kKillWait.count()));
                result = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return result;
}

std::mutex GFocusMutex;
// Set through SetForceFocusHandler; GFocusMutex guards replacing it against ForceFocus copying it.
TForceFocusHandler GFocusHandler;

}  // namespace

void SetAppClosing(bool AValue) {
    GAppClosing = AValue;
}

bool IsAppClosing() {
    // closingDown also covers the time after the application object has begun its destruction.
    return GAppClosing || QCoreApplication::closingDown();
}

void SyncDelay(int Param1, int Param2, const TSyncDelayDone& IsDone) {
    GlobalLogInfo("SyncDelay begin");
    QCoreApplication* app = QCoreApplication::instance();
    // Only the application's own thread pumps events; on any other thread, or with no application,
    // the call returns at once without checking IsDone.
    if (app != nullptr && QThread::currentThread() == app->thread()) {
        HookApplication(app);
        // The loop stops when IsDone reports true, when IsDone is empty, or when the application
        // is closing. WaitForMoreEvents blocks until some event arrives, so a condition changed by
        // another thread is seen only after WakeSyncDelay or some other event.
        while (!IsAppClosing() && IsDone && !IsDone(Param1, Param2)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    GlobalLogInfo("SyncDelay end");
}

void WakeSyncDelay() {
    // An empty task posted to the main thread wakes a SyncDelay blocked in WaitForMoreEvents so it
    // checks IsDone again; a call from the main thread posts nothing.
    if (!IsMainThread()) PostToMain([] {});
}

std::vector<std::string> SplitByDelimiter(const std::string& Text, const std::string& Delimiter) {
    std::vector<std::string> list;
    // Text that is empty or only blanks gives an empty list; an empty Delimiter gives the whole
    // Text as one item.
    if (Trim(Text).empty()) return list;
    if (Delimiter.empty()) {
        list.push_back(Text);
        return list;
    }
    // Matching ignores case: positions are found in the lowered copies and the pieces are cut from
    // the original, so "aXbxc" split by "x" gives "a", "b" and "c".
    const std::string lowText = LowerCase(Text);
    const std::string lowDelim = LowerCase(Delimiter);
    size_t from = 0;
    for (size_t at = lowText.find(lowDelim); at != std::string::npos; at = lowText.find(lowDelim, from)) {
        list.push_back(Text.substr(from, at - from));
        from = at + Delimiter.size();
    }
    // The rest after the last delimiter is always added, so "a,b," split by "," ends with an empty
    // item.
    list.push_back(Text.substr(from));
    return list;
}

bool DeleteDirectory(const std::string& Path, bool DeleteSelf) {
    try {
        if (Path.empty()) return true;
        const fs::path dir(Path);
        std::error_code ec;
        // An empty path or one that is not a directory counts as already deleted.
        if (!fs::is_directory(dir, ec)) return true;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            // A symlink to a directory is removed as a link; the walk never follows it into its
            // target.
            if (entry.is_directory() && !entry.is_symlink()) {
                // A failure inside the nested call is logged there and does not stop this walk.
                DeleteDirectory(entry.path().string(), true);
            } else {
                fs::remove(entry.path(), ec);  // failures are ignored
            }
        }
        // Removing the directory itself fails quietly if any entry inside could not be deleted,
        // since remove only deletes empty directories.
        if (DeleteSelf) fs::remove(dir, ec);
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("DeleteDirectory err: %s,type: %s", e.what(), typeid(e).name());
        return false;
    }
}

bool DeleteFilesByMask(const std::string& Mask) {
    std::vector<fs::path> matches;
    bool ok = ListMask(Mask, matches);
    for (const fs::path& p : matches) {
        std::error_code ec;
        // remove_all takes matched directories along with their contents; a failure is logged and
        // the remaining matches are still tried.
        fs::remove_all(p, ec);
        if (ec) {
            GlobalLogWarning("DeleteFilesByMask %s: %s", p.c_str(), ec.message().c_str());
            ok = false;
        }
    }
    return ok;
}

bool MoveFilesByMask(const std::string& Mask, const std::string& DestDir) {
    std::vector<fs::path> matches;
    bool ok = ListMask(Mask, matches);
    // With no matches, DestDir is not created and the result is just that of the listing.
    if (matches.empty()) return ok;
    std::error_code ec;
    fs::create_directories(DestDir, ec);
    if (!fs::is_directory(DestDir, ec)) {
        GlobalLogWarning("MoveFilesByMask: no directory %s", DestDir.c_str());
        return false;
    }
    for (const fs::path& p : matches) {
        const fs::path target = fs::path(DestDir) / p.filename();
        std::error_code e;
        // An existing entry with the same name, even a dangling symlink, is removed first so the
        // rename can put the new one in its place.
        if (fs::exists(fs::symlink_status(target, e))) fs::remove_all(target, e);
        fs::rename(p, target, e);
        // rename cannot cross file systems; there the entry is copied, with symlinks copied as
        // links, and the source is removed only after a complete copy.
        if (e == std::errc::cross_device_link) {
            e.clear();
            fs::copy(p, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, e);
            if (!e) fs::remove_all(p, e);
        }
        if (e) {
            GlobalLogWarning("MoveFilesByMask %s: %s", p.c_str(), e.message().c_str());
            ok = false;
        }
    }
    return ok;
}

std::string GetNamedMutexPath(const std::string& AName) {
    const std::string dir = PrivateRuntimeDir();
    if (dir.empty()) throw std::runtime_error("no private folder for lock files");
    std::string name = AName;
    // Slashes become underscores so the name stays one file inside the private folder: "a/b" uses
    // "a_b.lock".
    std::replace(name.begin(), name.end(), '/', '_');
    return dir + name + ".lock";
}

bool IsAppRunning(const std::string& MutexName) {
    static std::mutex lockMutex;
    static std::vector<int> heldFds;  // open for the life of the process
    std::string path;
    try {
        path = GetNamedMutexPath(MutexName);
    } catch (const std::exception& e) {
        GlobalLogWarning("IsAppRunning: %s", e.what());
        return false;
    }
    // O_NOFOLLOW refuses a symlink placed at the lock path, and mode 0600 keeps the file to this
    // user.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        GlobalLogWarning("IsAppRunning: cannot open %s", path.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(lockMutex);
        // The descriptor is never closed, because the flock lasts as long as it is open; the
        // kernel releases the lock when the process ends, even after a crash.
        heldFds.push_back(fd);
    }
    // True means the lock is held elsewhere; false means this process now holds it, or the lock
    // file could not be opened.
    return ::flock(fd, LOCK_EX | LOCK_NB) != 0;
}

std::vector<std::string> GetLocalIpList() {
    std::vector<std::string> up, loop;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return up;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // Only IPv4 addresses of interfaces that are up are listed.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) continue;
        ((a->ifa_flags & IFF_LOOPBACK) ? loop : up).emplace_back(text);
    }
    ::freeifaddrs(list);
    // Loopback addresses go last, so the first entry is a network address whenever the host has
    // one.
    up.insert(up.end(), loop.begin(), loop.end());
    return up;
}

namespace {

// "aa:bb:cc:dd:ee:ff" -> "AA-BB-CC-DD-EE-FF"; empty unless six bytes, not all zero.
std::string FormatMac(const std::string& AText) {
    unsigned b[6];
    if (std::sscanf(AText.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return {};
    // An all-zero address, as loopback interfaces report, counts as no MAC.
    if (std::all_of(std::begin(b), std::end(b), [](unsigned v) { return v == 0; })) return {};
    char out[18];
    std::snprintf(out, sizeof(out), "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X", b[0] & 0xFF, b[1] & 0xFF,
                  b[2] & 0xFF, b[3] & 0xFF, b[4] & 0xFF, b[5] & 0xFF);
    return out;
}

}  // namespace

std::string GetMacByIp(const std::string& Ip) {
    in_addr want{};
    if (::inet_pton(AF_INET, Ip.c_str(), &want) != 1) return {};
    std::string ifName;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
            // The address belongs to this host, so its interface's MAC is read from sysfs.
            if (reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == want.s_addr) {
                ifName = a->ifa_name;
                break;
            }
        }
        ::freeifaddrs(list);
    }
    if (!ifName.empty()) {
        std::ifstream f("/sys/class/net/" + ifName + "/address");
        std::string text;
        std::getline(f, text);
        return FormatMac(text);
    }
    // Another host: the kernel's ARP table (complete entries only).
    std::ifstream arp("/proc/net/arp");
    std::string line;
    std::getline(arp, line);  // header
    while (std::getline(arp, line)) {
        std::istringstream in(line);
        std::string ip, hwType, flags, mac;
        if (!(in >> ip >> hwType >> flags >> mac) || ip != Ip) continue;
        // The first row for the address decides: if its flags lack 0x2, the result is empty and no
        // further rows are read.
        if ((std::stoul(flags, nullptr, 16) & 0x2) == 0) return {};
        return FormatMac(mac);
    }
    return {};
}

bool RunExeFile(const std::string& FileName, const std::string& Params, int /*ShowCmd*/) {
    const std::string file = Trim(FileName);
    std::error_code ec;
    // A missing program fails before anything is started; the program path also becomes argv[0].
    if (file.empty() || !fs::exists(file, ec)) return false;
    std::vector<std::string> argv{file};
    std::string current;
    bool inQuotes = false, have = false;
    for (char c : Params) {
        // Quotes only switch quoting and are dropped; a quote also sets have, so "" gives an empty
        // argument. Example: -a "b c" "" gives -a, b c and an empty argument.
        if (c == '"') {
            inQuotes = !inQuotes;
            have = true;
        } else if (!inQuotes && IsArgSeparator(c)) {
            if (have) argv.push_back(current);
            current.clear();
            have = false;
        } else {
            current += c;
            have = true;
        }
    }
    if (have) argv.push_back(current);
    TProcessOptions options;
    options.captureOutput = false;
    TChildProcess child;
    if (!child.Start(argv, options)) {
        GlobalLogError("RunExeFile %s err: %s", file.c_str(), child.ErrorText().c_str());
        return false;
    }
    // The call returns without waiting for the started program to finish.
    child.Detach();
    return true;
}

uint32_t GetProcessIdByName(const std::string& ExeName) {
    try {
        const auto found = FindByName(ExeName);
        // The first match in /proc order wins; 0 means none was found or the scan failed.
        return found.empty() ? 0 : static_cast<uint32_t>(found.front().Pid);
    } catch (...) {
        return 0;
    }
}

bool KillProcessByName(const std::string& ExeName) {
    try {
        return KillAll(FindByName(ExeName));
    } catch (const std::exception& e) {
        GlobalLogError("KillProcessByName err: %s", e.what());
        return false;
    }
}

uint32_t GetProcessIdByPath(const std::string& ExePath) {
    try {
        const auto found = FindByPath(ExePath);
        return found.empty() ? 0 : static_cast<uint32_t>(found.front().Pid);
    } catch (...) {
        return 0;
    }
}

bool KillProcessByPath(const std::string& ExePath) {
    try {
        return KillAll(FindByPath(ExePath));
    } catch (const std::exception& e) {
        GlobalLogError("KillProcessByPath err: %s", e.what());
        return false;
    }
}

std::string BoolToText(bool Value, bool UseBoolStrs) {
    if (UseBoolStrs) return Value ? "true" : "false";
    return Value ? "1" : "0";
}

void SetForceFocusHandler(TForceFocusHandler AHandler) {
    std::lock_guard<std::mutex> lock(GFocusMutex);
    GFocusHandler = std::move(AHandler);
}

void ForceFocus(uintptr_t Wnd) {
    TForceFocusHandler handler;
    {
        std::lock_guard<std::mutex> lock(GFocusMutex);
        handler = GFocusHandler;
    }
    // The handler is copied under the lock and called outside it, so it may call
    // SetForceFocusHandler itself without deadlock; if none is set, nothing happens.
    if (handler) handler(Wnd);
}

std::string NewGuidText() {
    static std::mutex mutex;
    static std::random_device device;
    unsigned char b[16];
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Four 32-bit draws fill the 16 bytes, low byte first.
        for (int i = 0; i < 16; i += 4) {
            const uint32_t v = device();
            for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // The text is 38 characters (two braces, 32 hex digits and 4 hyphens) plus the terminating
    // zero.
    char out[39];
    std::snprintf(out, sizeof(out), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

int64_t GetFreeDiskBytes(const std::string& Path) {
    std::error_code ec;
    const fs::space_info info = fs::space(Path, ec);
    if (ec) return -1;
    // The bytes available to an unprivileged user, which may be fewer than the total free space;
    // -1 when the path cannot be queried.
    return static_cast<int64_t>(info.available);
}

bool IsOnMainThread() {
    return IsMainThread();
}

std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's tm, so concurrent callers do not share the static buffer that
    // localtime uses.
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
