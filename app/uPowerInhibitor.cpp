/*
 * Asks logind over the system bus for an inhibitor and keeps the file descriptor it returns, which
 * Held reports. Any failure is logged and leaves no descriptor.
 */
#include "app/uPowerInhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

#include "foundation/uLogger.h"

TPowerInhibitor::TPowerInhibitor(const QString& AWhat) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        GlobalLogWarning("TPowerInhibitor: no system bus; power and sleep keys stay with the system (%s)",
                         qPrintable(bus.lastError().message()));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // The arguments are what, who, why and mode; "block" holds the listed actions until the
    // descriptor closes.
    call << AWhat << QStringLiteral("ExamClient") << QStringLiteral("exam seat locked")
         << QStringLiteral("block");
    // Waits up to 5000 ms on the calling thread.
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 5000);
    if (!reply.isValid()) {
        GlobalLogWarning("TPowerInhibitor: logind refused %s: %s", qPrintable(AWhat),
                         qPrintable(reply.error().message()));
        return;
    }
    FFd = reply.value();
    GlobalLogInfo("TPowerInhibitor: holding %s", qPrintable(AWhat));
}
