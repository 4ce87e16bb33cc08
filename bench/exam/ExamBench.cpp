// The exam's page changes and page commands, measured on one demo exam sat by
// the simulated examinee (examclient-autopilot) in the real client:
// - phase change: the flow manager's event queued ("AddEvent Begin") or the
//   section ended by the page ("sectionend" received) -> the new page loaded
//   and ":PageLoadCompleted" handled (its "documentReady" sent to the page),
//   read from the client's log (millisecond stamps);
// - beside it, in the same run, a bare QWebEngineView loading the same pages;
// - page command round trip: "getdata" sent from the real login page through
//   the real bridge, timed inside the page; beside it a bare runJavaScript
//   round trip of a bare view on the same page;
// - the client's resident memory at the end of the exam (its own process,
//   not the browser's helpers) beside the bare WebEngine program showing the
//   same last page full screen on a private Xvfb.
// Usage: bench_exam [--keep]   (the run's folder is bench-exam in the build folder)
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/BenchFigure.h"
#include "container/uWebEngineEnv.h"
#include "foundation/uCodePage.h"
#include "support/SeatProcess.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double Percentile(std::vector<double> AValues, double AP) {
    if (AValues.empty()) return 0;
    std::sort(AValues.begin(), AValues.end());
    const double rank = AP / 100.0 * static_cast<double>(AValues.size() - 1);
    const auto lo = static_cast<size_t>(rank);
    const size_t hi = std::min(lo + 1, AValues.size() - 1);
    return AValues[lo] + (AValues[hi] - AValues[lo]) * (rank - static_cast<double>(lo));
}

// Milliseconds of a log line's stamp "[yy/mm/dd-hh:nn:ss zzz]"; -1 when none.
double StampMs(const std::string& ALine) {
    int yy, mo, dd, hh, mi, ss, ms;
    if (std::sscanf(ALine.c_str(), "[%d/%d/%d-%d:%d:%d %d]", &yy, &mo, &dd, &hh, &mi, &ss, &ms) != 7)
        return -1;
    std::tm t{};
    t.tm_year = yy + 100;
    t.tm_mon = mo - 1;
    t.tm_mday = dd;
    t.tm_hour = hh;
    t.tm_min = mi;
    t.tm_sec = ss;
    t.tm_isdst = -1;
    return static_cast<double>(std::mktime(&t)) * 1000.0 + ms;
}

struct TChange {
    std::string From;  // what started it
    std::string Page;  // the page it ended on
    double Ms;
    double BeforeLoadMs;  // of Ms, until the client asked the browser for the page
};

// Page changes of the run: from the event or the section end to the
// "documentReady" of the next page.
std::vector<TChange> PageChanges(const std::string& ALog) {
    std::vector<TChange> out;
    std::istringstream in(AnsiToUtf8(ReadAll(ALog)));
    double start = -1, loadStart = -1;
    std::string from, page;
    static const std::regex kEvent(R"(AddEvent Begin AEventName: (\S+))");
    static const std::regex kLoaded(R"(/modules/(\S+\.html) 页面加载完成)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, kEvent)) {
            start = StampMs(line);
            from = m[1];
            loadStart = -1;
        } else if (line.find("DoRecvCmd CmdName: 【sectionend】") != std::string::npos) {
            start = StampMs(line);
            from = "sectionend";
            loadStart = -1;
        } else if (line.find("Chromium start load page") != std::string::npos) {
            loadStart = StampMs(line);
        } else if (std::regex_search(line, m, kLoaded)) {
            page = m[1];
        } else if (start >= 0 && line.find("cmdName【documentReady】") != std::string::npos) {
            const double end = StampMs(line);
            out.push_back({from, page, end - start, loadStart >= start ? loadStart - start : 0});
            start = -1;
        }
    }
    return out;
}

// Loads each page ARounds times in a bare view; milliseconds per load.
std::vector<double> BareLoads(const std::vector<std::string>& APages, int ARounds) {
    QWebEngineView view;
    view.resize(815, 663);
    view.show();
    std::vector<double> ms;
    for (int r = -1; r < ARounds; ++r) {  // round -1 warms the engine up
        for (const auto& p : APages) {
            QEventLoop loop;
            QElapsedTimer t;
            bool ok = false;
            auto c = QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool AOk) {
                ok = AOk;
                loop.quit();
            });
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            t.start();
            view.load(QUrl::fromLocalFile(QString::fromStdString(p)));
            loop.exec();
            QObject::disconnect(c);
            if (ok && r >= 0) ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        }
    }
    return ms;
}

// Bare script round trips: runJavaScript with a result callback on a bare
// view showing APage; milliseconds each.
std::vector<double> BareScriptTrips(const std::string& APage, int ACount) {
    QWebEngineView view;
    view.resize(815, 663);
    view.show();
    std::vector<double> ms;
    {
        QEventLoop loop;
        auto c = QObject::connect(&view, &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        view.load(QUrl::fromLocalFile(QString::fromStdString(APage)));
        loop.exec();
        QObject::disconnect(c);
    }
    for (int i = -ACount / 10; i < ACount; ++i) {  // the first tenth warms up
        QElapsedTimer t;
        bool back = false;
        t.start();
        view.page()->runJavaScript(QStringLiteral("1"), [&](const QVariant&) { back = true; });
        QDeadlineTimer deadline(10000);
        while (!back && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        if (back && i >= 0) ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    return ms;
}

// Resident memory (MiB) of the bare WebEngine program showing APage full
// screen on a private Xvfb, read half a second after it has loaded, as the
// start-up benchmark does; the median of ARuns, -1 when it never loaded.
double BareProgramRssMiB(const std::string& APage, int ARuns) {
    seatproc::XServer x;
    if (x.Display().empty()) return -1;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.Display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (::geteuid() == 0) env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    std::vector<double> mib;
    for (int i = 0; i < ARuns; ++i) {
        QProcess proc;
        proc.setProcessEnvironment(env);
        proc.setStandardErrorFile(QProcess::nullDevice());
        proc.start(QString::fromLatin1(BENCH_BARE_WEBENGINE), {QString::fromStdString(APage)});
        if (!proc.waitForStarted(10000)) continue;
        std::string out;
        const bool loaded = seatproc::WaitFor(
            [&] {
                proc.waitForReadyRead(1);
                out += proc.readAllStandardOutput().toStdString();
                return out.find("loaded") != std::string::npos;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(2));
        if (loaded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::ifstream in("/proc/" + std::to_string(proc.processId()) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmRSS:", 0) == 0) mib.push_back(std::atof(line.c_str() + 6) / 1024.0);
        }
        ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
        if (!proc.waitForFinished(60000)) {
            proc.kill();
            proc.waitForFinished(10000);
        }
    }
    return mib.empty() ? -1 : Percentile(mib, 50);
}

}  // namespace

// Sits the exam, then measures the bare reference and prints the figures; main thread.
static int Run(int argc, char** argv) {
    const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
    const std::string work = std::string(EC_BUILD_DIR) + "/bench-exam";
    std::printf("exam benchmark: one demo exam sat by the autopilot (a few minutes)...\n");
    std::fflush(stdout);
    {
        QCoreApplication core(argc, argv);
        QProcess pilot;
        pilot.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        pilot.setStandardOutputFile(QString::fromStdString(work + "-autopilot.txt"));
        fs::create_directories(work);
        pilot.start(QString::fromLatin1(EC_AUTOPILOT),
                    {QStringLiteral("--seat"), QString::fromLatin1(EC_SEAT_DIR), QStringLiteral("--work"),
                     QString::fromStdString(work), QStringLiteral("--roundtrips"), QStringLiteral("2000"),
                     QStringLiteral("--quiet")});
        if (!pilot.waitForFinished(1800 * 1000) || pilot.exitCode() != 0) {
            std::printf("the exam run failed: see %s-autopilot.txt\n", work.c_str());
            return 1;
        }
    }
    const auto result = nlohmann::json::parse(ReadAll(work + "/result.json"), nullptr, false);
    const std::string seat = result.value("seat", "");
    const std::vector<TChange> changes = PageChanges(result.value("log", ""));

    // The bare reference loads the same page files, offscreen, in this process.
    std::vector<std::string> pages;
    for (const auto& c : changes)
        if (std::find(pages.begin(), pages.end(), seat + "modules/" + c.Page) == pages.end())
            pages.push_back(seat + "modules/" + c.Page);
    // The autopilot's run is over and this application not yet made: one thread.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): see above
    PrepareWebEngine();
    QApplication app(argc, argv);
    const std::vector<double> bare = BareLoads(pages, 5);
    const std::vector<double> bareTrips = BareScriptTrips(seat + "modules/ExamineeLogin.html", 1000);
    const double clientRss = result.value("client_rss_kb", -1.0) / 1024.0;
    const std::string lastPage = changes.empty() ? std::string() : seat + "modules/" + changes.back().Page;
    const double bareRss = lastPage.empty() ? -1 : BareProgramRssMiB(lastPage, 3);

    // The first change includes the browser's own start: listed, not counted.
    std::vector<double> phase, beforeLoad, browser;
    std::printf(
        "\npage changes of the exam (ms, event queued or section ended -> page loaded and handled; of it, "
        "until the page load started | the browser's load):\n");
    for (size_t i = 0; i < changes.size(); ++i) {
        const TChange& c = changes[i];
        std::printf("  %-26s -> %-20s %8.0f  %6.0f | %6.0f%s\n", c.From.c_str(), c.Page.c_str(), c.Ms,
                    c.BeforeLoadMs, c.Ms - c.BeforeLoadMs,
                    i == 0 ? "  (includes the browser's start; not counted)" : "");
        if (i > 0) {
            phase.push_back(c.Ms);
            beforeLoad.push_back(c.BeforeLoadMs);
            browser.push_back(c.Ms - c.BeforeLoadMs);
        }
    }
    std::vector<double> trips;
    for (const auto& v : result.value("roundtrips_ms", nlohmann::json::array()))
        if (v.is_number()) trips.push_back(v.get<double>());

    const double p50 = Percentile(phase, 50), bare50 = Percentile(bare, 50);
    std::printf("\n%-58s %6s %10s %10s\n", "", "n", "p50", "p99");
    std::printf("%-58s %6zu %8.0f ms %8.0f ms   goal p50 <= 250 ms\n",
                "phase change (queued -> loaded, :PageLoadCompleted handled)", phase.size(), p50,
                Percentile(phase, 99));
    std::printf("%-58s %6zu %8.0f ms %8.0f ms   ratio %.1f\n", "  bare QWebEngineView load of the same pages",
                bare.size(), bare50, Percentile(bare, 99), bare50 > 0 ? p50 / bare50 : 0.0);
    std::printf("%-58s %6zu %8.3f ms %8.3f ms   goal p50 <= 0.5 ms\n",
                "page command round trip (getdata from the login page)", trips.size(), Percentile(trips, 50),
                Percentile(trips, 99));
    std::printf("%-58s %6zu %8.3f ms %8.3f ms\n", "  bare runJavaScript round trip on the same page",
                bareTrips.size(), Percentile(bareTrips, 50), Percentile(bareTrips, 99));
    std::printf("client memory at the end of the exam: %.1f MiB (bare WebEngine program on %s: %.1f MiB)\n",
                clientRss, changes.empty() ? "-" : changes.back().Page.c_str(), bareRss);
    std::printf("whole exam: %.0f s; run folder %s\n", result.value("seconds", 0.0), work.c_str());

    using benchfig::Format;
    const double pp99 = Percentile(phase, 99), bare99 = Percentile(bare, 99);
    benchfig::Print("phase change p50 (queued -> new page loaded)", Format("%.0f ms", p50),
                    Format("%.0f ms", bare50), benchfig::Ratio(p50, bare50), "<= 250 ms",
                    benchfig::Verdict(!phase.empty() && p50 <= 250));
    const double b50 = Percentile(beforeLoad, 50), l50 = Percentile(browser, 50);
    benchfig::Print("  of it: queued -> page load started, p50", Format("%.0f ms", b50), benchfig::kNone,
                    benchfig::kNone, benchfig::kNone, benchfig::kNone);
    benchfig::Print("  of it: page load started -> handled, p50", Format("%.0f ms", l50),
                    Format("%.0f ms", bare50), benchfig::Ratio(l50, bare50), benchfig::kNone,
                    benchfig::kNone);
    benchfig::Print("phase change p99", Format("%.0f ms", pp99), Format("%.0f ms", bare99),
                    benchfig::Ratio(pp99, bare99), benchfig::kNone, benchfig::kNone);
    const double t50 = Percentile(trips, 50), t99 = Percentile(trips, 99);
    const double r50 = Percentile(bareTrips, 50), r99 = Percentile(bareTrips, 99);
    benchfig::Print("page command round trip p50 (login page, client)", Format("%.3f ms", t50),
                    Format("%.3f ms", r50), benchfig::Ratio(t50, r50), "<= 0.5 ms",
                    benchfig::Verdict(!trips.empty() && t50 <= 0.5));
    benchfig::Print("page command round trip p99 (login page, client)", Format("%.3f ms", t99),
                    Format("%.3f ms", r99), benchfig::Ratio(t99, r99), "<= 2 ms",
                    benchfig::Verdict(!trips.empty() && t99 <= 2));
    benchfig::Print("client memory at the end of the exam (RSS, no helpers)", Format("%.1f MiB", clientRss),
                    Format("%.1f MiB", bareRss), benchfig::Ratio(clientRss, bareRss), "<= 1.30x",
                    benchfig::Verdict(clientRss > 0 && bareRss > 0 && clientRss <= 1.3 * bareRss));
    if (!keep) {
        std::error_code ec;
        fs::remove_all(work + "/seat/examdata", ec);
    }
    return 0;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_exam: %s\n", e.what());
        return 1;
    }
}
