// Running programs without a shell: an argument vector, an optional working
// directory, optional standard-input text, standard output and error merged
// into one captured byte stream, an optional time-out, environment additions.
// Children run in their own process group and are killed (SIGKILL) when this
// process ends, however it ends; descriptors of this process other than the
// three standard ones are not inherited. Every child is reaped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct TProcessOptions {
    std::string workDir;    // empty: the caller's
    std::string stdinText;  // written to standard input, which is then closed; empty: /dev/null
    int timeoutMs = -1;     // RunProcess: kill the child after this long; < 0: no limit
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the environment
    bool captureOutput = true;  // TChildProcess: false leaves stdout/stderr to the caller's
};

struct TProcessResult {
    bool started = false;    // the program could be started
    int exitCode = -1;       // exit status when it exited normally
    bool signalled = false;  // ended by a signal (termSignal)
    int termSignal = 0;
    bool timedOut = false;  // killed because the time-out passed
    std::string output;     // stdout and stderr as they came, raw bytes
    std::string errorText;  // why it could not be started or run
};

// Runs AArgv[0] (searched in PATH unless it contains a "/") with AArgv and waits
// for it to end (or for the time-out, which kills it). Never on the main thread
// (asserted: the window would freeze while the child runs).
TProcessResult RunProcess(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions = {});

// A long-running child, usable from any thread. Destroying it kills and reaps
// a child still running.
class TChildProcess {
  public:
    TChildProcess();
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts the child; false (ErrorText says why) when it could not be started
    // or one is already running here. timeoutMs of AOptions is not used.
    bool Start(const std::vector<std::string>& AArgv, const TProcessOptions& AOptions = {});
    pid_t Pid() const;
    bool IsRunning();
    // Waits up to ATimeoutMs (< 0: no limit) for the child to end; true when it
    // has ended (at once when it was never started).
    bool Wait(int ATimeoutMs = -1);
    // Kills the child and its process group (SIGKILL) and reaps it.
    void Kill();
    // Lets a running child go on alone until it or this process ends: this
    // object forgets it (the destructor no longer kills it) and a background
    // thread reaps it when it ends. Its output, if captured, is read and discarded until then.
    void Detach();
    // Exit state, meaningful once Wait returned true.
    int ExitCode() const;
    bool Signalled() const;
    int TermSignal() const;
    std::string ErrorText() const;

    // Captured output (when captureOutput): TakeOutput returns what arrived since
    // the last call; Output returns everything so far without taking it.
    std::string TakeOutput();
    std::string Output() const;
    // Waits up to ATimeoutMs for new output or its end; true when there is unread output.
    bool WaitOutput(int ATimeoutMs);
    // The output stream has ended (every writer closed it).
    bool OutputEnded() const;
    // Waits up to ATimeoutMs (< 0: no limit) for the output stream to end.
    bool WaitOutputEnd(int ATimeoutMs);

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
