/*
 * Fills TSndSettings from INI files or from single key/value pairs, and picks the backend.
 * LoadSndSettings tracks the current section and maps each section/key pair through a fixed table
 * onto the sndSetParam key names. It passes the value to ApplySndSetting, the one place that
 * validates and stores values. ResolveSndBackend turns "auto" into "alsa" or "virtual" by asking
 * ALSA for a sound card. Sections and keys compare case-insensitively, and values are trimmed.
 */
#include "platform/sndutil/uSndSettings.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace {

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // A blank or whitespace-only string trims to empty.
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool ParseBool(const std::string& v, bool& out) {
    // Accepts "1"/"0" or true/false in any case; anything else leaves out unchanged.
    if (v == "1" || Lower(v) == "true") {
        out = true;
        return true;
    }
    if (v == "0" || Lower(v) == "false") {
        out = false;
        return true;
    }
    return false;
}

bool ParseLong(const std::string& v, long& out) {
    long n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars must consume the whole text, so "1500ms", an empty string, overflow and "-5" are
    // all rejected.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) return false;
    out = n;
    return true;
}

}  // namespace

bool ApplySndSetting(const std::string& key, const std::string& value, TSndSettings& s) {
    const std::string v = Trim(value);
    if (key == "device_backend") {
        const std::string b = Lower(v);
        // Stored lower-case, so "Virtual" becomes "virtual"; an unknown name keeps the old
        // backend.
        if (b != "alsa" && b != "virtual" && b != "auto") return false;
        s.Backend = b;
        return true;
    }
    if (key == "playback_device") {
        // An empty device name falls back to "default" rather than being stored empty.
        s.PlaybackDevice = v.empty() ? "default" : v;
        return true;
    }
    if (key == "capture_device") {
        s.CaptureDevice = v.empty() ? "default" : v;
        return true;
    }
    if (key == "virtual_capture_file") {
        s.VirtualCaptureFile = v;
        return true;
    }
    if (key == "virtual_capture_loop") return ParseBool(v, s.VirtualCaptureLoop);
    if (key == "virtual_fail_open") return ParseBool(v, s.VirtualFailOpen);
    if (key == "virtual_fail_after_ms") return ParseLong(v, s.VirtualFailAfterMs);
    return false;
}

bool LoadSndSettings(const std::string& iniPath, TSndSettings& s) {
    std::ifstream in(iniPath);
    if (!in) return false;
    // INI key -> sndSetParam key, per section.
    static const struct {
        const char* Section;
        const char* Key;
        const char* Param;
    } kMap[] = {
        {"device", "backend", "device_backend"},
        {"device", "playbackdevice", "playback_device"},
        {"device", "capturedevice", "capture_device"},
        {"virtual", "capturefile", "virtual_capture_file"},
        {"virtual", "captureloop", "virtual_capture_loop"},
        {"virtual", "failopen", "virtual_fail_open"},
        {"virtual", "failafterms", "virtual_fail_after_ms"},
    };
    std::string section, line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // Lower-casing lets [Device] match the table's "device"; a later key=value belongs to the
        // last header seen.
        if (line.front() == '[' && line.back() == ']') {
            section = Lower(Trim(line.substr(1, line.size() - 2)));
            continue;
        }
        // Only the first '=' splits, so a value may contain '='; a repeated key overwrites the
        // earlier one.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Lower(Trim(line.substr(0, eq)));
        std::string value = Trim(line.substr(eq + 1));
        for (const auto& m : kMap) {
            if (section != m.Section || key != m.Key) continue;
            // A relative path is joined to the INI's folder, e.g. "sounds/a.wav" in
            // conf/sndUtil.ini becomes conf/sounds/a.wav.
            if (key == "capturefile" && !value.empty() && std::filesystem::path(value).is_relative())
                value = (std::filesystem::path(iniPath).parent_path() / value).string();
            ApplySndSetting(m.Param, value, s);  // a bad value keeps the default
        }
    }
    return true;
}

std::string ResolveSndBackend(const TSndSettings& s) {
    if (s.Backend != "auto") return s.Backend;
    int card = -1;
    // Starting from -1, snd_card_next stores the first card's index and leaves -1 when there is no
    // card.
    return (snd_card_next(&card) == 0 && card >= 0) ? "alsa" : "virtual";
}
