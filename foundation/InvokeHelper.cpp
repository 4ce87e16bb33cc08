#include "foundation/InvokeHelper.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

// ---------------------------------------------------------------- TVariant

namespace {

// A decimal real number, white space around it and a leading '+' allowed.
bool ParseReal(const std::string& AText, double& AOut) {
    const std::string text = Trim(AText);
    const char* b = text.data();
    const char* e = b + text.size();
    if (b < e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, AOut);
    return b < e && ec == std::errc() && p == e;
}

}  // namespace

int64_t TVariant::AsInt() const {
    switch (Kind()) {
        case vkInt:
            return std::get<int64_t>(FValue);
        case vkBool:
            return std::get<bool>(FValue) ? 1 : 0;
        case vkReal: {
            double d = std::get<double>(FValue);
            if (!std::isfinite(d)) return 0;
            return static_cast<int64_t>(std::llround(d));
        }
        case vkString: {
            const std::string& s = std::get<std::string>(FValue);
            int64_t i = 0;
            if (TryToInt64(s, i)) return i;
            double d = 0;
            if (ParseReal(s, d) && std::isfinite(d)) return static_cast<int64_t>(std::llround(d));
            return 0;
        }
    }
    return 0;
}

bool TVariant::AsBool() const {
    switch (Kind()) {
        case vkInt:
            return std::get<int64_t>(FValue) != 0;
        case vkBool:
            return std::get<bool>(FValue);
        case vkReal:
            return std::get<double>(FValue) != 0.0;
        case vkString: {
            const std::string s = LowerCase(std::get<std::string>(FValue));
            if (s == "true") return true;
            double d = 0;
            return ParseReal(s, d) && d != 0.0;
        }
    }
    return false;
}

double TVariant::AsReal() const {
    switch (Kind()) {
        case vkInt:
            return static_cast<double>(std::get<int64_t>(FValue));
        case vkBool:
            return std::get<bool>(FValue) ? 1.0 : 0.0;
        case vkReal:
            return std::get<double>(FValue);
        case vkString: {
            double d = 0;
            return ParseReal(std::get<std::string>(FValue), d) ? d : 0.0;
        }
    }
    return 0.0;
}

std::string TVariant::AsString() const {
    switch (Kind()) {
        case vkInt:
            return std::to_string(std::get<int64_t>(FValue));
        case vkBool:
            return std::get<bool>(FValue) ? "True" : "False";
        case vkReal: {
            char buf[64];
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(FValue));
            return ec == std::errc() ? std::string(buf, p) : std::string();
        }
        case vkString:
            return std::get<std::string>(FValue);
    }
    return {};
}

// ---------------------------------------------------------------- bridge

namespace {

// One synchronous call of a worker, shared by the worker, the posted event
// and the hub until it has run or been given up.
struct TSyncCall {
    enum TState { wsPending, wsRunning, wsDone, wsCancelled };

    TSyncCall(TSyncMethod AMethod, TVarArray AArgs) : Method(std::move(AMethod)), ArgArr(std::move(AArgs)) {}

    const TSyncMethod Method;
    const TVarArray ArgArr;
    std::mutex Lock;
    std::condition_variable Cond;
    TState State = wsPending;

    // Main thread, before running: false when it has run or the worker left.
    bool Begin() {
        std::lock_guard<std::mutex> g(Lock);
        if (State != wsPending) return false;
        State = wsRunning;
        return true;
    }
    void Finish() {
        std::lock_guard<std::mutex> g(Lock);
        State = wsDone;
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
    void Wait() {
        std::unique_lock<std::mutex> g(Lock);
        Cond.wait(g, [this] { return State == wsDone || State == wsCancelled; });
    }
};

void RunGuarded(const TSyncMethod& AMethod, const TVarArray& AArgs) {
    try {
        if (AMethod) AMethod(AArgs);
    } catch (const std::exception& e) {
        GlobalLogError("TInvokeHelper.WndProc ERR: %s", e.what());
    } catch (...) {
        GlobalLogError("TInvokeHelper.WndProc ERR: %s", "unknown error");
    }
}

void RunSyncCall(TSyncCall& ACall) {
    if (!ACall.Begin()) return;
    RunGuarded(ACall.Method, ACall.ArgArr);
    ACall.Finish();
}

const QEvent::Type kBridgeEvent = static_cast<QEvent::Type>(INVOKE_BRIDGE_MSG);

// The posted bridge event: an asynchronous call, or the wake-up of a
// synchronous one. Its destructor releases a waiting worker, so a call whose
// event is discarded (receiver destroyed, thread data torn down) never leaves
// the worker hanging.
class TSyncRec : public QEvent {
  public:
    TSyncRec(TSyncMethod AMethod, TVarArray AArgs)
        : QEvent(kBridgeEvent), Method(std::move(AMethod)), ArgArr(std::move(AArgs)) {}
    explicit TSyncRec(std::shared_ptr<TSyncCall> ASync) : QEvent(kBridgeEvent), Sync(std::move(ASync)) {}
    ~TSyncRec() override {
        if (Sync) Sync->Cancel();
    }

    TSyncMethod Method;
    TVarArray ArgArr;
    std::shared_ptr<TSyncCall> Sync;
};

}  // namespace

// Synchronous calls of workers not yet run, in arrival order. Shared with the
// workers, so a worker released by the helper's destruction never touches
// the destroyed helper again.
class TSyncHub {
  public:
    // Queues a worker's call and posts its wake-up to ATarget; false once
    // closed (the call is dropped). Posting under the lock means nothing is
    // posted to a receiver that has begun to die (it closes the hub first).
    bool AddAndPost(const std::shared_ptr<TSyncCall>& ACall, QObject* ATarget) {
        std::lock_guard<std::mutex> g(FLock);
        if (FClosed) return false;
        FCalls.push_back(ACall);
        // High priority: overtakes the asynchronous calls already queued.
        QCoreApplication::postEvent(ATarget, new TSyncRec(ACall), Qt::HighEventPriority);
        return true;
    }
    void Remove(const std::shared_ptr<TSyncCall>& ACall) {
        std::lock_guard<std::mutex> g(FLock);
        FCalls.erase(std::remove(FCalls.begin(), FCalls.end(), ACall), FCalls.end());
    }
    int Count() {
        std::lock_guard<std::mutex> g(FLock);
        return static_cast<int>(FCalls.size());
    }
    // Main thread: runs every waiting synchronous call, oldest first.
    void RunPending() {
        for (;;) {
            std::shared_ptr<TSyncCall> call;
            {
                std::lock_guard<std::mutex> g(FLock);
                if (FCalls.empty()) return;
                call = FCalls.front();
                FCalls.pop_front();
            }
            RunSyncCall(*call);
        }
    }
    void Close() {
        std::deque<std::shared_ptr<TSyncCall>> calls;
        {
            std::lock_guard<std::mutex> g(FLock);
            FClosed = true;
            calls.swap(FCalls);
        }
        for (const auto& c : calls) c->Cancel();
    }

  private:
    std::mutex FLock;
    bool FClosed = false;
    std::deque<std::shared_ptr<TSyncCall>> FCalls;
};

// The hidden main-thread receiver of the bridge event.
class TInvokeWindow : public QObject {
  public:
    TInvokeWindow() : Hub(std::make_shared<TSyncHub>()) {
        QCoreApplication* app = QCoreApplication::instance();
        QObject::connect(app, &QCoreApplication::aboutToQuit, this, [this] { Hub->Close(); });
        QObject::connect(app, &QObject::destroyed, this, [this] { Hub->Close(); });
    }
    ~TInvokeWindow() override { Hub->Close(); }

    const std::shared_ptr<TSyncHub> Hub;

  protected:
    bool event(QEvent* AEvent) override {
        if (AEvent->type() != kBridgeEvent) return QObject::event(AEvent);
        auto* rec = static_cast<TSyncRec*>(AEvent);
        // Waiting synchronous calls go first, like sent messages before posted
        // ones: Qt appends events posted while a batch is being delivered
        // after that batch, whatever their priority.
        Hub->RunPending();
        if (rec->Sync)
            RunSyncCall(*rec->Sync);
        else
            RunGuarded(rec->Method, rec->ArgArr);
        return true;  // Qt frees the record
    }
};

TInvokeHelper::TInvokeHelper() = default;

TInvokeHelper::~TInvokeHelper() {
    // Deleting the receiver discards its queued records, which releases any
    // worker still waiting.
    FWindow.reset();
}

bool TInvokeHelper::Init() {
    try {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) throw std::runtime_error("no application object");
        if (QThread::currentThread() != app->thread()) throw std::runtime_error("not on the main thread");
        if (!FWindow) FWindow = std::make_unique<TInvokeWindow>();
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("TInvokeHelper.Init ERR: %s", e.what());
        return false;
    }
}

bool TInvokeHelper::IsMainThread() const {
    if (FWindow) return QThread::currentThread() == FWindow->thread();
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void TInvokeHelper::InvokeSync(const TVarArray& AArgs, const TSyncMethod& AMethod) {
    try {
        if (IsMainThread()) {
            if (AMethod) AMethod(AArgs);
            return;
        }
        TInvokeWindow* window = FWindow.get();
        if (!window) return;
        std::shared_ptr<TSyncHub> hub = window->Hub;
        auto call = std::make_shared<TSyncCall>(AMethod, AArgs);
        if (!hub->AddAndPost(call, window)) return;  // shut down
        // From here on only the hub and the call are touched: the helper may
        // be destroyed while this worker waits.
        call->Wait();
        hub->Remove(call);
    } catch (...) {
        // A failed synchronous call is dropped without a word, as callers expect.
    }
}

int TInvokeHelper::WaitingSyncCalls() const {
    return FWindow ? FWindow->Hub->Count() : 0;
}

void TInvokeHelper::InvokeAsync(const TVarArray& AArgs, const TSyncMethod& AMethod) {
    try {
        if (!FWindow) throw std::runtime_error("no hidden window");
        QCoreApplication::postEvent(FWindow.get(), new TSyncRec(AMethod, AArgs), Qt::NormalEventPriority);
    } catch (const std::exception& e) {
        GlobalLogError("TInvokeHelper.ASynchronize ERR: %s", e.what());
    }
}

void TInvokeHelper::NotifyUISync(const TVarArray& AArgs) {
    InvokeSync(AArgs, [this](const TVarArray& a) { DoNotifyUI(a); });
}

void TInvokeHelper::NotifyUIASync(const TVarArray& AArgs) {
    InvokeAsync(AArgs, [this](const TVarArray& a) { DoNotifyUI(a); });
}

void TInvokeHelper::DoNotifyUI(const TVarArray& AArgs) {
    if (FOnNofityUI) FOnNofityUI(AArgs);
}
