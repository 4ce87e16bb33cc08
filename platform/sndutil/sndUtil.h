/* The sound library (kernel/libsndUtil.so): playback, recording, energy and
 * wave-form reporting, file scan, audio check and microphone self-test.
 * C API; every text argument and notification value is UTF-8. No call throws.
 *
 * Units
 *   Recording duration  tenths of a second (the record command passes seconds
 *                       x 10; the self-test passes 100 = 10 s). 0 or less
 *                       (a request without a length) ends at once with an
 *                       empty WAV and err_code 0; at most two hours.
 *   Energy              0..100, linear in dB: 0 at -60 dBFS RMS or below, 100
 *                       at 0 dBFS; one message per 100 ms of audio.
 *   Wave form           signed sample peaks (-32767..32767; the sample of
 *                       largest magnitude in each 2 ms window) joined by "|":
 *                       500 points a second, so the window's wave viewer
 *                       (10 steps of 500 points) holds the 10 s self-test.
 *                       Recording: one message per 100 ms (50 peaks); scan:
 *                       one message per second of audio (500 peaks).
 *   Play position       0.0..1.0, three decimals, one message per 100 ms.
 *   "time_len"          of play begin: the file's length in milliseconds.
 *   Recordings          16 kHz mono 16-bit PCM WAV whatever the extension.
 *                       The header is rewritten and the file synced every
 *                       second, so a crash leaves a readable WAV.
 *
 * Notification callback: void f(int msg, const char* value, void* userData),
 * registered by sndSetParam("notify", <decimal address>); "0" removes it. It
 * runs on the library's threads; it may call sndSetParam and sndStop.
 *   16898 energy              "<0..100>"           (when "notify_energy" is "1")
 *   16900 wave form           "<p>|<p>|..."        (when "notify_waveform" is "1")
 *   16902 play position       "<0.000..1.000>"     (when "notify_curplaypos" is "1")
 *   16914 play begin          {"time_len":<ms>}
 *   16916 play end            {"err_code":<code>}
 *   16920 record end          {"err_code":<code>}
 *   16922 scan begin          {"file":"<path>"}
 *   16924 scan end            {"err_code":<code>}
 *   16927 auto-gain end       {"agc_code":<dB>,"err_code":<code>}
 *   16932 audio-check begin   {"file":"<path>"}
 *   16934 audio-check end     {"err_code":<code>}
 *
 * Codes
 *   0      success
 *   39169  SND_ERR_DEVICE: the device could not be opened or failed, or the
 *          recording could not be written; the recording keeps what was
 *          captured up to the failure
 *   39170  SND_ERR_FILE: the file cannot be read or decoded
 *   28689, 28673, 28706, 28679: audio-check verdicts, see
 *          platform/audiometrics/AudioMetrics.h (no signal, too low,
 *          clipping, noisy)
 *   agc_code: the gain change in dB that would bring the active speech
 *          level of the self-test recording to -26 dBFS (-30..30; 0 = keep
 *          the volume, also when there is no speech)
 *
 * Operations
 *   One playback or recording runs at a time; starting another (sndPlay,
 *   sndSyncPlay, sndRecord) stops the current one first, which sends its end
 *   message. Every call of sndPlay, sndRecord, sndScanfile and sndAudiocheck
 *   with a path is answered by exactly one end message, also on failure
 *   (sndScanfile's only when not cancelled by sndStop).
 *   sndSyncPlay sends energy (and position) messages but no begin/end: it
 *   returns when the file has played.
 *   A recording of 100 started while "notify_waveform" is "1" is the
 *   self-test: it ends with auto-gain end instead of record end, unless the
 *   device fails (then record end with 39169).
 *
 * Parameters (sndSetParam key, value)
 *   "notify"                decimal address of the callback, "0" = none
 *   "notify_energy"         "1"/"0"
 *   "notify_waveform"       "1"/"0"
 *   "notify_curplaypos"     "1"/"0"
 *   "play_param"            {"pause":1} or {"continue":1}
 *   "config_file"           path of an INI to load instead of the one beside
 *                           the library (kernel/sndUtil.ini)
 *   "device_backend"        "alsa", "virtual" or "auto" (ALSA when the
 *                           machine has a sound card, else virtual)
 *   "playback_device", "capture_device"   ALSA PCM names (default "default")
 *   "virtual_capture_file"  WAV read as the microphone ("" = silence)
 *   "virtual_capture_loop"  "1" loop the file, "0" silence after its end
 *   "virtual_fail_open"     "1": opening the virtual device fails
 *   "virtual_fail_after_ms" >0: the virtual device fails after that much
 *                           audio since it was opened
 *   sndUtil.ini holds the same settings: [Device] Backend, PlaybackDevice,
 *   CaptureDevice; [Virtual] CaptureFile (relative to the INI's folder),
 *   CaptureLoop, FailOpen, FailAfterMs. Device settings apply to the next
 *   operation.
 */
#ifndef SNDUTIL_H
#define SNDUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

#define SNDU_MSG_ENERGY 16898
#define SNDU_MSG_WAVEFORM 16900
#define SNDU_MSG_CURPLAYPOS 16902
#define SNDU_MSG_PLAYBEGIN 16914
#define SNDU_MSG_PLAYEND 16916
#define SNDU_MSG_RECORDEND 16920
#define SNDU_MSG_SCANBEGIN 16922
#define SNDU_MSG_SCANEND 16924
#define SNDU_MSG_AUTOGAINEND 16927
#define SNDU_MSG_AUDIOCHECKBEGIN 16932
#define SNDU_MSG_AUDIOCHECKEND 16934

#define SND_ERR_DEVICE 39169
#define SND_ERR_FILE 39170
#define SND_ERR_ARG (-1)

// NOLINTNEXTLINE(modernize-use-using): a C header
typedef void (*TSndNotifyProc)(int msg, const char* value, void* userData);

/* 0 when accepted, SND_ERR_ARG for an unknown key or a bad value. */
int sndSetParam(const char* key, const char* value);
/* Starts playback; *id (may be NULL) gets the operation number. 0 when
 * started, SND_ERR_FILE when the file cannot be read (the end message is sent
 * all the same), SND_ERR_ARG for a NULL path (no message). */
int sndPlay(const char* file, int* id, void* userData);
/* Plays and returns when done: 0, SND_ERR_FILE, SND_ERR_DEVICE or SND_ERR_ARG. */
int sndSyncPlay(const char* file);
/* Starts recording; 0 when started, SND_ERR_ARG for a NULL path. */
int sndRecord(const char* file, int duration, void* userData);
/* Stops the running playback or recording (and cancels a scan). Non-zero
 * when a playback or recording was running: its end message follows. */
int sndStop(void);
/* Reads the file and reports its wave form; 0 when started. */
int sndScanfile(const char* file, int* id, void* userData);
/* Queues an audio check of the file; its end message carries the verdict and
 * gives back userData. 0 when queued, SND_ERR_ARG for a NULL path. */
int sndAudiocheck(const char* file, int* id, void* userData);
/* Diagnostics: "record_start_latency_us" (last recording, sndRecord call to
 * its first captured chunk written to the file), "backend" (device backend of the next
 * operation), "config_file" (the INI the settings came from). Copies the text into out (NUL-terminated); 0,
 * or SND_ERR_ARG. */
int sndGetInfo(const char* key, char* out, int outLen);

#ifdef __cplusplus
}
#endif

#endif
