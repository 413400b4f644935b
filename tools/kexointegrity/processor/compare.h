// The size comparison of --compare-size: a file's size on its agent's
// volume against the sum of the sizes the object journal records for the
// objects of its chunks.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "tools/kexointegrity/common/failures.h"
#include "tools/kexointegrity/processor/tree.h"

namespace kexointegrity::processor {

// The error text of an entry that is a directory.
inline constexpr const char* kIsDirectory = "IsDirectory";
// Object look-ups running at once.
inline constexpr int kObjectWorkers = 10;

struct Sizes {
  int64_t volume = 0;
  int64_t cloud = 0;
};

// Both sizes of the file. A chunk whose object or object size cannot be
// read adds nothing to the cloud size and is counted in failures. On an
// error the value holds the cloud size when it was summed.
platform::Result<Sizes> CompareObjSize(const std::string& fileid, common::Failures& failures,
                                       const TreeSources& sources = InstallationSources());

// The comparison's lines: the match line, or the mismatch line with the
// difference and the two sizes.
std::string PrintOutput(int64_t volume, int64_t cloud);

}  // namespace kexointegrity::processor
