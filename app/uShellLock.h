// The shell lock of a kiosk seat on X11: while locked the server keys are off
// (XKB option srvrkeys:none: no Ctrl+Alt+Fn terminal switch, no
// Ctrl+Alt+Backspace), dock and panel windows (_NET_WM_WINDOW_TYPE_DOCK) are
// unmapped, and bin/ShellPolicy.ini holds 1 in its eight policy values.
// Release restores the XKB options as they were, maps the docks again and
// writes 0.
//
// What the lock changes is written to a record (bin/ShellLock.dat) before it
// changes anything, so a client that died while locked is released by the
// next start from that record (ReleaseStale).
//
// Everything here runs on the main thread, on Qt's X connection.
#pragma once

#include <string>
#include <vector>

class TShellLock {
  public:
    explicit TShellLock(std::string AProgramDir);

    void Lock();
    void Release();

    // At start-up: releases a lock recorded by a client that is gone. True
    // when there was a record and it was released.
    static bool ReleaseStale(const std::string& AProgramDir);

    static std::string RecordFile(const std::string& AProgramDir) { return AProgramDir + "ShellLock.dat"; }
    static std::string PolicyFile(const std::string& AProgramDir) { return AProgramDir + "ShellPolicy.ini"; }

  private:
    std::string FProgramDir;
};
