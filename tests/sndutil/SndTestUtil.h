// Helpers for tests of the sound library: temporary folders, fixtures made
// with espeak-ng and sox, WAV inspection. Header-only so that other test
// folders can share it.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace sndtest {

// Runs a program by argument vector (no shell), output discarded. True on exit code 0.
inline bool RunTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TTempDir {
  public:
    TTempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sndtest-XXXXXX").string();
        FPath = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TTempDir() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    std::string File(const std::string& name) const { return FPath + "/" + name; }
    const std::string& Path() const { return FPath; }

  private:
    std::string FPath;
};

struct TWavInfo {
    bool Ok = false;
    int Rate = 0, Channels = 0, Format = 0;
    long long Frames = 0;
};

inline TWavInfo InspectSound(const std::string& path) {
    TWavInfo w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return w;
    sf_close(f);
    w.Ok = true;
    w.Rate = info.samplerate;
    w.Channels = info.channels;
    w.Format = info.format;
    w.Frames = info.frames;
    return w;
}

// Spoken English at 16 kHz mono ("normal" level, peaks near -2 dBFS).
inline bool MakeSpeech(const std::string& out,
                       const std::string& text =
                           "The quick brown fox jumps over the lazy dog. Please answer the "
                           "question in English.") {
    const std::string raw = out + ".raw.wav";
    const bool ok = RunTool({"espeak-ng", "-w", raw, text}) && RunTool({"sox", raw, "-r", "16000", out});
    std::filesystem::remove(raw);
    return ok;
}

// Writes `in` re-encoded as MP3 with libsndfile. False when this libsndfile
// cannot write MP3.
inline bool MakeMp3(const std::string& in, const std::string& out) {
    SF_INFO ri{};
    SNDFILE* r = sf_open(in.c_str(), SFM_READ, &ri);
    if (!r) return false;
    std::vector<float> buf(static_cast<std::size_t>(ri.frames) * ri.channels);
    sf_readf_float(r, buf.data(), ri.frames);
    sf_close(r);
    SF_INFO wi{};
    wi.samplerate = ri.samplerate;
    wi.channels = ri.channels;
    wi.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (!sf_format_check(&wi)) return false;
    SNDFILE* w = sf_open(out.c_str(), SFM_WRITE, &wi);
    if (!w) return false;
    sf_writef_float(w, buf.data(), ri.frames);
    sf_close(w);
    return true;
}

}  // namespace sndtest
