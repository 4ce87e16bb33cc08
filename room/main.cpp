// examroom: the exam-room server. Usage:
//   examroom --config examroom.ini [--roster roster.csv] [--log examroom.log]
// Runs until SIGINT or SIGTERM. With a dashboard password in the settings it
// also serves the invigilator's live view (see room/README.md).
#include <csignal>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "room/uExamRoom.h"
#include "room/uRoomDashboard.h"

namespace {

int Usage() {
    // Exit code 2 for any bad command line.
    std::fprintf(stderr, "usage: examroom --config FILE [--roster FILE] [--log FILE]\n");
    return 2;
}

// Main thread: true when a stop signal arrived within AMs.
bool StopSignal(const sigset_t& ASet, int AMs) {
    // Milliseconds split into seconds and nanoseconds, e.g. 3000 gives 3 s and 0 ns, 500 gives 0 s
    // and 500000000 ns. A negative AMs waits with no timeout.
    timespec ts{AMs / 1000, (AMs % 1000) * 1000000L};
    for (;;) {
        const int sig = ::sigtimedwait(&ASet, nullptr, AMs < 0 ? nullptr : &ts);
        // sigtimedwait returns the signal number, or -1 on timeout with errno EAGAIN, which gives
        // false; EINTR restarts the wait with the full timeout.
        if (sig > 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string config, roster, log;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option needs a value, so a trailing option or a stray argument ends in usage.
        if (i + 1 >= argc) return Usage();
        if (a == "--config") {
            config = argv[++i];
        } else if (a == "--roster") {
            roster = argv[++i];
        } else if (a == "--log") {
            log = argv[++i];
        } else {
            return Usage();
        }
    }
    if (config.empty()) return Usage();

    // Every thread started from here on inherits the blocked stop signals; the
    // main thread takes them with sigtimedwait.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    // Ignoring SIGPIPE turns a write to a closed socket into an error return instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    OpenMainThreadDoor();
    try {
        std::string warning;
        TRoomSettings settings = TRoomSettings::Load(config, warning);
        // Without --log, the log goes next to the config file.
        if (log.empty()) log = (std::filesystem::path(config).parent_path() / "examroom.log").string();
        OpenGlobalLog(std::filesystem::absolute(log).string(), false, "");
        if (!warning.empty()) {
            GlobalLogWarning("%s", warning.c_str());
            std::fprintf(stderr, "examroom: warning: %s\n", warning.c_str());
        }
        // --roster overrides the roster named in the settings.
        if (!roster.empty()) settings.Roster = roster;
        if (settings.Roster.empty()) throw std::runtime_error("no roster: give --roster or [Room] Roster");
        TExamRoom room(settings, TRoster::Load(settings.Roster));
        std::unique_ptr<TRoomDashboard> dashboard;
        if (!settings.DashboardPassword.empty()) {
            dashboard = std::make_unique<TRoomDashboard>(room);
            // Each room change is forwarded to the dashboard's Mark.
            room.SetOnChange([d = dashboard.get()](const TRoomChange& c) { d->Mark(c); });
        }
        std::fprintf(stderr, "examroom: %zu examinees, round %s, Redis %s:%d\n",
                     room.Roster().Entries().size(), settings.RoundIdentity.c_str(),
                     settings.RedisHost.c_str(), settings.RedisPort);
        // Redis may come up after the room: try again every few seconds.
        for (;;) {
            try {
                room.Start();
                break;
            } catch (const std::exception& e) {
                // Stop after a failed Start before retrying; a stop signal during the 3 s wait
                // ends the program with 1.
                room.Stop();
                GlobalLogError("examroom: start failed: %s", e.what());
                std::fprintf(stderr, "examroom: start failed (%s); trying again\n", e.what());
                if (StopSignal(stopSet, 3000)) return 1;
            }
        }
        std::fprintf(stderr, "examroom: serving, phase %d\n", room.State().Phase());
        if (dashboard) {
            std::string why;
            const quint16 port = dashboard->Start(why);
            // Start returns port 0 on failure, with the reason in why.
            if (port == 0) throw std::runtime_error("dashboard: " + why);
            std::fprintf(stderr, "examroom: dashboard at http://%s:%u/\n", settings.DashboardListen.c_str(),
                         port);
        } else {
            GlobalLogWarning("examroom: no [Dashboard] Password: the dashboard stays off");
            std::fprintf(stderr, "examroom: no [Dashboard] Password: the dashboard stays off\n");
        }
        // The stop signals reach this thread only; it hands them to the event loop.
        std::atomic<bool> done{false};
        // The 500 ms timeout lets the watcher notice done when the event loop has ended for
        // another reason.
        std::thread stopWatcher([&] {
            while (!done) {
                if (StopSignal(stopSet, 500)) {
                    PostToMain([] { QCoreApplication::quit(); });
                    return;
                }
            }
        });
        app.exec();
        // done is set before join, so the watcher returns within about 500 ms.
        done = true;
        stopWatcher.join();
        std::fprintf(stderr, "examroom: stopping\n");
        // Shutdown runs dashboard, then room, then the log.
        if (dashboard) dashboard->Stop();
        room.Stop();
        CloseGlobalLog();
        return 0;
    } catch (const std::exception& e) {
        GlobalLogError("examroom: %s", e.what());
        std::fprintf(stderr, "examroom: %s\n", e.what());
        return 1;
    }
}
