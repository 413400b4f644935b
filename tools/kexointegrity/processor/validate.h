// Validation of the entries the journal records below one file id against
// the agent's volume: --validate-entries-in-db hands a directory to the
// agent, which walks it itself; --validate-entries-in-volume walks the
// journal tree here, asking the agent about every entry, and writes the
// volume validation report.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "tools/kexointegrity/common/failures.h"
#include "tools/kexointegrity/common/report.h"
#include "tools/kexointegrity/processor/tree.h"

namespace kexointegrity::processor {

inline constexpr const char* kDirIteratePath = "/api/v1/integritydiriterate";

struct DbValidation {
  bool held = false;       // the journal holds the entry
  bool directory = false;  // a directory, handed to the agent
  std::string agent;       // the agent's host as the journal records it
};

// --validate-entries-in-db. On an error the value holds what was found.
platform::Result<DbValidation> ValidateFileIdInDb(const std::string& fileid, int64_t workers,
                                                  const TreeSources& sources = InstallationSources());

// An entry's status on the agent's volume.
enum VolumeStatus { kExists = 0, kNotExists = 1, kUnknown = 2 };
VolumeStatus validatePathOnVolume(const std::string& path, const std::string& agent);

// --validate-entries-in-volume: whether the journal holds the entry. The
// walk runs on two pools of `workers` tasks each ("ValidateDirectoryInVolume"
// and "FileExistsInVolume"); entries whose status is unknown, entries that
// cannot be read and directories whose children cannot be read are counted
// in failures, and so is a child whose name CheckPathName refuses: it is
// skipped, and the walk goes on. On an error the value holds whether the
// entry is held.
platform::Result<bool> ValidateFileIdInVolume(const std::string& fileid, int64_t workers,
                                              common::Failures& failures,
                                              const std::string& reports_dir = common::kReportsDir,
                                              const TreeSources& sources = InstallationSources());

}  // namespace kexointegrity::processor
