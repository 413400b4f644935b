// A hand-over channel between tasks. With capacity 0 a send waits until a
// receiver has taken the value; with capacity n up to n values wait in the
// channel. Close wakes every waiter; receives drain what is left, then end.
//
// A buffered channel may move values in batches: a sender that found it
// full waits until `batch` places are free, and a receiver that found it
// empty waits until `batch` values are there (or the channel is closed), so
// that a fast side is woken once per batch rather than once per value. The
// sender must then close the channel when it has sent its last value.
//
// RecvUpTo takes many values at once from a buffered channel: it returns as
// soon as it has its fill, or a short while after the first value came, so
// a slow or pausing sender never holds back the values it has sent.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0, size_t batch = 1)
      : cap_(capacity), batch_(std::clamp<size_t>(batch, 1, std::max<size_t>(capacity, 1))) {}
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
    if (q_.size() >= cap_) send_cv_.wait(lk, [&] { return closed_ || q_.size() + batch_ <= cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    if (q_.size() >= batch_ || (want_ > 0 && q_.size() >= want_)) recv_cv_.notify_one();
    return true;
  }

  // The next value, or nothing once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    if (q_.empty()) recv_cv_.wait(lk, [&] { return closed_ || q_.size() >= batch_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    if (cap_ == 0) {
      slot_full_ = false;
      ++taken_;
      taken_cv_.notify_all();
      send_cv_.notify_one();
    } else if (q_.size() + batch_ <= cap_) {
      send_cv_.notify_one();
    }
    return v;
  }

  // Buffered channels only, one such receiver at a time. Appends up to max
  // values to out, in order, and returns how many (0 once the channel is
  // closed and empty). Waits for the first value, then until max values
  // are there, the channel is closed, or linger has passed: no value
  // waits longer than that for the ones after it.
  size_t RecvUpTo(std::vector<T>& out, size_t max, std::chrono::steady_clock::duration linger) {
    max = std::max<size_t>(max, 1);
    std::unique_lock lk(mu_);
    if (q_.empty() && !closed_) {
      want_ = 1;
      recv_cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    }
    if (!closed_ && q_.size() < max) {
      // The sender wakes this receiver once the fill is there.
      want_ = max;
      recv_cv_.wait_for(lk, linger, [&] { return closed_ || q_.size() >= max; });
    }
    want_ = 0;
    const size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    if (n > 0 && q_.size() + batch_ <= cap_) send_cv_.notify_one();
    return n;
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
  const size_t batch_;
  mutable std::mutex mu_;
  std::condition_variable send_cv_, recv_cv_, taken_cv_;
  std::deque<T> q_;
  bool closed_ = false;
  bool slot_full_ = false;
  uint64_t sent_ = 0, taken_ = 0;
  size_t want_ = 0;  // a RecvUpTo waiting for this many values
};

// Waits for a group of tasks to finish.
class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0 || (n < 0 && count_ < resume_)) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // For one producer that keeps its unfinished tasks below a bound: when
  // limit or more are counted, waits until fewer than resume are (resume
  // at most limit), so that it is woken once per limit - resume tasks
  // rather than for every one.
  void WaitBelow(int limit, int resume) {
    std::unique_lock lk(mu_);
    if (count_ < limit) return;
    resume_ = std::min(resume, limit);
    cv_.wait(lk, [&] { return count_ < resume_; });
    resume_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  int resume_ = 0;  // a producer waits until the count is below this
};

}  // namespace platform
