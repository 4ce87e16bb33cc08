// Sound devices of the library: ALSA PCM devices and the built-in virtual
// device for machines without a sound card. Frames are interleaved 16-bit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sndutil/uSndSettings.h"

class TSndDevice {
  public:
    virtual ~TSndDevice() = default;
    // Blocks until `count` frames have been captured.
    virtual bool Read(int16_t* frames, std::size_t count, std::string& err) = 0;
    // Blocks while the device has no room (the virtual device: until the
    // frames are due by the wall clock).
    virtual bool Write(const int16_t* frames, std::size_t count, std::string& err) = 0;
    virtual void SetPaused(bool paused) = 0;
    // Playback: wait until everything written has been heard.
    virtual void Drain() = 0;
};

// Opens the device the settings name; nullptr with `err` set on failure.
std::unique_ptr<TSndDevice> OpenSndDevice(const TSndSettings& settings, bool capture, int rate, int channels,
                                          std::string& err);

// The virtual device, paced to the wall clock. Playback is discarded; capture
// plays back `source` (mono at the device rate), looped or followed by silence.
class TVirtualSndDevice : public TSndDevice {
  public:
    TVirtualSndDevice(int rate, int channels, std::vector<int16_t> source, bool loop, long failAfterMs);
    bool Read(int16_t* frames, std::size_t count, std::string& err) override;
    bool Write(const int16_t* frames, std::size_t count, std::string& err) override;
    void SetPaused(bool paused) override;
    void Drain() override {}

  private:
    bool Advance(std::size_t count, std::string& err);

    int FRate;
    int FChannels;
    std::vector<int16_t> FSource;
    std::size_t FSourcePos = 0;
    bool FLoop;
    long FFailAfterMs;
    std::uint64_t FFrames = 0;
    std::chrono::steady_clock::time_point FStart;
};
