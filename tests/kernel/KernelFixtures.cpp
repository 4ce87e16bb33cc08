/*
 * Builds throwaway folders, per-test kernel installations and speech recordings made with
 * espeak-ng and sox. TTempDir makes a unique folder with mkdtemp and removes it when destroyed;
 * TTestInstall owns one, copies the kernel library and an executable into it, and swaps
 * executables by copy-then-rename. RunTool runs each external command and fails the current test
 * when it fails. TSpeechFixtures builds one fixed set of recordings per process, while
 * TSpeechMaker makes files on demand and reuses any file whose name already exists in its folder.
 * The remaining helpers read files, find and watch kernel processes, and derive a channel name.
 */
#include "KernelFixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/uCommFunc.h"
#include "foundation/uProcess.h"

namespace fs = std::filesystem;

namespace {

// Full, Compact and Paused are built from these three sentences; Half reads the first and only the
// start of the second.
const char* kSentences[] = {
    "The quick brown fox jumps over the lazy dog.",
    "Reading aloud every day helps students speak English with more confidence.",
    "Good pronunciation and a steady pace make a story easy to follow.",
};

std::string BaseTemp() {
    const char* t = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    return t && *t ? t : "/tmp";
}

}  // namespace

TTempDir::TTempDir() {
    std::string tmpl = BaseTemp() + "/ec_kernel_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's own data.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // Throwing here means a TTempDir never exists without its folder.
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    FPath = buf.data();
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(FPath, ec);
}

TTestInstall::TTestInstall() {
    // copy_file without options throws when the target exists, which the fresh folder rules out.
    fs::create_directories(KernelDir());
    fs::copy_file(std::string(EC_SEAT_DIR) + "/kernel/libchnUtil.so", KernelDir() + "libchnUtil.so");
    UseRealKernel();
}

TTestInstall::~TTestInstall() {
    // Kills whatever runs from this path; only after this body does the FDir member's destructor
    // remove the folder.
    KillProcessByPath(KernelExe());
}

void TTestInstall::InstallExe(const std::string& ASource) {
    // Copy beside and rename over: the old file may still be running.
    const std::string tmp = KernelDir() + ".kernel2.new";
    // overwrite_existing lets a leftover .new file be replaced; the copy sits in the same folder,
    // so the rename stays on one filesystem and swaps the file in one step.
    fs::copy_file(ASource, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, KernelExe());
}

void TTestInstall::UseRealKernel() {
    InstallExe(std::string(EC_SEAT_DIR) + "/kernel/kernel2");
}

void TTestInstall::UseFakeKernel(const std::string& AMode) {
    InstallExe(EC_FAKE_KERNEL);
    // The temporary ofstream is flushed and closed at the end of this statement, so the mode file
    // is complete on return.
    std::ofstream(KernelDir() + "fake_mode") << AMode << "\n";
}

void TTestInstall::RemoveKernel() {
    std::error_code ec;
    // A missing executable is not an error.
    fs::remove(KernelExe(), ec);
}

void RunTool(const std::vector<std::string>& AArgv) {
    TProcessOptions o;
    // Allows each tool up to 120 s.
    o.timeoutMs = 120000;
    TProcessResult r = RunProcess(AArgv, o);
    std::string line;
    // The command line, words joined by spaces, for the failure message.
    for (auto& a : AArgv) line += a + " ";
    // A fatal assertion in a helper returns only from RunTool, so callers keep running after a
    // failed tool.
    ASSERT_TRUE(r.started && r.exitCode == 0) << line << "\n" << r.output << r.errorText;
}

const TSpeechFixtures& TSpeechFixtures::Get() {
    static std::unique_ptr<TTempDir> dir;
    static TSpeechFixtures f;
    // A non-null dir marks the set as already made; being static, the folder and its files last
    // until the process exits.
    if (dir) return f;
    dir = std::make_unique<TTempDir>();
    auto p = [&](const std::string& n) { return dir->File(n); };
    const std::string full = std::string(kSentences[0]) + " " + kSentences[1] + " " + kSentences[2];
    f.Reference = p("reference.txt");
    std::ofstream(f.Reference) << full << "\n";
    f.Full = p("full.wav");
    RunTool({"espeak-ng", "-w", f.Full, full});
    f.Half = p("half.wav");
    RunTool({"espeak-ng", "-w", f.Half, std::string(kSentences[0]) + " Reading aloud every day helps."});
    std::vector<std::string> parts;
    for (int i = 0; i < 3; ++i) {
        parts.push_back(p("s" + std::to_string(i) + ".wav"));
        RunTool({"espeak-ng", "-w", parts.back(), kSentences[i]});
    }
    f.Compact = p("compact.wav");
    // sox concatenates every input listed before the final output path.
    RunTool({"sox", parts[0], parts[1], parts[2], f.Compact});
    std::vector<std::string> padded;
    for (int i = 0; i < 3; ++i) {
        padded.push_back(p("p" + std::to_string(i) + ".wav"));
        // "pad 0 1.5" adds nothing before and 1.5 s after, so only the first two sentences get a
        // trailing pause.
        RunTool({"sox", parts[i], padded.back(), "pad", "0", i < 2 ? "1.5" : "0"});
    }
    f.Paused = p("paused.wav");
    RunTool({"sox", padded[0], padded[1], padded[2], f.Paused});
    // Noise as long as the speech, at the speech's rate, mixed in.
    const std::string noise = p("noise.wav");
    RunTool({"sox", f.Full, noise, "synth", "whitenoise", "vol", "0.1"});
    f.Noisy = p("noisy.wav");
    // -m mixes the two inputs sample by sample instead of concatenating them.
    RunTool({"sox", "-m", f.Full, noise, f.Noisy});
    f.Silence = p("silence.wav");
    // -n takes no input file; trimming to 3 s gives 3 s of 16 kHz mono 16-bit zeros.
    RunTool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", f.Silence, "trim", "0", "3"});
    f.NotAudio = p("notaudio.wav");
    std::ofstream(f.NotAudio) << "this is not a recording\n";
    return f;
}

TSpeechMaker::TSpeechMaker() = default;

TSpeechMaker& TSpeechMaker::Get() {
    // A function-local static, so the maker and its folder are created on first use and kept for
    // the process.
    static TSpeechMaker maker;
    return maker;
}

bool TSpeechMaker::Has(const std::string& APath) const {
    std::error_code ec;
    return fs::exists(APath, ec);
}

std::string TSpeechMaker::Say(const std::string& AName, const std::string& AText, const std::string& AVoice,
                              int AWpm) {
    std::string out = FDir.File(AName + ".wav");
    // The name alone is the cache key: a second call with the same name but other text returns the
    // first recording.
    if (Has(out)) return out;
    const std::string raw = FDir.File(AName + ".raw.wav");
    std::vector<std::string> argv = {"espeak-ng", "-v", AVoice, "-w", raw};
    // Passes a speed only when AWpm is positive, leaving espeak-ng's default otherwise.
    if (AWpm > 0) argv.insert(argv.end(), {"-s", std::to_string(AWpm)});
    argv.push_back(AText);
    RunTool(argv);
    // Converts espeak-ng's output to 16 kHz mono 16-bit.
    RunTool({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", out});
    return out;
}

std::string TSpeechMaker::Join(const std::string& AName, const std::vector<std::string>& AWavs,
                               double APauseSec) {
    std::string out = FDir.File(AName + ".wav");
    if (Has(out)) return out;
    std::vector<std::string> argv = {"sox"};
    // For three inputs, name_0.wav and name_1.wav get the trailing pause and the third is passed
    // unchanged, giving "sox name_0 name_1 third out".
    for (size_t i = 0; i < AWavs.size(); ++i) {
        if (i + 1 == AWavs.size()) {
            argv.push_back(AWavs[i]);
            break;
        }
        const std::string padded = FDir.File(AName + "_" + std::to_string(i) + ".wav");
        // std::to_string(1.5) gives "1.500000", passed as the pad length in seconds.
        RunTool({"sox", AWavs[i], padded, "pad", "0", std::to_string(APauseSec)});
        argv.push_back(padded);
    }
    argv.push_back(out);
    RunTool(argv);
    return out;
}

std::string TSpeechMaker::WithNoise(const std::string& AName, const std::string& AWav, double AAmplitude) {
    std::string out = FDir.File(AName + ".wav");
    if (Has(out)) return out;
    const std::string noise = FDir.File(AName + ".noise.wav");
    // With an input file, synth makes noise of that file's length and rate, scaled by AAmplitude.
    RunTool({"sox", AWav, noise, "synth", "whitenoise", "vol", std::to_string(AAmplitude)});
    RunTool({"sox", "-m", AWav, noise, out});
    return out;
}

std::string TSpeechMaker::FirstHalf(const std::string& AName, const std::string& AWav) {
    std::string out = FDir.File(AName + ".wav");
    if (Has(out)) return out;
    TProcessOptions o;
    TProcessResult r = RunProcess({"soxi", "-D", AWav}, o);
    // soxi -D prints the duration in seconds; a 4.2 s input gives "trim 0 2.100000".
    const double seconds = std::atof(r.output.c_str());
    RunTool({"sox", AWav, out, "trim", "0", std::to_string(seconds / 2)});
    return out;
}

std::string TSpeechMaker::Text(const std::string& AName, const std::string& AText) {
    // Unlike the recordings, text files are rewritten on every call.
    std::string out = FDir.File(AName + ".txt");
    std::ofstream(out) << AText << "\n";
    return out;
}

std::string ReadText(const std::string& APath) {
    // Binary mode keeps the bytes unchanged; a missing file leaves the stream empty.
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int KernelPid(const std::string& AExe) {
    return static_cast<int>(GetProcessIdByPath(AExe));
}

bool ProcessEnded(int APid) {
    // A killed process's leader turns zombie while its other threads still
    // exit, and the files stay open until the last of them has: every thread
    // must be a zombie or gone.
    std::error_code ec;
    // Without a task folder the process no longer exists, so it counts as ended.
    fs::directory_iterator it(fs::path("/proc") / std::to_string(APid) / "task", ec);
    if (ec) return true;
    for (const fs::directory_entry& task : it) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone meanwhile
        // "tid (comm) S ...": the state follows the last ')', as comm may hold one.
        const size_t close = line.rfind(')');
        // Skips a stat line too short to hold a state after ") ".
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        const char state = line[close + 2];
        if (state != 'Z' && state != 'X') return false;
    }
    return true;
}

std::string PredictableChannelName(const std::string& AKernelDir) {
    // Trailing slashes are stripped so "/x/kernel/" and "/x/kernel" hash alike.
    std::string dir = fs::weakly_canonical(AKernelDir).string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // A 64-bit FNV-1a hash over the path's bytes: xor each byte in, then multiply.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : dir) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    // Sixteen zero-padded hex digits; the seventeenth byte holds the terminating NUL.
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
    // The leading NUL puts the name in Linux's abstract socket namespace.
    return std::string(1, '\0') + "kx_kernel2." + hex;
}

std::string CopyInto(const TTempDir& AOut, const std::string& AWav) {
    std::string copy = AOut.File(fs::path(AWav).filename().string());
    // skip_existing keeps an earlier copy and returns its path.
    fs::copy_file(AWav, copy, fs::copy_options::skip_existing);
    return copy;
}
