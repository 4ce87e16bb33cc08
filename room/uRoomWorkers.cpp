/*
 * Runs posted jobs on a fixed set of threads that share one FIFO queue, guarded by FLock and woken
 * through FCond. Post queues a job and wakes one thread. Stop sets FStopping, empties the queue,
 * wakes every thread and joins them, so no queued job runs after it.
 */
#include "room/uRoomWorkers.h"

#include <exception>

#include "foundation/uLogger.h"

TRoomWorkers::TRoomWorkers(int ACount) {
    for (int i = 0; i < ACount; ++i) FThreads.emplace_back([this] { Run(); });
}

TRoomWorkers::~TRoomWorkers() {
    Stop();
}

void TRoomWorkers::Stop() {
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
        dropped = FJobs.size();
        FJobs.clear();
    }
    FCond.notify_all();
    for (std::thread& t : FThreads) {
        // The joinable check lets the destructor's Stop follow an explicit one without joining
        // twice.
        if (t.joinable()) t.join();
    }
    if (dropped) GlobalLogWarning("TRoomWorkers: %zu queued jobs dropped at shutdown", dropped);
}

bool TRoomWorkers::Post(std::function<void()> AJob) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopping) return false;
        FJobs.push_back(std::move(AJob));
    }
    FCond.notify_one();
    return true;
}

void TRoomWorkers::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(FLock);
            FCond.wait(lock, [this] { return FStopping || !FJobs.empty(); });
            if (FStopping) return;
            job = std::move(FJobs.front());
            FJobs.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            // A job that throws std::exception is logged, and the thread goes on to the next job.
            GlobalLogError("TRoomWorkers job err: %s", e.what());
        }
    }
}
