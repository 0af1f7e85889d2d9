// Pictures fitted side by side, never on more threads than the machine has cores: fitting is
// all computing, so more threads would only add memory (each picture's decoder holds its own
// pixels) without finishing sooner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// How many pictures are fitted at once: the cores this process may run on, at least one.
unsigned fittingParallelism();

// A fixed set of worker threads, started as jobs come, that runs the jobs handed to it in the
// order they came. The owner's thread never runs a job.
class FittingWorkers {
  public:
    explicit FittingWorkers(unsigned threads = fittingParallelism());
    FittingWorkers(const FittingWorkers&) = delete;
    FittingWorkers& operator=(const FittingWorkers&) = delete;
    // Runs the jobs still waiting, then ends the threads.
    ~FittingWorkers();

    // Hands job to the next free worker; it runs on that worker's thread.
    void submit(std::function<void()> job);
    // Returns once every job handed so far has run.
    void wait();
    // How many threads run (never more than the bound given).
    std::size_t threads() const;

  private:
    void work();

    const unsigned bound_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool ending_ = false;
};
