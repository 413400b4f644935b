/*
 * Moves one run through a small state machine guarded by mu_, with cv_ announcing its changes.
 * Start posts from the caller's thread and launches the reporter thread; Finish sets stop_, wakes
 * that thread and joins it. Posts are made without the lock, so a slow one does not keep Finish
 * from asking for the stop.
 */
#include "tools/kexointegrity/runstatus.h"

namespace kexointegrity {

RunStatus::RunStatus(Poster post, std::chrono::nanoseconds interval)
    : post_(std::move(post)), interval_(interval) {}

RunStatus::~RunStatus() { Finish(); }

platform::Error RunStatus::Start() {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::Idle) return platform::NewError("run status already started");
    state_ = State::Starting;
  }
  platform::Error err = post_("Started");
  std::lock_guard lk(mu_);
  if (err) {
    state_ = State::Done;
  } else {
    state_ = State::Running;
    reporter_ = std::thread(&RunStatus::Report, this);
  }
  cv_.notify_all();
  return err;
}

void RunStatus::Finish() {
  std::unique_lock lk(mu_);
  // Once Starting is over, the reporter thread either exists or never will, so the switch can
  // settle what to do.
  cv_.wait(lk, [&] { return state_ != State::Starting; });
  switch (state_) {
    case State::Idle:
      state_ = State::Done;
      return;
    case State::Stopping:
      cv_.wait(lk, [&] { return state_ == State::Done; });
      return;
    case State::Done:
      return;
    case State::Starting:
    case State::Running:
      break;
  }
  state_ = State::Stopping;
  stop_ = true;
  cv_.notify_all();
  // The reporter needs mu_ to see stop_, so joining with the lock held would deadlock.
  lk.unlock();
  reporter_.join();
  lk.lock();
  state_ = State::Done;
  cv_.notify_all();
}

void RunStatus::Report() {
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, next, [&] { return stop_; })) {
        // A tick. Ticks missed while a post was under way are not made up.
        next += interval_;
        if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
      } else {
        break;
      }
    }
    post_("Running");
  }
  post_("Completed");
}

}  // namespace kexointegrity
