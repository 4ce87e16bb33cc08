// A systemd-logind inhibitor that keeps the power key, the sleep keys and the
// lid switch from acting while the seat is locked. Held from construction to
// destruction; where logind is absent (a container, another init) the seat
// goes on without it, logged.
//
// Main thread.
#pragma once

#include <QDBusUnixFileDescriptor>
#include <QString>

class TPowerInhibitor {
  public:
    // AWhat: logind's colon-separated list ("handle-power-key:...").
    explicit TPowerInhibitor(const QString& AWhat);
    bool Held() const { return FFd.isValid(); }

  private:
    QDBusUnixFileDescriptor FFd;  // closing it ends the inhibition
};
