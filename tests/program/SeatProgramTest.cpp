// The seat program as a technician meets it: a temporary installation made
// from the built seat tree, a private Xvfb display, the real ExamClient.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/uCodePage.h"
#include "support/SeatProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace seatproc;

constexpr auto kStartTimeout = 90s;  // a cold browser start on a loaded 2-core machine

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
    // The login page has loaded and finished its start: its last step reports
    // the seat's start, and the log is quiet once that report is out.
    bool LoginPageLoaded() {
        return WaitFor(
            [&] {
                const std::string log = FTree.LogText();
                if (log.find("ExamineeLogin.html 页面加载完成") == std::string::npos) return false;
                const auto sent = log.rfind("考试机启动成功");
                return sent != std::string::npos &&
                       log.find("end send examstatus", sent) != std::string::npos;
            },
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
    SeatTree FTree{EC_SEAT_DIR};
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
    // What the seat writes is for nobody else on the machine.
    struct stat st {};
    ASSERT_EQ(0, ::stat(FTree.Log().c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077) << std::oct << st.st_mode;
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
    StartClient(FSecond);
    const auto second = static_cast<unsigned>(FSecond.processId());
    EXPECT_EQ(0, Ended(FSecond));
    EXPECT_EQ(info, ReadText(FTree.Info()));
    // The first copy may still log (its timers run); the second wrote nothing:
    // no line and no header carries its process id.
    char tag[32];
    std::snprintf(tag, sizeof(tag), "[Px%4.4X]", second);
    const std::string log = FTree.LogText();
    EXPECT_EQ(std::string::npos, log.find(tag)) << log;
    EXPECT_EQ(std::string::npos, log.find("PID: " + std::to_string(second) + " ")) << log;
    EXPECT_EQ(QProcess::Running, FClient.state());
    ::kill(static_cast<pid_t>(FClient.processId()), SIGTERM);
    EXPECT_EQ(0, Ended(FClient));
}

// With the lock configured the real client locks the seat at start and
// releases it when it closes; killed while locked, it leaves the lock on
// until the next start releases it (and locks again).
TEST_F(SeatProgramTest, LockedSeatIsReleasedOnCloseAndByTheStartAfterAKill) {
    const std::string cfg = FTree.Bin() + "ExamClient.config";
    SeatTree::SetIni(cfg, "<isSuperLock>0<", "<isSuperLock>1<");
    SeatTree::SetIni(cfg, "<isSuperLock>0<", "<isSuperLock>1<");
    const std::string policy = FTree.Bin() + "ShellPolicy.ini", record = FTree.Bin() + "ShellLock.dat";
    StartClient(FClient);
    ASSERT_TRUE(LoginPageLoaded()) << FTree.LogText();
    EXPECT_NE(std::string::npos, FTree.LogText().find("TRaKeyBlock: keyboard locked")) << FTree.LogText();
    EXPECT_NE(std::string::npos, ReadText(policy).find("NoClose=1"));
    EXPECT_TRUE(fs::exists(record));

    ::kill(static_cast<pid_t>(FClient.processId()), SIGKILL);
    ASSERT_TRUE(FClient.waitForFinished(30000));
    EXPECT_NE(std::string::npos, ReadText(policy).find("NoClose=1"));
    std::error_code ec;
    fs::remove(FTree.Log(), ec);

    StartClient(FClient);
    ASSERT_TRUE(LoginPageLoaded()) << FTree.LogText();
    std::string log = FTree.LogText();
    const auto released = log.find("releasing the lock an earlier run left behind");
    EXPECT_NE(std::string::npos, released) << log;
    EXPECT_NE(std::string::npos, log.find("TRaKeyBlock: keyboard locked", released)) << "not locked again";

    EXPECT_EQ(0, Run(FTree.Bin() + "examclient-close", {}));
    EXPECT_EQ(0, Ended(FClient));
    log = FTree.LogText();
    EXPECT_NE(std::string::npos, log.find("TRaKeyBlock: keyboard released")) << log;
    EXPECT_NE(std::string::npos, ReadText(policy).find("NoClose=0"));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(SeatProgramTest, CloseToolReportsAMissingWindow) {
    EXPECT_EQ(1, Run(FTree.Bin() + "examclient-close", {}));  // no info file yet
    std::ofstream(FTree.Info()) << "[MainInfo]\r\nClientHandle=123456\r\n";
    EXPECT_EQ(3, Run(FTree.Bin() + "examclient-close", {}));
}

}  // namespace
