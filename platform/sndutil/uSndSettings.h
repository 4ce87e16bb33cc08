// Device settings of the sound library: built-in defaults, sndUtil.ini and
// sndSetParam keys.
#pragma once

#include <string>

struct TSndSettings {
    std::string Backend = "alsa";  // "alsa", "virtual" or "auto"
    std::string PlaybackDevice = "default";
    std::string CaptureDevice = "default";
    std::string VirtualCaptureFile;  // empty: silence
    bool VirtualCaptureLoop = true;
    bool VirtualFailOpen = false;
    long VirtualFailAfterMs = 0;  // 0: never fails
};

// Reads [Device] and [Virtual] of an INI file over `settings` (missing keys
// keep their value). A relative CaptureFile is taken from the INI's folder.
// False when the file cannot be read.
bool LoadSndSettings(const std::string& iniPath, TSndSettings& settings);

// Applies one device key of sndSetParam. False for an unknown key or a bad
// value (settings unchanged).
bool ApplySndSetting(const std::string& key, const std::string& value, TSndSettings& settings);

// The backend an operation uses: "alsa" or "virtual" ("auto" resolved).
std::string ResolveSndBackend(const TSndSettings& settings);
