/*
 * Implements TVariant's lenient conversions between kinds and TInvokeHelper's bridge from any
 * thread to the main thread. Each As* reader switches on the stored kind, and text goes through
 * TryToInt64 or the local ParseReal. Text that cannot be parsed reads as 0, and so does any
 * non-finite value. Init, run on the main thread, creates FAlive; InvokeSync and InvokeAsync then
 * pass a weak pointer to it as the target of every queued call. The destructor resets FAlive
 * before releasing queued calls. Every method runs inside RunGuarded, which logs exceptions
 * instead of letting them escape.
 */
#include "foundation/InvokeHelper.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

// ---------------------------------------------------------------- TVariant

namespace {

// A decimal real number, white space around it and a leading '+' allowed.
bool ParseReal(const std::string& AText, double& AOut) {
    // Trimming first lets " +3.5 " parse; from_chars by itself rejects leading white space and a
    // leading '+'.
    const std::string text = Trim(AText);
    const char* b = text.data();
    const char* e = b + text.size();
    if (b < e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, AOut);
    // b < e rejects empty text and a lone "+"; p == e requires the whole text to be consumed, so
    // "3.5x" fails.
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
            // llround has no meaningful result for NaN or infinity, so those read as 0; finite
            // values round half away from zero (2.5 gives 3, -2.5 gives -3).
            if (!std::isfinite(d)) return 0;
            return static_cast<int64_t>(std::llround(d));
        }
        case vkString: {
            const auto& s = std::get<std::string>(FValue);
            int64_t i = 0;
            // Text that TryToInt64 rejects falls back to ParseReal and rounding, so text such as
            // "2.6" that reaches it yields 3; anything else yields 0.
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
            // Lowercasing lets "True" and "TRUE" match. Numeric text such as "1" or "0.5" counts
            // as true, while "false", "yes" and empty text read false.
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
            // AsBool lowercases text before comparing, so this capitalised form reads back as the
            // same boolean.
            return std::get<bool>(FValue) ? "True" : "False";
        case vkReal: {
            char buf[64];
            // to_chars without a format writes the shortest text that reads back to the same
            // double; the 64-byte buffer is ample, and an error yields an empty string.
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

// An empty method is skipped. Exceptions are logged here, so neither the event loop nor a waiting
// worker ever sees them.
void RunGuarded(const TSyncMethod& AMethod, const TVarArray& AArgs) {
    try {
        if (AMethod) AMethod(AArgs);
    } catch (const std::exception& e) {
        GlobalLogError("TInvokeHelper.WndProc ERR: %s", e.what());
    } catch (...) {
        GlobalLogError("TInvokeHelper.WndProc ERR: %s", "unknown error");
    }
}

}  // namespace

TInvokeHelper::TInvokeHelper() = default;

TInvokeHelper::~TInvokeHelper() {
    // Calls still queued find their target gone; workers waiting are released.
    FAlive.reset();
    // FAlive is reset first, so every weak pointer held by a queued call has expired before the
    // release runs.
    ReleaseCallsOfGoneTargets();
}

bool TInvokeHelper::Init() {
    try {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) throw std::runtime_error("no application object");
        // The checks come before OpenMainThreadDoor, so a failed Init opens nothing and leaves
        // FAlive unset.
        if (QThread::currentThread() != app->thread()) throw std::runtime_error("not on the main thread");
        OpenMainThreadDoor();
        // Created once: a repeated Init keeps the same target, so calls already queued stay valid.
        if (!FAlive) FAlive = std::make_shared<int>(0);
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("TInvokeHelper.Init ERR: %s", e.what());
        return false;
    }
}

bool TInvokeHelper::IsMainThread() const {
    return ::IsMainThread();
}

void TInvokeHelper::InvokeSync(const TVarArray& AArgs, const TSyncMethod& AMethod) {
    try {
        // On the main thread, queueing and then waiting would block the very thread that has to
        // run the call, so it is run directly.
        if (IsMainThread()) {
            RunGuarded(AMethod, AArgs);
            return;
        }
        // Before Init, or once FAlive is gone, a worker's call is dropped instead of blocking.
        if (!FAlive) return;
        // The arguments are copied; from here on the helper itself is not
        // touched (it may be destroyed while this worker waits).
        TVarArray args = AArgs;
        // Only a weak pointer is queued, so pending calls do not keep the target alive. The lambda
        // owns copies of the method and the arguments.
        CallOnMain(std::weak_ptr<const void>(FAlive),
                   [AMethod, args = std::move(args)] { RunGuarded(AMethod, args); });
    } catch (...) {
        // A failed synchronous call is dropped without a word, as callers expect.
    }
}

int TInvokeHelper::WaitingSyncCalls() const {
    // The count is looked up by FAlive's address; before Init it is 0.
    return FAlive ? WaitingCalls(FAlive.get()) : 0;
}

void TInvokeHelper::InvokeAsync(const TVarArray& AArgs, const TSyncMethod& AMethod) {
    try {
        // Throwing here routes the "not open" case into the log below instead of queueing.
        if (!FAlive) throw std::runtime_error("the helper is not open");
        // Dropped once the application is shutting down or the helper is gone.
        PostToMain(std::weak_ptr<const void>(FAlive), [AMethod, args = AArgs] { RunGuarded(AMethod, args); });
    } catch (const std::exception& e) {
        GlobalLogError("TInvokeHelper.ASynchronize ERR: %s", e.what());
    }
}

void TInvokeHelper::NotifyUISync(const TVarArray& AArgs) {
    // DoNotifyUI reads FOnNofityUI when the call runs, not when it is posted, so the receiver
    // current at run time is used.
    InvokeSync(AArgs, [this](const TVarArray& a) { DoNotifyUI(a); });
}

void TInvokeHelper::NotifyUIASync(const TVarArray& AArgs) {
    InvokeAsync(AArgs, [this](const TVarArray& a) { DoNotifyUI(a); });
}

void TInvokeHelper::DoNotifyUI(const TVarArray& AArgs) {
    // With no receiver set, the notification is consumed silently.
    if (FOnNofityUI) FOnNofityUI(AArgs);
}
