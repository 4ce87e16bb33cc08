// Message channel between the seat client and the scoring kernel.
//
// Both ends load this library. Frames carry a message number and UTF-8 text
// over a Unix domain socket whose (abstract) name is derived from the peer
// name and the installation's kernel folder, so two installations on one
// machine never reach each other. Only peers running as the same user are
// accepted.
//
// Parameters (chnSetParam):
//   "recv_msg"           decimal address of a TChnRecvMsg callback
//   "recv_msg_on_thread" "1": the callback runs on the channel's own thread as a
//                        frame arrives; "0" (default): frames are queued and the
//                        callback runs on a separate delivery thread, in order
//   "run_on_thread"      "1": chnRun starts the channel on its own thread and
//                        returns at once; "0" (default): chnRun serves the
//                        channel on the calling thread until chnStop
//   "listen"             "1": this end serves the named peer (the kernel);
//                        "0" (default): this end connects to it and reconnects
//                        whenever the connection drops
//   "channel_dir"        folder the socket name is derived from (default: the
//                        folder holding this library)
//   "channel_key"        letters and digits (at most 64) added to the socket
//                        name; both ends must use the same. A random key
//                        known only to the two ends keeps other local users
//                        from taking the name first (default: none)
#pragma once

#define CHNUTIL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// NOLINTNEXTLINE(modernize-use-using): a C header
typedef void (*TChnRecvMsg)(int AMsg, const char* AText);

// Returns 1 when the key is known and the value valid, else 0.
CHNUTIL_API int chnSetParam(const char* AKey, const char* AValue);
// Sends one frame; returns 1 when it was written, 0 when no peer is connected
// or the write failed. From inside the callback of a listening end the frame
// goes to the connection the message came from, otherwise to the most recent
// connection that sent a message.
CHNUTIL_API int chnSendMsg(int AMsg, const char* AText);
// Opens the channel to (or, listening, as) the named peer. Returns 1 on
// success, 0 when the socket cannot be set up (e.g. the name is taken).
CHNUTIL_API int chnRun(const char* AName, int AReserved);
// Closes the channel and joins its threads (safe to call when not running).
CHNUTIL_API void chnStop(void);

#ifdef __cplusplus
}
#endif
