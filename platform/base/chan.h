// A hand-over channel between tasks. With capacity 0 a send waits until a
// receiver has taken the value; with capacity n up to n values wait in the
// channel. Close wakes every waiter; receives drain what is left, then end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace platform {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the channel was closed before the value was taken.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    if (cap_ == 0) {
      send_cv_.wait(lk, [&] { return closed_ || !slot_full_; });
      if (closed_) return false;
      slot_full_ = true;
      q_.push_back(std::move(v));
      uint64_t ticket = ++sent_;
      recv_cv_.notify_one();
      taken_cv_.wait(lk, [&] { return taken_ >= ticket || closed_; });
      if (taken_ < ticket) {
        // Closed while waiting: the value was never taken.
        q_.clear();
        slot_full_ = false;
        send_cv_.notify_one();
        return false;
      }
      return true;
    }
    send_cv_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    recv_cv_.notify_one();
    return true;
  }

  // The next value, or nothing once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    recv_cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    if (cap_ == 0) {
      slot_full_ = false;
      ++taken_;
      taken_cv_.notify_all();
    }
    send_cv_.notify_one();
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    send_cv_.notify_all();
    recv_cv_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable send_cv_, recv_cv_, taken_cv_;
  std::deque<T> q_;
  bool closed_ = false;
  bool slot_full_ = false;
  uint64_t sent_ = 0, taken_ = 0;
};

// Waits for a group of tasks to finish.
class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (n < 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // Waits while limit or more tasks are counted: a producer that keeps its
  // unfinished tasks below a bound.
  void WaitBelow(int limit) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ < limit; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace platform
