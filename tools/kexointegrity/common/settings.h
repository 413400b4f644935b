// The process-wide settings of the running command: written once by the
// main flow before the command starts, only read afterwards (by any task,
// without locking).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kexointegrity::common {

struct CommandSettings {
  // The file id the command works on.
  std::string CurrentFileID;
  // The account and bucket of --find-orphan-objects-in-cloud.
  std::string CloudAccountName;
  std::string BucketName;
  // The deletion workers of --delete-orphan-objects.
  int64_t DeletionConcurrency = 5;
};

const CommandSettings& Settings();
void SetSettings(CommandSettings settings);

// The time taken first thing at start-up; it names the cloud orphan report.
std::chrono::system_clock::time_point RunStartTime();
void SetRunStartTime(std::chrono::system_clock::time_point t);

}  // namespace kexointegrity::common
