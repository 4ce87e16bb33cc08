// Requests from outside the window to close the client, all taking the
// window's normal close path on the main thread:
// - the client message: an X11 ClientMessage of type "_EXAMCLIENT_MSG",
//   format 32, data.l[0] = 0x0423, sent to the published window
//   (bin/examclient-close sends it);
// - SIGTERM and SIGINT: the handler only writes a byte into a pipe; a socket
//   notifier on the main thread reads it.
#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;

// The message number that closes the client.
inline constexpr long kCloseClientMsg = 0x0423;
// Name of the X11 atom the client message carries as its type.
inline constexpr const char* kClientMsgAtom = "_EXAMCLIENT_MSG";

class TCloseRequests : public QAbstractNativeEventFilter {
  public:
    // AOnClose runs on the main thread for every request. AWindowId is the X11
    // window that receives the client message (0: no X11, signals only).
    TCloseRequests(uintptr_t AWindowId, std::function<void()> AOnClose);
    ~TCloseRequests() override;
    TCloseRequests(const TCloseRequests&) = delete;
    TCloseRequests& operator=(const TCloseRequests&) = delete;

    // The published window was created again under another id.
    void SetWindowId(uintptr_t AWindowId) { FWindowId = AWindowId; }

    bool nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr* AResult) override;

  private:
    void DoSignalReady();

    uintptr_t FWindowId;
    uint32_t FMsgAtom = 0;
    std::function<void()> FOnClose;
    std::unique_ptr<QSocketNotifier> FNotifier;
};
