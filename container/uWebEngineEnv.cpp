#include "container/uWebEngineEnv.h"

#include <QCoreApplication>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>

void PrepareWebEngine() {
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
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
}
