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
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "foundation/uLogger.h"

// ---------------------------------------------------------------- TVariant

namespace {

template <typename T>
bool ParseNumber(const std::string& AText, T& AOut) {
    const char* b = AText.data();
    const char* e = b + AText.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    if (b < e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, AOut);
    return ec == std::errc() && p == e;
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
            if (ParseNumber(s, i)) return i;
            double d = 0;
            if (ParseNumber(s, d) && std::isfinite(d)) return static_cast<int64_t>(std::llround(d));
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
            std::string s = std::get<std::string>(FValue);
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (s == "true") return true;
            double d = 0;
            return ParseNumber(s, d) && d != 0.0;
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
            return ParseNumber(std::get<std::string>(FValue), d) ? d : 0.0;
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

// Hand-shake between a worker waiting in InvokeSync and the main thread.
struct TSyncWait {
    enum TState { wsPending, wsRunning, wsDone, wsCancelled };
    std::mutex Lock;
    std::condition_variable Cond;
    TState State = wsPending;

    // Main thread, before running: false when the waiter has already left.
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
    // Releases the waiter unless the call is running on the main thread.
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

const QEvent::Type kBridgeEvent = static_cast<QEvent::Type>(INVOKE_BRIDGE_MSG);

// One queued call. Its destructor releases a waiting worker, so a call whose
// event is discarded (receiver destroyed, thread data torn down) never leaves
// the worker hanging.
class TSyncRec : public QEvent {
  public:
    TSyncRec(TSyncMethod AMethod, TVarArray AArgs, std::shared_ptr<TSyncWait> AWait)
        : QEvent(kBridgeEvent),
          Method(std::move(AMethod)),
          ArgArr(std::move(AArgs)),
          Wait(std::move(AWait)) {}
    ~TSyncRec() override {
        if (Wait) Wait->Cancel();
    }

    TSyncMethod Method;
    TVarArray ArgArr;
    std::shared_ptr<TSyncWait> Wait;
};

}  // namespace

// Workers blocked in InvokeSync. Shared with them, so a worker released by
// the helper's destruction never touches the destroyed helper again.
class TSyncHub {
  public:
    // Registers a worker's wait; false once closed (the call is dropped).
    bool Add(const std::shared_ptr<TSyncWait>& AWait) {
        std::lock_guard<std::mutex> g(FLock);
        if (FClosed) return false;
        FWaiters.insert(AWait);
        return true;
    }
    void Remove(const std::shared_ptr<TSyncWait>& AWait) {
        std::lock_guard<std::mutex> g(FLock);
        FWaiters.erase(AWait);
    }
    int Count() {
        std::lock_guard<std::mutex> g(FLock);
        return static_cast<int>(FWaiters.size());
    }
    void Close() {
        std::set<std::shared_ptr<TSyncWait>> waiters;
        {
            std::lock_guard<std::mutex> g(FLock);
            FClosed = true;
            waiters.swap(FWaiters);
        }
        for (const auto& w : waiters) w->Cancel();
    }

  private:
    std::mutex FLock;
    bool FClosed = false;
    std::set<std::shared_ptr<TSyncWait>> FWaiters;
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
        // Qt frees the event after this returns; the record's destructor
        // releases the waiter in every case.
        if (rec->Wait && !rec->Wait->Begin()) return true;
        try {
            if (rec->Method) rec->Method(rec->ArgArr);
        } catch (const std::exception& e) {
            GlobalLogError("TInvokeHelper.WndProc ERR: %s", e.what());
        } catch (...) {
            GlobalLogError("TInvokeHelper.WndProc ERR: %s", "unknown error");
        }
        if (rec->Wait) rec->Wait->Finish();
        return true;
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
        if (!FWindow) return;
        std::shared_ptr<TSyncHub> hub = FWindow->Hub;
        auto wait = std::make_shared<TSyncWait>();
        // High priority: overtakes the asynchronous calls already queued.
        QCoreApplication::postEvent(FWindow.get(), new TSyncRec(AMethod, AArgs, wait), Qt::HighEventPriority);
        if (!hub->Add(wait)) {
            // Shut down: make sure the posted record is skipped if it is ever run.
            wait->Cancel();
            return;
        }
        // From here on only the hub and the wait are touched: the helper may
        // be destroyed while this worker waits.
        wait->Wait();
        hub->Remove(wait);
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
        QCoreApplication::postEvent(FWindow.get(), new TSyncRec(AMethod, AArgs, nullptr),
                                    Qt::NormalEventPriority);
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
