// The run status a kexointegrity run reports to the policy service:
// "Started" once, "Running" at every interval while the run lasts, and
// "Completed" exactly once when it ends, whichever task ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/base/error.h"

namespace kexointegrity {

inline constexpr std::chrono::seconds kRunningInterval{300};

class RunStatus {
 public:
  using Poster = std::function<platform::Error(std::string_view status)>;

  RunStatus(Poster post, std::chrono::nanoseconds interval = kRunningInterval);
  ~RunStatus();
  RunStatus(const RunStatus&) = delete;
  RunStatus& operator=(const RunStatus&) = delete;

  // Posts "Started"; when that succeeded, starts the reporter, which posts
  // "Running" at every interval. A failed post is returned and starts
  // nothing.
  platform::Error Start();

  // Stops the reporter, which posts "Completed" and ends. Only the first
  // call does so; a call while that one is under way (or while "Started"
  // is being posted) waits for it, a later call returns at once. Nothing
  // is posted when "Started" was never posted successfully.
  void Finish();

 private:
  enum class State { Idle, Starting, Running, Stopping, Done };
  void Report();

  Poster post_;
  std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Idle;
  bool stop_ = false;
  std::thread reporter_;
};

}  // namespace kexointegrity
