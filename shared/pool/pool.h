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

  // Guards everything below. The dispatcher's steps (taking a task in,
  // keeping it pending, handing it over) run under it in whichever task
  // makes them due: AddTask takes a task in and hands it to a waiting
  // worker, a worker that is done takes the next task itself. So a task
  // costs no wake-up while the workers are busy; the dispatcher task itself
  // writes the keep-alive lines and carries out the shutdown.
  mutable std::mutex mu_;
  std::condition_variable dispatcher_cv_;
  std::condition_variable worker_cv_;
  bool internal_closed_ = false;  // Stop has closed the pool to new tasks
  // Handed over to waiting workers, at most one per waiting worker.
  std::deque<task::TaskPtr> taskQ_;
  int64_t waiting_workers_ = 0;
  bool task_closed_ = false;  // the dispatcher has ended
  // The task held for hand-over, and the pending list behind it.
  task::TaskPtr held_;
  queueTunsafe::Queue<task::TaskPtr> inQ_;
  int64_t in_ = 0, out_ = 0;  // tasks taken in, handed over

  void ReceiveLocked(task::TaskPtr t);
  // Hands the held task to a waiting worker while one waits.
  void HandOverLocked();
  // The held task, taken by a worker that is free; the next pending task
  // is held instead.
  task::TaskPtr TakeHeldLocked();

  // One Stop at a time.
  std::mutex shutdownSequencer_;
  std::vector<std::thread> threads_;  // the workers and the dispatcher
};

}  // namespace pool
