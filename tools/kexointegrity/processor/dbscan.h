// Journal objects missing from the cloud: the check of one file's objects
// in their buckets, --find-orphan-objects-in-db (one file) and
// --find-orphan-objects-in-db-for-volume (every file of a volume).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "tools/kexointegrity/common/failures.h"
#include "tools/kexointegrity/common/report.h"
#include "tools/kexointegrity/processor/cloud.h"

namespace kexointegrity::processor {

// The cloud accounts the checks of one run meet, each resolved once (its
// row and provider) and shared by every task of the run. A failed
// resolution is not kept: the next file tries again.
class AccountCache {
 public:
  explicit AccountCache(jorvsql::SqlDB& journal) : journal_(journal) {}
  platform::Result<CloudAccountRef> Get(kxalmsg::CloudAccountIDT id);

 private:
  jorvsql::SqlDB& journal_;
  std::mutex mu_;
  std::map<kxalmsg::CloudAccountIDT, CloudAccountRef> accounts_;
};

// The file's objects that their buckets do not hold: object id to the
// file's chunk in it. Every object is looked for in its own account and
// bucket, as the object journal records them. A file without chunks has
// none. On a failure the objects found missing before it come with the
// error.
platform::Result<std::map<std::string, std::string>> ListOrphanObjectsDB(const std::string& fileid,
                                                                         jorvsql::SqlDB& journal,
                                                                         AccountCache& accounts);

struct VolumeScan {
  std::string host;    // --host-name: the agent's name
  std::string volume;  // --volume-name
  int64_t workers = 25;
  std::string reports_dir = common::kReportsDir;
  jorvsql::SqlDB* journal = &jorvsql::Instance();
  // The page reader waits while this many file checks are unfinished.
  int max_unfinished = kMaxUnfinishedChecks;
};

// --find-orphan-objects-in-db-for-volume: checks every file the journal
// records on the agent's volume, one task per file in the pool "Cloud Check
// Tier", and writes the files with missing objects into the volume journal
// orphan report. Prints its lines; failed checks are counted in failures; a
// failed page of file ids ends the listing and is returned. An agent the
// journal does not know, or a volume none of its tiers has, checks nothing:
// a line says so, and the error is counted and returned.
platform::Error FindOrphanObjectsInDbForTier(const VolumeScan& scan, common::Failures& failures);

}  // namespace kexointegrity::processor
