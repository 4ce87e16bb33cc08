// System helpers used across the client: a main-thread wait that keeps the
// event loop running, the page-command argument splitter, file removal and
// moving, single-instance test, address lookups, starting, finding and ending
// processes, and small conversions. No helper keeps state between calls
// (except that IsAppRunning keeps its lock file open for the process life).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "foundation/uTextUtil.h"

// Predicate of SyncDelay; both parameters are handed through unchanged.
using TSyncDelayDone = std::function<bool(int Param1, int Param2)>;

// The one waiting helper: where a step on the main thread must wait while the
// window keeps working, it processes events, blocking until more arrive, until
// IsDone(Param1, Param2) is true or the application is closing. Whatever makes
// IsDone true must come with an event to the main thread (a worker calls
// WakeSyncDelay). On other threads, or without a QCoreApplication, returns at
// once. Logs "SyncDelay begin"/"SyncDelay end". Never used in a constructor or
// destructor. Its callers:
//   TFlowBase::LoadPage           until the flow and the page container are idle;
//   TCmdBase::MainThreadWaitFor   until a command has finished: the flow's
//                                 dispatcher before it frees the command a new
//                                 page command replaces, and TFlowEnd::RestoreFlow;
//   TCmdSyncPlay::Execute         until the synchronous play has ended.
void SyncDelay(int Param1, int Param2, const TSyncDelayDone& IsDone);
// Called by a worker after changing what a SyncDelay predicate reads: wakes
// the waiting main thread so that it looks again (nothing on the main thread).
void WakeSyncDelay();

// Marks the application as closing: running and later SyncDelay waits return
// (the main window calls this when it starts to close).
void SetAppClosing(bool AValue = true);
bool IsAppClosing();

// Splits Text at every occurrence of Delimiter (found without regard to ASCII
// letter case). Blank Text gives an empty list; a leading or trailing delimiter
// gives an empty first or last element; elements are not trimmed. An empty
// Delimiter gives the whole text as the one element.
std::vector<std::string> SplitByDelimiter(const std::string& Text, const std::string& Delimiter);

// Removes every file and sub-directory of Path (and Path itself when DeleteSelf).
// Symbolic links are removed, never followed. A missing or empty Path gives true;
// file failures are ignored; an exception is logged and gives false.
bool DeleteDirectory(const std::string& Path, bool DeleteSelf);

// Deletes every entry matching Mask (a path whose last part has wildcards,
// e.g. "<dir>/*.wov"; a matching directory is removed with its contents).
// True when every match was removed (also when nothing matched).
bool DeleteFilesByMask(const std::string& Mask);
// Moves every entry matching Mask into DestDir (created when missing; existing
// entries of the same name are replaced). True when every match was moved.
bool MoveFilesByMask(const std::string& Mask, const std::string& DestDir);

// Path of the lock file that stands for the named mutex AName:
// $XDG_RUNTIME_DIR (else /tmp) + "/" + AName + ".lock".
std::string GetNamedMutexPath(const std::string& AName);
// Single-instance test: true when another holder (another process, or an
// earlier call in this one) already holds the named mutex. The lock file stays
// open for the life of the process either way, so the first caller keeps it.
bool IsAppRunning(const std::string& MutexName);

// The host's IPv4 addresses in dotted form: interfaces that are up and not
// loopback first, loopback last.
std::vector<std::string> GetLocalIpList();
// MAC address of Ip as "XX-XX-XX-XX-XX-XX" (upper case): of the local interface
// holding Ip, else from the ARP table; empty when unknown.
std::string GetMacByIp(const std::string& Ip);

// Starts FileName with Params, without a shell, detached (the child is reaped
// when it ends). Params are split into arguments at blanks; a double-quoted run
// keeps its blanks and loses the quotes ("a b" c -> [a b] [c]); no other escape.
// ShowCmd is accepted and not used. True when the program was started.
bool RunExeFile(const std::string& FileName, const std::string& Params, int ShowCmd = 0);

// Process lookups by executable file name: the file-name part of ExeName with a
// trailing ".exe" removed, compared with the name of each running program.
// The calling process itself is never matched.
uint32_t GetProcessIdByName(const std::string& ExeName);
// Kills (SIGKILL) every matching process and waits until each is gone. True
// when the last kill succeeded; false when nothing matched.
bool KillProcessByName(const std::string& ExeName);
// The same, matching the full path of the running executable instead, so that
// only the program of one installation is touched.
uint32_t GetProcessIdByPath(const std::string& ExePath);
bool KillProcessByPath(const std::string& ExePath);

// "true"/"false" with UseBoolStrs, else "1"/"0".
std::string BoolToText(bool Value, bool UseBoolStrs);

// The local time as "yyyy-mm-dd HH:nn:ss" (the answer sheet's and the reports' form).
std::string NowText();

// Moves keyboard focus to a window. The core has no windows: the main window
// installs the real routine with SetForceFocusHandler; without one this does nothing.
using TForceFocusHandler = std::function<void(uintptr_t Wnd)>;
void SetForceFocusHandler(TForceFocusHandler AHandler);
void ForceFocus(uintptr_t Wnd);

// A new GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper case).
std::string NewGuidText();

// True on the Qt main thread (false when there is no application object).
bool IsOnMainThread();

// Free bytes available to this user on the file system holding Path; -1 on error.
int64_t GetFreeDiskBytes(const std::string& Path);
