/*
 * Turns SIGTERM, SIGINT and a matching X11 client message into one call of the close callback on
 * the main thread. The constructor opens a self-pipe that a socket notifier watches and installs
 * the signal handlers. When an xcb connection exists and a window id was given, it also looks up
 * the message atom and installs itself as a native event filter. The destructor undoes each of
 * these steps. The pipe is file-scope state shared with the handler, so one instance owns it at a
 * time.
 */
#include "app/uCloseRequests.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <csignal>

#include <cerrno>
#include <cstring>

#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace {
int gSignalPipe[2] = {-1, -1};

// Async-signal-safe: one write, errno kept.
void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // The pipe is non-blocking, so the handler never blocks when the pipe is full; bytes already
    // waiting still wake the notifier.
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

xcb_connection_t* XcbConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}
}  // namespace

TCloseRequests::TCloseRequests(uintptr_t AWindowId, std::function<void()> AOnClose)
    : FWindowId(AWindowId), FOnClose(std::move(AOnClose)) {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        FNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(),
                         [this] { DoSignalReady(); });
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    } else {
        GlobalLogError("TCloseRequests: no signal pipe: %s", SystemErrorText(errno).c_str());
    }
    // With no xcb connection or a window id of 0, the filter is never installed and only signals
    // can close the client.
    if (xcb_connection_t* conn = XcbConnection(); conn && FWindowId != 0) {
        const auto cookie = xcb_intern_atom(conn, 0, std::strlen(kClientMsgAtom), kClientMsgAtom);
        if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr)) {
            FMsgAtom = reply->atom;
            // The xcb reply is heap-allocated by the library and freed with free().
            std::free(reply);
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

TCloseRequests::~TCloseRequests() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The handlers go back to default before the pipe closes, so a late signal cannot write into a
    // closed descriptor.
    FNotifier.reset();
    for (int& fd : gSignalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TCloseRequests::DoSignalReady() {
    char buf[64];
    bool any = false;
    while (::read(gSignalPipe[0], buf, sizeof buf) > 0) any = true;
    // The loop above drains every waiting byte, so a burst of signals closes once; a wakeup that
    // reads nothing does nothing.
    if (!any) return;
    GlobalLogInfo("TCloseRequests: close requested by a signal");
    if (FOnClose) FOnClose();
}

bool TCloseRequests::nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr*) {
    if (AEventType != "xcb_generic_event_t" || FMsgAtom == 0) return false;
    auto* event = static_cast<xcb_generic_event_t*>(AMessage);
    // The top bit of response_type marks events sent through SendEvent; masking it keeps those
    // client messages matching.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* msg = reinterpret_cast<xcb_client_message_event_t*>(event);
    // All four fields must match; a format-8 message, or a data word other than the close number,
    // is left for Qt.
    if (msg->window != FWindowId || msg->type != FMsgAtom || msg->format != 32 ||
        msg->data.data32[0] != static_cast<uint32_t>(kCloseClientMsg))
        return false;
    GlobalLogInfo("TCloseRequests: close requested by the client message");
    if (FOnClose) FOnClose();
    return true;
}
