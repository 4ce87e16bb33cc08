// Closes the running seat client the normal way: reads the client's window
// from ExamClientInfo.dat ([MainInfo] ClientHandle) beside this program (or
// the file given as the only argument) and sends it the client message
// (type "_EXAMCLIENT_MSG", format 32, data.l[0] = 0x0423) on $DISPLAY.
// Exit codes: 0 sent, 1 no window handle, 2 no X display, 3 no such window.
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/uCloseRequests.h"
#include "content/uDataStruct.h"
#include "foundation/uIniFile.h"

// Last: Xlib defines macros that clash with other headers.
#include <X11/Xlib.h>

namespace {
int gXError = 0;
int OnXError(Display*, XErrorEvent* AEvent) {
    gXError = AEvent->error_code;
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string info = argc > 1 ? argv[1] : TDataStruct::ProgramDir() + "ExamClientInfo.dat";
    TIniFile ini(info);
    const int handle = ini.ReadInteger("MainInfo", "ClientHandle", 0);
    if (handle == 0) {
        std::fprintf(stderr, "examclient-close: no ClientHandle in %s\n", info.c_str());
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "examclient-close: cannot open the X display\n");
        return 2;
    }
    XSetErrorHandler(OnXError);
    const auto window = static_cast<Window>(static_cast<uint32_t>(handle));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, kClientMsgAtom, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = kCloseClientMsg;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    if (gXError != 0) {
        std::fprintf(stderr, "examclient-close: window 0x%x does not exist\n", static_cast<unsigned>(handle));
        return 3;
    }
    return 0;
}
