/*
 * Implements the singleton behind the C API. Each playback or recording runs on its own thread,
 * owned by a TOp held in FOp. A file scan runs in a separate slot, FScan, and audio checks run one
 * at a time on a queue thread. StartOp and Scan hold FStartMutex while they stop and join the
 * previous occupant of their slot and then launch the new body. MarkEnd, under FMutex, lets the
 * first end result win, so each operation reports its end at most once, whether the body or the
 * thread wrapper reports it. TMeter turns sample streams into 100 ms energy values and peak
 * strings, which RunPlay, RunRecord and RunScan forward as notifications.
 */
#include "platform/sndutil/uSndCore.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/audiometrics/AudioMetrics.h"
#include "platform/sndutil/uSndDevice.h"

namespace {

// Recordings are always captured and written at this rate. The 20 ms read chunk, the one-second
// sync interval and the sample count of a duration all derive from it.
constexpr int kRecordRate = 16000;
// RunRecord clamps the duration, given in tenths of a second, to this value times 10, that is
// 72000 tenths.
constexpr long long kMaxRecordSeconds = 2LL * 3600;
constexpr const char* kTakeSuffix = ".take";

// The errno message without std::strerror's buffer, which threads share. The
// GNU strerror_r returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* StrerrorResult(const char*, const char* AResult) {
    // Overload resolution follows strerror_r's return type: the GNU char* result picks this
    // overload, whose text may not be in the buffer.
    return AResult;
}
// The POSIX int result picks this overload, and the message is then in the caller's buffer.
[[maybe_unused]] const char* StrerrorResult(const char* ABuffer, int) {
    return ABuffer;
}
std::string ErrnoText(int AErr) {
    char buffer[256] = "";
    return StrerrorResult(buffer, strerror_r(AErr, buffer, sizeof buffer));
}

// Flushes a file or folder to the disk.
bool SyncFile(const std::string& APath, bool AFolder) {
    // O_DIRECTORY makes the open fail when a folder path does not name a folder. fsync on a folder
    // descriptor flushes its entries, so a newly created or renamed file survives a crash.
    const int fd = ::open(APath.c_str(), (AFolder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void LogError(const std::string& text) {
    std::fprintf(stderr, "sndUtil: %s\n", text.c_str());
}

// Built by concatenation without escaping. Every caller passes a literal key and an int.
std::string JsonCode(const char* key, int code) {
    return "{\"" + std::string(key) + "\":" + std::to_string(code) + "}";
}

std::string JsonFile(const std::string& path) {
    // The path is escaped, and with the replace handler any invalid UTF-8 in it becomes U+FFFD
    // instead of making dump throw.
    return nlohmann::json{{"file", path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Energy, wave form and position of a running stream, sent every 100 ms of audio.
class TMeter {
  public:
    // One energy block is rate/10 samples (100 ms) and one peak window is rate/500 samples (2 ms).
    // At 16000 Hz that is 1600 and 32, giving 50 peaks per block. std::max keeps both at 1 or
    // more, so very low rates still reach the counters.
    explicit TMeter(int rate) : FBlock(std::max(1, rate / 10)), FWindow(std::max(1, rate / 500)) {}

    // Adds mono samples; returns true when a 100 ms block is complete.
    template <typename F>
    void Add(const int16_t* frames, std::size_t count, int channels, F&& onBlock) {
        for (std::size_t i = 0; i < count; ++i) {
            int v = 0;
            for (int c = 0; c < channels; ++c) v += frames[i * channels + c];
            v /= channels;
            FSum += static_cast<double>(v) * v;
            // Keeps the signed sample of largest magnitude. On a tie the earlier sample stays.
            if (std::abs(v) > std::abs(FPeak)) FPeak = v;
            if (++FInWindow == FWindow) {
                // The clamp turns -32768 into -32767, which keeps peaks inside the documented
                // range.
                FPeaks += (FPeaks.empty() ? "" : "|") + std::to_string(std::clamp(FPeak, -32767, 32767));
                FPeak = 0;
                FInWindow = 0;
            }
            if (++FInBlock == FBlock) {
                // The RMS is normalised so that full scale is 1.0.
                const double rms = std::sqrt(FSum / FBlock) / 32768.0;
                const double db = AmplitudeToDb(rms);
                // Maps -60 dB to 0 and 0 dB to 100 linearly, clamped to that range. For example,
                // -30 dBFS gives 30*100/60 = 50, and -15 dBFS gives 75.
                const int energy =
                    static_cast<int>(std::lround(std::clamp((db + 60.0) * 100.0 / 60.0, 0.0, 100.0)));
                onBlock(energy, FPeaks);
                FPeaks.clear();
                FSum = 0;
                FInBlock = 0;
            }
        }
    }

  private:
    // FBlock and FWindow are the block and window lengths in samples. FInBlock and FInWindow count
    // progress through each. FSum is the block's sum of squares, FPeak the current window's peak,
    // and FPeaks the block's peak text not yet handed to onBlock.
    int FBlock, FWindow;
    int FInBlock = 0, FInWindow = 0;
    double FSum = 0;
    int FPeak = 0;
    std::string FPeaks;
};

// Reads a sound file as mono float (its own rate). False when unreadable.
bool ReadMono(const std::string& path, std::vector<float>& out, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    // Holds 4096 frames of every channel. sf_readf_float counts frames, not samples.
    std::vector<float> buf(4096 * static_cast<std::size_t>(info.channels));
    sf_count_t n;
    while ((n = sf_readf_float(f, buf.data(), 4096)) > 0) {
        for (sf_count_t i = 0; i < n; ++i) {
            float s = 0;
            for (int c = 0; c < info.channels; ++c) s += buf[i * info.channels + c];
            out.push_back(s / info.channels);
        }
    }
    sf_close(f);
    // `rate` is set only when the file opened; `out` is appended to, not cleared.
    rate = info.samplerate;
    return true;
}

std::string LibraryFolder() {
    Dl_info info{};
    // dladdr on one of the library's own functions yields the path of the shared object that holds
    // it. This is how the INI is found beside the library. An empty result leaves the built-in
    // defaults in place.
    if (dladdr(reinterpret_cast<void*>(&sndSetParam), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    // Resolves symlinks so the folder is the real one. If that fails, the raw path is used as it
    // stands.
    const auto p = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return (ec ? std::filesystem::path(info.dli_fname) : p).parent_path().string();
}

}  // namespace

// A function-local static is built once, on first use, and C++ makes that construction
// thread-safe. Its destructor runs at process exit.
TSndCore& TSndCore::Instance() {
    static TSndCore core;
    return core;
}

TSndCore::TSndCore() {
    LoadDefaultConfig();
}

TSndCore::~TSndCore() {
    // Set first so that Notify drops every message from threads that are still finishing.
    FShutdown = true;
    FNotify = nullptr;
    {
        std::lock_guard<std::mutex> lock(FCheckMutex);
        // Set under FCheckMutex so the waiting check thread sees it. Checks still queued are
        // dropped, because RunChecks returns before taking one.
        FCheckStop = true;
    }
    FCheckCv.notify_all();
    std::shared_ptr<TOp> op, scan;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Moved out under FMutex but joined outside it, because JoinOp takes FMutex itself and the
        // bodies need FMutex to finish.
        op = std::move(FOp);
        scan = std::move(FScan);
    }
    JoinOp(op);
    JoinOp(scan);
    if (FCheckThread.joinable()) FCheckThread.join();
}

void TSndCore::LoadDefaultConfig() {
    const std::string folder = LibraryFolder();
    // When the library path is unknown, FConfigFile stays empty and the defaults apply.
    if (folder.empty()) return;
    FConfigFile = folder + "/sndUtil.ini";
    if (!LoadSndSettings(FConfigFile, FSettings))
        LogError("no settings file " + FConfigFile + "; built-in defaults apply");
}

TSndSettings TSndCore::CurrentSettings() {
    std::lock_guard<std::mutex> lock(FMutex);
    // Returns a copy, so an operation works from one snapshot while SetParam changes settings for
    // later operations.
    return FSettings;
}

void TSndCore::Notify(int msg, const std::string& value, void* userData) {
    if (FShutdown) return;
    // The pointer is loaded once, so a concurrent "notify" change cannot make it null between the
    // test and the call.
    if (TSndNotifyProc proc = FNotify.load()) proc(msg, value.c_str(), userData);
}

int TSndCore::SetParam(const std::string& key, const std::string& value) {
    if (key == "notify") {
        char* end = nullptr;
        const unsigned long long addr = std::strtoull(value.c_str(), &end, 10);
        // value.empty() is tested because strtoull leaves `end` at the '\0' of an empty string.
        // The value "0" gives a null pointer, which removes the callback.
        if (value.empty() || *end != '\0') return SND_ERR_ARG;
        // The callback comes as a number: the library's parameters are texts.
        FNotify = reinterpret_cast<TSndNotifyProc>(  // NOLINT(performance-no-int-to-ptr): see above
            static_cast<std::uintptr_t>(addr));
        return 0;
    }
    const auto flag = [&](std::atomic<bool>& f) {
        // Only the exact texts "0" and "1" are accepted. Anything else leaves the flag unchanged.
        if (value != "0" && value != "1") return SND_ERR_ARG;
        f = value == "1";
        return 0;
    };
    if (key == "notify_energy") return flag(FEnergy);
    if (key == "notify_waveform") return flag(FWaveform);
    if (key == "notify_curplaypos") return flag(FCurPlayPos);
    if (key == "play_param") {
        // Parsing without exceptions turns bad JSON into a discarded value, which is not an
        // object. Only the presence of a key matters, so {"pause":0} still pauses, and exactly one
        // of the two keys must be present.
        const auto j = nlohmann::json::parse(value, nullptr, false);
        if (!j.is_object()) return SND_ERR_ARG;
        const bool pause = j.contains("pause"), resume = j.contains("continue");
        if (pause == resume) return SND_ERR_ARG;
        std::lock_guard<std::mutex> lock(FMutex);
        // Acts only on FOp, and only RunPlay waits on Paused, so only playback pauses. When
        // nothing is running, the request is accepted and forgotten.
        if (FOp) {
            FOp->Paused = pause;
            FOp->Cv.notify_all();
        }
        return 0;
    }
    if (key == "config_file") {
        TSndSettings s;
        // The file loads into a fresh TSndSettings, so a file that fails leaves the current
        // settings untouched.
        if (!LoadSndSettings(value, s)) return SND_ERR_ARG;
        std::lock_guard<std::mutex> lock(FMutex);
        FSettings = s;
        FConfigFile = value;
        return 0;
    }
    std::lock_guard<std::mutex> lock(FMutex);
    // The change reaches the next operation, since running ones keep their snapshot.
    return ApplySndSetting(key, value, FSettings) ? 0 : SND_ERR_ARG;
}

void TSndCore::JoinOp(const std::shared_ptr<TOp>& op) {
    if (!op) return;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Notifying Cv wakes a playback blocked in WaitWhilePaused so it can see the stop.
        op->StopReq = true;
        op->Cv.notify_all();
    }
    if (!op->Thread.joinable()) return;
    // A callback on the operation's own thread that starts another operation would otherwise join
    // itself. Detaching lets that thread finish its body, and the shared_ptr captured by its
    // lambda keeps the TOp alive.
    if (op->Thread.get_id() == std::this_thread::get_id())
        op->Thread.detach();  // called from our own notification
    else
        op->Thread.join();
}

std::shared_ptr<TSndCore::TOp> TSndCore::StartOp(void (TSndCore::*body)(TOp&, const std::string&, int, void*),
                                                 const std::string& file, int arg, void* userData,
                                                 int endMsg) {
    // Held until the new thread exists, so two concurrent starts cannot both install an operation.
    std::lock_guard<std::mutex> start(FStartMutex);
    std::shared_ptr<TOp> old;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Taking FOp out before the join means Stop and play_param no longer reach the old
        // operation.
        old = std::move(FOp);
    }
    JoinOp(old);
    auto op = std::make_shared<TOp>();
    // FMutex stays held until op->Thread is assigned. The new thread's MarkEnd and pause waits
    // need this lock, so they cannot observe the operation before then.
    std::lock_guard<std::mutex> lock(FMutex);
    FOp = op;
    op->Thread = std::thread([this, op, body, file, arg, userData, endMsg] {
        try {
            (this->*body)(*op, file, arg, userData);
        } catch (const std::exception& e) {
            LogError(std::string("operation failed: ") + e.what());
        } catch (...) {
            LogError("operation failed");
        }
        // The caller waits for an end message whatever happened.
        if (MarkEnd(*op, SND_ERR_DEVICE) && endMsg != 0)
            Notify(endMsg, JsonCode("err_code", SND_ERR_DEVICE), userData);
    });
    return op;
}

bool TSndCore::MarkEnd(TOp& op, int result) {
    std::lock_guard<std::mutex> lock(FMutex);
    // Finished is set on every call, including one after the end was already marked, which wakes
    // SyncPlay.
    op.Finished = true;
    op.Cv.notify_all();
    // The first result wins. The wrapper's later call changes nothing.
    if (op.EndSent) return false;
    op.EndSent = true;
    op.Result = result;
    return true;
}

// Returns false once a stop is requested. The device is paused only while the call waits for a
// resume or a stop.
bool TSndCore::WaitWhilePaused(TOp& op, TSndDevice& device) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (!op.Paused) return !op.StopReq;
    device.SetPaused(true);
    op.Cv.wait(lock, [&] { return !op.Paused || op.StopReq; });
    device.SetPaused(false);
    return !op.StopReq;
}

void TSndCore::RunPlay(TOp& op, const std::string& file, int sync, void* userData) {
    // A synchronous play never sends an end message. MarkEnd still stores the code for SyncPlay to
    // return.
    const auto end = [&](int code) {
        if (MarkEnd(op, code) && !sync) Notify(SNDU_MSG_PLAYEND, JsonCode("err_code", code), userData);
    };
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) {
        LogError("cannot read " + file + ": " + sf_strerror(nullptr));
        return end(SND_ERR_FILE);
    }
    // Closes the file on every return path.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
    std::string err;
    auto device = OpenSndDevice(CurrentSettings(), false, info.samplerate, info.channels, err);
    if (!device) {
        LogError(err);
        return end(SND_ERR_DEVICE);
    }
    // In milliseconds, computed in sf_count_t before the cast. For example, 48000 frames at 16000
    // Hz gives 3000.
    if (!sync)
        Notify(SNDU_MSG_PLAYBEGIN,
               JsonCode("time_len", static_cast<int>(info.frames * 1000 / info.samplerate)), userData);
    // A 20 ms chunk, for example 320 frames at 16000 Hz. Pause and stop are checked between
    // chunks.
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, info.samplerate / 50));
    std::vector<int16_t> buf(chunk * info.channels);
    TMeter meter(info.samplerate);
    sf_count_t played = 0;
    int code = 0;
    while (WaitWhilePaused(op, *device)) {
        const sf_count_t n = sf_readf_short(f, buf.data(), static_cast<sf_count_t>(chunk));
        // At end of file, Drain plays out the buffered audio before the end is reported. A stop
        // leaves the loop without draining.
        if (n <= 0) {
            device->Drain();
            break;
        }
        if (!device->Write(buf.data(), static_cast<std::size_t>(n), err)) {
            LogError(err);
            code = SND_ERR_DEVICE;
            break;
        }
        played += n;
        meter.Add(buf.data(), static_cast<std::size_t>(n), info.channels,
                  [&](int energy, const std::string&) {
                      if (FEnergy) Notify(SNDU_MSG_ENERGY, std::to_string(energy), userData);
                      // frames > 0 avoids dividing by an unknown length. For example, 8000 of
                      // 16000 frames sends "0.500", and the value is capped at 1.0.
                      if (FCurPlayPos && info.frames > 0) {
                          char pos[16];
                          std::snprintf(pos, sizeof pos, "%.3f",
                                        std::min(1.0, static_cast<double>(played) / info.frames));
                          Notify(SNDU_MSG_CURPLAYPOS, pos, userData);
                      }
                  });
    }
    end(code);
}

void TSndCore::RunRecord(TOp& op, const std::string& file, int duration, void* userData) {
    const auto callTime = std::chrono::steady_clock::now();
    // Decided once, when the recording starts. A later change of "notify_waveform" does not switch
    // modes.
    const bool selfTest = duration == 100 && FWaveform;
    const auto end = [&](int code, const std::vector<float>* captured) {
        if (!MarkEnd(op, code)) return;
        // `captured` is null only with SND_ERR_DEVICE, and that code takes the record-end branch.
        if (selfTest && code != SND_ERR_DEVICE) {
            const TAudioMetrics m = MeasureAudio(captured->data(), captured->size(), kRecordRate);
            Notify(SNDU_MSG_AUTOGAINEND,
                   "{\"agc_code\":" + std::to_string(SuggestGainDb(m)) +
                       ",\"err_code\":" + std::to_string(ClassifyAudio(m)) + "}",
                   userData);
        } else {
            Notify(SNDU_MSG_RECORDEND, JsonCode("err_code", code), userData);
        }
    };
    SF_INFO info{};
    info.samplerate = kRecordRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // A first take is written in place (readable there should we die). A new
    // take of an existing recording goes beside it and replaces it only once
    // complete: a take that fails leaves the earlier one.
    std::error_code ec;
    // An error while checking counts as "does not exist", so the take is written in place.
    const bool retake = std::filesystem::exists(file, ec);
    const std::string target = retake ? file + kTakeSuffix : file;
    SNDFILE* f = sf_open(target.c_str(), SFM_WRITE, &info);
    if (!f) {
        LogError("cannot write " + target + ": " + sf_strerror(nullptr));
        return end(SND_ERR_DEVICE, nullptr);
    }
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
    std::string err;
    auto device = OpenSndDevice(CurrentSettings(), true, kRecordRate, 1, err);
    if (!device) {
        LogError(err);
        // Closed before removal. A failed first take leaves its empty WAV in place; only a retake
        // file is deleted.
        guard.reset();
        if (retake) std::filesystem::remove(target, ec);
        return end(SND_ERR_DEVICE, nullptr);
    }
    // Clamped to 0..72000 tenths, then converted to samples. For example, 100 gives 100*16000/10 =
    // 160000 samples (10 s). A duration of 0 or less gives 0, so the loop is skipped and an empty
    // WAV ends with code 0.
    const long long total = std::clamp<long long>(duration, 0, kMaxRecordSeconds * 10) * kRecordRate / 10;
    constexpr std::size_t kChunk = kRecordRate / 50;
    std::vector<int16_t> buf(kChunk);
    std::vector<float> captured;
    TMeter meter(kRecordRate);
    long long done = 0, sinceSync = 0;
    int code = 0;
    while (done < total && !op.StopReq) {
        // The last read is shortened so exactly `total` samples are written.
        const std::size_t n = static_cast<std::size_t>(std::min<long long>(kChunk, total - done));
        if (!device->Read(buf.data(), n, err)) {
            LogError(err);
            code = SND_ERR_DEVICE;
            break;
        }
        if (sf_writef_short(f, buf.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
            LogError("cannot write " + target + ": " + sf_strerror(f));
            code = SND_ERR_DEVICE;
            break;
        }
        // Measured at the first chunk written, so it covers thread start, file open and device
        // open.
        if (done == 0)
            FRecordLatencyUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - callTime)
                                   .count();
        done += static_cast<long long>(n);
        sinceSync += static_cast<long long>(n);
        // Every 16000 samples (one second), the header is rewritten with the current length and
        // the data is synced.
        if (sinceSync >= kRecordRate) {
            // Keep the file readable up to the last second if we die now.
            sf_command(f, SFC_UPDATE_HEADER_NOW, nullptr, 0);
            sf_write_sync(f);
            sinceSync = 0;
        }
        // Only the self-test keeps a float copy for the metrics, at most 160000 values for 10 s.
        if (selfTest)
            for (std::size_t i = 0; i < n; ++i) captured.push_back(buf[i] / 32768.0f);
        meter.Add(buf.data(), n, 1, [&](int energy, const std::string& peaks) {
            if (FEnergy) Notify(SNDU_MSG_ENERGY, std::to_string(energy), userData);
            if (FWaveform) Notify(SNDU_MSG_WAVEFORM, peaks, userData);
        });
    }
    device.reset();
    // Closing lets libsndfile write the final header before the file is synced, renamed or
    // reported.
    guard.reset();  // close (and finish) the file before anyone is told
    // On the disk before the end is reported: the answer is packed next.
    if (!SyncFile(target, false)) LogError("cannot flush " + target + " to the disk");
    if (retake) {
        // The rename happens only on success. rename replaces `file` in one step within a file
        // system.
        if (code == 0 && std::rename(target.c_str(), file.c_str()) != 0) {
            LogError("cannot replace " + file + ": " + ErrnoText(errno));
            code = SND_ERR_DEVICE;
        }
        if (code != 0) {
            std::filesystem::remove(target, ec);
            LogError("the new take of " + file + " failed; the earlier recording is kept");
        }
    }
    const std::string folder = std::filesystem::path(file).parent_path().string();
    // Syncing the folder makes the new file or the rename durable. An empty parent means the
    // current folder.
    if (!SyncFile(folder.empty() ? "." : folder, true)) LogError("cannot flush the folder of " + file);
    end(code, &captured);
}

void TSndCore::RunScan(TOp& op, const std::string& file, int, void* userData) {
    // Sent before the open, so an unreadable file still gets a begin and an end.
    Notify(SNDU_MSG_SCANBEGIN, JsonFile(file), userData);
    int code = 0;
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) {
        LogError("cannot read " + file + ": " + sf_strerror(nullptr));
        code = SND_ERR_FILE;
    } else {
        std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
        // Reads one second per call. Ten 100 ms meter blocks form a one-second message, for
        // example 500 peaks at 16000 Hz.
        const std::size_t second = static_cast<std::size_t>(std::max(1, info.samplerate));
        std::vector<int16_t> buf(second * info.channels);
        TMeter meter(info.samplerate);
        std::string peaks;
        int blocks = 0;
        sf_count_t n;
        while (!op.StopReq && (n = sf_readf_short(f, buf.data(), static_cast<sf_count_t>(second))) > 0) {
            meter.Add(buf.data(), static_cast<std::size_t>(n), info.channels, [&](int, const std::string& p) {
                peaks += (peaks.empty() ? "" : "|") + p;
                if (++blocks == 10) {
                    if (FWaveform) Notify(SNDU_MSG_WAVEFORM, peaks, userData);
                    peaks.clear();
                    blocks = 0;
                }
            });
        }
        // Sends the remainder shorter than a second, unless the scan was stopped.
        if (!peaks.empty() && FWaveform && !op.StopReq) Notify(SNDU_MSG_WAVEFORM, peaks, userData);
    }
    // A scan cancelled by sndStop ends silently: nothing should start playing after a stop.
    if (op.StopReq) {
        // Still marked, so Finished is set and a later Stop sees EndSent.
        MarkEnd(op, code);
        return;
    }
    // The Scan wrapper's later MarkEnd returns false, so this message is the only scan end.
    if (MarkEnd(op, code)) Notify(SNDU_MSG_SCANEND, JsonCode("err_code", code), userData);
}

void TSndCore::RunChecks() {
    for (;;) {
        TCheck check;
        {
            std::unique_lock<std::mutex> lock(FCheckMutex);
            // Sleeps until a check is queued or shutdown begins.
            FCheckCv.wait(lock, [&] { return FCheckStop || !FChecks.empty(); });
            if (FCheckStop) return;
            check = FChecks.front();
            FChecks.pop_front();
        }
        // The verdict reported when the file cannot be read or measuring throws, so each queued
        // check gets one end message.
        int code = kAudioNoSignal;
        try {
            Notify(SNDU_MSG_AUDIOCHECKBEGIN, JsonFile(check.File), check.UserData);
            std::vector<float> samples;
            int rate = 0;
            if (ReadMono(check.File, samples, rate))
                code = ClassifyAudio(MeasureAudio(samples.data(), samples.size(), rate));
            else
                LogError("cannot read " + check.File + ": " + sf_strerror(nullptr));
        } catch (const std::exception& e) {
            LogError(std::string("audio check failed: ") + e.what());
        }
        Notify(SNDU_MSG_AUDIOCHECKEND, JsonCode("err_code", code), check.UserData);
    }
}

int TSndCore::Play(const std::string& file, int* id, void* userData) {
    // Every call takes a number, failing ones included. The atomic increment keeps numbers unique
    // across threads.
    if (id) *id = FNextId++;
    // This probe only decides the return value. RunPlay opens the file again and reports its own
    // end.
    const bool readable = [&] {
        SF_INFO info{};
        SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
        if (f) sf_close(f);
        return f != nullptr;
    }();
    // Started even for an unreadable file, so the promised end message with SND_ERR_FILE still
    // arrives.
    StartOp(&TSndCore::RunPlay, file, 0, userData, SNDU_MSG_PLAYEND);
    return readable ? 0 : SND_ERR_FILE;
}

int TSndCore::SyncPlay(const std::string& file) {
    auto op = StartOp(&TSndCore::RunPlay, file, 1, nullptr, 0);
    std::unique_lock<std::mutex> lock(FMutex);
    // Waits for the first MarkEnd. Result holds the first code, either from RunPlay or the
    // wrapper's SND_ERR_DEVICE.
    op->Cv.wait(lock, [&] { return op->Finished; });
    return op->Result;
}

int TSndCore::Record(const std::string& file, int duration, void* userData) {
    StartOp(&TSndCore::RunRecord, file, duration, userData, SNDU_MSG_RECORDEND);
    return 0;
}

int TSndCore::Stop() {
    std::lock_guard<std::mutex> lock(FMutex);
    // A scan polls StopReq between reads, so it needs no wake-up. The return value reflects only
    // the playback or recording.
    if (FScan && !FScan->EndSent) {
        FScan->StopReq = true;
    }
    // Returns 0 when nothing runs or its end was already marked, so no end message follows.
    if (!FOp || FOp->EndSent) return 0;
    FOp->StopReq = true;
    FOp->Cv.notify_all();
    return 1;
}

int TSndCore::Scan(const std::string& file, int* id, void* userData) {
    if (id) *id = FNextId++;
    // A scan has its own slot. It replaces only a previous scan and leaves playback or recording
    // running.
    std::lock_guard<std::mutex> start(FStartMutex);
    std::shared_ptr<TOp> old;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        old = std::move(FScan);
    }
    JoinOp(old);
    auto op = std::make_shared<TOp>();
    std::lock_guard<std::mutex> lock(FMutex);
    FScan = op;
    op->Thread = std::thread([this, op, file, userData] {
        try {
            RunScan(*op, file, 0, userData);
        } catch (const std::exception& e) {
            LogError(std::string("scan failed: ") + e.what());
        }
        MarkEnd(*op, op->Result);
    });
    return 0;
}

int TSndCore::AudioCheck(const std::string& file, int* id, void* userData) {
    if (id) *id = FNextId++;
    std::lock_guard<std::mutex> lock(FCheckMutex);
    // The check thread starts lazily on the first request and then works through the queue in
    // order.
    if (!FCheckThread.joinable()) FCheckThread = std::thread([this] { RunChecks(); });
    FChecks.push_back({file, userData});
    FCheckCv.notify_one();
    return 0;
}

int TSndCore::GetInfo(const std::string& key, std::string& out) {
    if (key == "record_start_latency_us") {
        // Stays -1 until a recording writes its first chunk.
        out = std::to_string(FRecordLatencyUs.load());
        return 0;
    }
    if (key == "config_file") {
        std::lock_guard<std::mutex> lock(FMutex);
        out = FConfigFile;
        return 0;
    }
    if (key == "backend") {
        // Resolved from the current snapshot, so it names the backend the next operation would
        // use.
        out = ResolveSndBackend(CurrentSettings());
        return 0;
    }
    return SND_ERR_ARG;
}
