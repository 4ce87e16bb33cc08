// The seat process of the kill and fault tests: this program started again
// in seat mode (SeatChild.h) in its own process group, waited for, and killed
// with SIGKILL together with every process it started.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "killexam/SeatChild.h"
#include "support/OffMain.h"

extern char** environ;

namespace killexam {

using Clock = std::chrono::steady_clock;
inline constexpr int kSeatTimeoutMs = 240000;

// The pids of every descendant of ARoot.
inline std::vector<pid_t> Descendants(pid_t ARoot) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children.emplace(ppid, static_cast<pid_t>(std::stoi(name)));
    }
    std::vector<pid_t> all;
    std::vector<pid_t> todo{ARoot};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(p); it != end; ++it) {
            all.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return all;
}

// The executable name of APid ("" when gone).
inline std::string ProcessName(pid_t APid) {
    std::ifstream in("/proc/" + std::to_string(APid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// True when APid is gone or a zombie.
inline bool Gone(pid_t APid) {
    std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class TSeatProcess {
  public:
    // Starts the seat on the tree at ARoot in its own process group; AEnv
    // are extra "NAME=value" entries.
    TSeatProcess(const std::string& ARoot, const std::vector<std::string>& AEnv, const std::string& AOutput) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kChildRootVar) + "=" + ARoot);
        env.insert(env.end(), AEnv.begin(), AEnv.end());
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string exe = fs::read_symlink("/proc/self/exe").string();
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, AOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&FPid, exe.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        FStart = Clock::now();
    }
    ~TSeatProcess() {
        if (FPid > 0 && !FReaped) Kill();
    }
    pid_t Pid() const { return FPid; }
    int ElapsedMs() const {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FStart).count());
    }
    // True (and the exit code in AExit) once the seat has ended; waits up to AMs.
    bool Wait(int AMs, int& AExit) {
        const auto end = Clock::now() + std::chrono::milliseconds(AMs);
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(FPid, &status, WNOHANG);
            if (r == FPid) {
                FReaped = true;
                AExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // SIGKILL to the seat's process group and every process it started;
    // true when none of them is left after 10 s.
    bool Kill() {
        const std::vector<pid_t> started = Descendants(FPid);
        kill(-FPid, SIGKILL);
        for (pid_t p : started) kill(p, SIGKILL);
        int code = 0;
        Wait(10000, code);
        const auto end = Clock::now() + std::chrono::seconds(10);
        for (pid_t p : started)
            while (!Gone(p) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (pid_t p : started)
            if (!Gone(p)) return false;
        return true;
    }

  private:
    pid_t FPid = -1;
    bool FReaped = false;
    Clock::time_point FStart;
};

}  // namespace killexam
