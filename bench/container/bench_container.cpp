// Prints the latency of the script bridge:
//  - SendCmd round trip: the page calls SendCmd 10 000 times back to back; the
//    gap between two arrivals at the client is one full round trip.
//  - PostCmd -> page function: from PostCmd until the page function's SendCmd
//    reaches the client.
//  - reference: runJavaScript with a result callback (the browser's own
//    asynchronous round trip), measured in the same run.
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/BenchFigure.h"
#include "container/uContainerCommCEF.h"
#include "container/uWebEngineEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the Qt event loop until APred holds or AMs milliseconds pass (300000 by default, five
// minutes), returning false on timeout. The predicate is checked before each pass, so a condition
// that already holds returns at once. WaitForMoreEvents lets an idle pass block for up to 50 ms
// instead of spinning.
bool PumpUntil(const std::function<bool()>& APred, int AMs = 300000) {
    QDeadlineTimer deadline(AMs);
    while (!APred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

struct TStats {
    double P50, P99, Mean;
};

// Takes the samples by value, so sorting leaves the caller's vector untouched. A percentile is the
// sample at the truncated index q*(n-1): with 1000 samples, p99 is index 989 (0.99*999 = 989.01)
// and p50 is index 499.
TStats Stats(std::vector<double> AUs) {
    std::sort(AUs.begin(), AUs.end());
    double sum = 0;
    for (double v : AUs) sum += v;
    auto at = [&](double q) { return AUs[static_cast<size_t>(q * (AUs.size() - 1))]; };
    return {at(0.50), at(0.99), sum / AUs.size()};
}

// The last column is this p50 over the reference p50. For example, 150 us against 300 us prints
// x0.50.
void Print(const char* AName, const TStats& AStats, const TStats& ARef) {
    std::printf("%-34s p50 %8.1f us  p99 %8.1f us  mean %8.1f us  (p50 x%.2f of reference)\n", AName,
                AStats.P50, AStats.P99, AStats.Mean, AStats.P50 / ARef.P50);
}

// Converts to microseconds as a double, so fractions of a microsecond survive.
double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe): one thread yet
    PrepareWebEngine();
    QApplication app(argc, argv);
    constexpr int kRoundTrips = 10000;
    constexpr int kPosts = 1000;

    QTemporaryDir dir;
    const QString page = dir.filePath("bench.html");
    QFile f(page);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    // The page script: Loop sends n 'tick' commands back to back and then 'done'. Ack answers a
    // post with 'ack'. Big sends its text as 'big' and reports the length of the reply as
    // 'bigback'. PostCmd passes the count as text (std::to_string below), hence parseInt.
    f.write(R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
function send(n, a) { return cef.exten.object().SendCmd(n, a); }
function Loop(n) { n = parseInt(n); for (var i = 0; i < n; i++) send('tick', 'x'); send('done', ''); }
function Ack(s) { send('ack', s); }
function Big(s) { var r = send('big', s); send('bigback', String(r.length)); }
</script></head><body></body></html>)");
    f.close();

    QWidget parent;
    parent.resize(800, 600);
    parent.show();
    TWebCommCEF comm(0, &parent);
    // The browser shows only pages of the folders it is given.
    comm.SetPageFolders([&dir] { return std::vector<std::string>{dir.path().toStdString()}; });

    // Reserving room for all ticks keeps reallocation out of the timed handler.
    std::vector<Clock::time_point> ticks;
    ticks.reserve(kRoundTrips);
    bool done = false, loaded = false;
    int acks = 0;
    std::string bigText;
    // What the handler returns becomes SendCmd's result in the page. Big relies on this: the 'big'
    // text is echoed so the page can measure it. Every other command gets an empty reply.
    comm.SetOnRecvCmd([&](const std::string& n, const std::string& a) -> std::string {
        if (n == "tick")
            ticks.push_back(Clock::now());
        else if (n == "done" || n == "bigback")
            done = true;
        else if (n == "ack")
            ++acks;
        else if (n == ":PageLoadCompleted")
            loaded = true;
        else if (n == "big")
            return a;
        return {};
    });
    // The || short-circuits, so the loop only waits for ":PageLoadCompleted" once Load has
    // accepted the page.
    if (!comm.Load(page.toStdString()) || !PumpUntil([&] { return loaded; })) {
        std::fprintf(stderr, "page did not load\n");
        return 1;
    }

    // Reference: runJavaScript round trips.
    std::vector<double> ref;
    // Each iteration waits for its own callback, so every sample is one complete asynchronous
    // round trip with nothing overlapping.
    for (int i = 0; i < 1000; ++i) {
        bool back = false;
        const auto t0 = Clock::now();
        comm.Chromium()->page()->runJavaScript(QStringLiteral("1"), [&](const QVariant&) { back = true; });
        PumpUntil([&] { return back; });
        ref.push_back(Us(Clock::now() - t0));
    }
    const TStats refStats = Stats(ref);

    // 10000 ticks give 9999 gaps between consecutive arrivals. The time before the first tick is
    // not part of any gap.
    comm.PostCmd("Loop", std::to_string(kRoundTrips));
    if (!PumpUntil([&] { return done; })) return 1;
    std::vector<double> gaps;
    for (size_t i = 1; i < ticks.size(); ++i) gaps.push_back(Us(ticks[i] - ticks[i - 1]));

    std::vector<double> posts;
    for (int i = 0; i < kPosts; ++i) {
        const auto t0 = Clock::now();
        // The target is taken before posting, so each sample waits for exactly one new ack.
        const int want = acks + 1;
        comm.PostCmd("Ack", "it's \"data\"");
        PumpUntil([&] { return acks >= want; });
        posts.push_back(Us(Clock::now() - t0));
    }

    std::vector<double> bigs;
    bigText.assign(1 << 20, 'a');
    for (int i = 0; i < 20; ++i) {
        // done is reset each time because 'done' from Loop and each earlier 'bigback' left it
        // true. A sample spans 1 MiB sent to the client, echoed back, and the length message that
        // ends it.
        done = false;
        const auto t0 = Clock::now();
        comm.Chromium()->page()->runJavaScript(QStringLiteral("Big('a'.repeat(1048576))"));
        PumpUntil([&] { return done; });
        bigs.push_back(Us(Clock::now() - t0));
    }

    std::printf("reference: runJavaScript round trip  p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n",
                refStats.P50, refStats.P99, refStats.Mean);
    const TStats send = Stats(gaps), post = Stats(posts), big = Stats(bigs);
    Print("SendCmd round trip (10000 calls)", send, refStats);
    Print("PostCmd -> page function (1000)", post, refStats);
    Print("1 MB SendCmd there and back (20)", big, refStats);

    using benchfig::Format;
    // Turns microseconds into a millisecond string: 420 us becomes "0.420 ms".
    const auto ms = [](double AUs) { return Format("%.3f ms", AUs / 1000.0); };
    // The verdicts compare in microseconds: 500 us is the 0.5 ms goal and 2000 us the 2 ms goal.
    benchfig::Print("page command round trip p50 (bridge, test page)", ms(send.P50), ms(refStats.P50),
                    benchfig::Ratio(send.P50, refStats.P50), "<= 0.5 ms", benchfig::Verdict(send.P50 <= 500));
    benchfig::Print("page command round trip p99 (bridge, test page)", ms(send.P99), ms(refStats.P99),
                    benchfig::Ratio(send.P99, refStats.P99), "<= 2 ms", benchfig::Verdict(send.P99 <= 2000));
    benchfig::Print("PostCmd to page function p50", ms(post.P50), ms(refStats.P50),
                    benchfig::Ratio(post.P50, refStats.P50), benchfig::kNone, benchfig::kNone);
    benchfig::Print("1 MB SendCmd there and back p50", ms(big.P50), benchfig::kNone, benchfig::kNone,
                    benchfig::kNone, benchfig::kNone);
    return 0;
}
