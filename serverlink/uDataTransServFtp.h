// Driver of the file-transfer tool bin/Ftp_C: one transfer per call, judged by
// the tool's exit code; a running transfer can be ended from another thread.
// The password goes to the tool on standard input, never on its command line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TChildProcess;

// What identifies a running transfer to KillThread. FileService fills it from
// the thread it blocks while another thread reads it to end the transfer, so
// the id is atomic: the hand-over needs no lock of the caller's.
struct TFtpProcessInfo {
    std::atomic<pid_t> ProcessId{0};

    TFtpProcessInfo() = default;
    explicit TFtpProcessInfo(pid_t AProcessId) : ProcessId(AProcessId) {}
    TFtpProcessInfo(const TFtpProcessInfo& AOther) : ProcessId(AOther.ProcessId.load()) {}
    TFtpProcessInfo& operator=(const TFtpProcessInfo& AOther) {
        ProcessId.store(AOther.ProcessId.load());
        return *this;
    }
};

using TDownLoadFileEndEvent = std::function<void(bool ASuc)>;

class TDataTransServFtp {
  public:
    explicit TDataTransServFtp(std::string AFtpFile);
    ~TDataTransServFtp();

    void IniFtpInfo(const std::string& aIP, const std::string& aPort, const std::string& aUserName,
                    const std::string& aPassword);
    // flag true uploads cFile to hFile on the server, false downloads hFile into cFile.
    bool FileService(const std::string& cFile, const std::string& hFile, bool flag,
                     TFtpProcessInfo& FDataTransId, const TDownLoadFileEndEvent& DoDownLoadPaperEnd);
    // Runs the tool with the given arguments and waits; false when it could not
    // be started. The output is converted from the system ANSI code page.
    bool WinExecAndWait32(const std::vector<std::string>& AArgs, int Visibility, std::string& mOutputs,
                          int& ExitCode, TFtpProcessInfo& FDataTransId);
    void KillThread(const TFtpProcessInfo& ProcessInfo);
    // How long one transfer may take before the tool is stopped and the
    // transfer fails (10 minutes unless set).
    void SetTimeoutMs(int AMs) { FTimeoutMs = AMs; }

    // The command line as logged: the Part's shape, password masked.
    std::string LogCommandLine(const std::string& cFile, const std::string& hFile, bool flag) const;

    const std::string& FtpIP() const { return FFtpIP; }
    const std::string& FtpFile() const { return FFtpFile; }
    const std::string& FtpUser() const { return FFtpUser; }
    const std::string& FtpPassword() const { return FFtpPassword; }

  private:
    std::vector<std::string> BuildArgs(const std::string& cFile, const std::string& hFile, bool flag) const;

    std::string FFtpIP;
    std::string FFtpPort;
    std::string FFtpFile;
    std::string FFtpUser;
    std::string FFtpPassword;
    std::mutex FRunLock;
    TChildProcess* FRunning = nullptr;  // the transfer in progress, guarded by FRunLock
    int FTimeoutMs = 10 * 60 * 1000;
};
