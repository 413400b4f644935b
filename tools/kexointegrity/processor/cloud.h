// Cloud objects that no journal object names: the bucket scan of
// --find-orphan-objects-in-cloud and the deletion of the objects its reports
// name, --delete-orphan-objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "microservices/common/cloudprovider/cloudproviders.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/base/chan.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "shared/pool/pool.h"
#include "tools/kexointegrity/common/failures.h"
#include "tools/kexointegrity/common/report.h"

namespace kexointegrity::processor {

// The scan's feeder waits while this many listed objects are not yet
// checked, so that memory stays flat however large the bucket.
inline constexpr int kMaxUnfinishedChecks = 4096;

// How long a partial batch of listed objects waits for more before it is
// checked: a listing that pauses (between pages, or at its end) never holds
// back the objects it has listed.
inline constexpr std::chrono::milliseconds kListingPause{2};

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

// How the object checks of a scan run.
struct CheckOptions {
  int64_t workers = 25;
  // Listed objects not yet checked, at most.
  int max_unfinished = kMaxUnfinishedChecks;
  // Objects looked up in one journal statement (at most max_unfinished).
  size_t batch = jorvsql::kObjectBatch;
  std::chrono::steady_clock::duration pause = kListingPause;
};

// The object checks of one scan, running from construction on: the worker
// pool "Cloud Check", a feeder that takes the listed objects in batches
// and adds one check task per batch, and the report writer. A check looks
// its batch up in the object journal with one statement and passes the
// objects without a row to the report; a key that is no object id is
// reported without a lookup; the objects of a batch whose statement failed
// are counted as failures, never reported.
class ObjectChecks {
 public:
  ObjectChecks(const CheckOptions& options, jorvsql::SqlDB& journal,
               common::BatchedReport<common::OrphanObjects>& report, common::Failures& failures);
  ~ObjectChecks();
  ObjectChecks(const ObjectChecks&) = delete;
  ObjectChecks& operator=(const ObjectChecks&) = delete;

  // Where the listing hands over the objects.
  provider::ObjectQueue& objects() { return objects_; }

  // After the listing: waits until every object handed over is checked and
  // its orphans are in the report, writes the report's last file and line,
  // and stops the pool. Returns the number of objects checked.
  int64_t Finish();

 private:
  using Batch = std::vector<provider::ObjectInfo>;
  void Feed();
  void WriteReport();

  const CheckOptions options_;
  jorvsql::SqlDB& journal_;
  common::BatchedReport<common::OrphanObjects>& report_;
  common::Failures& failures_;
  provider::ObjectQueue objects_;
  platform::Chan<Batch> orphans_;
  pool::WorkerPool checks_;
  int64_t listed_ = 0;  // written by the feeder
  std::thread feeder_, writer_;
  bool finished_ = false;
};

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
// checked again first, and every key that is an object id is looked up in
// the object journal again just before the deletion, up to
// jorvsql::kObjectBatch keys in one statement: keys the journal now names
// are kept (and logged), the keys of a statement that failed are not
// deleted and each counts as a failure, and a key that is no object id is
// deleted without a lookup. A key that the store's request could not name
// exactly, byte for byte (cloudprovider::UncarriedKey), is not deleted and
// counts as a failure.
platform::Error DeleteOrphansFromCloud(const common::OrphanObjects& report, jorvsql::SqlDB& journal,
                                       common::Failures& failures);

// --delete-orphan-objects: every entry of the folder is taken as a report
// and handled by a pool of `workers` deletion tasks. Prints its lines. A
// folder that cannot be read (a plain file included) is a failure.
void DeleteOrphanObjects(const std::string& folder, int64_t workers, common::Failures& failures,
                         jorvsql::SqlDB& journal = jorvsql::Instance());

}  // namespace kexointegrity::processor
