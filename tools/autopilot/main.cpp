// examclient-autopilot: the demo exam sat by a simulated examinee on a copy
// of a built seat installation, on a private virtual display (or a given
// one), to the end; then the answer package, the final status and the scores.
// The browser's DevTools port is opened for this run only, on loopback.
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/autopilot/uDevTools.h"
#include "tools/autopilot/uExamResult.h"
#include "tools/autopilot/uExaminee.h"
#include "tools/autopilot/uSeatCopy.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Empty Shots and Result are filled in by Run once Work has been made canonical. An empty Display
// makes Run start its own Xvfb.
struct TOptions {
    std::string Seat = EC_SEAT_DIR;
    std::string Work = EC_AUTOPILOT_DIR;
    std::string Shots;  // default <work>/screenshots
    std::string Display;
    std::string Result;  // default <work>/result.json
    int TimeoutSec = 1200;
    bool Quiet = false;
    TExamineeOptions Examinee;
};

// --help prints this to stdout and exits with 0; bad usage prints it to stderr before exiting with
// 2.
void Usage(FILE* AOut) {
    std::fprintf(
        AOut,
        "usage: examclient-autopilot [options]\n"
        "Sits the demo exam on a copy of the seat installation with a simulated examinee\n"
        "and prints the answer package, the final status and every answer's score.\n\n"
        "  --seat DIR        built seat installation (default %s)\n"
        "  --work DIR        folder of the run: seat copy, package, log (default %s)\n"
        "  --shots DIR       screenshots, one per page (default <work>/screenshots)\n"
        "  --display :N      use this X display (default: a private Xvfb)\n"
        "  --natural         wait for every timer instead of starting and finishing answers early\n"
        "  --wrong QID       answer this listening question wrong (e.g. L001_Q2)\n"
        "  --silent QID      stay silent through this spoken answer (e.g. S001_Q1)\n"
        "  --retest          ask for a second audio test once\n"
        "  --roundtrips N    time N page command round trips on the login page\n"
        "  --timeout SEC     give up after SEC seconds (default 1200)\n"
        "  --result FILE     results as JSON (default <work>/result.json)\n"
        "  --quiet           print only the summary\n"
        "  --help            this text\n"
        "Exit code: 0 when the exam ended with the status 考试完成 (7), 1 otherwise, 2 on bad usage.\n",
        EC_SEAT_DIR, EC_AUTOPILOT_DIR);
}

// value consumes the following argument and fails when there is none. Numbers must be whole
// base-10 digits with nothing after them and not negative, so "--timeout 90s" is rejected. The
// conditional expression picks which int field receives the value.
bool ParseArgs(int argc, char** argv, TOptions& O) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& AOut) {
            if (i + 1 >= argc) return false;
            AOut = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);  // NOLINT(concurrency-mt-unsafe): reading the arguments, one thread yet
        } else if (a == "--seat") {
            if (!value(O.Seat)) return false;
        } else if (a == "--work") {
            if (!value(O.Work)) return false;
        } else if (a == "--shots") {
            if (!value(O.Shots)) return false;
        } else if (a == "--display") {
            if (!value(O.Display)) return false;
        } else if (a == "--result") {
            if (!value(O.Result)) return false;
        } else if (a == "--natural") {
            O.Examinee.Brisk = false;
        } else if (a == "--wrong") {
            if (!value(O.Examinee.WrongQuestion)) return false;
        } else if (a == "--silent") {
            if (!value(O.Examinee.SilentQuestion)) return false;
        } else if (a == "--retest") {
            O.Examinee.Retest = true;
        } else if (a == "--quiet") {
            O.Quiet = true;
        } else if (a == "--roundtrips" || a == "--timeout") {
            if (!value(v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (*end || n < 0) return false;
            (a == "--timeout" ? O.TimeoutSec : O.Examinee.RoundTrips) = static_cast<int>(n);
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

// A private X server; Xvfb picks the display number. Started before any Qt
// application object exists (the GUI one needs the display).
class TXvfb {
  public:
    // The child closes the read end, sends Xvfb's own output to /dev/null and runs Xvfb with
    // -displayfd on the write end. Xvfb writes the number it chose there, followed by a newline.
    // If the exec fails, the child exits with 127.
    bool Start() {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        FPid = ::fork();
        if (FPid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
            }
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
                     "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent closes its write end before reading, so a child that dies without writing
        // gives end-of-file instead of a read that never returns.
        if (FPid < 0) {
            ::close(fds[0]);
            return false;
        }
        // Reads byte by byte up to the newline, giving for example "1" and hence ":1". An empty
        // result counts as a failed start.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        FDisplay = ":" + number;
        return true;
    }
    // Only a forked server is stopped; it is sent SIGTERM and then reaped so that no zombie is
    // left.
    ~TXvfb() {
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    const std::string& Display() const { return FDisplay; }

  private:
    pid_t FPid = -1;
    std::string FDisplay;
};

// Port 0 lets the system pick a free loopback port. The listener closes when s goes out of scope,
// leaving the port for the client. 0 means no port could be found.
int FreeLoopbackPort() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
    return s.serverPort();
}

// Resident memory of one process in KiB (its own, not its children's); -1
// when it cannot be read.
long ResidentKb(qint64 APid) {
    // The VmRSS line is matched by prefix; atol skips the spaces and stops at " kB".
    std::ifstream in("/proc/" + std::to_string(APid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// For example, 12.34 s gives "[  12.3s]".
std::string Elapsed(Clock::time_point AStart) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "[%6.1fs]", std::chrono::duration<double>(Clock::now() - AStart).count());
    return buf;
}

}  // namespace

// Runs the whole exam; main thread.
static int Run(int argc, char** argv) {
    TOptions opt;
    if (!ParseArgs(argc, argv, opt)) {
        Usage(stderr);
        return 2;
    }
    const auto start = Clock::now();
    // Output is flushed even in quiet mode, so progress lines appear promptly when stdout is a
    // pipe.
    auto say = [&](const std::string& AText) {
        if (!opt.Quiet) std::printf("%s %s\n", Elapsed(start).c_str(), AText.c_str());
        std::fflush(stdout);
    };

    // The display first: the screenshots are taken through it.
    std::unique_ptr<TXvfb> xvfb;
    // xvfb lives until Run returns, so the server outlasts the client and the final screenshot.
    if (opt.Display.empty()) {
        xvfb = std::make_unique<TXvfb>();
        if (!xvfb->Start()) {
            std::fprintf(stderr, "autopilot: Xvfb could not be started (install xvfb)\n");
            return 1;
        }
        opt.Display = xvfb->Display();
    }
    // Before the application starts any thread of its own.
    ::setenv("DISPLAY", opt.Display.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);        // NOLINT(concurrency-mt-unsafe): see above
    // Created only after DISPLAY is set, so its xcb connection, used for the screenshots, goes to
    // the chosen display.
    QGuiApplication app(argc, argv);

    // The folder is created before canonical, which requires an existing path. The screenshots
    // folder is emptied so that each run starts with no old pictures.
    fs::create_directories(opt.Work);
    opt.Work = fs::canonical(opt.Work).string();
    if (opt.Shots.empty()) opt.Shots = opt.Work + "/screenshots";
    if (opt.Result.empty()) opt.Result = opt.Work + "/result.json";
    fs::remove_all(opt.Shots);
    fs::create_directories(opt.Shots);

    std::unique_ptr<TSeatCopy> seat;
    // A seat copy that cannot be made shows up as an exception; it is printed and the run ends
    // with 1.
    try {
        seat = std::make_unique<TSeatCopy>(opt.Seat, opt.Work);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "autopilot: %s\n", e.what());
        return 1;
    }
    const std::string examinee = seat->ExamineeNumber(opt.Examinee.Postfix);
    say("seat copy " + seat->Root() + " on display " + opt.Display + ", examinee " + examinee);

    // The client, its DevTools port on loopback for this run only.
    const int port = FreeLoopbackPort();
    // Owner-only permissions on the folder that becomes the client's XDG_RUNTIME_DIR.
    const std::string runtime = opt.Work + "/runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(opt.Display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime));
    env.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:%1").arg(port));
    QProcess client;
    client.setProcessEnvironment(env);
    // The client's stdout and stderr go together into client-output.txt in the run folder.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setStandardOutputFile(QString::fromStdString(opt.Work + "/client-output.txt"));
    client.start(QString::fromStdString(seat->Program()), {});
    if (!client.waitForStarted(10000)) {
        std::fprintf(stderr, "autopilot: cannot start %s\n", seat->Program().c_str());
        return 1;
    }

    // Window id 0 grabs the whole screen. A failed screenshot is only reported and never ends the
    // run.
    auto shoot = [&](const std::string& AName) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const std::string file = opt.Shots + "/" + AName + ".png";
        if (!screen || !screen->grabWindow(0).save(QString::fromStdString(file), "PNG"))
            say("  (screenshot " + file + " failed)");
    };

    TDevTools dev;
    TExaminee person(dev, *seat, opt.Examinee, say, shoot);
    // The deadline counts from the start of Run, so the Xvfb start and the seat copy count against
    // the timeout.
    const auto deadline = start + std::chrono::seconds(opt.TimeoutSec);
    std::string failure;
    auto lastProgress = Clock::now();
    std::string lastKey;
    // Each pass checks the deadline and the client, connects DevTools if needed (retrying every
    // 300 ms), then lets the examinee take one step. A false Step waits 200 ms before the next
    // try.
    while (!person.Finished() && !person.Terminated()) {
        if (Clock::now() > deadline) {
            failure = "time is up (" + std::to_string(opt.TimeoutSec) + " s)";
            break;
        }
        if (client.state() == QProcess::NotRunning) {
            failure = "the client has ended";
            break;
        }
        if (!dev.Connected() && !dev.ConnectPage(port, "/modules/")) {
            std::this_thread::sleep_for(300ms);
            continue;
        }
        if (!person.Step()) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        // The watchdog follows page and stage together: if the pair stays the same for more than
        // 300 s, the run fails.
        const std::string key = person.Page() + ":" + person.Stage();
        if (key != lastKey) {
            lastKey = key;
            lastProgress = Clock::now();
        } else if (Clock::now() - lastProgress > 300s) {
            failure = "no progress for 5 minutes on " + key;
            break;
        }
        std::this_thread::sleep_for(150ms);
    }

    // The final report goes out after the end page's last answer.
    auto finalStatus = [&]() {
        const auto reports = ReadStatusReports(seat->Log());
        for (auto it = reports.rbegin(); it != reports.rend(); ++it)
            if (it->Status == 7 || it->Status == 8 || it->Status == 10 || it->Message == "考试终止")
                return *it;
        return TStatusReport{};
    };
    // After a normal end, waits up to 60 s for that report to reach the log; after a failure there
    // is nothing to wait for.
    if (failure.empty()) {
        const auto until = Clock::now() + 60s;
        while (finalStatus().Status < 0 && Clock::now() < until) std::this_thread::sleep_for(200ms);
    }
    shoot("99-last");
    dev.Close();
    // The client's memory at the end of the exam, for the exam benchmark.
    const long clientRssKb = client.state() != QProcess::NotRunning ? ResidentKb(client.processId()) : -1;
    if (client.state() != QProcess::NotRunning) {
        // After SIGTERM the client gets 60 s; if it is still running, it is killed and given 10
        // more seconds.
        client.terminate();  // SIGTERM: the client closes the normal way
        if (!client.waitForFinished(60000)) {
            client.kill();
            client.waitForFinished(10000);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // What the exam left behind.
    const auto reports = ReadStatusReports(seat->Log());
    const TStatusReport last = finalStatus();
    const std::string package = FindAnswerPackage(seat->Root());
    TPackageContents contents;
    // The package is unpacked into <work>/package only when one was found; otherwise the answers
    // stay empty.
    if (!package.empty()) contents = ReadAnswerPackage(package, seat->Bin(), opt.Work + "/package", examinee);

    nlohmann::ordered_json result;
    // ok requires no loop failure and a final status of 7, and it also decides the exit code
    // below.
    result["ok"] = failure.empty() && last.Status == 7;
    result["failure"] = failure;
    result["seconds"] = seconds;
    result["examinee"] = examinee;
    result["seat"] = seat->Root();
    result["log"] = seat->Log();
    result["package"] = package;
    result["unpacked"] = contents.Unpacked ? contents.Folder : "";
    result["screenshots"] = opt.Shots;
    result["final_status"] = {{"status", last.Status}, {"message", last.Message}};
    result["statuses"] = nlohmann::ordered_json::array();
    for (const auto& r : reports)
        result["statuses"].push_back({{"status", r.Status}, {"message", r.Message}});
    result["answers"] = nlohmann::ordered_json::array();
    for (const auto& a : contents.Answers) {
        nlohmann::ordered_json j = {{"question", a.QuestionId}, {"answer", a.Answer}};
        // An empty key means no fixed answer to compare against, so "correct" is only added for
        // keyed questions.
        const std::string key = TExaminee::CorrectAnswer(a.QuestionId);
        if (!key.empty()) j["correct"] = a.Answer == key;
        if (!a.ResultCode.empty()) j["resultcode"] = a.ResultCode;
        if (a.Score) j["score"] = *a.Score;
        result["answers"].push_back(j);
    }
    result["roundtrips_ms"] = person.RoundTripsMs();
    result["client_rss_kb"] = clientRssKb;
    // The JSON file is written before the printed summary.
    std::ofstream(opt.Result) << result.dump(2) << "\n";

    std::printf("\n");
    std::printf("Answer package: %s\n", package.empty() ? "(none)" : package.c_str());
    std::printf("Final status:   %d %s\n", last.Status,
                last.Message.empty() ? "(none)" : last.Message.c_str());
    std::printf("Answers:\n");
    for (const auto& a : contents.Answers) {
        const std::string key = TExaminee::CorrectAnswer(a.QuestionId);
        // Keyed answers are shown as correct or wrong with the key. Others show a score when
        // present, or else the result code ("none" when empty).
        if (!key.empty()) {
            std::printf("  %-8s %-3s %s\n", a.QuestionId.c_str(), a.Answer.c_str(),
                        a.Answer == key ? "correct" : ("wrong (key " + key + ")").c_str());
        } else if (a.Score) {
            std::printf("  %-8s %-12s score %.1f\n", a.QuestionId.c_str(), a.Answer.c_str(), *a.Score);
        } else {
            std::printf("  %-8s %-12s not scored (result code %s)\n", a.QuestionId.c_str(), a.Answer.c_str(),
                        a.ResultCode.empty() ? "none" : a.ResultCode.c_str());
        }
    }
    if (!contents.Error.empty()) std::printf("  %s\n", contents.Error.c_str());
    std::printf("Screenshots:    %s\n", opt.Shots.c_str());
    std::printf("Run folder:     %s (log: %s)\n", opt.Work.c_str(), seat->Log().c_str());
    std::printf("Time:           %.0f s\n", seconds);
    if (!failure.empty()) std::printf("FAILED: %s\n", failure.c_str());
    std::fflush(stdout);
    return result["ok"].get<bool>() ? 0 : 1;
}

// Any exception that escapes Run is printed and turned into exit code 1.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "autopilot: %s\n", e.what());
        return 1;
    }
}
