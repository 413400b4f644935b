// Whole-file writes: a temporary file in the same directory, fsync, final
// mode, rename over the target. A crash leaves the old file or the new one,
// never a half-written one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform {

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A whole-file write that replaces an existing file with its mode, owner and
// group kept; a file that does not exist yet is created with new_mode.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode);

// The first half of a whole-file write, for callers that replace several
// files together: a complete temporary file beside path (hidden name), with
// its final mode, flushed to disk. Returns the temporary file's path.
Result<std::string> StageFile(const std::string& path, std::string_view data, mode_t mode);

// Flushes a directory's entries (after renames into it).
void SyncDir(const std::string& dir);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

bool FileExists(const std::string& path);

// Opens path for appending (a log file), creating it with mode (less the
// process's file-creation mask) when absent; close-on-exec. The error names
// the path: "open <path>: <reason>".
Result<std::FILE*> OpenAppend(const std::string& path, mode_t mode);

}  // namespace platform
