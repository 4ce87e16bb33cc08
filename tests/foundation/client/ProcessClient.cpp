// Stands in for the client in the process tests: starts "sleep 300" from a
// worker thread that then ends, leaves it running, prints its pid and waits to
// be killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "foundation/uProcess.h"

int main() {
    pid_t pid = -1;
    std::thread worker([&pid] {
        TChildProcess child;
        if (child.Start({"sleep", "300"})) pid = child.Pid();
        child.Detach();
    });
    worker.join();
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    for (;;) ::pause();
}
