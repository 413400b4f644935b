// Cloud objects that no journal object names: the bucket scan of
// --find-orphan-objects-in-cloud and the deletion of the objects its reports
// name, --delete-orphan-objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "microservices/common/cloudprovider/cloudproviders.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "tools/kexointegrity/common/failures.h"
#include "tools/kexointegrity/common/report.h"

namespace kexointegrity::processor {

// The scan's feeder waits while this many of its check tasks are
// unfinished, so that memory stays flat however large the bucket.
inline constexpr int kMaxUnfinishedChecks = 4096;

// An account's journal row with its provider from the cloud layer.
struct CloudAccountRef {
  kxalmsg::DbCloudAccount row;
  cloudprovider::CloudProvider provider;
};

// The account by name and its provider (built and kept by the cloud layer
// when it has none yet). Failures are logged here.
platform::Result<CloudAccountRef> InitCloudObjects(const std::string& account_name, jorvsql::SqlDB& journal);
// The same for an account row read already.
platform::Result<CloudAccountRef> InitCloudObjects(const kxalmsg::DbCloudAccount& account);

struct CloudScan {
  std::string account;  // --account-name
  std::string bucket;   // --resource-name
  int64_t workers = 25;
  std::chrono::system_clock::time_point start;  // names the report
  std::string reports_dir = common::kReportsDir;
  jorvsql::SqlDB* journal = &jorvsql::Instance();
  int max_unfinished = kMaxUnfinishedChecks;
};

// --find-orphan-objects-in-cloud: checks the account, its use of the bucket
// and that no migration or recall run of the account is running; then
// lists the bucket and looks every object up in the object journal, writing
// those without a row into the cloud orphan report. Prints its lines;
// returns the error that ended it early (also counted in failures). A
// bucket the account does not use, or a running migration or recall, ends
// it with its line and no error.
platform::Error ValidateTraceOfObjectInDBFromCloud(const CloudScan& scan, common::Failures& failures);

// Reads one cloud orphan report (keys matched without regard to letter
// case, other keys ignored).
platform::Result<common::OrphanObjects> ReadOrphanObjectsFile(const std::string& path);

// Deletes the objects of one report from its bucket: the account, its use
// of the bucket and the absence of a running migration or recall are
// checked again first, and every key is looked up in the object journal
// again just before the deletion; keys the journal now names are skipped.
platform::Error DeleteOrphansFromCloud(const common::OrphanObjects& report, jorvsql::SqlDB& journal,
                                       common::Failures& failures);

// --delete-orphan-objects: every entry of the folder is taken as a report
// and handled by a pool of `workers` deletion tasks. Prints its lines.
void DeleteOrphanObjects(const std::string& folder, int64_t workers, common::Failures& failures,
                         jorvsql::SqlDB& journal = jorvsql::Instance());

}  // namespace kexointegrity::processor
