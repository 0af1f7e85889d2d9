/*
 * Runs queued jobs on threads started on demand. submit() queues under the mutex, a worker takes
 * the front job and runs it unlocked, and wait() sleeps until nothing is queued or running. One
 * condition variable carries all the signals, so each sleeper rechecks its own condition.
 */
#include "fit/fitting_workers.h"

#include <utility>

#include "platform/image_fitting.h"

unsigned fittingParallelism() {
    return usableCores();
}

// With a bound of 0, submit() would start no thread and a following wait() would never return.
FittingWorkers::FittingWorkers(unsigned threads) : bound_(threads > 0 ? threads : 1) {}

FittingWorkers::~FittingWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void FittingWorkers::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(std::move(job));
        // A new thread only when none waits for work and the bound allows it.
        if (idle_ < waiting_.size() && threads_.size() < bound_)
            threads_.emplace_back(&FittingWorkers::work, this);
    }
    changed_.notify_one();
}

void FittingWorkers::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.empty() && running_ == 0; });
}

std::size_t FittingWorkers::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

void FittingWorkers::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        changed_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        --idle_;
        // ending_ alone stops no worker: it leaves only once the queue is empty.
        if (waiting_.empty())
            break;
        std::function<void()> job = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        lock.unlock();
        // An exception leaving the job would end the process.
        job();
        lock.lock();
        --running_;
        // wait() and idle workers both listen.
        changed_.notify_all();
    }
    lock.unlock();
    endImageFittingThread();
}
