// A pool of worker tasks with one dispatcher between the producers and the
// workers. The dispatcher accepts every new task at once and keeps the
// tasks no worker is free for in an unbounded pending list, so a producer
// (a bucket listing, or a task that adds tasks) never waits for a slow
// worker. Tasks are handed to the workers in the order they were added.
//
// The pool does not tell when a task has finished: each caller counts its
// own tasks (every task marks itself done) and waits for them before it
// stops the pool.
//
//   pool::WorkerPool p(8);
//   p.Do("Cloud Check");               // workers "Cloud Check#1" .. "#8"
//   done.Add(1);
//   if (auto err = p.AddTask(std::make_shared<MyTask>(..., &done))) ...
//   done.Wait();
//   p.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "shared/queueTunsafe/queue.h"
#include "shared/task/task.h"

namespace pool {

inline constexpr const char* kShutdownError =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";

struct PoolOptions {
  // How often the dispatcher and each worker consider a keep-alive line
  // (written only when work was done since the last one).
  std::chrono::milliseconds dispatcher_tick{30000};
  std::chrono::milliseconds worker_tick{60000};
};

class WorkerPool {
 public:
  // State bits; they are only ever added.
  static constexpr int64_t kNew = 1;
  static constexpr int64_t kShutdownStarted = 2;
  static constexpr int64_t kShutdownCompleted = 4;

  // A pool of numWorkers workers (a count below 1 gives a pool whose tasks
  // never run; the commands refuse such counts).
  explicit WorkerPool(int64_t numWorkers, PoolOptions options = {});
  // Stops the pool when its caller did not.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers and the dispatcher. Once per pool, before the first
  // AddTask; a pool whose shutdown has begun cannot start (a fatal error).
  void Do(const std::string& name);

  // Hands one task to the pool; never waits for a free worker. Refused
  // (kShutdownError, the task never runs) once Stop has begun.
  platform::Error AddTask(task::TaskPtr t);

  // Refuses new tasks, drops the tasks no worker has taken yet (logged as
  // DATALOSS), and waits until every running task has ended and the workers
  // and the dispatcher are gone. Safe to call more than once, also from
  // several threads at once.
  void Stop();

  // Tasks the dispatcher holds that no worker has taken yet.
  int64_t GetPendingTaskCount() const;

  int64_t state() const { return state_.load(); }
  const std::string& name() const { return name_; }

 private:
  void PendingQManager();
  void Work(const std::string& worker_name);

  const int64_t numWorkers_;
  const PoolOptions options_;
  std::string name_;
  std::atomic<int64_t> state_{kNew};

  // Guards everything below; the hand-overs between the producers, the
  // dispatcher and the workers.
  mutable std::mutex mu_;
  std::condition_variable dispatcher_cv_;
  std::condition_variable worker_cv_;
  // From AddTask to the dispatcher, in order; closed by Stop.
  std::deque<task::TaskPtr> internalQ_;
  bool internal_closed_ = false;
  // From the dispatcher to the workers: at most one task per waiting
  // worker; closed by the dispatcher when it ends.
  std::deque<task::TaskPtr> taskQ_;
  int64_t waiting_workers_ = 0;
  bool task_closed_ = false;
  // The dispatcher's own: the task held for hand-over and the pending list.
  task::TaskPtr held_;
  queueTunsafe::Queue<task::TaskPtr> inQ_;
  std::atomic<int64_t> pending_{0};

  // One Stop at a time.
  std::mutex shutdownSequencer_;
  std::vector<std::thread> threads_;  // the workers and the dispatcher
};

}  // namespace pool
