// The UI bridge: calls and UI notifications from any thread to the main
// (GUI) thread, through the one door of foundation/uMainThread.h.
//
// A call (a method plus a copied list of variants) runs on the main thread
// synchronously (the caller waits until the main thread has run it) or
// asynchronously (queued; the caller goes on). UI notifications are calls of
// the registered receiver (the main window) whose first value is a
// TUINotifyCode.
//
// Ordering: asynchronous calls run in posting order; a synchronous call from a
// worker overtakes queued asynchronous calls. On the main thread InvokeSync
// calls at once and InvokeAsync runs on a later turn of the event loop.
//
// Shutdown: once the application quits (or its object is destroyed) or the
// helper is destroyed, calls not yet run are dropped: workers blocked in
// InvokeSync are released and later calls of either kind do nothing.
//
// This header is free of Qt so that every layer may include it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/uMainThread.h"

// First value of every UI notification (used modulo 128 by the receiver).
// Value 20 is not used.
enum TUINotifyCode : int {
    WMRECORDENERGY = 0,       // level, energy
    WMWAITBEGIN = 1,          // wait type (TWaitType), total
    WMWAITPROGRESS = 2,       // value, wait type
    WMWAITEND = 3,            // wait type
    WMCLEARSTUINFO = 4,       //
    WMPLAYENERGY = 5,         // level, energy
    WMPLAYBEGIN = 6,          // any
    WMPLAYEND = 7,            // flag
    WMRECORDEND = 8,          //
    WMPHASECHANGE = 9,        // phase (TPhaseMode)
    WMSHOWSTATUS = 10,        // status picture file name
    WMANSWERERROR = 11,       // any
    WMINITFRAME = 12,         //
    WMSECTIONTYPE = 13,       // 1 = listening, 2 = speaking
    WMCLEARSTATUS = 14,       // any
    WMRECORDBEGIN = 15,       // file length
    WMKERNELERROR = 16,       //
    WMDISKSPACEERROR = 17,    //
    WMEXAMEND = 18,           //
    WMDEVICEERROR = 19,       //
    WMVOICEADJUST = 21,       // visible (boolean), mode 0-6
    WMWAVEFORM = 22,          // number, wave data (text), number
    WMWAVECURSOR = 23,        // position (real)
    WMHEADPHONECHECK = 24,    // on (boolean)
    WMAUDIOFILEMISSING = 25,  // any
    WMSAVEVOLUME = 26,        // any
    WMSHOWLSNVOLUME = 27,     //
    WMHIDELSNVOLUME = 28,     //
};

// Number of the bridge message (the first user message plus 5): the event
// type of the door's receiver.
inline constexpr int INVOKE_BRIDGE_MSG = MAIN_DOOR_EVENT;

// A small tagged value: integer, boolean, real or UTF-8 string. The As*
// readers convert between kinds the lenient way (unparsable text reads as 0).
class TVariant {
  public:
    enum TKind { vkInt, vkBool, vkReal, vkString };

    TVariant() : FValue(int64_t{0}) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) TVariant(T AValue) : FValue(static_cast<int64_t>(AValue)) {}
    template <typename E>
    requires std::is_enum_v<E> TVariant(E AValue) : FValue(static_cast<int64_t>(AValue)) {}
    TVariant(bool AValue) : FValue(AValue) {}
    TVariant(double AValue) : FValue(AValue) {}
    TVariant(float AValue) : FValue(static_cast<double>(AValue)) {}
    TVariant(const char* AValue) : FValue(std::string(AValue ? AValue : "")) {}
    TVariant(std::string AValue) : FValue(std::move(AValue)) {}
    TVariant(std::string_view AValue) : FValue(std::string(AValue)) {}

    TKind Kind() const { return static_cast<TKind>(FValue.index()); }
    bool IsInt() const { return Kind() == vkInt; }
    bool IsBool() const { return Kind() == vkBool; }
    bool IsReal() const { return Kind() == vkReal; }
    bool IsString() const { return Kind() == vkString; }

    int64_t AsInt() const;         // real: rounded; bool: 1/0; text: parsed, else 0
    bool AsBool() const;           // number: != 0; text: "true"/"1"/non-zero number
    double AsReal() const;         // bool: 1/0; text: parsed, else 0
    std::string AsString() const;  // int: decimal; bool: "True"/"False"; real: shortest form

    bool operator==(const TVariant&) const = default;

  private:
    std::variant<int64_t, bool, double, std::string> FValue;
};

using TVarArray = std::vector<TVariant>;

// A callback bound to an object, taking the read-only list of variants.
using TSyncMethod = std::function<void(const TVarArray& ArgArr)>;

class TInvokeHelper {
  public:
    TInvokeHelper();
    virtual ~TInvokeHelper();
    TInvokeHelper(const TInvokeHelper&) = delete;
    TInvokeHelper& operator=(const TInvokeHelper&) = delete;

    // Opens the helper on the calling thread, which must be the application's
    // main thread. Returns false (and logs) when there is no application
    // object or when called on another thread; calls are then not run.
    bool Init();

    // Runs AMethod(AArgs) on the main thread and returns once it has run. On
    // the main thread the method is called at once with the caller's list.
    // Errors are swallowed; after shutdown the call is dropped.
    void InvokeSync(const TVarArray& AArgs, const TSyncMethod& AMethod);
    // Queues AMethod(copy of AArgs) for the main thread and returns at once,
    // also on the main thread itself.
    void InvokeAsync(const TVarArray& AArgs, const TSyncMethod& AMethod);

    // The same with the receiver OnNofityUI; element 0 is a TUINotifyCode.
    void NotifyUISync(const TVarArray& AArgs);
    void NotifyUIASync(const TVarArray& AArgs);

    // The notification receiver (the main window). Set and read it on the
    // main thread; notifications without a receiver are consumed silently.
    const TSyncMethod& OnNofityUI() const { return FOnNofityUI; }
    void SetOnNofityUI(TSyncMethod AValue) { FOnNofityUI = std::move(AValue); }

    // True on the application's main thread.
    bool IsMainThread() const;

    // Workers currently blocked in InvokeSync whose call is already queued
    // (a diagnostic for shutdown logs and tests).
    int WaitingSyncCalls() const;

  private:
    void DoNotifyUI(const TVarArray& AArgs);

    // Lives from Init until the helper is destroyed: the target of every call
    // of this helper, so that calls still queued then are dropped.
    std::shared_ptr<int> FAlive;
    TSyncMethod FOnNofityUI;
};
