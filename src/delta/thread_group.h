// Threads that are joined on every path out of the scope that holds them, an
// exception's included, so that running out of memory beside them is an error
// to report and never the end of the process. Internal to the delta room.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tessiver {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join_all(); }

  // Runs `work` on a thread of its own, or at once in this thread when no
  // thread can be started (a thread's stack is memory too).
  void start(std::function<void()> work) {
    try {
      threads_.emplace_back([this, work] {
        try {
          work();
        } catch (...) {
          const std::lock_guard<std::mutex> hold(lock_);
          if (!failure_) failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      work();
    }
  }

  // Waits for every thread started, then throws again the first exception
  // that the work of one of them threw.
  void wait() {
    join_all();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void join_all() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::exception_ptr failure_;
};

}  // namespace tessiver
