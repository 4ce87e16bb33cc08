// Adding one 1 MB recording to an answer package of 20 answers:
//   ours       TCompress7z::ZipFiles, the seat's update (a second name of the
//              package updated by 7za, flushed, renamed over it, folder flushed);
//   reference  a plain `7za a` of the same file, with the same switches and
//              password, into a copy of the same package, then an fsync of it.
// Both start from the same package, alternating; the copy the reference works
// on is made before its clock starts. Medians of the runs.
//   bench_package [runs=5]
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/BenchFigure.h"
#include "content/uCompress7z.h"
#include "foundation/uProcess.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 16000;
constexpr int kAnswers = 20;
constexpr long kAnswerFrames = 512L * 1024;  // 1 MiB of 16-bit mono, about 33 s

// A recording-like WAV: a few drifting tones under a syllable-rate envelope,
// with some noise, so 7-Zip compresses it about as much as speech.
bool MakeAnswer(const std::string& APath, unsigned ASeed) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(APath.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<short> pcm(static_cast<size_t>(kAnswerFrames));
    unsigned state = ASeed * 2654435761u + 1;
    const double base = 110.0 + 15.0 * (ASeed % 7);
    for (long i = 0; i < kAnswerFrames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t + ASeed);
        const double pitch = base * (1.0 + 0.1 * std::sin(2 * M_PI * 0.3 * t));
        double v = 0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
        state = state * 1103515245u + 12345u;
        const double noise = static_cast<double>((state >> 16) & 0x7fff) / 32768.0 - 0.5;
        pcm[static_cast<size_t>(i)] = static_cast<short>(std::lround(env * 6000.0 * v + 400.0 * noise));
    }
    const bool ok = sf_writef_short(f, pcm.data(), kAnswerFrames) == kAnswerFrames;
    sf_close(f);
    return ok;
}

double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    return AValues.empty() ? -1 : AValues[AValues.size() / 2];
}

double MsSince(Clock::time_point AFrom) {
    return std::chrono::duration<double, std::milli>(Clock::now() - AFrom).count();
}

bool Fsync(const std::string& APath) {
    const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string tmpl = (fs::temp_directory_path() / "ec-packbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const auto fail = [&](const char* AWhat) {
        std::fprintf(stderr, "bench_package: %s\n", AWhat);
        std::error_code ec;
        fs::remove_all(dir, ec);
        return 1;
    };

    // The driver runs the tool of its program folder.
    fs::create_directories(dir / "bin");
    const TProcessResult which = RunProcess({"sh", "-c", "command -v 7za"});
    std::string sevenZip = which.output.substr(0, which.output.find('\n'));
    if (sevenZip.empty()) return fail("7za not found (install p7zip-full)");
    fs::create_symlink(sevenZip, dir / "bin" / "7za");
    TCompress7z zip((dir / "bin").string());

    std::vector<std::string> answers;
    for (int i = 0; i < kAnswers; ++i) {
        answers.push_back((dir / ("answer_" + std::to_string(i + 1) + ".wav")).string());
        if (!MakeAnswer(answers.back(), static_cast<unsigned>(i + 1)))
            return fail("cannot write the answers");
    }
    const std::string added = (dir / "answer_21.wav").string();
    if (!MakeAnswer(added, 21)) return fail("cannot write the new answer");
    const std::string pristine = (dir / "pristine.7z").string();
    if (!zip.ZipFiles(answers, pristine, true)) return fail("cannot build the package of 20 answers");

    const std::string package = (dir / "package.7z").string();
    const std::string copy = (dir / "reference.7z").string();
    std::vector<std::string> refArgs{sevenZip,  "a",       "-p", "-t7z", "-mx5",
                                     "-ms=off", "-mhe=on", "--", copy,   added};
    TProcessOptions refOpt;
    refOpt.workDir = "/";
    refOpt.stdinText = zip.DefaultPassword() + "\n" + zip.DefaultPassword() + "\n";

    std::vector<double> ours, ref;
    for (int i = 0; i < runs; ++i) {
        fs::copy_file(pristine, package, fs::copy_options::overwrite_existing);
        Fsync(package);
        auto t0 = Clock::now();
        if (!zip.ZipFiles({added}, package, true)) return fail("the driver could not add the answer");
        ours.push_back(MsSince(t0));

        fs::copy_file(pristine, copy, fs::copy_options::overwrite_existing);
        Fsync(copy);
        t0 = Clock::now();
        const TProcessResult r = RunProcess(refArgs, refOpt);
        if (!r.started || r.exitCode != 0) return fail("7za could not add the answer to the copy");
        if (!Fsync(copy)) return fail("cannot fsync the copy");
        ref.push_back(MsSince(t0));
        std::printf("run %d: driver %.0f ms, 7za a + fsync %.0f ms\n", i + 1, ours.back(), ref.back());
    }
    const double o = Median(ours), r = Median(ref);
    std::printf(
        "adding a %.1f MiB recording to a package of %d answers (%.1f MiB): driver %.0f ms, plain 7za a + "
        "fsync %.0f ms (median of %d); ratio %.2f (goal <= 1.20)\n",
        static_cast<double>(fs::file_size(added)) / (1 << 20), kAnswers,
        static_cast<double>(fs::file_size(pristine)) / (1 << 20), o, r, runs, o / r);
    benchfig::Print("add a 1 MB recording to a package of 20 answers", benchfig::Format("%.0f ms", o),
                    benchfig::Format("%.0f ms", r), benchfig::Ratio(o, r), "<= 1.20x",
                    benchfig::Verdict(o <= 1.2 * r));
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
