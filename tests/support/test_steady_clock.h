// A steady clock that stands still until the test advances it, in place of the system's for as
// long as it lives. The time limits of our own (a call's bound, the silence that ends a batch,
// the log's delay) are measured on it, so a test of a time-out need not wait it out, and a
// limit is reached exactly when the test says. The transfer library's own limits (libcurl's
// connect and low-speed limits) stay on real time.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace testing_support {

class TestSteadyClockInUse {
  public:
    TestSteadyClockInUse() {
        ahead().store(0);
        start() = std::chrono::steady_clock::now();
        setTestSteadyClock(&now);
    }
    ~TestSteadyClockInUse() {
        setTestSteadyClock(nullptr);
        ahead().store(0);
    }
    TestSteadyClockInUse(const TestSteadyClockInUse&) = delete;
    TestSteadyClockInUse& operator=(const TestSteadyClockInUse&) = delete;

    // From any thread.
    static void advance(std::chrono::milliseconds by) { ahead() += by.count(); }
    static SteadyTime now() { return start() + std::chrono::milliseconds(ahead().load()); }

  private:
    // Set before the clock is in place.
    static SteadyTime& start() {
        static SteadyTime at;
        return at;
    }
    static std::atomic<int64_t>& ahead() {
        static std::atomic<int64_t> milliseconds{0};
        return milliseconds;
    }
};

// How many files directly in folder hold at least bytes bytes; files that go meanwhile do not
// count.
inline std::size_t filesHolding(const std::string& folder, uint64_t bytes) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) >= bytes)
            ++count;
    }
    return count;
}

// While it lives, a thread that advances the test's steady clock by each of steps in turn:
// the first once files files in folder hold at least bytes bytes each, every later one a
// pause of real time after the one before. The test tells returned() once its transfer has
// returned; after wait(), returnedBefore(i) tells whether it had before step i.
class AdvanceWhenFilesArrive {
  public:
    AdvanceWhenFilesArrive(std::string folder, std::size_t files, uint64_t bytes,
                           std::initializer_list<std::chrono::milliseconds> steps,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(300))
        : thread_([this, folder = std::move(folder), files, bytes,
                   steps = std::vector<std::chrono::milliseconds>(steps), pause] {
              while (!stop_ && !returned_ && filesHolding(folder, bytes) < files)
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              for (std::size_t i = 0; i < steps.size() && !stop_; ++i) {
                  if (i > 0)
                      std::this_thread::sleep_for(pause);
                  if (i < kMostSteps)
                      returnedBefore_[i] = returned_.load();
                  TestSteadyClockInUse::advance(steps[i]);
              }
          }) {}
    ~AdvanceWhenFilesArrive() {
        stop_ = true;
        wait();
    }
    AdvanceWhenFilesArrive(const AdvanceWhenFilesArrive&) = delete;
    AdvanceWhenFilesArrive& operator=(const AdvanceWhenFilesArrive&) = delete;

    void returned() { returned_ = true; }
    // Waits until every step is taken (none when the transfer returned before the files came).
    void wait() {
        if (thread_.joinable())
            thread_.join();
    }
    bool returnedBefore(std::size_t step) const { return returnedBefore_[step]; }

  private:
    static constexpr std::size_t kMostSteps = 4;
    std::atomic<bool> stop_{false};
    std::atomic<bool> returned_{false};
    std::atomic<bool> returnedBefore_[kMostSteps] = {};
    std::thread thread_;
};

} // namespace testing_support
