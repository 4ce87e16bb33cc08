// Sound library on its virtual device: recording start latency (sndRecord
// call to its first captured chunk written to the WAV) and CPU time per
// second of recording, each against a reference measured in the same run.
//   bench_sndutil [seconds-per-recording=5] [latency-runs=10]
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchFigure.h"
#include "platform/sndutil/sndUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mutex, condition variable and counter shared between the library's notify callback and WaitEnds.
// gEnds counts every record end of the whole run and is never reset, so callers wait for a
// cumulative total.
std::mutex gLock;
std::condition_variable gCv;
int gEnds = 0;

// Ignores every message except a record end. It counts the end under the lock and wakes all
// waiters, so an end that comes before WaitEnds starts waiting is still seen.
void OnNotify(int msg, const char*, void*) {
    if (msg != SNDU_MSG_RECORDEND) return;
    std::lock_guard<std::mutex> lock(gLock);
    ++gEnds;
    gCv.notify_all();
}

void WaitEnds(int n) {
    std::unique_lock<std::mutex> lock(gLock);
    // The predicate guards against spurious wakeups and returns at once if the n-th end has
    // already been counted.
    gCv.wait(lock, [&] { return gEnds >= n; });
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // RUSAGE_SELF covers all threads of the process, so the library's own threads are included
    // along with the benchmark's.
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Picks the upper middle for even counts, so {1,2,3,4} gives 3; an empty vector gives 0.
    return v.empty() ? 0 : v[v.size() / 2];
}

// A plain libsndfile write loop: what writing the recording costs at least.
double ReferenceWrite(const std::string& path, int seconds, bool paced) {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return 0;
    std::vector<int16_t> chunk(320);
    // A non-silent pattern within [-1000, 999]; for example i = 1 gives 97 - 1000 = -903.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<int16_t>((i * 97) % 2000 - 1000);
    const auto start = Clock::now();
    // Each chunk is 320 frames at 16 kHz, which is 20 ms, so there are 50 chunks per second; 5 s
    // gives 250 chunks.
    for (int i = 0; i < seconds * 50; ++i) {
        sf_writef_short(f, chunk.data(), 320);
        // Sleeping to absolute deadlines from start keeps the pacing from drifting when a write or
        // wakeup runs late.
        if (paced) std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (i + 1)));
    }
    sf_close(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    char tmpl[] = "/tmp/sndbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;

    // The callback is handed to the library as its address written as a decimal integer.
    sndSetParam("notify", std::to_string(reinterpret_cast<std::uintptr_t>(&OnNotify)).c_str());
    sndSetParam("device_backend", "virtual");
    sndSetParam("virtual_capture_file", "");
    sndSetParam("notify_energy", "1");
    sndSetParam("notify_waveform", "1");

    // Latency: sndRecord -> first captured frame, reported by the library.
    std::vector<double> lat, ref;
    const std::vector<int16_t> chunk(320, 0);
    for (int i = 0; i < runs; ++i) {
        // The duration argument is in tenths of a second, matching seconds * 10 further down.
        sndRecord((dir + "/lat.wav").c_str(), 2, nullptr);  // 0.2 s
        // The i-th recording is the (i+1)-th end counted since start-up.
        WaitEnds(i + 1);
        char buf[32] = {};
        sndGetInfo("record_start_latency_us", buf, sizeof buf);
        // The library reports microseconds as text; dividing by 1000 gives ms.
        lat.push_back(std::atof(buf) / 1000.0);
        // Reference: open the WAV for writing, wait for one 20 ms chunk of
        // audio (the device's period) and write it.
        const auto t0 = Clock::now();
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open((dir + "/ref.wav").c_str(), SFM_WRITE, &info);
        // Sleeping until t0 + 20 ms hides the open's own time unless it exceeds one period, so the
        // reference is at least 20 ms plus the write.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20));
        if (f) sf_writef_short(f, chunk.data(), static_cast<sf_count_t>(chunk.size()));
        ref.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Closing after the timestamp keeps the close out of the reference time.
        if (f) sf_close(f);
    }
    const double latMs = Median(lat), refMs = Median(ref);
    std::printf(
        "record start latency: median %.2f ms over %d runs (reference: WAV open + one 20 ms chunk written "
        "%.2f ms; ratio %.2f)\n",
        latMs, runs, refMs, refMs > 0 ? latMs / refMs : 0);
    // The figure passes only if both the absolute 30 ms limit and the 1.2x ratio to the reference
    // hold.
    benchfig::Print("recording start (sndRecord -> first chunk written)", benchfig::Format("%.2f ms", latMs),
                    benchfig::Format("%.2f ms", refMs), benchfig::Ratio(latMs, refMs),
                    "<= 30 ms and <= 1.20x", benchfig::Verdict(latMs <= 30 && latMs <= 1.2 * refMs));

    // CPU per second of recording, energy and wave form on.
    double cpu0 = CpuSeconds();
    auto w0 = Clock::now();
    sndRecord((dir + "/cpu.wav").c_str(), seconds * 10, nullptr);
    // Follows the `runs` latency recordings, so this recording's end makes the total runs + 1.
    WaitEnds(runs + 1);
    // CPU ms per second of audio: 0.05 s of CPU over 5 s gives 10 ms/s.
    const double libCpu = (CpuSeconds() - cpu0) / seconds * 1000.0;
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();

    cpu0 = CpuSeconds();
    ReferenceWrite(dir + "/refcpu.wav", seconds, true);
    const double refCpu = (CpuSeconds() - cpu0) / seconds * 1000.0;
    std::printf(
        "recording CPU: %.3f ms per second of audio over %d s (wall %.2f s); reference paced libsndfile "
        "write loop %.3f ms/s; ratio %.2f\n",
        libCpu, seconds, wall, refCpu, refCpu > 0 ? libCpu / refCpu : 0);
    benchfig::Print("recording CPU per second of audio", benchfig::Format("%.2f ms/s", libCpu),
                    benchfig::Format("%.2f ms/s", refCpu), benchfig::Ratio(libCpu, refCpu), benchfig::kNone,
                    benchfig::kNone);

    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
