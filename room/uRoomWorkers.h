// A small pool for the room's slow work (package checks, seat commands that
// wait for an answer), so that the channel's delivery worker never waits on
// one seat.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TRoomWorkers {
  public:
    explicit TRoomWorkers(int ACount);
    // Lets the running jobs end and drops the queued ones.
    ~TRoomWorkers();
    TRoomWorkers(const TRoomWorkers&) = delete;
    TRoomWorkers& operator=(const TRoomWorkers&) = delete;

    // Any thread but a pool thread: lets the running jobs end, drops the
    // queued ones; Post refuses from then on.
    void Stop();
    // Any thread. False once the pool is stopping.
    bool Post(std::function<void()> AJob);

  private:
    // Runs on each pool thread.
    void Run();

    std::mutex FLock;
    std::condition_variable FCond;
    std::deque<std::function<void()>> FJobs;
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};
