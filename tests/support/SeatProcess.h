// A seat installation in a temporary folder made from a built seat tree, and
// a private Xvfb display: what the program tests and the start-up benchmark
// run the real client in. Header-only, Qt Core.
#pragma once

#include <QProcess>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/uCodePage.h"

namespace seatproc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadText(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls APred every AStep until it holds or ATimeout passes.
template <typename F>
bool WaitFor(F&& APred, std::chrono::milliseconds ATimeout, std::chrono::milliseconds AStep = 50ms) {
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (!APred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(AStep);
    }
    return true;
}

// A private X server on a free display (Xvfb chooses it).
class XServer {
  public:
    XServer() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        FProc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        FProc.setStandardOutputFile(QProcess::nullDevice());
        // The write end stays open in the child only.
        FProc.setChildProcessModifier([fds] { ::close(fds[0]); });
        FProc.start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                     QStringLiteral("tcp")});
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) FDisplay = ":" + number;
    }
    ~XServer() {
        FProc.terminate();
        FProc.waitForFinished(10000);
    }
    const std::string& Display() const { return FDisplay; }

  private:
    QProcess FProc;
    std::string FDisplay;
};

// A seat installation in a temporary folder: the program and its settings,
// the kernel folder, theme, pages and the demo paper.
class SeatTree {
  public:
    explicit SeatTree(const std::string& ASeat) {
        std::string tmpl = (fs::temp_directory_path() / "ec_program_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        FRoot = tmpl + "/";
        for (const char* dir : {"bin", "kernel", "modules", "theme", "examdata", "log", "temp", "plguins"})
            fs::create_directories(FRoot + dir);
        for (const char* f : {"ExamClient", "examclient-close", "ExamClient.config", "LogCfg.ini"})
            fs::copy_file(ASeat + "/bin/" + f, Bin() + f);
        fs::create_symlink(fs::read_symlink(ASeat + "/bin/7za"), Bin() + "7za");
        fs::copy(ASeat + "/kernel", FRoot + "kernel", fs::copy_options::recursive);
        fs::copy(ASeat + "/theme", FRoot + "theme", fs::copy_options::recursive);
        fs::copy(ASeat + "/modules", FRoot + "modules", fs::copy_options::recursive);
        fs::copy_file(ASeat + "/examdata/Default_Paper.oee", FRoot + "examdata/Default_Paper.oee");
        // The virtual sound device: a test seat never touches a real card.
        std::ofstream(FRoot + "kernel/sndUtil.ini", std::ios::app) << "\n";
        SetIni(FRoot + "kernel/sndUtil.ini", "Backend=auto", "Backend=virtual");
        if (!fs::exists(FRoot + "modules/ExamineeLogin.html"))
            std::ofstream(FRoot + "modules/ExamineeLogin.html")
                << "<!DOCTYPE html><html><body style='font:20px sans-serif'>考生登录 Login</body></html>";
    }
    ~SeatTree() {
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }
    std::string Bin() const { return FRoot + "bin/"; }
    std::string Info() const { return Bin() + "ExamClientInfo.dat"; }
    std::string Log() const { return FRoot + "log/ExamClient.log"; }
    std::string LogText() const { return AnsiToUtf8(ReadText(Log())); }

    static void SetIni(const std::string& AFile, const std::string& AFrom, const std::string& ATo) {
        std::string text = ReadText(AFile);
        const auto at = text.find(AFrom);
        if (at != std::string::npos) text.replace(at, AFrom.size(), ATo);
        std::ofstream(AFile, std::ios::binary | std::ios::trunc) << text;
    }

  private:
    std::string FRoot;
};

}  // namespace seatproc
