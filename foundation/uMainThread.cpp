#include "foundation/uMainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace {

const QEvent::Type kDoorEvent = static_cast<QEvent::Type>(MAIN_DOOR_EVENT);

// One call of a worker waiting in CallOnMain, shared by the worker, its
// wake-up event and the door until it has run or been given up.
struct TWaitingCall {
    enum TState { wsPending, wsRunning, wsDone, wsCancelled };

    TWaitingCall(TMainProc AProc, std::weak_ptr<const void> ATarget, bool AHasTarget, const void* AKey)
        : Proc(std::move(AProc)), Target(std::move(ATarget)), HasTarget(AHasTarget), Key(AKey) {}

    const TMainProc Proc;
    const std::weak_ptr<const void> Target;
    const bool HasTarget;
    const void* const Key;
    std::mutex Lock;
    std::condition_variable Cond;
    TState State = wsPending;
    std::exception_ptr Error;

    // Main thread, before running: false when it has run or its worker left.
    bool Begin() {
        std::lock_guard<std::mutex> g(Lock);
        if (State != wsPending) return false;
        State = wsRunning;
        return true;
    }
    void End(TState AState, std::exception_ptr AError) {
        std::lock_guard<std::mutex> g(Lock);
        State = AState;
        Error = std::move(AError);
        Cond.notify_all();
    }
    // Releases the worker unless the call is running on the main thread.
    void Cancel() {
        std::lock_guard<std::mutex> g(Lock);
        if (State == wsPending) {
            State = wsCancelled;
            Cond.notify_all();
        }
    }
    TState Wait() {
        std::unique_lock<std::mutex> g(Lock);
        Cond.wait(g, [this] { return State == wsDone || State == wsCancelled; });
        return State;
    }
};

// A posted call, or the wake-up of a waiting call. A wake-up discarded without
// being delivered (receiver or application destroyed) releases its worker.
class TDoorEvent : public QEvent {
  public:
    TDoorEvent(TMainProc AProc, std::weak_ptr<const void> ATarget, bool AHasTarget)
        : QEvent(kDoorEvent), Proc(std::move(AProc)), Target(std::move(ATarget)), HasTarget(AHasTarget) {}
    explicit TDoorEvent(std::shared_ptr<TWaitingCall> AWake) : QEvent(kDoorEvent), Wake(std::move(AWake)) {}
    ~TDoorEvent() override {
        if (Wake) Wake->Cancel();
    }

    TMainProc Proc;
    std::weak_ptr<const void> Target;
    bool HasTarget = false;
    std::shared_ptr<TWaitingCall> Wake;
};

void LogCallError(const std::exception_ptr& AError) {
    GlobalLogError("TInvokeHelper.WndProc ERR: %s", ExceptionText(AError).c_str());
}

void RunWaiting(TWaitingCall& ACall) {
    if (!ACall.Begin()) return;
    std::shared_ptr<const void> target;
    if (ACall.HasTarget) {
        target = ACall.Target.lock();
        if (!target) {
            ACall.End(TWaitingCall::wsCancelled, nullptr);
            return;
        }
    }
    std::exception_ptr error;
    try {
        if (ACall.Proc) ACall.Proc();
    } catch (...) {
        error = std::current_exception();
    }
    ACall.End(TWaitingCall::wsDone, error);
}

// The receiver on the main thread.
class TDoor : public QObject {
  protected:
    bool event(QEvent* AEvent) override;
};

// Process-wide state of the door; never destroyed (workers may outlive statics).
struct TDoorState {
    std::mutex Lock;
    QCoreApplication* App = nullptr;
    TDoor* Door = nullptr;
    bool Closed = false;
    std::deque<std::shared_ptr<TWaitingCall>> Waiting;
};

TDoorState& State() {
    static auto* state = new TDoorState();
    return *state;
}

std::atomic<int> GViolations{0};
std::atomic<bool> GChecksFatal{false};

void CloseDoor(bool AAppDestroyed) {
    TDoorState& s = State();
    std::deque<std::shared_ptr<TWaitingCall>> calls;
    TDoor* door = nullptr;
    {
        std::lock_guard<std::mutex> g(s.Lock);
        s.Closed = true;
        calls.swap(s.Waiting);
        if (AAppDestroyed) {
            door = s.Door;
            s.Door = nullptr;
            s.App = nullptr;
        }
    }
    for (const auto& call : calls) call->Cancel();
    // Deleting the receiver discards its queued events (and releases their workers).
    delete door;
}

// The receiver of the current application, created on first use (from any
// thread: it is moved to the main thread). Null without an application or
// once it is shutting down. Call with the state's lock held.
TDoor* DoorLocked(TDoorState& AState) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return nullptr;
    if (AState.App != app) {
        // A new application object: a fresh door.
        AState.App = app;
        AState.Door = nullptr;
        AState.Closed = false;
    }
    if (AState.Closed) return nullptr;
    if (AState.Door == nullptr) {
        auto* door = new TDoor();
        if (QThread::currentThread() != app->thread()) door->moveToThread(app->thread());
        QObject::connect(app, &QCoreApplication::aboutToQuit, door, [] { CloseDoor(false); });
        QObject::connect(app, &QObject::destroyed, [] { CloseDoor(true); });
        AState.Door = door;
    }
    return AState.Door;
}

bool Post(TMainProc AProc, std::weak_ptr<const void> ATarget, bool AHasTarget) {
    TDoorState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    TDoor* door = DoorLocked(s);
    if (door == nullptr) return false;
    // Posted under the lock: nothing reaches a receiver that is being deleted.
    QCoreApplication::postEvent(door, new TDoorEvent(std::move(AProc), std::move(ATarget), AHasTarget),
                                Qt::NormalEventPriority);
    return true;
}

bool Call(const TMainProc& AProc, const std::weak_ptr<const void>& ATarget, bool AHasTarget) {
    if (QCoreApplication::instance() == nullptr || IsMainThread()) {
        std::shared_ptr<const void> target;
        if (AHasTarget) {
            target = ATarget.lock();
            if (!target) return false;
        }
        if (AProc) AProc();
        return true;
    }
    const void* key = nullptr;
    if (AHasTarget) {
        const std::shared_ptr<const void> target = ATarget.lock();
        if (!target) return false;
        key = target.get();
    }
    auto call = std::make_shared<TWaitingCall>(AProc, ATarget, AHasTarget, key);
    TDoorState& s = State();
    {
        std::lock_guard<std::mutex> g(s.Lock);
        TDoor* door = DoorLocked(s);
        if (door == nullptr) return false;
        s.Waiting.push_back(call);
        // High priority: overtakes the posted calls already queued.
        QCoreApplication::postEvent(door, new TDoorEvent(call), Qt::HighEventPriority);
    }
    // From here on only the call is touched: the door may close meanwhile.
    const TWaitingCall::TState state = call->Wait();
    {
        std::lock_guard<std::mutex> g(s.Lock);
        s.Waiting.erase(std::remove(s.Waiting.begin(), s.Waiting.end(), call), s.Waiting.end());
    }
    if (state == TWaitingCall::wsCancelled) return false;
    if (call->Error) std::rethrow_exception(call->Error);
    return true;
}

void Violation(const char* AWhere, const char* AWhat) {
    ++GViolations;
    GlobalLogError("%s: called %s", AWhere != nullptr ? AWhere : "?", AWhat);
    if (GChecksFatal.load()) {
        std::fprintf(stderr, "thread check failed: %s called %s\n", AWhere != nullptr ? AWhere : "?", AWhat);
        std::abort();
    }
}

bool TDoor::event(QEvent* AEvent) {
    if (AEvent->type() != kDoorEvent) return QObject::event(AEvent);
    auto* ev = static_cast<TDoorEvent*>(AEvent);
    // Waiting calls go first, like sent messages before posted ones: Qt
    // appends events posted while a batch is being delivered after that
    // batch, whatever their priority.
    RunWaitingCalls();
    if (ev->Wake) {
        RunWaiting(*ev->Wake);
        return true;
    }
    std::shared_ptr<const void> target;
    if (ev->HasTarget) {
        target = ev->Target.lock();
        if (!target) return true;
    }
    try {
        if (ev->Proc) ev->Proc();
    } catch (...) {
        LogCallError(std::current_exception());
    }
    return true;  // Qt frees the event
}

}  // namespace

bool IsMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool PostToMain(TMainProc AProc) {
    return Post(std::move(AProc), {}, false);
}

bool PostToMain(const std::weak_ptr<const void>& ATarget, TMainProc AProc) {
    return Post(std::move(AProc), ATarget, true);
}

bool CallOnMain(const TMainProc& AProc) {
    return Call(AProc, {}, false);
}

bool CallOnMain(const std::weak_ptr<const void>& ATarget, const TMainProc& AProc) {
    return Call(AProc, ATarget, true);
}

void OpenMainThreadDoor() {
    AssertMainThread("OpenMainThreadDoor");
    TDoorState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    DoorLocked(s);
}

void RunWaitingCalls() {
    if (!IsMainThread()) return;
    TDoorState& s = State();
    for (;;) {
        std::shared_ptr<TWaitingCall> call;
        {
            std::lock_guard<std::mutex> g(s.Lock);
            if (s.Waiting.empty()) return;
            call = s.Waiting.front();
            s.Waiting.pop_front();
        }
        RunWaiting(*call);
    }
}

int WaitingCalls() {
    TDoorState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return static_cast<int>(s.Waiting.size());
}

int WaitingCalls(const void* ATarget) {
    TDoorState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return static_cast<int>(std::count_if(s.Waiting.begin(), s.Waiting.end(),
                                          [ATarget](const auto& c) { return c->Key == ATarget; }));
}

void ReleaseCallsOfGoneTargets() {
    TDoorState& s = State();
    std::deque<std::shared_ptr<TWaitingCall>> gone;
    {
        std::lock_guard<std::mutex> g(s.Lock);
        auto it = std::stable_partition(s.Waiting.begin(), s.Waiting.end(),
                                        [](const auto& c) { return !c->HasTarget || !c->Target.expired(); });
        gone.assign(it, s.Waiting.end());
        s.Waiting.erase(it, s.Waiting.end());
    }
    for (const auto& call : gone) call->Cancel();
}

void AssertMainThread(const char* AWhere) {
    if (QCoreApplication::instance() != nullptr && !IsMainThread()) Violation(AWhere, "off the main thread");
}

void AssertOffMainThread(const char* AWhere) {
    if (IsMainThread()) Violation(AWhere, "on the main thread");
}

void SetThreadChecksFatal(bool AValue) {
    GChecksFatal.store(AValue);
}

int ThreadCheckViolations() {
    return GViolations.load();
}
