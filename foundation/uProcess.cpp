#include "foundation/uProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/uMainThread.h"
#include "foundation/uTextUtil.h"

extern char** environ;

namespace {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CloseFd(int& AFd) {
    if (AFd >= 0) {
        ::close(AFd);
        AFd = -1;
    }
}

std::string ErrnoText(const char* AWhat, int AErr) {
    return std::string(AWhat) + ": " + SystemErrorText(AErr);
}

// The environment of the child: ours, with AAdd replacing or adding entries.
std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& AAdd) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(AAdd.begin(), AAdd.end(), [&](const auto& kv) { return kv.first == key; });
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& [key, value] : AAdd) {
        std::string entry = key;
        entry += '=';
        entry += value;
        env.push_back(std::move(entry));
    }
    return env;
}

// Every child is forked by this one thread, which lives as long as the process:
// the kernel sends a child its parent-death signal when the *thread* that forked
// it ends, and children are started from short-lived workers. With the signal
// set to SIGKILL no child (7-Zip on the answer package, the scoring kernel)
// outlives the client, however the client ends.
class TSpawner {
  public:
    static TSpawner& Instance() {
        // Never destroyed: the thread must outlive every other thread, static
        // destruction included.
        static TSpawner* const spawner = std::make_unique<TSpawner>().release();
        return *spawner;
    }

    TSpawner() : FThread([this] { Loop(); }) { FThread.detach(); }

    // Any thread but the spawner's: runs AProc on the spawner thread and waits.
    void Run(const std::function<void()>& AProc) {
        TTask task{&AProc, false};
        std::unique_lock<std::mutex> lock(FMutex);
        FQueue.push_back(&task);
        FCond.notify_all();
        FDoneCond.wait(lock, [&task] { return task.Done; });
    }

  private:
    struct TTask {
        const std::function<void()>* Proc;
        bool Done;
    };

    // Spawner thread.
    void Loop() {
        std::unique_lock<std::mutex> lock(FMutex);
        for (;;) {
            FCond.wait(lock, [this] { return !FQueue.empty(); });
            TTask* task = FQueue.front();
            FQueue.pop_front();
            lock.unlock();
            (*task->Proc)();
            lock.lock();
            task->Done = true;
            FDoneCond.notify_all();
        }
    }

    std::mutex FMutex;
    std::condition_variable FCond;
    std::condition_variable FDoneCond;
    std::deque<TTask*> FQueue;
    std::thread FThread;
};

// The program file AName stands for: itself when it holds a "/", else the first
// executable of that name in PATH. Empty when there is none.
std::string ResolveProgram(const std::string& AName) {
    if (AName.find('/') != std::string::npos) return AName;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is set at start-up only, before any worker runs
    const char* env = ::getenv("PATH");
    const std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
        std::string file = dir;
        file += '/';
        file += AName;
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
            return file;
        start = end + 1;
    }
    return {};
}

// What the forked child does before it becomes the program. Only
// async-signal-safe calls: the parent has other threads.
struct TExecPlan {
    const char* Path;
    char* const* Argv;
    char* const* Envp;
    int In;
    int Out;  // -1: keep the parent's stdout and stderr
    const char* Dir;
    int ErrW;  // close-on-exec; gets errno when the child cannot become the program
    pid_t Parent;
};

[[noreturn]] void ExecChild(const TExecPlan& APlan) {
    auto fail = [&APlan](int AErr) {
        [[maybe_unused]] ssize_t n = ::write(APlan.ErrW, &AErr, sizeof(AErr));
        ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != APlan.Parent) ::_exit(127);  // the client ended before the signal was set
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has one thread
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(APlan.In, 0) < 0) fail(errno);
    if (APlan.Out >= 0 && (::dup2(APlan.Out, 1) < 0 || ::dup2(APlan.Out, 2) < 0)) fail(errno);
    if (APlan.Dir != nullptr && ::chdir(APlan.Dir) != 0) fail(errno);
    if (APlan.ErrW > 3) ::close_range(3, static_cast<unsigned>(APlan.ErrW) - 1, 0);
    ::close_range(static_cast<unsigned>(APlan.ErrW) + 1, ~0U, 0);
    ::execve(APlan.Path, APlan.Argv, APlan.Envp);
    fail(errno);
    ::_exit(127);
}

}  // namespace

// State shared by the owner and its I/O thread (and, after Detach, the reaper).
struct TChildState {
    mutable std::mutex Mutex;
    std::condition_variable Cond;
    pid_t Pid = -1;
    int PidFd = -1;
    bool Exited = false;  // reaped
    int Status = 0;
    bool StatusKnown = false;
    std::string ErrorText;

    std::string Output;  // everything captured
    size_t Taken = 0;    // bytes handed out by TakeOutput
    bool OutputEnded = true;
    std::atomic<bool> Discard{false};

    std::thread IoThread;
    int StopFd = -1;
    int OutR = -1;  // read end of stdout+stderr (I/O thread)
    int InW = -1;   // write end of stdin (I/O thread)
    std::string StdinText;

    ~TChildState() {
        CloseFd(PidFd);
        CloseFd(StopFd);
        CloseFd(OutR);
        CloseFd(InW);
    }

    // Reaps the child if it has ended; true when it has. Caller holds Mutex.
    bool TryReapLocked() {
        if (Exited || Pid <= 0) return true;
        int status = 0;
        const pid_t r = ::waitpid(Pid, &status, WNOHANG);
        if (r == Pid) {
            Exited = true;
            Status = status;
            StatusKnown = true;
        } else if (r < 0 && errno == ECHILD) {
            Exited = true;  // reaped elsewhere; exit state unknown
        }
        if (Exited) Cond.notify_all();
        return Exited;
    }

    bool TryReap() {
        std::lock_guard<std::mutex> lock(Mutex);
        return TryReapLocked();
    }

    bool Wait(int ATimeoutMs) {
        const int64_t deadline = ATimeoutMs < 0 ? INT64_MAX : NowMs() + ATimeoutMs;
        for (;;) {
            if (TryReap()) return true;
            const int64_t left = deadline - NowMs();
            if (left <= 0) return false;
            if (PidFd >= 0) {
                pollfd p{PidFd, POLLIN, 0};
                ::poll(&p, 1, ATimeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 10)));
            }
        }
    }

    void Kill() {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (TryReapLocked()) return;
            // The child leads its own process group: end its helpers too.
            if (::kill(-Pid, SIGKILL) != 0) ::kill(Pid, SIGKILL);
        }
        Wait(-1);
    }

    void StopIo() {
        if (StopFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(StopFd, &one, sizeof(one));
        }
        if (IoThread.joinable()) {
            if (IoThread.get_id() == std::this_thread::get_id()) {
                IoThread.detach();
            } else {
                IoThread.join();
            }
        }
    }

    // Moves stdin text in and output out until both streams are done or StopFd fires.
    void IoLoop() {
        // A child that closes its stdin early must not kill us with SIGPIPE.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        size_t written = 0;
        char buf[65536];
        while (OutR >= 0 || InW >= 0) {
            pollfd fds[3];
            int n = 0;
            fds[n++] = {StopFd, POLLIN, 0};
            const int outIdx = OutR >= 0 ? n : -1;
            if (OutR >= 0) fds[n++] = {OutR, POLLIN, 0};
            const int inIdx = InW >= 0 ? n : -1;
            if (InW >= 0) fds[n++] = {InW, POLLOUT, 0};
            if (::poll(fds, n, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            if (inIdx >= 0 && fds[inIdx].revents != 0) {
                const ssize_t w = ::write(InW, StdinText.data() + written, StdinText.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= StdinText.size()) CloseFd(InW);
            }
            if (outIdx >= 0 && fds[outIdx].revents != 0) {
                const ssize_t r = ::read(OutR, buf, sizeof(buf));
                if (r > 0) {
                    if (!Discard) {
                        std::lock_guard<std::mutex> lock(Mutex);
                        Output.append(buf, static_cast<size_t>(r));
                    }
                    Cond.notify_all();
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    CloseFd(OutR);
                }
            }
        }
        CloseFd(InW);
        {
            std::lock_guard<std::mutex> lock(Mutex);
            OutputEnded = true;
        }
        Cond.notify_all();
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            timespec zero{0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
};

struct TChildProcess::TImpl {
    std::shared_ptr<TChildState> State;
};

TChildProcess::TChildProcess() : FImpl(std::make_unique<TImpl>()) {}

TChildProcess::~TChildProcess() {
    std::shared_ptr<TChildState> s = std::move(FImpl->State);
    if (!s) return;
    s->Kill();
    s->StopIo();
}

bool TChildProcess::Start(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions) {
    if (FImpl->State) {
        if (!FImpl->State->TryReap()) {
            FImpl->State->ErrorText = "a child is already running";
            return false;
        }
        FImpl->State->StopIo();
        FImpl->State.reset();
    }
    auto s = std::make_shared<TChildState>();
    FImpl->State = s;
    if (AArgv.empty() || AArgv[0].empty()) {
        s->ErrorText = "no program given";
        return false;
    }

    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    int devNull = -1;
    struct TFds {
        int* Fds[5];
        ~TFds() {
            for (int* fd : Fds) CloseFd(*fd);
        }
    } fdGuard{{&outPipe[0], &outPipe[1], &inPipe[0], &inPipe[1], &devNull}};

    if (AOptions.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) {
        s->ErrorText = ErrnoText("pipe", errno);
        return false;
    }
    if (!AOptions.stdinText.empty()) {
        if (::pipe2(inPipe, O_CLOEXEC) != 0) {
            s->ErrorText = ErrnoText("pipe", errno);
            return false;
        }
        ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    } else {
        devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) {
            s->ErrorText = ErrnoText("/dev/null", errno);
            return false;
        }
    }

    std::vector<char*> argv;
    argv.reserve(AArgv.size() + 1);
    for (const std::string& a : AArgv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = BuildEnv(AOptions.env);
    std::vector<char*> envp;
    envp.reserve(envStrings.size() + 1);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = ResolveProgram(AArgv[0]);
    if (program.empty()) {
        s->ErrorText = ErrnoText(AArgv[0].c_str(), ENOENT);
        return false;
    }

    int errPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        s->ErrorText = ErrnoText("pipe", errno);
        return false;
    }
    const TExecPlan plan{program.c_str(),
                         argv.data(),
                         envp.data(),
                         AOptions.stdinText.empty() ? devNull : inPipe[0],
                         AOptions.captureOutput ? outPipe[1] : -1,
                         AOptions.workDir.empty() ? nullptr : AOptions.workDir.c_str(),
                         errPipe[1],
                         ::getpid()};
    pid_t pid = -1;
    int forkErr = 0;
    TSpawner::Instance().Run([&plan, &pid, &forkErr] {
        pid = ::fork();
        if (pid == 0) ExecChild(plan);
        if (pid < 0) forkErr = errno;
    });
    CloseFd(errPipe[1]);
    if (pid < 0) {
        CloseFd(errPipe[0]);
        s->ErrorText = ErrnoText("fork", forkErr);
        return false;
    }
    // The pipe ends with the exec; a number in it is why the exec failed.
    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(errPipe[0], &execErr, sizeof(execErr));
    } while (got < 0 && errno == EINTR);
    CloseFd(errPipe[0]);
    if (got == static_cast<ssize_t>(sizeof(execErr))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        s->ErrorText = ErrnoText(AArgv[0].c_str(), execErr);
        return false;
    }
    s->Pid = pid;
    s->PidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: polled instead
    if (s->PidFd >= 0) ::fcntl(s->PidFd, F_SETFD, FD_CLOEXEC);

    // The parent keeps only its ends.
    CloseFd(outPipe[1]);
    CloseFd(inPipe[0]);
    s->OutR = outPipe[0];
    outPipe[0] = -1;
    s->InW = inPipe[1];
    inPipe[1] = -1;
    s->StdinText = AOptions.stdinText;
    if (s->OutR >= 0 || s->InW >= 0) {
        s->OutputEnded = s->OutR < 0;
        s->StopFd = ::eventfd(0, EFD_CLOEXEC);
        if (s->StopFd < 0) {
            s->ErrorText = ErrnoText("eventfd", errno);
            s->Kill();
            return false;
        }
        s->IoThread = std::thread([s] { s->IoLoop(); });
    }
    return true;
}

pid_t TChildProcess::Pid() const {
    return FImpl->State ? FImpl->State->Pid : -1;
}

bool TChildProcess::IsRunning() {
    return FImpl->State && FImpl->State->Pid > 0 && !FImpl->State->TryReap();
}

bool TChildProcess::Wait(int ATimeoutMs) {
    return !FImpl->State || FImpl->State->Wait(ATimeoutMs);
}

void TChildProcess::Kill() {
    if (FImpl->State) FImpl->State->Kill();
}

void TChildProcess::Detach() {
    std::shared_ptr<TChildState> s = std::move(FImpl->State);
    if (!s) return;
    if (s->TryReap()) {
        s->StopIo();
        return;
    }
    s->Discard = true;
    std::thread([s] {
        s->Wait(-1);
        if (s->IoThread.joinable()) s->IoThread.join();  // ends when the last writer closes
    }).detach();
}

int TChildProcess::ExitCode() const {
    if (!FImpl->State) return -1;
    std::lock_guard<std::mutex> lock(FImpl->State->Mutex);
    const TChildState& s = *FImpl->State;
    return s.StatusKnown && WIFEXITED(s.Status) ? WEXITSTATUS(s.Status) : -1;
}

bool TChildProcess::Signalled() const {
    if (!FImpl->State) return false;
    std::lock_guard<std::mutex> lock(FImpl->State->Mutex);
    return FImpl->State->StatusKnown && WIFSIGNALED(FImpl->State->Status);
}

int TChildProcess::TermSignal() const {
    if (!FImpl->State) return 0;
    std::lock_guard<std::mutex> lock(FImpl->State->Mutex);
    const TChildState& s = *FImpl->State;
    return s.StatusKnown && WIFSIGNALED(s.Status) ? WTERMSIG(s.Status) : 0;
}

std::string TChildProcess::ErrorText() const {
    return FImpl->State ? FImpl->State->ErrorText : std::string();
}

std::string TChildProcess::TakeOutput() {
    if (!FImpl->State) return {};
    TChildState& s = *FImpl->State;
    std::lock_guard<std::mutex> lock(s.Mutex);
    std::string part = s.Output.substr(s.Taken);
    s.Taken = s.Output.size();
    return part;
}

std::string TChildProcess::Output() const {
    if (!FImpl->State) return {};
    std::lock_guard<std::mutex> lock(FImpl->State->Mutex);
    return FImpl->State->Output;
}

bool TChildProcess::WaitOutput(int ATimeoutMs) {
    if (!FImpl->State) return false;
    TChildState& s = *FImpl->State;
    std::unique_lock<std::mutex> lock(s.Mutex);
    auto ready = [&s] { return s.Output.size() > s.Taken || s.OutputEnded; };
    if (ATimeoutMs < 0) {
        s.Cond.wait(lock, ready);
    } else {
        s.Cond.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), ready);
    }
    return s.Output.size() > s.Taken;
}

bool TChildProcess::OutputEnded() const {
    if (!FImpl->State) return true;
    std::lock_guard<std::mutex> lock(FImpl->State->Mutex);
    return FImpl->State->OutputEnded;
}

bool TChildProcess::WaitOutputEnd(int ATimeoutMs) {
    if (!FImpl->State) return true;
    TChildState& s = *FImpl->State;
    std::unique_lock<std::mutex> lock(s.Mutex);
    if (ATimeoutMs < 0) {
        s.Cond.wait(lock, [&s] { return s.OutputEnded; });
        return true;
    }
    return s.Cond.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&s] { return s.OutputEnded; });
}

TProcessResult RunProcess(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions) {
    // The main thread never waits for a child: that work belongs on a worker.
    AssertOffMainThread("RunProcess");
    TProcessResult result;
    TProcessOptions options = AOptions;
    options.captureOutput = true;
    TChildProcess child;
    const int64_t start = NowMs();
    if (!child.Start(AArgv, options)) {
        result.errorText = child.ErrorText();
        return result;
    }
    result.started = true;
    if (!child.Wait(options.timeoutMs)) {
        child.Kill();
        result.timedOut = true;
        result.errorText = "time-out after " + std::to_string(options.timeoutMs) + " ms";
    }
    // Output ends when the last writer closes it; a helper left running by the
    // program could hold it open, so the wait is bounded where a time-out is set.
    int outputWait = -1;
    if (result.timedOut) {
        outputWait = 2000;
    } else if (options.timeoutMs >= 0) {
        outputWait = static_cast<int>(std::max<int64_t>(options.timeoutMs - (NowMs() - start), 0));
    }
    child.WaitOutputEnd(outputWait);
    result.output = child.Output();
    result.exitCode = child.ExitCode();
    result.signalled = child.Signalled();
    result.termSignal = child.TermSignal();
    return result;
}
