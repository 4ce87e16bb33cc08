// The tests' own archive work (7-Zip through the client's driver) runs on a
// worker, as the client's does: the main thread never waits for a child.
#pragma once

#include <future>
#include <utility>

// Runs AProc on a new thread and returns its result once it has ended. AProc
// must not need the main thread's event loop.
template <class F>
auto OffMain(F&& AProc) {
    return std::async(std::launch::async, std::forward<F>(AProc)).get();
}
