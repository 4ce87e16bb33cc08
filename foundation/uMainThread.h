// The one door to the main thread.
//
// The main thread is the thread of the application object: it runs the
// window, the browser, every page command and the flow manager. Every other
// thread reaches it through this door and nothing else:
//
//   PostToMain(proc)          queues a call (any thread; on the main thread it
//                             runs on a later turn of the event loop);
//   PostToMain(target, proc)  the same for a call on an object that may be gone
//                             by then: it runs only while the weak target lives;
//   CallOnMain(proc[,target]) a worker waits until the main thread has run the
//                             call; on the main thread it runs at once.
//
// Order: posted calls run in posting order. A waiting call of a worker runs
// before the posted calls already queued (a sent message overtakes posted
// ones), also when it comes while a batch of posted calls is being delivered.
//
// A main-thread wait for a worker (TWorkerThread::WaitFor) runs the calls of
// waiting workers meanwhile (RunWaitingCalls), so a worker inside CallOnMain
// never deadlocks an owner that waits for it. This is not an event loop: only
// those calls run.
//
// Shutdown: once the application starts to quit (aboutToQuit) or is destroyed,
// posts are dropped and waiting workers are released without their call
// having run; later CallOnMain calls of workers return at once.
//
// AssertMainThread / AssertOffMainThread mark the entry points that belong to
// one side. A call on the wrong side is logged at Error level and counted;
// with SetThreadChecksFatal(true) (tests) it also aborts the process.
#pragma once

#include <functional>
#include <memory>

using TMainProc = std::function<void()>;

// The event type of the door's receiver (the system's bridge message number).
inline constexpr int MAIN_DOOR_EVENT = 1029;

// True on the thread of the application object; false without one.
bool IsMainThread();

// Queues AProc for the main thread; false (nothing queued) when there is no
// application object or it is shutting down. An exception from AProc is
// logged on the main thread.
bool PostToMain(TMainProc AProc);
// The same; AProc runs only if ATarget still lives when its turn comes (the
// target is kept alive while AProc runs).
bool PostToMain(const std::weak_ptr<const void>& ATarget, TMainProc AProc);

// Runs AProc on the main thread and returns once it has run; an exception from
// AProc is raised again in the caller. On the main thread, or without an
// application object, AProc runs at once here. False when it was dropped
// (shutdown, or ATarget gone before its turn).
bool CallOnMain(const TMainProc& AProc);
bool CallOnMain(const std::weak_ptr<const void>& ATarget, const TMainProc& AProc);

// Main thread: sets the door up for the application, so that it hears of the
// application's quit from the start (the first post would set it up anyway).
void OpenMainThreadDoor();

// Main thread: runs the calls of workers waiting in CallOnMain, oldest first.
void RunWaitingCalls();
// Workers blocked in CallOnMain (all, or those for one target).
int WaitingCalls();
int WaitingCalls(const void* ATarget);
// Releases the workers waiting for a call on a target that is gone (the owner
// of the target calls it right after releasing it).
void ReleaseCallsOfGoneTargets();

// Thread checks. AWhere names the entry point in the log line.
void AssertMainThread(const char* AWhere);
void AssertOffMainThread(const char* AWhere);
void SetThreadChecksFatal(bool AValue);
// Calls made on the wrong side so far (diagnostics and tests).
int ThreadCheckViolations();
