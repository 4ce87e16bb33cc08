// Cold start of bin/ExamClient to its login page beside a bare Qt WebEngine
// program that loads the same page, both on one private Xvfb display, runs
// alternating; and the resident memory of each at that moment (the
// browser's helper processes not counted).
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchFigure.h"
#include "support/SeatProcess.h"

namespace {

using namespace seatproc;
using Clock = std::chrono::steady_clock;

// Reads the kB figure from the VmRSS line; stol skips the leading blanks and stops at " kB". It
// returns -1 when the process or the line is gone.
long RssKb(qint64 APid) {
    std::ifstream in("/proc/" + std::to_string(APid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// -1 in either field means the page was not reached, or memory was not read.
struct TRun {
    double Ms = -1;
    long RssKb = -1;
};

double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    // Upper middle for even counts; an empty vector gives -1.
    return AValues.empty() ? -1 : AValues[AValues.size() / 2];
}

// SIGTERM first lets the program quit on its own (the bare program quits its event loop on it).
// Only after 60 s does kill() force the end, followed by a further wait of up to 10 s.
void Stop(QProcess& AProc) {
    ::kill(static_cast<pid_t>(AProc.processId()), SIGTERM);
    if (!AProc.waitForFinished(60000)) {
        AProc.kill();
        AProc.waitForFinished(10000);
    }
}

// Starts AProgram and waits until ALoaded says the page is there.
template <typename F>
TRun Measure(const QProcessEnvironment& AEnv, const std::string& AProgram, const QStringList& AArgs,
             F&& ALoaded) {
    QProcess proc;
    proc.setProcessEnvironment(AEnv);
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.setStandardErrorFile(QProcess::nullDevice());
    // Only the run without arguments (the client) discards stdout. The bare program's stdout must
    // stay readable because its load check reads "loaded" from it.
    if (AArgs.isEmpty()) proc.setStandardOutputFile(QProcess::nullDevice());
    TRun run;
    // The clock starts before start(), so process creation counts in the start-up time.
    const auto start = Clock::now();
    proc.start(QString::fromStdString(AProgram), AArgs);
    if (!proc.waitForStarted(10000)) return run;
    // ALoaded is checked through WaitFor with a 120 s limit and a 2 ms step; on timeout Ms stays
    // -1.
    if (WaitFor([&] { return ALoaded(proc); }, 120s, 2ms)) {
        run.Ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Let both settle the same short while before reading memory.
        std::this_thread::sleep_for(500ms);
        // Only the main process's RSS is read; the browser's helper processes are separate PIDs
        // and are not added.
        run.RssKb = RssKb(proc.processId());
    }
    // The process is stopped whether or not the page was reached, so the next run starts cold.
    Stop(proc);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::unique_ptr<SeatTree> seat;
    try {
        // Throws when no seat installation is found at EC_SEAT_DIR, which ends the benchmark with
        // status 1.
        seat = std::make_unique<SeatTree>(EC_SEAT_DIR);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup: no seat installation to start (%s)\n", e.what());
        return 1;
    }
    const SeatTree& tree = *seat;
    XServer x;
    if (x.Display().empty()) {
        std::fprintf(stderr, "bench_startup: Xvfb could not be started\n");
        return 1;
    }
    // Bin() ends in a separator, as the "ExamClient" appended below shows; the page sits in the
    // modules folder beside it.
    const std::string page = tree.Bin() + "../modules/ExamineeLogin.html";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.Display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // WebEngine's sandbox is turned off when running as root, for both programs alike.
    if (::geteuid() == 0) env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));

    std::vector<double> clientMs, bareMs, clientRss, bareRss;
    for (int i = 0; i < runs; ++i) {
        std::error_code ec;
        // Removing the log each run keeps the load check from matching the page line left by the
        // previous run.
        fs::remove(tree.Log(), ec);
        const TRun c = Measure(env, tree.Bin() + "ExamClient", {}, [&](QProcess&) {
            return tree.LogText().find("ExamineeLogin.html 页面加载完成") != std::string::npos;
        });
        std::string out;
        const TRun b =
            Measure(env, BENCH_BARE_WEBENGINE, {QString::fromStdString(page)}, [&](QProcess& AProc) {
                // Without an event loop, the short waitForReadyRead is what pulls new output in.
                // Output is accumulated in `out` because "loaded" may arrive split across reads.
                AProc.waitForReadyRead(1);
                out += AProc.readAllStandardOutput().toStdString();
                return out.find("loaded") != std::string::npos;
            });
        // One failed run ends the whole benchmark rather than skewing the medians.
        if (c.Ms < 0 || b.Ms < 0) {
            std::fprintf(stderr, "bench_startup: run %d did not reach the page\n", i + 1);
            return 1;
        }
        clientMs.push_back(c.Ms);
        bareMs.push_back(b.Ms);
        clientRss.push_back(c.RssKb / 1024.0);
        bareRss.push_back(b.RssKb / 1024.0);
        std::printf("run %d: client %.0f ms %.1f MiB, bare %.0f ms %.1f MiB\n", i + 1, c.Ms, c.RssKb / 1024.0,
                    b.Ms, b.RssKb / 1024.0);
    }
    // Each median is taken separately, so the time and memory medians may come from different
    // runs.
    const double cm = Median(clientMs), bm = Median(bareMs), cr = Median(clientRss), br = Median(bareRss);
    std::printf(
        "cold start to the login page: median %.0f ms over %d runs (bare WebEngine %.0f ms); ratio %.2f "
        "(goal <= 1.20)\n",
        cm, runs, bm, cm / bm);
    std::printf(
        "resident memory at the login page: %.1f MiB (bare WebEngine %.1f MiB); ratio %.2f (goal <= 1.30)\n",
        cr, br, cr / br);
    benchfig::Print("cold start to the login page", benchfig::Format("%.0f ms", cm),
                    benchfig::Format("%.0f ms", bm), benchfig::Ratio(cm, bm), "<= 1.20x",
                    benchfig::Verdict(cm <= 1.2 * bm));
    benchfig::Print("client memory at the login page (RSS, no helpers)", benchfig::Format("%.1f MiB", cr),
                    benchfig::Format("%.1f MiB", br), benchfig::Ratio(cr, br), "<= 1.30x",
                    benchfig::Verdict(cr <= 1.3 * br));
    return 0;
}
