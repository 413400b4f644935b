// A pause between tries that tests can replace: it sleeps for the given
// time unless a replacement has been set (which then runs instead).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class PauseSeam {
 public:
  using Fn = std::function<void(std::chrono::milliseconds)>;

  // nullptr: sleep again.
  void Set(Fn fn) {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }

  void operator()(std::chrono::milliseconds d) const {
    Fn fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    if (fn) {
      fn(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
};

}  // namespace platform
