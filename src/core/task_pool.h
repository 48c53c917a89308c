// TaskPool: a fixed set of named worker threads that run submitted jobs in arrival order.
//
// The station keeps one pool per thread role: the command thread (one worker, so commands run
// one at a time in the order they came), the async command pool and the blocking pool of page
// analysis. Jobs are owned by the pool until they run; a job that throws ends the process,
// because every job here reports failure through its result. shutdown() lets queued jobs run,
// then joins the workers; submitting afterwards is refused. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv {

class TaskPool {
 public:
  // `name` is given to every worker thread (at most 15 characters are kept by Linux).
  TaskPool(std::string name, std::size_t threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();  // shutdown()

  // Queues `job`; false, without running it, once shutdown() has begun.
  bool post(std::function<void()> job);

  // Queues `fn` and gives its result through a future. After shutdown() the future holds a
  // std::future_error (broken promise) instead.
  template <class Fn>
  auto submit(Fn fn) -> std::future<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // True on one of this pool's worker threads.
  bool on_worker_thread() const;

  // Refuses new jobs, lets the queued ones run, and joins the workers. Idempotent; must not be
  // called from one of the pool's own jobs.
  void shutdown();

 private:
  void work();

  const std::string name_;
  std::mutex join_mutex_;  // one shutdown() joins at a time
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qv
