// A unit of work for a worker pool (package pool). A task carries its own
// arguments, reports its own failures (Execute returns nothing, and the
// worker goes on with the next task) and marks itself done for whoever
// counts it: the pool does not tell when a task has finished.
#pragma once

#include <memory>
#include <string>

namespace task {

class Task {
 public:
  virtual ~Task() = default;
  virtual void Execute() = 0;
  // The task's fields for log lines.
  virtual std::string String() const { return "{}"; }
};

// Tasks travel through a pool by reference; a pool never copies one.
using TaskPtr = std::shared_ptr<Task>;

}  // namespace task
