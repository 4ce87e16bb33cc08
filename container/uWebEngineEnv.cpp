#include "container/uWebEngineEnv.h"

#include <QCoreApplication>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>

std::string SafeChromiumFlags(const std::string& AFlags, bool ARoot) {
    std::string out;
    size_t pos = 0;
    while (pos < AFlags.size()) {
        const size_t start = AFlags.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        size_t end = AFlags.find(' ', start);
        if (end == std::string::npos) end = AFlags.size();
        const std::string flag = AFlags.substr(start, end - start);
        const bool debugging = flag.rfind("--remote-debugging", 0) == 0;
        const bool noSandbox = !ARoot && flag == "--no-sandbox";
        if (!debugging && !noSandbox) out += (out.empty() ? "" : " ") + flag;
        pos = end;
    }
    return out;
}

// Changes the environment: called first in main, before any thread runs (the
// calls below are safe only then).
// NOLINTBEGIN(concurrency-mt-unsafe)
void PrepareWebEngine() {
    const bool root = ::geteuid() == 0;
    if (root) {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    } else {
        ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    }
    if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", SafeChromiumFlags(flags, root).c_str(), 1);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::strcmp(platform, "offscreen") == 0)
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
    // A DevTools port gives whoever reaches it the exam page: it may only
    // listen on loopback (a bare port number is loopback already).
    if (const char* debug = std::getenv("QTWEBENGINE_REMOTE_DEBUGGING")) {
        const std::string v = debug;
        const bool portOnly = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        if (!portOnly && v.rfind("127.0.0.1:", 0) != 0) ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // NOLINTEND(concurrency-mt-unsafe)
}
