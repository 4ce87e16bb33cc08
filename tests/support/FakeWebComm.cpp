/*
 * Implements a browser-free page container for tests. Load records each page name and, when auto
 * load end is on and a Qt application exists, queues FinishLoad onto the application's event loop.
 * PostCmd records every command with its thread and hands it to the optional hook, while SendCmd
 * forwards a page command straight to the receiver. Recorded pages and commands sit behind FLock,
 * so a test thread can copy them while other threads post. WaitForPosted blocks until enough
 * commands have arrived, running the event loop when it is called on the main thread.
 */
#include "support/FakeWebComm.h"
#include "foundation/uCommFunc.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <memory>

FakeWebComm::FakeWebComm() : FAlive(std::make_shared<bool>(true)) {}

// Clearing the shared flag makes any FinishLoad still queued by Load do nothing once this object
// is gone.
FakeWebComm::~FakeWebComm() {
    *FAlive = false;
}

bool FakeWebComm::Load(const std::string& FileName) {
    FContainerBusy = true;
    if (FileName.empty()) return false;
    FIsDocumentComplete = false;
    FPagePath = FileName;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FPages.push_back(FileName);
    }
    if (FAutoLoadEnd && QCoreApplication::instance()) {
        // Only a weak reference goes into the lambda, so a queued call does not keep the flag
        // alive and finds it cleared or expired after destruction.
        std::weak_ptr<bool> alive = FAlive;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive] {
                auto a = alive.lock();
                if (a && *a) FinishLoad();
            },
            Qt::QueuedConnection);
    }
    return true;
}

void FakeWebComm::FinishLoad() {
    FLoadPageSuccess = true;
    // The receiver sees ":PageLoadCompleted" while the container still reports busy and
    // incomplete; both flags change only after it returns.
    if (FOnRecvCmd) FOnRecvCmd(":PageLoadCompleted", "");
    FContainerBusy = false;
    FIsDocumentComplete = true;
}

std::string FakeWebComm::PostCmd(const std::string& CmdName, const std::string& CmdArgs) {
    FCmdBusy = true;
    TPostedCmd cmd{CmdName, CmdArgs, IsOnMainThread()};
    {
        std::lock_guard<std::mutex> lock(FLock);
        FPosted.push_back(cmd);
    }
    if (FOnPostCmd) FOnPostCmd(cmd);
    FCmdBusy = false;
    return "execute js success!";
}

std::string FakeWebComm::SendCmd(const std::string& CmdName, const std::string& CmdArgs) {
    return FOnRecvCmd ? FOnRecvCmd(CmdName, CmdArgs) : std::string();
}

std::vector<FakeWebComm::TPostedCmd> FakeWebComm::Posted() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FPosted;
}

std::vector<std::string> FakeWebComm::LoadedPages() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FPages;
}

bool FakeWebComm::WaitForPosted(size_t ACount, int ATimeoutMs) const {
    QDeadlineTimer deadline(ATimeoutMs);
    auto done = [this, ACount] {
        std::lock_guard<std::mutex> lock(FLock);
        return FPosted.size() >= ACount;
    };
    // Off the main thread no event loop runs here, so it polls in 10 ms steps until the count or
    // the deadline is reached.
    if (!IsOnMainThread()) {
        while (!done() && !deadline.hasExpired()) QThread::msleep(10);
        return done();
    }
    // Runs the loop (queued calls are what this waits for) and looks again
    // every few milliseconds.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired()) loop.quit();
    });
    poll.start();
    // If the count is already met the loop is never entered; otherwise the 5 ms timer quits it
    // once the count is reached or the deadline passes.
    if (!done()) loop.exec();
    return done();
}
