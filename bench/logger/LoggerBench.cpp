// Logger throughput: lines per second through TVondLogger (Info level, file
// output, no flush) beside a plain write() loop of lines of the same length on
// an O_APPEND file, with one and two threads, in the same run.
//   bench_logger [lines-per-thread]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchFigure.h"
#include "foundation/uLogger.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Runs body(thread index) on `threads` threads and returns the wall time.
template <class F>
double Run(int threads, F body) {
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
    for (auto& th : pool) th.join();
    return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    std::string tmpl = (fs::temp_directory_path() / "ec-logbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path dir = tmpl;
    const std::string ini = (dir / "LogCfg.ini").string();
    // No roll-over during the run: the steady-state cost of a line.
    std::ofstream(ini) << "[logger_examclient]\nfile=" << (dir / "bench.log").string()
                       << "\nmaxsize=2000000000\n";

    // A typical line: class and method, a number, a short text.
    const char* fmt = "TCmdRecord.Execute record %d of section %s done, file %s";
    char sample[256];
    std::snprintf(sample, sizeof(sample), "[16/12/26-08:04:34 056][INF][Px1234][Tx1234] ");
    std::string plainLine = sample;
    std::snprintf(sample, sizeof(sample), fmt, 123456, "Part A", "answer_3_2.wav");
    plainLine += sample;
    plainLine += "\r\n";

    std::printf("logger throughput, %d lines per thread, line of %zu bytes\n", lines, plainLine.size());
    std::printf("%-8s %16s %16s %8s\n", "threads", "logger lines/s", "write() lines/s", "ratio");
    for (int threads : {1, 2}) {
        TVondLogger logger;
        if (!logger.Open(ini, true, "logger_examclient")) {
            std::fprintf(stderr, "cannot open the log in %s\n", dir.c_str());
            return 1;
        }
        double tLog = Run(threads, [&](int) {
            for (int i = 0; i < lines; ++i) logger.LogInfo(fmt, i, "Part A", "answer_3_2.wav");
        });
        logger.Close();

        const std::string plain = (dir / "plain.log").string();
        int fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        double tPlain = Run(threads, [&](int) {
            for (int i = 0; i < lines; ++i)
                if (::write(fd, plainLine.data(), plainLine.size()) < 0) break;
        });
        ::close(fd);

        const double total = static_cast<double>(lines) * threads;
        std::printf("%-8d %16.0f %16.0f %7.2fx\n", threads, total / tLog, total / tPlain, tLog / tPlain);
        const double ours = total / tLog, plainRate = total / tPlain;
        benchfig::Print(
            benchfig::Format("logger lines per second, %d thread%s", threads, threads > 1 ? "s" : ""),
            benchfig::Format("%.0f lines/s", ours), benchfig::Format("%.0f lines/s", plainRate),
            benchfig::Ratio(ours, plainRate), ">= 0.50x", benchfig::Verdict(ours >= 0.5 * plainRate));
        fs::remove(dir / "bench.log");
        fs::remove(plain);
    }
    std::printf("ratio = logger time / plain write() time for the same number of lines\n");
    fs::remove_all(dir);
    return 0;
}
