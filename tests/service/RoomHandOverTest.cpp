// The seat hands its answer package to the exam room: the room says where
// answers go, the seat uploads over FTP (Debian's pyftpdlib, our Ftp_C) and the
// room verifies the package by its CRC. Real redis-server, a scripted room.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "content/uStuInfo.h"
#include "foundation/uCrc32.h"
#include "foundation/uProcess.h"
#include "serverlink/uNetCmdManager.h"
#include "service/ServiceTestUtil.h"
#include "support/LogCapture.h"
#include "support/OffMain.h"
#include "support/RedisTestServer.h"

using namespace svctest;
namespace fs = std::filesystem;

namespace {

// A plain TCP connect to the loopback port. It returns true only if the connection is accepted,
// and the socket is closed either way.
bool CanConnect(int APort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(APort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string FileText(const fs::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RoomHandOverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(FRedis.Start()) << FRedis.ErrorText();
        // The reply ":1" means the field was newly created in the config hash.
        ASSERT_EQ(RawRedisCommand(FRedis.Port(), {"HSET", "ConfigTable", "RoundIdentity", "R-1"}), ":1");
        FFtpRoot = fs::path(FTree.Root()) / "room-ftp";
        fs::create_directories(FFtpRoot);
        FFtpPort = FreeLoopbackPort();
        TProcessOptions o;
        o.captureOutput = false;
        // The FTP root is served with write permission (-w) for one user, so the seat can upload
        // into it.
        ASSERT_TRUE(FFtp.Start(
            {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(FFtpPort), "-u",
             "seat", "-P", "room-pw", "-d", FFtpRoot.string(), "-w"},
            o))
            << FFtp.ErrorText();
        // The server is polled for up to 300 × 50 ms, about 15 seconds, before the test gives up.
        for (int i = 0; i < 300 && !CanConnect(FFtpPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(CanConnect(FFtpPort)) << "FTP server did not come up";

        // The room listens on the same redis under "CoreCmdList". Its handler is set before Start
        // so no command is missed, and the seat is built only after the room is subscribed.
        FRoom = std::make_unique<TNetCmdManager>("127.0.0.1", FRedis.Port(), "", 5000, 5000, "CoreCmdList");
        FRoom->SetOnRecvNetCmd([this](const std::vector<TNetCmd>& ACmds) { OnRoomCmd(ACmds); });
        FRoom->Start();
        ASSERT_TRUE(FRoom->WaitSubscribed(20000));

        // The seat is switched to service type 3 and this test's redis port, so its answers reach
        // the scripted room rather than the local service.
        fs::create_symlink(std::string(EC_SEAT_DIR) + "/bin/Ftp_C", FTree.Bin() + "Ftp_C");
        FTree.EditConfig("<serviceType>0<", "<serviceType>3<");
        FTree.EditConfig("<redisPort>6379<", "<redisPort>" + std::to_string(FRedis.Port()) + "<");
        FSeat = std::make_unique<Seat>(FTree);
        FSeat->Init();
        ASSERT_TRUE(FSeat->Serv->InitErrList().empty());
        FSeat->Serv->StuInfo()->SetExamineeId("20260001");
        FPackage = fs::path(FTree.Root()) / "20260001.oef";
        // The package is 100017 opaque bytes, not a real archive; the hand-over only moves them
        // and compares CRCs.
        std::ofstream(FPackage, std::ios::binary) << "7z package bytes " << std::string(100000, 'x');
    }
    void TearDown() override {
        // The seat's service is released before the room and the FTP server it talks to.
        if (FSeat) FSeat->Serv.reset();
        FRoom.reset();
        FFtp.Kill();
    }

    // The room's delivery worker: where answers go, and the CRC check of what arrived.
    void OnRoomCmd(const std::vector<TNetCmd>& ACmds) {
        for (const TNetCmd& c : ACmds) {
            // The room tells the seat where to upload. The Port is sent as a JSON number.
            if (c.sName == "GetFtpInfo") {
                const nlohmann::json info = {
                    {"IP", "127.0.0.1"}, {"Port", FFtpPort}, {"UserName", "seat"}, {"Password", "room-pw"}};
                FRoom->SendResponseCmd(c.sFrom, c.sID, info.dump(), ftSuccess, "");
            } else if (c.sName == "VerifyAnswer") {
                const nlohmann::json req = nlohmann::json::parse(c.sData);
                uint32_t crc = 0;
                // The uploaded file is found by the ExamineeID in the request. It passes only if
                // it can be read, FSpoil is off, and its CRC text equals the seat's CrcCode.
                const fs::path arrived = FFtpRoot / (req.at("ExamineeID").get<std::string>() + ".oef");
                const bool same = FileCrc32(arrived.string(), crc) && !FSpoil.load() &&
                                  Crc32Text(crc) == req.at("CrcCode").get<std::string>();
                FRoom->SendResponseCmd(c.sFrom, c.sID, same ? "校验通过" : "", same ? ftSuccess : ftFail,
                                       same ? "" : "CRC不一致");
            }
        }
    }

    bool Send(std::string& ACrc, std::string& AError) {
        // The hand-over runs through OffMain, not directly on the test thread.
        return OffMain([&] { return FSeat->Serv->SendAnswerToRoom(FPackage.string(), ACrc, AError); });
    }

    SeatTree FTree;
    TRedisTestServer FRedis;
    TChildProcess FFtp;
    fs::path FFtpRoot;
    int FFtpPort = 0;
    std::unique_ptr<TNetCmdManager> FRoom;
    std::unique_ptr<Seat> FSeat;
    fs::path FPackage;
    // Atomic because the room's handler reads it while the test body sets it.
    std::atomic<bool> FSpoil{false};
};

}  // namespace

TEST_F(RoomHandOverTest, ThePackageArrivesWholeAndTheRoomConfirmsItsCrc) {
    std::string crc, error;
    ASSERT_TRUE(Send(crc, error)) << error;
    uint32_t expected = 0;
    ASSERT_TRUE(FileCrc32(FPackage.string(), expected));
    // The CRC the seat reports matches one computed locally, and the uploaded bytes equal the
    // original.
    EXPECT_EQ(crc, Crc32Text(expected));
    EXPECT_EQ(FileText(FFtpRoot / "20260001.oef"), FileText(FPackage));
}

TEST_F(RoomHandOverTest, EachFailingStepIsNamedAndNothingIsLost) {
    LogCapture log;
    std::string crc, error;
    // The room finds the package it holds different from the seat's.
    FSpoil = true;
    EXPECT_FALSE(Send(crc, error));
    EXPECT_EQ(error, "答卷包校验失败");
    EXPECT_TRUE(log.Contains("[ERR]", "答卷包校验失败！ CRC不一致"));

    // The room's FTP server is gone.
    FSpoil = false;
    // With the FTP server killed, the error names the upload step. The package stays on disk, and
    // the FTP password never appears in the log.
    FFtp.Kill();
    EXPECT_FALSE(Send(crc, error));
    EXPECT_EQ(error, "答卷包上传失败");
    EXPECT_TRUE(fs::exists(FPackage));
    EXPECT_FALSE(log.Contains("", "room-pw"));
}

// The photo the room names at login comes over FTP and becomes the one shown.
TEST_F(RoomHandOverTest, TheExamineesPhotoIsFetchedInTheBackground) {
    fs::create_directories(FFtpRoot / "photos");
    std::ofstream(FFtpRoot / "photos" / "20260001.jpg", std::ios::binary) << "jpeg bytes";
    const nlohmann::json login = {
        {"ExamineeInfo", {{"ExamineeName", "张三"}, {"Gender", "1"}, {"Photograph", "20260001.jpg"}}},
        {"PhotoFtpInfo",
         {{"IP", "127.0.0.1"},
          {"Port", FFtpPort},
          {"Path", "photos"},
          {"UserName", "seat"},
          {"Password", "room-pw"}}}};
    TServiceManager& serv = *FSeat->Serv;
    ASSERT_TRUE(serv.InitUserInfo(login.dump()));
    const std::string photo = serv.StuInfo()->PhotoFile();
    // PhotoFile is reset so the loop can see when the fetch sets it back.
    serv.StuInfo()->SetPhotoFile("default.jpg");
    serv.FetchPhotoFromRoom(photo);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The fetch finishes through the event loop. Events are pumped in 50 ms slices for up to 30
    // seconds until PhotoFile names the fetched file.
    while (serv.StuInfo()->PhotoFile() != photo && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(serv.StuInfo()->PhotoFile(), photo);
    EXPECT_EQ(FileText(photo), "jpeg bytes");
}
