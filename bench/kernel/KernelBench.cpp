// Prints the scoring kernel's figures on 30 s answers made with espeak-ng,
// beside the time a plain libsndfile decode of the same file takes:
//   decode             read the file into floats (the reference)
//   model load         the speech model, once per process
//   read aloud         in-process scoring against the reference text (alignment,
//                      phone loop, measures); real-time factor
//   open answer        in-process scoring by free recognition; real-time factor
//   round trip         one read-aloud request through the driver to a kernel2 process
//   kernel2 memory     peak resident memory of that process (model loaded, both kinds scored)
#include <sndfile.h>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KernelService.h"
#include "Recognizer.h"
#include "bench/support/BenchFigure.h"
#include "engines/uEngineEval.h"
#include "foundation/uCommFunc.h"
#include "foundation/uProcess.h"

namespace fs = std::filesystem;

namespace {

// Times AFn ARuns times with the steady clock, sorts the times and returns the one at index
// size/2. For an odd count that is the median; for 4 runs it is the upper middle, index 2. With
// ARuns 1 it is simply that one timing.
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
    // On failure the process's captured output is printed. Success needs both a start and exit
    // code 0.
    TProcessResult r = RunProcess(AArgv);
    if (!r.started || r.exitCode != 0)
        std::fprintf(stderr, "%s failed: %s\n", AArgv[0].c_str(), r.output.c_str());
    return r.started && r.exitCode == 0;
}

// VmHWM of a process in MiB, -1 when it cannot be read.
double PeakRssMiB(int APid) {
    // Reads the peak resident size from the "VmHWM:" line of /proc/<pid>/status. atof skips the
    // spaces and stops at " kB", so "VmHWM:   524288 kB" gives 512.0 MiB. A missing file or line
    // yields -1.
    std::ifstream in("/proc/" + std::to_string(APid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

double ScoreMs(int ARuns, const std::string& ACategory, const std::string& AWav, const std::string& APaper,
               double& ATotal) {
    // A fresh request is built on every run. A failed score is reported but still timed, and
    // ATotal holds the last run's total_score, or -1 when the report has none.
    return MedianMs(ARuns, [&] {
        TEvalRequest r;
        r.Category = ACategory;
        r.SndFile = AWav;
        r.PaperFile = APaper;
        nlohmann::ordered_json report;
        if (ScoreAnswer(r, report) != kKernelOk) std::fprintf(stderr, "%s not scored\n", ACategory.c_str());
        ATotal = report.value("total_score", -1.0);
    });
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/ec_kernel_bench_XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the new folder.
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const std::string text =
        "Every morning, Lucy walks to school with her best friend. On the way, they talk about their "
        "favourite "
        "books and the games they will play after class. Last week, they found a small cat near the school "
        "gate. "
        "They gave it some milk and took it to their teacher, who found its owner the same afternoon. "
        "The library in our town opens at nine o'clock. Many people go there to read newspapers, borrow "
        "novels "
        "and use the computers. On Saturdays, a young woman tells stories to the children, and their parents "
        "drink coffee in the garden behind the building until lunch time.";
    const std::string reference = (dir / "reference.txt").string();
    // The temporary stream is flushed and closed at the end of the statement, so the reference
    // file is complete before scoring.
    std::ofstream(reference) << text << "\n";
    const std::string raw = (dir / "raw.wav").string();
    const std::string answer = (dir / "answer.wav").string();
    if (!Run({"espeak-ng", "-v", "en-us+f5", "-w", raw, text})) return 1;
    // A recording as the seat makes it: 16 kHz mono 16-bit, cut to 30 s.
    if (!Run({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", answer, "trim", "0", "30"})) return 1;

    SF_INFO info{};
    SNDFILE* f = sf_open(answer.c_str(), SFM_READ, &info);
    if (!f) return 1;
    sf_close(f);
    // audioSec is the base of every real-time factor: 480000 frames at 16000 Hz give 30.0 s.
    const double audioSec = static_cast<double>(info.frames) / info.samplerate;

    const int runs = 3;
    // The reference covers open, a full read into floats, and close.
    const double decodeMs = MedianMs(runs, [&] {
        SF_INFO i{};
        SNDFILE* s = sf_open(answer.c_str(), SFM_READ, &i);
        std::vector<float> buf(static_cast<size_t>(i.frames * i.channels));
        sf_readf_float(s, buf.data(), i.frames);
        sf_close(s);
    });
    const auto l0 = std::chrono::steady_clock::now();
    // This first call on the shared recognizer is what gets timed as the model load. A failure is
    // only reported here; the exit code at the end reflects it.
    const bool ready = TRecognizer::Shared().Ready();
    const double loadMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - l0).count();
    if (!ready)
        std::fprintf(stderr, "speech model not loaded: %s\n", TRecognizer::Shared().LoadError().c_str());
    double readTotal = 0, openTotal = 0;
    // Read aloud is scored against the reference text; the open answer has no paper file.
    const double readMs = ScoreMs(runs, "read_chapter", answer, reference, readTotal);
    const double openMs = ScoreMs(runs, "question_answer", answer, "", openTotal);

    // Round trip through the driver to a kernel of a private installation.
    const fs::path kernelDir = dir / "kernel";
    fs::create_directories(kernelDir);
    fs::copy_file(std::string(EC_SEAT_DIR) + "/kernel/kernel2", kernelDir / "kernel2");
    fs::copy_file(std::string(EC_SEAT_DIR) + "/kernel/libchnUtil.so", kernelDir / "libchnUtil.so");
    double tripMs = -1, firstMs = -1, kernelRss = -1;
    {
        // The block ends eval's lifetime before the figures are printed. tripMs stays -1 when the
        // kernel does not start, which skips its lines below.
        TEngineEval eval(kernelDir.string() + "/", false);
        if (eval.Start()) {
            TEvalNode node;
            node.QuestionId = "bench";
            node.WavFile = answer;
            node.DistDatFile = (dir / "answer.dat").string();
            node.Param = "read_chapter";
            node.PprFile = reference;
            int rc = 0;
            // The first request also waits for the model the kernel loads at start.
            firstMs = MedianMs(1, [&] { rc = eval.ClientEval(&node); });
            // rc keeps the code of the last of the three runs.
            tripMs = MedianMs(runs, [&] { rc = eval.ClientEval(&node); });
            if (rc != 0) std::fprintf(stderr, "kernel answered %d\n", rc);
            node.Param = "question_answer";
            node.PprFile.clear();
            // This untimed open-answer request makes the process score both kinds. The peak is
            // read only afterwards, since VmHWM only grows.
            eval.ClientEval(&node);
            kernelRss = PeakRssMiB(static_cast<int>(GetProcessIdByPath((kernelDir / "kernel2").string())));
        } else {
            std::fprintf(stderr, "kernel did not start\n");
        }
    }

    std::printf("scoring kernel on a %.1f s answer (16 kHz mono, espeak-ng en-us+f5), median of %d runs\n",
                audioSec, runs);
    // RTF is milliseconds / 1000 / audio seconds: 9000 ms on a 30 s answer gives 0.300.
    std::printf("  %-30s %9.2f ms  RTF %.5f  (reference)\n", "decode (libsndfile)", decodeMs,
                decodeMs / 1000.0 / audioSec);
    std::printf("  %-30s %9.0f ms  (once per process)\n", "speech model load", loadMs);
    std::printf("  %-30s %9.0f ms  RTF %.3f  %.0fx decode  (goal RTF <= 0.3; total %.1f)\n",
                "read aloud in process", readMs, readMs / 1000.0 / audioSec, readMs / decodeMs, readTotal);
    std::printf("  %-30s %9.0f ms  RTF %.3f  %.0fx decode  (total %.1f)\n", "open answer in process", openMs,
                openMs / 1000.0 / audioSec, openMs / decodeMs, openTotal);
    if (tripMs >= 0) {
        std::printf("  %-30s %9.0f ms  (model loading at kernel start included)\n",
                    "first request to kernel2", firstMs);
        std::printf("  %-30s %9.0f ms  RTF %.3f\n", "read aloud round trip", tripMs,
                    tripMs / 1000.0 / audioSec);
    }
    if (kernelRss > 0)
        std::printf("  %-30s %9.1f MiB peak resident (VmHWM)\n", "kernel2 with the model", kernelRss);

    const std::string decode = benchfig::Format("decode %.2f ms", decodeMs);
    // The verdict passes when scoring takes at most 0.3 s per second of audio, the same RTF
    // formula as above.
    const auto rtf = [&](const char* AName, double AMs) {
        const double r = AMs / 1000.0 / audioSec;
        benchfig::Print(AName, benchfig::Format("RTF %.3f (%.0f ms)", r, AMs), decode,
                        benchfig::Ratio(AMs, decodeMs), "RTF <= 0.30", benchfig::Verdict(r <= 0.3));
    };
    rtf("scoring, read aloud in process", readMs);
    rtf("scoring, open answer in process", openMs);
    if (tripMs >= 0) rtf("scoring, read aloud through kernel2", tripMs);
    benchfig::Print("speech model load", benchfig::Format("%.0f ms", loadMs), benchfig::kNone,
                    benchfig::kNone, benchfig::kNone, benchfig::kNone);
    if (kernelRss > 0)
        benchfig::Print("kernel2 peak memory with the model", benchfig::Format("%.1f MiB", kernelRss),
                        benchfig::kNone, benchfig::kNone, benchfig::kNone, benchfig::kNone);
    // A model that is not ready, or a round trip that never ran, fails the run. The error_code
    // overload of remove_all keeps cleanup from throwing on either path.
    if (!ready || tripMs < 0) {
        std::fprintf(stderr, "bench_kernel: the kernel could not score\n");
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
