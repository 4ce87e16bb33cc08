/*
 * Runs the external transfer tool as a child process for one upload or download, and reports
 * success only when the tool started and exited with code 0. FileService builds the argument list,
 * logs a masked command line on failure and calls the completion callback with the result.
 * WinExecAndWait32 starts the tool, publishes the running child through FRunning under FRunLock
 * and its pid into the caller's TFtpProcessInfo, then waits for it. KillThread, from another
 * thread, stops that child only when the pid it is given matches the running one.
 */
#include "serverlink/uDataTransServFtp.h"

#include <exception>
#include <utility>

#include "foundation/uCodePage.h"
#include "foundation/uLogger.h"
#include "foundation/uProcess.h"

namespace {
// Printed after -p: in the logged command line; the argument list from BuildArgs has no password
// member, since the password goes to the tool on standard input.
const char kPasswordMask[] = "******";
}

TDataTransServFtp::TDataTransServFtp(std::string AFtpFile) : FFtpFile(std::move(AFtpFile)) {}

TDataTransServFtp::~TDataTransServFtp() = default;

void TDataTransServFtp::IniFtpInfo(const std::string& aIP, const std::string& aPort,
                                   const std::string& aUserName, const std::string& aPassword) {
    FFtpIP = aIP;
    FFtpPort = aPort;
    FFtpUser = aUserName;
    FFtpPassword = aPassword;
}

// The first argument picks the direction, -u: for upload and -d: for download; WinExecAndWait32
// puts the tool path in front of these.
std::vector<std::string> TDataTransServFtp::BuildArgs(const std::string& cFile, const std::string& hFile,
                                                      bool flag) const {
    // One argument per piece: values with blanks stay whole without quoting.
    return {flag ? "-u:" : "-d:", "-h:" + FFtpIP, "-a:" + FFtpUser,
            "-port:" + FFtpPort,  "-cf:" + cFile, "-sf:" + hFile};
}

std::string TDataTransServFtp::LogCommandLine(const std::string& cFile, const std::string& hFile,
                                              bool flag) const {
    // Used only for logging: it quotes the tool path and adds a masked -p: member that the real
    // arguments lack.
    std::string params = std::string(flag ? "-u: " : "-d: ") + " -h:" + FFtpIP + " -a:" + FFtpUser +
                         " -port:" + FFtpPort + " -p:" + kPasswordMask + " -cf:" + cFile + " -sf:" + hFile;
    return "\"" + FFtpFile + "\" " + params + " ";
}

bool TDataTransServFtp::FileService(const std::string& cFile, const std::string& hFile, bool flag,
                                    TFtpProcessInfo& FDataTransId,
                                    const TDownLoadFileEndEvent& DoDownLoadPaperEnd) {
    bool result = false;
    const std::string cmdLine = LogCommandLine(cFile, hFile, flag);
    try {
        std::string output;
        int exitCode = -1;
        // When the tool cannot be launched, started is false, output holds the start error text
        // and exitCode stays -1.
        bool started = WinExecAndWait32(BuildArgs(cFile, hFile, flag), 0, output, exitCode, FDataTransId);
        result = started && exitCode == 0;
        if (!result) {
            GlobalLogError("Ftp方式，命令:%s 下载失败, ExitCode:[%d], err:【%s】", cmdLine.c_str(), exitCode,
                           output.c_str());
        }
    } catch (const std::exception& e) {
        result = false;
        GlobalLogError("Ftp方式，命令:%s 下载失败, ExitCode:[%d], err:【%s】", cmdLine.c_str(), -1, e.what());
    }
    // The callback runs on every path, the exception path included, with the same value that is
    // returned.
    if (DoDownLoadPaperEnd) DoDownLoadPaperEnd(result);
    return result;
}

bool TDataTransServFtp::WinExecAndWait32(const std::vector<std::string>& AArgs, int, std::string& mOutputs,
                                         int& ExitCode, TFtpProcessInfo& FDataTransId) {
    mOutputs.clear();
    std::vector<std::string> argv;
    argv.reserve(AArgs.size() + 1);
    argv.push_back(FFtpFile);
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());

    TProcessOptions options;
    options.workDir = "/";
    // The password reaches the tool through standard input, so it is not among the process
    // arguments.
    options.stdinText = FFtpPassword + "\n";
    TChildProcess child;
    if (!child.Start(argv, options)) {
        mOutputs = child.ErrorText();
        return false;
    }
    {
        // Published under the lock, so KillThread sees either no child or this child with its pid
        // already set.
        std::lock_guard<std::mutex> lock(FRunLock);
        FRunning = &child;
        FDataTransId.ProcessId = child.Pid();
    }
    // A run longer than FTimeoutMs is killed; with the default 600000 ms the log says 600 s.
    if (!child.Wait(FTimeoutMs)) {
        GlobalLogError("Ftp_C did not end within %d s and was stopped", FTimeoutMs / 1000);
        child.Kill();
    }
    child.WaitOutputEnd(5000);
    {
        std::lock_guard<std::mutex> lock(FRunLock);
        // Cleared while child is still in scope, so KillThread never reaches a destroyed process
        // object.
        FRunning = nullptr;
    }
    mOutputs = AnsiToUtf8(child.TakeOutput());
    // Death by a signal maps to 128 plus the signal number, so signal 9 gives 137; that value is
    // never 0, and FileService reports failure.
    ExitCode = child.Signalled() ? 128 + child.TermSignal() : child.ExitCode();
    return true;
}

void TDataTransServFtp::KillThread(const TFtpProcessInfo& ProcessInfo) {
    // A ProcessId of 0 means no transfer has been published, and nothing is killed.
    GlobalLogInfo("结束Ftp下载进程begin：ThreadId: %d", static_cast<int>(ProcessInfo.ProcessId));
    try {
        std::lock_guard<std::mutex> lock(FRunLock);
        // Only the transfer this driver started is ended: a stale id never hits another process.
        if (FRunning && ProcessInfo.ProcessId != 0 && FRunning->Pid() == ProcessInfo.ProcessId)
            FRunning->Kill();
    } catch (const std::exception& e) {
        GlobalLogError("TDataTransServFtp.KillThread: err:【%s】", e.what());
    }
    GlobalLogInfo("结束Ftp下载进程end");
}
