// A singly linked first-in first-out list without any locking: the pending
// list of a worker pool, which only the pool's dispatcher touches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace queueTunsafe {

template <class T>
class Queue {
 public:
  Queue() = default;
  ~Queue() { Init(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Empties the list.
  void Init() {
    // Unlinked one by one: a long list must not free itself recursively.
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
    size_ = 0;
  }

  // Appends value after the tail.
  void EnqueueTUnsafe(T value) {
    auto e = std::make_unique<elementT>(elementT{std::move(value), nullptr});
    elementT* raw = e.get();
    if (tail_) {
      tail_->next = std::move(e);
    } else {
      head_ = std::move(e);
    }
    tail_ = raw;
    ++size_;
  }

  // Takes the head out; nothing when the list is empty.
  std::optional<T> DequeueTUnsafe() {
    if (!head_) return std::nullopt;
    T value = std::move(head_->value);
    head_ = std::move(head_->next);
    if (!head_) tail_ = nullptr;
    --size_;
    return value;
  }

  int64_t Len() const { return size_; }

 private:
  struct elementT {
    T value;
    std::unique_ptr<elementT> next;
  };
  int64_t size_ = 0;
  std::unique_ptr<elementT> head_;
  elementT* tail_ = nullptr;
};

}  // namespace queueTunsafe
