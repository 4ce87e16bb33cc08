// The room's live view in a real browser (Qt WebEngine, offscreen): an exam
// room over a real redis-server, scripted seats, and the page signed in with
// the room's password.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "room/uExamRoom.h"
#include "room/uRoomDashboard.h"
#include "support/RedisTestServer.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Round identity and dashboard password shared by SetUp, SignIn and the tests.
const char* kRound = "R-DASH";
const char* kPassword = "Invigilator-7";

struct TSeat {
    std::string Id;
    std::unique_ptr<TNetCmdManager> Mgr;
    // Entries are "name:data", for example "setphase:2", or "restore:" when the data is empty.
    // They are written on the seat manager's callback and read by Heard, hence the lock.
    std::vector<std::string> Heard;  // under FLock
};

class RoomDashboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(FServer.Start()) << FServer.ErrorText();
        char tmpl[] = "/tmp/roomdash-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        FSettings.RedisPort = FServer.Port();
        FSettings.RoundIdentity = kRound;
        FSettings.UploadDir = FDir;
        // Port 0 here means the port in use comes back from Start and is kept in FPort for the
        // page's URL.
        FSettings.DashboardPort = 0;
        FSettings.DashboardPassword = kPassword;
        FRoom = std::make_unique<TExamRoom>(
            FSettings, TRoster::FromCsv("ExamineeID,Name,Gender\nE1,李雷,男\nE2,韩梅梅,女\nE3,王芳,女\n"));
        FDashboard = std::make_unique<TRoomDashboard>(*FRoom, 200);
        // Every room change is passed to the dashboard, which pushes it to the signed-in page.
        FRoom->SetOnChange([d = FDashboard.get()](const TRoomChange& c) { d->Mark(c); });
        FRoom->Start();
        std::string why;
        FPort = FDashboard->Start(why);
        ASSERT_NE(FPort, 0) << why;
        // Seats "01" to "03" subscribe on channels "Ecp.Cmd.Ecp01" and onward, and each must be
        // subscribed before SetUp goes on.
        for (const char* id : {"01", "02", "03"}) AddSeat(id);
        // A view (offscreen) rather than a bare page, so the room can be seen as
        // the invigilator sees it.
        FView = std::make_unique<QWebEngineView>();
        FView->resize(1280, 720);
        FView->show();
        FPage = FView->page();
    }
    void TearDown() override {
        // The view goes first, then the dashboard, then the room the dashboard was built on.
        FView.reset();
        FDashboard.reset();
        FRoom.reset();
        FSeats.clear();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    void AddSeat(const std::string& AId) {
        auto seat = std::make_unique<TSeat>();
        seat->Id = AId;
        seat->Mgr = std::make_unique<TNetCmdManager>("127.0.0.1", FServer.Port(), "", 5000, 5000,
                                                     "Ecp.Cmd.Ecp" + AId);
        TSeat* s = seat.get();
        // Records each command the room sends to this seat, for Heard and WaitForSeat.
        s->Mgr->SetOnRecvNetCmd([this, s](const std::vector<TNetCmd>& ACmds) {
            for (const TNetCmd& c : ACmds) {
                {
                    std::lock_guard<std::mutex> lock(FLock);
                    s->Heard.push_back(c.sName + ":" + c.sData);
                }
                // The seat answers logout with success, as a client would, so the room's logout
                // request gets its reply.
                if (c.sName == "logout")
                    s->Mgr->SendResponseCmd(c.sFrom, c.sID, "退出登录成功", ftSuccess, "");
            }
        });
        s->Mgr->Start();
        // Waits up to 20 s, so commands sent right after SetUp are not missed.
        ASSERT_TRUE(s->Mgr->WaitSubscribed(20000));
        FSeats.push_back(std::move(seat));
    }
    void Login(TSeat& ASeat, const std::string& AExaminee) {
        const json data = {
            {"ExamineeID", AExaminee}, {"EcpID", std::stoi(ASeat.Id)}, {"EcpKey", "Ecp" + ASeat.Id}};
        TNetFlagType flag = ftFail;
        std::string msg, result;
        ASSERT_TRUE(ASeat.Mgr->SendRequestCmd("CoreCmdList", "Login", data.dump(), flag, msg, result, 30000));
        ASSERT_EQ(flag, ftSuccess) << msg;
    }
    void Report(TSeat& ASeat, const std::string& AStuId, int AStatus, const std::string& AMessage) {
        // Sends the seat's state as a one-way command. stuid may be empty for a seat with no
        // examinee, as the third seat's report shows.
        const json st = {{"ecpkey", "Ecp" + ASeat.Id},  {"ecpid", ASeat.Id}, {"IPAddr", "10.0.0." + ASeat.Id},
                         {"ClientChannel", "Ecp.Cmd."}, {"stuid", AStuId},   {"status", AStatus},
                         {"message", AMessage},         {"CRCCode", ""},     {"speechlevel", "0"}};
        ASSERT_TRUE(ASeat.Mgr->SendOneWayCmd("ShellCmdList", "SetExamState", st.dump()));
    }
    bool Heard(TSeat& ASeat, const std::string& AWhat) {
        std::lock_guard<std::mutex> lock(FLock);
        for (const std::string& h : ASeat.Heard)
            if (h == AWhat) return true;
        return false;
    }

    // Runs a script in the page and gives its result as text.
    std::string Eval(const std::string& AScript) {
        QEventLoop loop;
        std::string out;
        bool done = false;
        // The callback runs later on the event loop; the done flag covers a result that arrived
        // before exec.
        FPage->runJavaScript(QString::fromStdString(AScript), [&](const QVariant& v) {
            out = v.toString().toStdString();
            done = true;
            loop.quit();
        });
        // After 20 s the loop quits anyway and the result stays empty.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        if (!done) loop.exec();
        return out;
    }
    // Waits (running the event loop) until the script gives "true".
    bool WaitFor(const std::string& AScript, int AMs = 30000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < AMs) {
            // Wrapping the script as String(!!(...)) makes any truthy value read "true". With the
            // "?." in Card selectors, a card that is not there yet gives false rather than a
            // script error.
            if (Eval("String(!!(" + AScript + "))") == "true") return true;
            QEventLoop loop;
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return false;
    }
    // Polls a C++ condition every 50 ms while the event loop keeps running, so the seats'
    // callbacks and the page keep working.
    bool WaitForSeat(const std::function<bool()>& ACondition, int AMs = 30000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < AMs) {
            if (ACondition()) return true;
            QEventLoop loop;
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return false;
    }
    void Open() {
        QEventLoop loop;
        bool ok = false;
        QObject::connect(FPage, &QWebEnginePage::loadFinished, &loop, [&](bool AOk) {
            ok = AOk;
            loop.quit();
        });
        FPage->load(QUrl(QString("http://127.0.0.1:%1/").arg(FPort)));
        // After 30 s the loop quits with ok still false, and the assertion fails.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(ok);
    }
    void SignIn(const std::string& APassword) {
        // json(...).dump() yields a quoted, escaped JavaScript string literal, so any password is
        // passed as text. The trailing "true" gives the script a plain result.
        Eval("document.getElementById('password').value = " + json(APassword).dump() +
             "; document.getElementById('signin-button').click(); true");
    }
    static std::string Card(const std::string& AId, const std::string& ARest = "") {
        // Card("2", " .status") yields document.querySelector('.seat[data-seat="2"] .status').
        return "document.querySelector('.seat[data-seat=\"" + AId + "\"]" + ARest + "')";
    }

    TRedisTestServer FServer;
    std::string FDir;
    TRoomSettings FSettings;
    std::unique_ptr<TExamRoom> FRoom;
    std::unique_ptr<TRoomDashboard> FDashboard;
    quint16 FPort = 0;
    std::vector<std::unique_ptr<TSeat>> FSeats;
    std::mutex FLock;
    std::unique_ptr<QWebEngineView> FView;
    // Owned by FView and never deleted here.
    QWebEnginePage* FPage = nullptr;  // FView's
};

TEST_F(RoomDashboardTest, OnlyThePasswordOpensTheRoomAndChangesArePushedAsText) {
    Login(*FSeats[0], "E1");
    Login(*FSeats[1], "E2");
    // The third seat reports a state without logging in, so only E1 and E2 are on seats.
    Report(*FSeats[2], "", 3, "准备就绪");
    Open();
    // The page carries a policy that runs no inline or foreign script.
    Eval("fetch('/').then(r => { window.policy = r.headers.get('content-security-policy'); }); true");
    ASSERT_TRUE(WaitFor("window.policy"));
    EXPECT_NE(Eval("window.policy").find("script-src 'self'"), std::string::npos);

    SignIn("wrong");
    ASSERT_TRUE(WaitFor("document.getElementById('signin-message').textContent === '密码错误'"));
    // A wrong password must show 密码错误 and no seat cards.
    EXPECT_EQ(Eval("String(document.querySelectorAll('.seat').length)"), "0");

    SignIn(kPassword);
    ASSERT_TRUE(WaitFor(Card("1", " .examinee") + "?.textContent.includes('李雷')"));
    ASSERT_TRUE(WaitFor(Card("2", " .examinee") + "?.textContent.includes('韩梅梅')"));
    // Before any change the room is in its login phase.
    EXPECT_EQ(Eval("document.getElementById('phase').textContent"), "阶段：登录");

    // A report reaches the open page without a reload.
    Eval("window.marker = 42; true");
    Report(*FSeats[0], "E1", 5, "Part A 答题中");
    ASSERT_TRUE(WaitFor(Card("1", " .section") + "?.textContent === '部分：Part A'"));
    EXPECT_EQ(Eval("String(window.marker)"), "42");

    // Texts from seats are shown as they are, never run.
    const std::string evil = "<img src=x onerror=\"window.pwned=1\"><b>bold</b>";
    Report(*FSeats[1], "E2", 9, evil);
    ASSERT_TRUE(WaitFor(Card("2", " .status") + "?.textContent === " + json(evil).dump()));
    EXPECT_EQ(Eval("String(document.querySelectorAll('#seats img, #seats b').length)"), "0");
    EXPECT_EQ(Eval("String(window.pwned)"), "undefined");
    // The status-9 report must also flag the card as an alert.
    EXPECT_TRUE(
        WaitFor(Card("2", " .alert-terminated") + " && " + Card("2") + ".classList.contains('alert')"));

    // A seat whose client went away shows its link down.
    EXPECT_TRUE(WaitFor(Card("3", " .dot.up")));
    // Stopping the third seat's client must turn its dot from up to down: the dot is still there,
    // without the up class.
    FSeats[2]->Mgr->Stop();
    EXPECT_TRUE(WaitFor(Card("3", " .dot") + " && !" + Card("3", " .dot.up")));

    // For a person to look at: the room as the invigilator saw it.
    const std::string shots = EC_BUILD_DIR "/screenshots/dashboard/";
    fs::create_directories(shots);
    // Saves the rendered room under the build directory given by EC_BUILD_DIR.
    EXPECT_TRUE(FView->grab().save(QString::fromStdString(shots + "room.png")));
}

TEST_F(RoomDashboardTest, TheInvigilatorsButtonsReachTheSeats) {
    Login(*FSeats[0], "E1");
    Login(*FSeats[1], "E2");
    Open();
    SignIn(kPassword);
    ASSERT_TRUE(WaitFor(Card("2", " .examinee") + "?.textContent.includes('E2')"));
    // Buttons that ask for confirmation go ahead without a dialog.
    Eval("window.confirm = () => true; true");

    Eval(Card("1", " .restore") + ".click(); true");
    // Restore reaches only seat 01, with empty data.
    EXPECT_TRUE(WaitForSeat([&] { return Heard(*FSeats[0], "restore:"); }));

    // Next phase must reach both logged-in seats as setphase:2, update the page's phase text, and
    // set Phase in Redis's ConfigTable.
    Eval("document.getElementById('next-phase').click(); true");
    EXPECT_TRUE(
        WaitForSeat([&] { return Heard(*FSeats[0], "setphase:2") && Heard(*FSeats[1], "setphase:2"); }));
    EXPECT_TRUE(WaitFor("document.getElementById('phase').textContent === '阶段：考试'"));
    EXPECT_EQ(FRoom->State().Redis().HGet("ConfigTable", "Phase"), "2");

    // Logout reaches seat 02, which answers success. The card must then show no examinee, the
    // notice must start with 完成, and E2's EcpID must be cleared in the room's state.
    Eval(Card("2", " .logout") + ".click(); true");
    EXPECT_TRUE(WaitForSeat([&] { return Heard(*FSeats[1], "logout:"); }));
    EXPECT_TRUE(WaitFor(Card("2", " .examinee") + "?.textContent.includes('（无考生）')"));
    EXPECT_TRUE(WaitFor("document.getElementById('notice').textContent.startsWith('完成')"));
    EXPECT_EQ(FRoom->State().Examinee("E2")["EcpID"], "");
}

}  // namespace
