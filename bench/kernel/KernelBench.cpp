// Prints the scoring kernel's real-time factor (processing time / audio
// duration) on a 30 s spoken answer made with espeak-ng, beside the time a
// plain libsndfile decode of the same file takes:
//   decode        read the file into floats (the reference)
//   analyse       the kernel's scoring in process (decode, resample, measures, score)
//   round trip    one request through the driver to a kernel2 process and back
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KernelService.h"
#include "engines/uEngineEval.h"
#include "foundation/uCommFunc.h"
#include "foundation/uProcess.h"

namespace fs = std::filesystem;

namespace {

double MedianMs(int ARuns, const std::function<void()>& AFn) {
    std::vector<double> t;
    for (int i = 0; i < ARuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        AFn();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool Run(const std::vector<std::string>& AArgv) {
    TProcessResult r = RunProcess(AArgv);
    if (!r.started || r.exitCode != 0)
        std::fprintf(stderr, "%s failed: %s\n", AArgv[0].c_str(), r.output.c_str());
    return r.started && r.exitCode == 0;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/ec_kernel_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const std::string text =
        "Reading aloud every day helps students speak English with more confidence. "
        "The quick brown fox jumps over the lazy dog, and then it runs back into the forest. "
        "Good pronunciation and a steady pace make a story easy to follow for every listener. ";
    const std::string raw = (dir / "raw.wav").string();
    const std::string answer = (dir / "answer.wav").string();
    if (!Run({"espeak-ng", "-w", raw, text + text + text + text + text})) return 1;
    // A recording as the seat makes it: 16 kHz mono 16-bit, cut to 30 s.
    if (!Run({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", answer, "trim", "0", "30"})) return 1;

    SF_INFO info{};
    SNDFILE* f = sf_open(answer.c_str(), SFM_READ, &info);
    if (!f) return 1;
    sf_close(f);
    const double audioSec = static_cast<double>(info.frames) / info.samplerate;

    const int runs = 7;
    const double decodeMs = MedianMs(runs, [&] {
        SF_INFO i{};
        SNDFILE* s = sf_open(answer.c_str(), SFM_READ, &i);
        std::vector<float> buf(static_cast<size_t>(i.frames * i.channels));
        sf_readf_float(s, buf.data(), i.frames);
        sf_close(s);
    });
    const double analyseMs = MedianMs(runs, [&] {
        TEvalRequest r;
        r.Category = "topic";
        r.SndFile = answer;
        nlohmann::ordered_json report;
        ScoreAnswer(r, report);
    });

    // Round trip through the driver to a kernel of a private installation.
    const fs::path kernelDir = dir / "kernel";
    fs::create_directories(kernelDir);
    fs::copy_file(std::string(EC_SEAT_DIR) + "/kernel/kernel2", kernelDir / "kernel2");
    fs::copy_file(std::string(EC_SEAT_DIR) + "/kernel/libchnUtil.so", kernelDir / "libchnUtil.so");
    double tripMs = -1;
    {
        TEngineEval eval(kernelDir.string() + "/", false);
        if (eval.Start()) {
            TEvalNode node;
            node.QuestionId = "bench";
            node.WavFile = answer;
            node.DistDatFile = (dir / "answer.dat").string();
            node.Param = "topic";
            int rc = 0;
            tripMs = MedianMs(runs, [&] { rc = eval.ClientEval(&node); });
            if (rc != 0) std::fprintf(stderr, "kernel answered %d\n", rc);
        } else {
            std::fprintf(stderr, "kernel did not start\n");
        }
    }

    std::printf("scoring kernel on a %.1f s answer (16 kHz mono), median of %d runs\n", audioSec, runs);
    std::printf("  %-28s %9.2f ms  RTF %.5f  (reference)\n", "decode (libsndfile)", decodeMs,
                decodeMs / 1000.0 / audioSec);
    std::printf("  %-28s %9.2f ms  RTF %.5f  %.1fx decode\n", "analyse in process", analyseMs,
                analyseMs / 1000.0 / audioSec, analyseMs / decodeMs);
    if (tripMs >= 0)
        std::printf("  %-28s %9.2f ms  RTF %.5f  %.1fx decode\n", "round trip to kernel2", tripMs,
                    tripMs / 1000.0 / audioSec, tripMs / decodeMs);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
