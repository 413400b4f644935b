/*
 * Adds up the journal's sizes for the objects behind a file's chunks, reads the file's size on its
 * agent's volume, and words the comparison of two such totals. The cloud side comes first, from a
 * few threads that share one index and one running sum; the volume side follows on the calling
 * thread. The two functions do not call each other, so a caller has to pass the sizes from the
 * first to the second.
 */
#include "tools/kexointegrity/processor/compare.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/common/report.h"

namespace kexointegrity::processor {

using platform::Result;
using platform::Sprintf;

// An error before the sum is complete returns no sizes at all. Later errors return the cloud total
// together with the error, with volume still 0, so that 0 then means "not read" and not an empty
// file.
Result<Sizes> CompareObjSize(const std::string& fileid, common::Failures& failures, const TreeSources& s) {
  kxalmsg::MetadataInfo entry;
  entry.FileID = fileid;
  if (auto err = s.journal->RetrievefromMetadataJournal(entry)) {
    kxlog::Errorf("Error obtaining metadata details for file. %s %v", fileid, err);
    return err;
  }
  if (!entry.Isfile) return platform::NewError(kIsDirectory);

  auto all = AllChunkIDs(fileid, *s.journal);
  if (!all.ok()) return all.err();
  const std::vector<std::string>& chunks = *all;

  // The object sizes, at most kObjectWorkers look-ups at a time.
  std::atomic<size_t> next{0};
  std::atomic<int64_t> cloud{0};
  auto lookups = [&] {
    // Fetching and advancing the index is one atomic step, so no two threads take the same chunk,
    // and a slow look-up holds up only its own thread.
    for (size_t i; (i = next++) < chunks.size();) {
      auto objectid = s.journal->GetObjectID(chunks[i]);
      if (!objectid.ok()) {
        kxlog::Errorf("Error %v while getting objectid for chunkid %v in table ", objectid.err(), chunks[i]);
        failures.Add("chunks left out of the cloud size (object not found)", objectid.err());
        continue;
      }
      auto detail = s.journal->GetObjectDetails(*objectid);
      if (!detail.ok()) {
        kxlog::Errorf("Error %v while getting object details for objectid %v in table ", detail.err(), *objectid);
        failures.Add("chunks left out of the cloud size (object size not read)", detail.err());
        continue;
      }
      cloud += detail->Size;
    }
  };
  std::vector<std::thread> workers;
  // With 3 chunks 3 threads start, with 25 the limit of 10 applies, and with none the cloud size
  // stays 0.
  for (size_t w = 0; w < std::min<size_t>(kObjectWorkers, chunks.size()); ++w) workers.emplace_back(lookups);
  // The threads use this function's locals by reference, and the total is final only once they
  // have all ended.
  for (auto& t : workers) t.join();
  Sizes sizes{0, cloud.load()};

  auto path = GetPathfromDB(fileid, s);
  if (!path.ok()) {
    kxlog::Errorf("Error %v while getting path for fileid %v in table ", path.err(), fileid);
    return Result<Sizes>(sizes, path.err());
  }
  auto agent = s.journal->GetAgentFromFileID(fileid);
  if (!agent.ok()) {
    kxlog::Errorf("Error getting agent for file id %v", fileid);
    return Result<Sizes>(sizes, agent.err());
  }
  auto info = common::GetFileInfoFromAgentVolume(*path, *agent);
  if (!info.ok()) return Result<Sizes>(sizes, info.err());
  sizes.volume = info->Size;
  return sizes;
}

std::string PrintOutput(int64_t volume, int64_t cloud) {
  const double d = std::fabs(static_cast<double>(volume - cloud));
  const std::string d_text = common::getHumanReadableFormat(d);
  // Comparing a double with 0 is exact here: the subtraction is done on integers, and a nonzero
  // integer never converts to 0.
  if (d != 0) {
    kxlog::Debugf("There is mismatch in total size of file and corresponding object ids  %v ", d_text);
    return Sprintf("There is mismatch in total size of file and corresponding object ids %v \n", d) +
           Sprintf("Size of file on cloud is %v \n", common::getHumanReadableFormat(static_cast<double>(cloud))) +
           Sprintf("Size of file on volume is %v \n", common::getHumanReadableFormat(static_cast<double>(volume)));
  }
  const std::string size = common::getHumanReadableFormat(static_cast<double>(volume));
  kxlog::Debugf("Successfully matched total size of file and corresponding object ids , and size of file is %v\n",
                size);
  return Sprintf("Successfully matched total size of file and corresponding object ids, and size of file is %v\n",
                 size);
}

}  // namespace kexointegrity::processor
