/*
 * Runs tasks on a fixed set of threads and hands them out in the order they came in. A task goes
 * from AddTask into the single held slot, or into the pending list behind it when the slot is
 * taken. From there it reaches a waiting worker through taskQ_, or is taken directly by a worker
 * that has just finished. These moves share one mutex, while the tasks themselves execute outside
 * it. On Stop the intake closes, the dispatcher drops what is still held or pending and releases
 * the workers, and Stop joins them all.
 */
#include "shared/pool/pool.h"

#include <cstdint>

#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"

namespace pool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDispatcher = "PendingQManager:";

kxlog::LogFields Log(const char* operation) { return kxlog::LogFields{"THREADPOOL", operation, nullptr}; }

// A task reference as log lines show it (its address).
uintptr_t Ref(const task::TaskPtr& t) { return reinterpret_cast<uintptr_t>(t.get()); }

}  // namespace

WorkerPool::WorkerPool(int64_t numWorkers, PoolOptions options) : numWorkers_(numWorkers), options_(options) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Do(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    inQ_.Init();
  }
  if (state_.load() & (kShutdownStarted | kShutdownCompleted)) {
    kxlog::Fatalf("WorkerPool in Shutdown progress/complete mode. Cant start now");
  }
  if (!threads_.empty()) {
    Log("INIT").Errorf("WorkerPool %s is already running; not started again as %s", name_, name);
    return;
  }
  // Set before the first thread starts, because the threads read it for their log lines.
  name_ = name;
  for (int64_t i = 1; i <= numWorkers_; ++i) {
    threads_.emplace_back(&WorkerPool::Work, this, name + "#" + std::to_string(i));
  }
  Log("INIT").Debugf("Started all (%v) workers..\n", numWorkers_);
  threads_.emplace_back(&WorkerPool::PendingQManager, this);
  Log("INIT").Info("Started PendingQManager.. %s", name);
}

platform::Error WorkerPool::AddTask(task::TaskPtr t) {
  if (!t) return platform::NewError("no task given");
  {
    // The test and the taking in are one step with respect to Stop: a task
    // is either taken in before the close or refused.
    std::lock_guard lk(mu_);
    if (!(state_.load() & (kShutdownStarted | kShutdownCompleted))) {
      Log("INIT").Debugf("Got task %+v on pool %s:\n", *t, name_);
      ReceiveLocked(std::move(t));
      // Hands the task over at once if a worker waits; otherwise it stays held until a worker
      // finishes and fetches it.
      HandOverLocked();
      return nullptr;
    }
  }
  Log("ENQUEUE").Error(kShutdownError);
  return platform::NewError(kShutdownError);
}

void WorkerPool::Stop() {
  Log("STOP").Info("Received stop request");
  // Held through the joins, so a second caller waits here until the first has finished and then
  // returns at the completed check.
  std::lock_guard seq(shutdownSequencer_);
  if (state_.load() & kShutdownCompleted) return;
  {
    std::lock_guard lk(mu_);
    // The state bit and internal_closed_ change under the same lock that AddTask tests under, so
    // no task can slip in between them.
    state_.fetch_or(kShutdownStarted);
    internal_closed_ = true;
    dispatcher_cv_.notify_all();
  }
  // mu_ is free at this point, since the threads need it to finish. The caller must not be one of
  // them, as a thread cannot join itself.
  for (auto& t : threads_) t.join();
  threads_.clear();
  {
    // A pool that never ran drops what was handed to it.
    std::lock_guard lk(mu_);
    held_ = nullptr;
    inQ_.Init();
  }
  state_.fetch_or(kShutdownCompleted);
  Log("STOP").Debug("Everyone stopped!!");
}

int64_t WorkerPool::GetPendingTaskCount() const {
  std::lock_guard lk(mu_);
  // Counts all three places a task can wait: one handed over, one held and three pending give 5.
  return static_cast<int64_t>(taskQ_.size()) + inQ_.Len() + (held_ ? 1 : 0);
}

// Keeps the rule that an empty held slot means an empty pending list. A new task can therefore
// take the free slot without overtaking an older one. The caller holds mu_ and passes a task that
// is not null.
void WorkerPool::ReceiveLocked(task::TaskPtr t) {
  Log("ENQUEUE").Debugf("%s Incoming task: %+v on pool %s\n", kDispatcher, *t, name_);
  if (held_) {
    inQ_.EnqueueTUnsafe(std::move(t));
    Log("ENQUEUE").Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kDispatcher, inQ_.Len(),
                          in_, name_);
  } else {
    held_ = std::move(t);
    Log("ENQUEUE").Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", kDispatcher,
                          inQ_.Len(), in_, name_);
  }
  ++in_;
}

// Needs mu_ and a held task. With A held and B, C pending it returns A, leaves B held and C
// pending, so the oldest task is always the next one out.
task::TaskPtr WorkerPool::TakeHeldLocked() {
  task::TaskPtr t = std::move(held_);
  held_ = nullptr;
  ++out_;
  Log("DEQUEUE").Debugf("%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
                        kDispatcher, *t, out_, inQ_.Len(), name_);
  if (auto next = inQ_.DequeueTUnsafe()) {
    held_ = std::move(*next);
    Log("DEQUEUE").Debugf("%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s",
                          kDispatcher, *held_, inQ_.Len(), name_);
  }
  return t;
}

void WorkerPool::HandOverLocked() {
  // The queue never grows beyond the number of waiting workers. With one worker waiting, the first
  // task is queued and a second stays held, even if that worker has not woken up yet.
  while (held_ && !internal_closed_ && static_cast<int64_t>(taskQ_.size()) < waiting_workers_) {
    taskQ_.push_back(TakeHeldLocked());
    worker_cv_.notify_one();
  }
}

void WorkerPool::PendingQManager() {
  Log("INIT").Debugf("%s Running on pool %s :\n", kDispatcher, name_);
  int64_t last_in = 0, last_out = 0;
  auto next_tick = Clock::now() + options_.dispatcher_tick;

  std::unique_lock lk(mu_);
  for (;;) {
    if (internal_closed_) {
      Log("STOP").Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", kDispatcher,
                        in_, out_, name_);
      if (inQ_.Len() > 0) {
        Log("STOP").Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
                           inQ_.Len(), name_);
      }
      // taskQ_ is left alone: tasks already handed over to workers still run.
      held_ = nullptr;
      inQ_.Init();
      // Idle workers are woken to see this flag; a busy one sees it when its task ends.
      task_closed_ = true;
      worker_cv_.notify_all();
      return;
    }
    // New tasks do not wake this thread; only the tick or the closing does. After a close the loop
    // returns to the test at its top and ends there.
    dispatcher_cv_.wait_until(lk, next_tick, [&] { return internal_closed_; });
    if (Clock::now() >= next_tick) {
      if (in_ != last_in || out_ != last_out) {
        Log("KEEPALIVE").Debugf(
            "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in q %d on pool %s",
            kDispatcher, in_, out_, inQ_.Len(), name_);
        last_in = in_;
        last_out = out_;
      }
      next_tick = Clock::now() + options_.dispatcher_tick;
    }
  }
}

void WorkerPool::Work(const std::string& worker_name) {
  const std::string prefix = worker_name + ":";
  Log("EXECUTE").Debugf("Running: %s\n", worker_name);
  int64_t count = 0, last = 0;
  auto next_tick = Clock::now() + options_.worker_tick;

  std::unique_lock lk(mu_);
  for (;;) {
    // A task handed over already, else the held one, taken right away.
    task::TaskPtr t;
    // Tasks in taskQ_ are older than the held one, so they go first. This also comes before the
    // task_closed_ test, so they run even during a shutdown.
    if (!taskQ_.empty()) {
      t = std::move(taskQ_.front());
      taskQ_.pop_front();
    } else if (held_ && !internal_closed_) {
      // Once Stop has begun, what no worker has taken yet is dropped.
      t = TakeHeldLocked();
    }
    if (t) {
      // Other workers and AddTask go on while the task runs, and a task may itself call AddTask,
      // which locks mu_.
      lk.unlock();
      Log("EXECUTE").Debugf("%s Received task:0x%x *task=%v\n", prefix, Ref(t), *t);
      auto start = Clock::now();
      t->Execute();
      auto now = Clock::now();
      Log("EXECUTE").Debugf("%s Elapsed time:%v\n", prefix, now - start);
      ++count;
      // Releases this reference before mu_ is taken again, so a task destroyed here does not run
      // its destructor under the lock.
      t.reset();
      // A busy worker never gets to the timed wait below, so the keep-alive is also checked after
      // each task.
      if (now >= next_tick) {
        if (count != last) {
          Log("KEEPALIVE").Debugf("%s Total jobs processed: %v\n", prefix, count);
          last = count;
        }
        next_tick = now + options_.worker_tick;
      }
      lk.lock();
      continue;
    }
    if (task_closed_) {
      lk.unlock();
      Log("STOP").Errorf("%s taskQ closed. Out!\n", prefix);
      Log("STOP").Errorf("%s Total jobs processed %v\n", prefix, count);
      return;
    }
    // Counted only while it waits, and under mu_, so HandOverLocked sees exactly the workers that
    // can accept a task.
    ++waiting_workers_;
    // Another worker may take the queued task before this one wakes; the predicate is then false
    // and the wait goes on until the tick.
    worker_cv_.wait_until(lk, next_tick, [&] { return !taskQ_.empty() || task_closed_; });
    --waiting_workers_;
    if (taskQ_.empty() && !task_closed_ && Clock::now() >= next_tick) {
      if (count != last) {
        Log("KEEPALIVE").Debugf("%s Total jobs processed: %v\n", prefix, count);
        last = count;
      }
      next_tick = Clock::now() + options_.worker_tick;
    }
  }
}

}  // namespace pool
