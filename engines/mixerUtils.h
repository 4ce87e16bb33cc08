// System playback and recording volume in percent (0-100), over the ALSA
// simple mixer of the default card: playback "Master", else "PCM"; capture
// "Capture", else "Mic". Failures are silent: a getter leaves the caller's
// preset value, a setter leaves the volume as it was. Setting also unmutes.
#pragma once

// Percent of a raw control value in [AMin, AMax], to the nearest integer
// (halves to even); 0 for an empty range.
int MixerRawToPercent(long ARaw, long AMin, long AMax);
// Raw control value for a percent (clamped to 0-100), to the nearest
// integer (halves to even).
long MixerPercentToRaw(int APercent, long AMin, long AMax);

bool GetPlayVolume(int& APercent);
bool SetPlayVolume(int APercent);
bool GetRecordVolume(int& APercent);
bool SetRecordVolume(int APercent);
