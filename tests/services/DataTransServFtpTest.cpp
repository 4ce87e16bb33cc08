/*
 * Tests the FTP driver, which runs the Ftp_C tool as a child process to upload or download one
 * file and reports through its return value and an optional callback. The fixture starts pyftpdlib
 * on a free loopback port with a writable srv root and a password containing a space and a quote,
 * then waits until it accepts connections. Driver builds a driver aimed at that server. The other
 * tests check the logged command line, a missing tool, KillThread and the driver's time-out.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "foundation/uProcess.h"
#include "serverlink/uDataTransServFtp.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;

namespace {

const std::string kFtpTool = std::string(EC_SEAT_DIR) + "/bin/Ftp_C";

// Binding to port 0 lets the system choose a port. It is read back and released for the server to
// use, and 0 is returned if either step fails.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    if (!bound) return 0;  // the server start then fails with its own message
    return ntohs(a.sin_port);
}

// Opens and closes one connection; the fixture polls this to know when the server is ready.
bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A real FTP server (Debian's pyftpdlib) on a free loopback port.
class FtpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid and test name make the directory unique per run and per test.
        FRoot = fs::temp_directory_path() / ("ec-ftp-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FRoot);
        fs::create_directories(FRoot / "srv");
        fs::create_directories(FRoot / "desk");
        FPort = FreePort();
        TProcessOptions o;
        o.captureOutput = false;
        ASSERT_TRUE(FServer.Start(
            {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(FPort), "-u",
             "examroom", "-P", "pa ss\"word", "-d", (FRoot / "srv").string(), "-w"},
            o))
            << FServer.ErrorText();
        // Polls up to 300 times, 50 ms apart, so the server gets about 15 s to come up.
        for (int i = 0; i < 300 && !CanConnect(FPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(CanConnect(FPort)) << "FTP server did not come up";
    }
    void TearDown() override {
        FServer.Kill();
        fs::remove_all(FRoot);
    }
    // By default uses the server's password; tests pass another one to force a login failure.
    std::unique_ptr<TDataTransServFtp> Driver(const std::string& password = "pa ss\"word") {
        auto d = std::make_unique<TDataTransServFtp>(kFtpTool);
        d->IniFtpInfo("127.0.0.1", std::to_string(FPort), "examroom", password);
        return d;
    }

    fs::path FRoot;
    int FPort = 0;
    TChildProcess FServer;
};

}  // namespace

TEST_F(FtpServerTest, UploadThenDownloadRoundTrip) {
    LogCapture log;
    { std::ofstream(FRoot / "desk" / "answer file.oef") << "答卷 bytes"; }
    auto d = Driver();
    TFtpProcessInfo info;
    bool cbResult = false;
    // true uploads and may take a callback; ProcessId is recorded above 0. Names with spaces, both
    // local and remote, must survive the round trip.
    EXPECT_TRUE(d->FileService((FRoot / "desk" / "answer file.oef").string(), "room 1/answer file.oef", true,
                               info, [&](bool ok) { cbResult = ok; }));
    EXPECT_TRUE(cbResult);
    EXPECT_GT(info.ProcessId.load(), 0);
    EXPECT_TRUE(fs::exists(FRoot / "srv" / "room 1" / "answer file.oef"));

    EXPECT_TRUE(d->FileService((FRoot / "desk" / "back.oef").string(), "room 1/answer file.oef", false, info,
                               nullptr));
    std::ifstream in(FRoot / "desk" / "back.oef");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "答卷 bytes");
    // Neither transfer may write the password into the log.
    EXPECT_FALSE(log.Contains("", "pa ss"));
}

TEST_F(FtpServerTest, WrongPasswordFailsWithMaskedCommandLineAndToolOutput) {
    LogCapture log;
    auto d = Driver("not-it");
    TFtpProcessInfo info;
    bool cbCalled = false, cbResult = true;
    EXPECT_FALSE(d->FileService((FRoot / "desk" / "x").string(), "missing.oef", false, info, [&](bool ok) {
        cbCalled = true;
        cbResult = ok;
    }));
    EXPECT_TRUE(cbCalled);
    EXPECT_FALSE(cbResult);
    // The failed run is logged with the password masked, the tool's exit code 3 and the tool's own
    // message. No local file is left behind.
    EXPECT_TRUE(log.Contains("[ERR]", "-p:****** -cf:"));
    EXPECT_TRUE(log.Contains("[ERR]", "ExitCode:[3]"));
    EXPECT_TRUE(log.Contains("[ERR]", "Ftp_C:"));  // the tool's own message is part of the line
    EXPECT_FALSE(log.Contains("", "not-it"));
    EXPECT_FALSE(fs::exists(FRoot / "desk" / "x"));
}

TEST(DataTransServFtp, CommandLineShapeAndMissingTool) {
    LogCapture log;
    TDataTransServFtp d("/nonexistent/bin/Ftp_C");
    d.IniFtpInfo("10.1.2.3", "21", "u", "secret");
    // The quoted tool path takes 24 characters and then a space, so index 25 starts the direction
    // flag. It is "-d:" for a download and "-u:" for an upload, and the password is always shown
    // as six asterisks.
    EXPECT_EQ(d.LogCommandLine("/c/f", "/h/f", false),
              "\"/nonexistent/bin/Ftp_C\" -d:  -h:10.1.2.3 -a:u -port:21 -p:****** -cf:/c/f -sf:/h/f ");
    EXPECT_EQ(d.LogCommandLine("/c/f", "/h/f", true).substr(25, 5), "-u:  ");
    TFtpProcessInfo info;
    bool cb = true;
    // A tool that cannot start makes FileService return false and still calls the callback with
    // false.
    EXPECT_FALSE(d.FileService("/tmp/a", "b", false, info, [&](bool ok) { cb = ok; }));
    EXPECT_FALSE(cb);
    EXPECT_TRUE(log.Contains("[ERR]", "下载失败"));
    EXPECT_FALSE(log.Contains("", "secret"));
}

TEST(DataTransServFtp, KillThreadEndsATransferInProgress) {
    // A listener that accepts and never answers holds the tool in its greeting wait.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);

    TDataTransServFtp d(kFtpTool);
    d.IniFtpInfo("127.0.0.1", std::to_string(ntohs(a.sin_port)), "u", "p");
    TFtpProcessInfo info;
    std::atomic<bool> done{false};
    bool result = true;
    std::thread t([&] {
        result = d.FileService("/tmp/ec-never", "x", false, info, nullptr);
        done = true;
    });
    // Waits up to 30 s for the worker's transfer to record its child process id.
    for (int i = 0; i < 600 && info.ProcessId == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(info.ProcessId.load(), 0);
    // A record with a different process id is ignored by KillThread, so the transfer keeps
    // running; the real record ends it and FileService returns false.
    TFtpProcessInfo stale{info.ProcessId + 100000};
    d.KillThread(stale);  // not ours: nothing happens
    EXPECT_FALSE(done);
    d.KillThread(info);
    t.join();
    EXPECT_FALSE(result);

    // Nobody ends it: the driver's own time-out does.
    LogCapture log;
    // With a 1000 ms limit, the driver stops the tool itself and logs the limit in seconds.
    d.SetTimeoutMs(1000);
    EXPECT_FALSE(d.FileService("/tmp/ec-never", "x", false, info, nullptr));
    EXPECT_TRUE(log.Contains("[ERR]", "Ftp_C did not end within 1 s and was stopped"));
    close(lfd);
}
