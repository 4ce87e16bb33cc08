// The seat program as a technician meets it: a temporary installation made
// from the built seat tree, a private Xvfb display, the real ExamClient.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/uCodePage.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSeat = EC_SEAT_DIR;
constexpr auto kStartTimeout = 90s;  // a cold browser start on a loaded 2-core machine

std::string ReadText(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls APred every 50 ms until it holds or ATimeout passes.
template <typename F>
bool WaitFor(F&& APred, std::chrono::milliseconds ATimeout) {
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (!APred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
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
    SeatTree() {
        std::string tmpl = (fs::temp_directory_path() / "ec_program_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        FRoot = tmpl + "/";
        for (const char* dir : {"bin", "kernel", "modules", "theme", "examdata", "log", "temp", "plguins"})
            fs::create_directories(FRoot + dir);
        for (const char* f : {"ExamClient", "examclient-close", "ExamClient.config", "LogCfg.ini"})
            fs::copy_file(kSeat + "/bin/" + f, Bin() + f);
        fs::create_symlink(fs::read_symlink(kSeat + "/bin/7za"), Bin() + "7za");
        fs::copy(kSeat + "/kernel", FRoot + "kernel", fs::copy_options::recursive);
        fs::copy(kSeat + "/theme", FRoot + "theme", fs::copy_options::recursive);
        fs::copy(kSeat + "/modules", FRoot + "modules", fs::copy_options::recursive);
        fs::copy_file(kSeat + "/examdata/Default_Paper.oee", FRoot + "examdata/Default_Paper.oee");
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

class SeatProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (FX.Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        FEnv = QProcessEnvironment::systemEnvironment();
        FEnv.insert(QStringLiteral("DISPLAY"), QString::fromStdString(FX.Display()));
        FEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        FEnv.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        // Each test its own lock folder: the single-instance lock is per user.
        FEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(FRuntime));
        fs::create_directories(FRuntime);
        fs::permissions(FRuntime, fs::perms::owner_all);
        if (::geteuid() == 0) FEnv.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    }
    void TearDown() override {
        for (QProcess* p : {&FClient, &FSecond}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
        std::error_code ec;
        fs::remove_all(FRuntime, ec);
    }

    void StartClient(QProcess& AProc) {
        AProc.setProcessEnvironment(FEnv);
        AProc.setProcessChannelMode(QProcess::MergedChannels);
        AProc.setStandardOutputFile(QString::fromStdString(FTree.Bin() + "../temp/stdout.txt"),
                                    QIODevice::Append);
        AProc.start(QString::fromStdString(FTree.Bin() + "ExamClient"), {});
        ASSERT_TRUE(AProc.waitForStarted(10000));
    }
    bool LoginPageLoaded() {
        return WaitFor(
            [&] { return FTree.LogText().find("ExamineeLogin.html 页面加载完成") != std::string::npos; },
            kStartTimeout);
    }
    // Exit code once the client has ended by itself, -1 when it did not.
    int Ended(QProcess& AProc) {
        if (!AProc.waitForFinished(60000)) return -1;
        return AProc.exitStatus() == QProcess::NormalExit ? AProc.exitCode() : -1;
    }
    std::string Handle() const {
        const std::string text = ReadText(FTree.Info());
        const auto at = text.find("ClientHandle=");
        if (at == std::string::npos) return std::string();
        const auto end = text.find_first_of("\r\n", at);
        return text.substr(at + 13, end - at - 13);
    }
    int Run(const std::string& AProgram, const QStringList& AArgs) {
        QProcess p;
        p.setProcessEnvironment(FEnv);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QString::fromStdString(AProgram), AArgs);
        if (!p.waitForFinished(30000)) return -1;
        return p.exitCode();
    }

    XServer FX;
    SeatTree FTree;
    std::string FRuntime =
        (fs::temp_directory_path() / ("ec_program_run_" + std::to_string(::getpid()))).string();
    QProcessEnvironment FEnv;
    QProcess FClient;
    QProcess FSecond;
};

TEST_F(SeatProgramTest, PublishesItsWindowAndClosesOnTheClientMessage) {
    std::ofstream(FTree.Info()) << "[Other]\r\nKey=kept\r\n[MainInfo]\r\nClientHandle=1\r\n";
    StartClient(FClient);
    ASSERT_TRUE(LoginPageLoaded()) << FTree.LogText();
    const std::string handle = Handle();
    ASSERT_FALSE(handle.empty());
    EXPECT_NE("1", handle);
    EXPECT_NE(std::string::npos, ReadText(FTree.Info()).find("Key=kept"));
    // The handle names a window that exists on the display, the full-screen one.
    const long id = std::stol(handle);
    EXPECT_EQ(0, Run("xwininfo", {QStringLiteral("-id"), QString::number(static_cast<uint32_t>(id))}));
    const std::string shots = std::string(EC_BUILD_DIR) + "/screenshots/program";
    fs::create_directories(shots);
    EXPECT_EQ(0, Run(EC_X11SHOT, {QString::fromStdString(shots + "/login.png")}));

    EXPECT_EQ(0, Run(FTree.Bin() + "examclient-close", {}));
    EXPECT_EQ(0, Ended(FClient));
    const std::string log = FTree.LogText();
    EXPECT_NE(std::string::npos, log.find("TServiceManager.Destroy end"));
    EXPECT_NE(std::string::npos, log.find("all end"));
}

TEST_F(SeatProgramTest, SignalsCloseTheWindowTheNormalWay) {
    for (int sig : {SIGTERM, SIGINT}) {
        StartClient(FClient);
        ASSERT_TRUE(LoginPageLoaded()) << strsignal(sig);
        ::kill(static_cast<pid_t>(FClient.processId()), sig);
        EXPECT_EQ(0, Ended(FClient)) << strsignal(sig);
        const std::string log = FTree.LogText();
        EXPECT_NE(std::string::npos, log.rfind("all end")) << strsignal(sig);
        std::error_code ec;
        fs::remove(FTree.Log(), ec);
    }
}

TEST_F(SeatProgramTest, ASecondCopyLeavesAtOnceAndTouchesNothing) {
    StartClient(FClient);
    ASSERT_TRUE(LoginPageLoaded());
    const std::string info = ReadText(FTree.Info());
    const auto logSize = fs::file_size(FTree.Log());
    StartClient(FSecond);
    EXPECT_EQ(0, Ended(FSecond));
    EXPECT_EQ(info, ReadText(FTree.Info()));
    EXPECT_EQ(logSize, fs::file_size(FTree.Log()));
    EXPECT_EQ(QProcess::Running, FClient.state());
    ::kill(static_cast<pid_t>(FClient.processId()), SIGTERM);
    EXPECT_EQ(0, Ended(FClient));
}

TEST_F(SeatProgramTest, CloseToolReportsAMissingWindow) {
    EXPECT_EQ(1, Run(FTree.Bin() + "examclient-close", {}));  // no info file yet
    std::ofstream(FTree.Info()) << "[MainInfo]\r\nClientHandle=123456\r\n";
    EXPECT_EQ(3, Run(FTree.Bin() + "examclient-close", {}));
}

}  // namespace
