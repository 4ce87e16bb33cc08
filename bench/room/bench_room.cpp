// A room of light seats against one examroom program, with the dashboard
// watching: request round trips, the delay from a status report to the
// dashboard's page, and the server's CPU share. Reference from the same run:
// a bare Redis PING round trip measured beside the load.
//
// The seats: all log in within 5 s, then each sends a status report every
// 2 s and a request every 10 s, then all log out within 5 s.
// Usage: bench_room [seats, default 500] [steady seconds, default 30]
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uProcess.h"
#include "serverlink/RedisClient.h"
#include "serverlink/uNetCmdManager.h"
#include "support/RedisTestServer.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Written into the ini's Dashboard section and sent again in the socket's signin message; the room
// must answer "signedin" before the driver thread starts any seat traffic.
const char* kPassword = "bench-dashboard";

// Steady-clock time as one integer, so a report can carry its send time in its text and the socket
// handler, on the same clock in the same process, can subtract it; only differences of two
// readings mean anything.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void Fail(const std::string& AWhat) {
    fprintf(stderr, "bench_room: %s\n", AWhat.c_str());
    // The seats' threads may still run: no static destructors under their feet.
    std::fflush(stdout);
    // _Exit does not flush stdio, hence the explicit fflush of stdout above.
    std::_Exit(1);
}

// Samples in milliseconds, shared by the threads that take them.
class TSamples {
  public:
    void Add(double AMs) {
        std::lock_guard<std::mutex> lock(FLock);
        FMs.push_back(AMs);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(FLock);
        return FMs.size();
    }
    // Sorts a copy under the lock and takes index floor(AP × n), clamped to n−1: with 200 samples,
    // 0.99 gives index 198 and 0.5 gives index 100. With no samples it returns 0, so callers test
    // Count() or the result before dividing or passing a goal.
    double Percentile(double AP) {
        std::lock_guard<std::mutex> lock(FLock);
        if (FMs.empty()) return 0;
        std::vector<double> v = FMs;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(AP * static_cast<double>(v.size())))];
    }

  private:
    std::mutex FLock;
    std::vector<double> FMs;
};

// CPU seconds (user + system) the process has used so far.
double CpuSeconds(pid_t APid) {
    // Reads /proc/<pid>/stat; a process that cannot be read gives empty text and 0 seconds.
    std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The name field is in parentheses and may hold spaces, so parsing starts after the last ')'
    // plus its following space, at field 3; counting on from there, fields 14 and 15 are utime and
    // stime in clock ticks.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One simulated seat, owned by the seats vector; drivers hold raw pointers into it. Examinee is
// "S" followed by 10001+Index, matching the roster rows.
struct TSeat {
    int Index = 0;
    std::string Id;        // "0001"
    std::string Examinee;  // "S0001"
    std::unique_ptr<TNetCmdManager> Mgr;
    int Sent = 0;
};

// The body of a one-way SetExamState report, always with status 5; the message text "bench <ns>"
// is what the dashboard handler parses back into a delay.
json Status(const TSeat& ASeat, int AStatus, const std::string& AMessage) {
    return {{"ecpkey", "Ecp" + ASeat.Id},  {"ecpid", ASeat.Id},       {"IPAddr", "10.1.0.1"},
            {"ClientChannel", "Ecp.Cmd."}, {"stuid", ASeat.Examinee}, {"status", AStatus},
            {"message", AMessage},         {"CRCCode", ""},           {"speechlevel", "0"}};
}

}  // namespace

int main(int argc, char** argv) {
    const int seatCount = argc > 1 ? std::max(1, atoi(argv[1])) : 500;
    // At least 4 steady seconds, so every seat gets a request at steady plus up to 10 s only if
    // the steady phase is long enough; shorter runs send fewer requests.
    const int steadySeconds = argc > 2 ? std::max(4, atoi(argv[2])) : 30;
    // Writes to a peer that closed its socket then fail with an error instead of ending the whole
    // bench.
    signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);

    TRedisTestServer redis;
    if (!redis.Start()) Fail("redis-server: " + redis.ErrorText());
    char tmpl[] = "/tmp/bench-room-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Fail("no temporary folder");
    const std::string dir = tmpl;
    const int dashPort = FreeLoopbackPort();
    {
        std::ofstream ini(dir + "/examroom.ini");
        // The room gets the test Redis port, the roster written next, a worker count of 4 and the
        // free loopback port and password the dashboard client below uses.
        ini << "[Redis]\nPort=" << redis.Port() << "\n[Round]\nIdentity=BENCH\n[Ftp]\nUploadDir=" << dir
            << "\n[Room]\nRoster=roster.csv\nWorkers=4\n[Dashboard]\nPort=" << dashPort
            << "\nPassword=" << kPassword << "\n";
        std::ofstream roster(dir + "/roster.csv");
        roster << "ExamineeID,Name,Gender\n";
        // Examinee IDs S10001 to S(10000+seatCount), the same numbers the seats use.
        for (int i = 1; i <= seatCount; ++i) roster << "S" << 10000 + i << ",考生" << i << ",男\n";
    }
    ::chmod((dir + "/examroom.ini").c_str(), 0600);

    TChildProcess room;
    if (!room.Start({EC_BUILD_DIR "/room/examroom", "--config", dir + "/examroom.ini"}))
        Fail("examroom: " + room.ErrorText());
    std::string out;
    // Up to 300 waits of 200 ms, about a minute; output is accumulated so the marker is found even
    // when split across two reads.
    for (int i = 0; i < 300 && out.find("dashboard at") == std::string::npos; ++i) {
        room.WaitOutput(200);
        out += room.TakeOutput();
        if (room.OutputEnded()) Fail("examroom ended: " + out);
    }
    if (out.find("dashboard at") == std::string::npos) Fail("examroom did not start: " + out);

    // The seats connect before the clock starts.
    std::vector<std::unique_ptr<TSeat>> seats;
    for (int i = 0; i < seatCount; ++i) {
        auto s = std::make_unique<TSeat>();
        s->Index = i;
        char id[16];
        snprintf(id, sizeof id, "%04d", i + 1);
        s->Id = id;
        s->Examinee = "S" + std::to_string(10001 + i);
        // Each seat listens on "Ecp.Cmd.Ecp" plus its four-digit id, the ClientChannel and ecpkey
        // that its status reports name.
        s->Mgr = std::make_unique<TNetCmdManager>("127.0.0.1", redis.Port(), "", 5000, 5000,
                                                  "Ecp.Cmd.Ecp" + s->Id);
        s->Mgr->Start();
        seats.push_back(std::move(s));
    }
    // Sequential waits of up to 60 s each; any seat not subscribed ends the run before timing
    // begins.
    for (auto& s : seats)
        if (!s->Mgr->WaitSubscribed(60000)) Fail("seat " + s->Id + " cannot subscribe");

    // The dashboard client: every seat message's status text carries its send time.
    TSamples requests, dashboard, reference;
    // Counted from every driver thread: failed one-way sends, failed requests and requests whose
    // flag is not ftSuccess.
    std::atomic<int> failed{0};
    QWebSocket socket;
    std::atomic<bool> signedIn{false};
    // Only the socket handler touches it, and that runs on the main thread inside app.exec, so it
    // needs no lock.
    std::set<std::string> seen;  // main thread
    QObject::connect(&socket, &QWebSocket::connected, [&] {
        socket.sendTextMessage(
            QString::fromStdString(json{{"type", "signin"}, {"password", kPassword}}.dump()));
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& AText) {
        const int64_t now = NowNs();
        const json m = json::parse(AText.toStdString(), nullptr, false);
        if (!m.is_object()) return;
        if (m.value("type", "") == "signedin") signedIn = true;
        if (m.value("type", "") != "seat") return;
        const std::string msg = m["seat"].value("Message", "");
        // A view pushed again for another change (link, logout) repeats the last report.
        if (msg.rfind("bench ", 0) != 0 || !seen.insert(msg).second) return;
        // Text after "bench " is the send time in ns: sent at 1,000,000,000 and received at
        // 1,004,500,000 gives 4.5 ms.
        dashboard.Add(static_cast<double>(now - std::stoll(msg.substr(6))) / 1e6);
    });
    socket.open(QUrl(QString("ws://127.0.0.1:%1/live").arg(dashPort)));

    // Taken before sign-in, so CPU and wall time cover login, steady load, logout and the 2 s tail
    // together.
    const double cpu0 = CpuSeconds(room.Pid());
    const auto wall0 = Clock::now();
    // The schedule runs off the main thread, which must stay in app.exec to deliver the
    // dashboard's socket events.
    std::thread drivers([&] {
        while (!signedIn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The 200 ms lead gives every pool thread time to build and sort its schedule before the
        // first event.
        const auto start = Clock::now() + std::chrono::milliseconds(200);
        const auto steady = start + std::chrono::seconds(5);
        const auto end = steady + std::chrono::seconds(steadySeconds);
        // Enough threads that a slow answer does not hold the others' schedule.
        const int threads = std::min(seatCount, 32);
        std::vector<std::thread> pool;
        pool.reserve(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                struct TEvent {
                    Clock::time_point At;
                    TSeat* Seat;
                    int Kind;  // 0 login, 1 status, 2 request, 3 logout
                };
                std::vector<TEvent> events;
                // Seats are dealt round robin: with 32 threads, thread 0 drives seats 0, 32, 64
                // and so on.
                for (int i = t; i < seatCount; i += threads) {
                    TSeat* s = seats[i].get();
                    // f in [0,1) staggers each seat: with 500 seats, seat 250 (f = 0.5) logs in at
                    // start+2.5 s, reports first at steady+1 s, requests first at steady+5 s and
                    // logs out at end+2.5 s.
                    const double f = static_cast<double>(i) / seatCount;
                    events.push_back({start + std::chrono::milliseconds(static_cast<int>(f * 5000)), s, 0});
                    for (auto at = steady + std::chrono::milliseconds(static_cast<int>(f * 2000)); at < end;
                         at += std::chrono::seconds(2))
                        events.push_back({at, s, 1});
                    for (auto at = steady + std::chrono::milliseconds(static_cast<int>(f * 10000)); at < end;
                         at += std::chrono::seconds(10))
                        events.push_back({at, s, 2});
                    events.push_back({end + std::chrono::milliseconds(static_cast<int>(f * 5000)), s, 3});
                }
                std::sort(events.begin(), events.end(),
                          [](const TEvent& a, const TEvent& b) { return a.At < b.At; });
                for (const TEvent& e : events) {
                    // A thread behind schedule gets an immediate return here, so late events run
                    // back to back rather than being skipped.
                    std::this_thread::sleep_until(e.At);
                    TSeat& s = *e.Seat;
                    if (e.Kind == 1) {
                        const std::string msg = "bench " + std::to_string(NowNs());
                        if (!s.Mgr->SendOneWayCmd("ShellCmdList", "SetExamState", Status(s, 5, msg).dump()))
                            ++failed;
                        continue;
                    }
                    // Login, GetFtpInfo and Logout are timed as request round trips with a 10 s
                    // limit; the time is recorded even when the request fails.
                    const char* name = e.Kind == 0 ? "Login" : e.Kind == 2 ? "GetFtpInfo" : "Logout";
                    const json data = {
                        {"ExamineeID", s.Examinee}, {"EcpID", s.Index + 1}, {"EcpKey", "Ecp" + s.Id}};
                    TNetFlagType flag = ftFail;
                    std::string msg, result;
                    const auto t0 = Clock::now();
                    const bool ok =
                        s.Mgr->SendRequestCmd("CoreCmdList", name, data.dump(), flag, msg, result, 10000);
                    requests.Add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (!ok || flag != ftSuccess) ++failed;
                }
            });
        }
        // The reference: a bare PING round trip to the same Redis under the same load.
        std::thread ref([&] {
            // Its own connection, about one PING every 20 ms until the steady phase ends, so it
            // does not sample the logout phase.
            TRedisClient client("127.0.0.1", redis.Port(), "", 5000, 5000);
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                client.ExecuteCommand({"PING"});
                reference.Add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        for (auto& th : pool) th.join();
        ref.join();
        // Let the last reports reach the page.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Queued to the application object's thread, so quit runs inside the main thread's event
        // loop and app.exec returns.
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    drivers.join();
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    // Read before SIGTERM, while the room process still exists.
    const double cpu = CpuSeconds(room.Pid()) - cpu0;
    socket.close();
    ::kill(room.Pid(), SIGTERM);
    room.Wait(20000);
    for (auto& s : seats) s->Mgr->Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);

    // Each seat reports every 2 s during the steady phase: 500 seats over 30 s expect about 7,500;
    // a seat's phase offset can add or drop one.
    const size_t expectedReports = static_cast<size_t>(seatCount) * static_cast<size_t>(steadySeconds / 2);
    printf(
        "bench_room: %d seats, %d s steady, %zu requests (%d failed), %zu of ~%zu reports seen on the "
        "dashboard\n",
        seatCount, steadySeconds, requests.Count(), failed.load(), dashboard.Count(), expectedReports);
    printf("%-34s %10s %10s %10s\n", "figure", "p50", "p99", "goal");
    printf("%-34s %8.2fms %8.2fms %10s\n", "request round trip", requests.Percentile(0.5),
           requests.Percentile(0.99), "p99<=50ms");
    printf("%-34s %8.2fms %8.2fms %10s\n", "reference: bare Redis PING", reference.Percentile(0.5),
           reference.Percentile(0.99), "-");
    printf("%-34s %8.2fms %8.2fms %10s\n", "status report to dashboard", dashboard.Percentile(0.5),
           dashboard.Percentile(0.99), "p99<=1000ms");
    printf("%-34s %9.1f%% of one core over %.0f s\n", "examroom CPU", 100.0 * cpu / wall, wall);
    // dashboard.Count() > 0 is required because an empty set's percentile is 0 and would otherwise
    // meet the 1000 ms goal.
    const bool pass = requests.Percentile(0.99) <= 50 && dashboard.Percentile(0.99) <= 1000 && failed == 0 &&
                      dashboard.Count() > 0;
    printf("bench_room: %s\n", pass ? "PASS" : "FAIL");
    // One line per figure for the table of every benchmark.
    const double refP99 = reference.Percentile(0.99);
    // Tab-separated figure lines; the ratio is printed as 0 when no reference PING was recorded,
    // avoiding a division by zero.
    printf(
        "figure\troom request p99 (%d seats)\t%.2f ms\t%.2f ms (bare Redis PING p99)\t%.1f\t<= 50 ms\t%s\n",
        seatCount, requests.Percentile(0.99), refP99, refP99 > 0 ? requests.Percentile(0.99) / refP99 : 0.0,
        requests.Percentile(0.99) <= 50 && failed == 0 ? "PASS" : "FAIL");
    printf("figure\troom request p50 (%d seats)\t%.2f ms\t%.2f ms (bare Redis PING p50)\t%.1f\t-\t-\n",
           seatCount, requests.Percentile(0.5), reference.Percentile(0.5),
           reference.Percentile(0.5) > 0 ? requests.Percentile(0.5) / reference.Percentile(0.5) : 0.0);
    printf("figure\troom status to dashboard p99\t%.1f ms\t-\t-\t<= 1000 ms\t%s\n",
           dashboard.Percentile(0.99),
           dashboard.Percentile(0.99) <= 1000 && dashboard.Count() > 0 ? "PASS" : "FAIL");
    printf("figure\troom server CPU (%d seats)\t%.1f %% of a core\t-\t-\t-\t-\n", seatCount,
           100.0 * cpu / wall);
    // Measured: a figure that misses its goal is reported above, not as a failed run.
    return 0;
}
