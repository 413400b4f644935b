#include "tools/kexointegrity/processor/cloud.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/timefmt.h"
#include "platform/json/json.h"
#include "platform/sql/errors.h"
#include "shared/kxlog/kxlog.h"
#include "shared/pool/pool.h"

namespace kexointegrity::processor {

using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

using Clock = std::chrono::steady_clock;

// Room in the queue from the listing to the feeder: the listing runs up to
// this many objects ahead of the checks and, once that far ahead, is woken
// again only when half of it is free. So it fetches and parses pages in
// bursts of four at its own speed rather than one page at a time between
// the checks, which costs it several times the CPU per object and slows the
// lookups beside it. About 1 MB, whatever the size of the bucket.
constexpr size_t kListingRoom = 8192;
// Room in the queue from the checks to the report writer, in batches of
// orphans (one per check task that found any).
constexpr size_t kOrphanRoom = 16;

using common::Print;

// The listing parses every page into buffers of several hundred KB that
// live only until the page is handed over. With the C library's default
// thresholds that memory goes back to the kernel after each page and is
// faulted in again for the next one, which costs the listing more CPU than
// the parsing. The memory is kept instead: it is the same few MB for every
// page, however large the bucket.
void KeepPageMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// Values for log lines, put into text only when a line is written: most
// lines of a scan are below the log level.
struct ObjectText {
  const provider::ObjectInfo& o;
  std::string String() const {
    return Sprintf("{%s %s %d}", o.Key, platform::FormatRFC3339Nano(o.LastModified), o.Size);
  }
};
struct IdText {
  const jorvsql::UUID& id;
  std::string String() const { return jorvsql::UUIDString(id); }
};

// Whether a bucket of an account may be scanned, or have objects deleted,
// now: the account is known, one of its tiers uses the bucket, and no
// migration or recall run of the account is running.
struct ScanGate {
  enum Outcome { Open, UnknownAccount, BucketUnused, BucketQueryFailed, RunQueryFailed, RunRunning };
  Outcome outcome = Open;
  kxalmsg::DbCloudAccount account;
  Error err;
  std::string line;  // what the refusal says
};

ScanGate CheckScanGate(jorvsql::SqlDB& journal, const std::string& account_name, const std::string& bucket) {
  ScanGate g;
  auto account = journal.FindByNameInCloudAccountJournal(account_name);
  if (!account.ok()) {
    g.outcome = ScanGate::UnknownAccount;
    g.err = account.err();
    g.line = Sprintf("Cloud account name not found in JORV, Name: \"%s\", ID: %d\n", account_name, 0);
    return g;
  }
  g.account = *account;
  auto used = journal.CheckBucketNameExistsRefCloudID(bucket, g.account);
  if (!used.ok() || !*used) {
    g.outcome = used.ok() ? ScanGate::BucketUnused : ScanGate::BucketQueryFailed;
    g.err = used.err();
    g.line = Sprintf("Bucket name \"%s\" not used in KEXO server for this account name \"%s\", err %v\n", bucket,
                     g.account.Name, g.err);
    return g;
  }
  auto running = journal.CountRunningHistoryStatusFroAccountid(g.account.ID);
  if (!running.ok()) {
    g.outcome = ScanGate::RunQueryFailed;
    g.err = running.err();
    g.line = Sprintf("Error while fetching running history for account \"%s\" accountid %d, err: %v\n",
                     g.account.Name, g.account.ID, g.err);
    return g;
  }
  if (*running > 0) {
    g.outcome = ScanGate::RunRunning;
    g.line = Sprintf("Migration/Recall job is running for this account \"%s\", accountid \"%d\"\n", g.account.Name,
                     g.account.ID);
  }
  return g;
}

// A batch of listed objects, looked up in the object journal with one
// statement; each object is then judged, logged and reported on its own,
// in the order listed.
class CheckForDangling : public task::Task {
 public:
  CheckForDangling(std::vector<provider::ObjectInfo> objs,
                   platform::Chan<std::vector<provider::ObjectInfo>>* danglingObjChan, platform::WaitGroup* wg,
                   jorvsql::SqlDB* journal, common::Failures* failures)
      : objs_(std::move(objs)),
        count_(static_cast<int>(objs_.size())),
        danglingObjChan_(danglingObjChan),
        wg_(wg),
        journal_(journal),
        failures_(failures) {}

  void Execute() override {
    Check();
    wg_->Add(-count_);
  }

  std::string String() const override {
    if (objs_.empty()) return "{objs:0}";
    return Sprintf("{objs:%d first:%s last:%s}", count_, ObjectText{objs_.front()}.String(),
                   ObjectText{objs_.back()}.String());
  }

 private:
  void Check() {
    // The objects whose keys are object ids, and where each one's id is.
    std::vector<jorvsql::UUID> ids;
    std::vector<int> slot(objs_.size(), -1);
    ids.reserve(objs_.size());
    for (size_t i = 0; i < objs_.size(); ++i) {
      if (auto id = platform::ParseUUID(objs_[i].Key)) {
        slot[i] = static_cast<int>(ids.size());
        ids.push_back(*id);
      }
    }
    Result<std::vector<std::optional<jorvsql::ObjectLocation>>> locs =
        std::vector<std::optional<jorvsql::ObjectLocation>>{};
    if (!ids.empty()) locs = journal_->GetObjectsfromJournal(ids);

    std::vector<provider::ObjectInfo> orphans;
    int64_t failed = 0;
    {
      // The batch's lines, one for each object, go to the log together.
      kxlog::LineBatch lines;
      for (size_t i = 0; i < objs_.size(); ++i) {
        provider::ObjectInfo& obj = objs_[i];
        if (slot[i] < 0) {
          // No journal object can name it.
          kxlog::Errorf("Object key %q is not an object id: reported without a journal lookup", obj.Key);
          orphans.push_back(obj);
          continue;
        }
        const IdText text{ids[slot[i]]};
        if (!locs.ok()) {
          kxlog::Errorf("Error while getting object details(%s) from object journal failed, Err: %v", text,
                        locs.err());
          ++failed;
          continue;
        }
        const auto& loc = (*locs)[slot[i]];
        if (loc) {
          kxlog::Debugf("Object %s found in db %v %v\n", text, loc->Target, loc->Bucket);
          continue;
        }
        kxlog::Errorf("Getting object details(%s) from object journal failed, Err: %v", text,
                      platform::sql::ErrNoRows);
        orphans.push_back(obj);
      }
    }
    if (failed > 0) failures_->Add("objects not checked (journal lookup failed)", locs.err(), failed);
    if (!orphans.empty()) danglingObjChan_->Send(std::move(orphans));
  }

  std::vector<provider::ObjectInfo> objs_;
  const int count_;
  platform::Chan<std::vector<provider::ObjectInfo>>* danglingObjChan_;
  platform::WaitGroup* wg_;
  jorvsql::SqlDB* journal_;
  common::Failures* failures_;
};

}  // namespace

Result<CloudAccountRef> InitCloudObjects(const std::string& account_name, jorvsql::SqlDB& journal) {
  auto account = journal.FindByNameInCloudAccountJournal(account_name);
  if (!account.ok()) {
    kxlog::Errorf("Error getting cloud account from database is %v", account.err());
    return account.err();
  }
  kxlog::Debug("got cloud account ", *account);
  return InitCloudObjects(*account);
}

Result<CloudAccountRef> InitCloudObjects(const kxalmsg::DbCloudAccount& a) {
  // The registry hands back the provider it holds for the account, or
  // builds one.
  auto provider = cloudprovider::AddToCloudObjects(a.ID, a.Name, a.Type, a.URI, a.Region, a.StorageAccountName,
                                                   a.SecKeyID, a.SecKey, a.ServiceAccountInfo, a.ProjectID);
  if (!provider.ok()) {
    return platform::Errorf("no provider for cloud account %q (id %d): %v", a.Name, a.ID, provider.err());
  }
  return CloudAccountRef{a, *provider};
}

Error ValidateTraceOfObjectInDBFromCloud(const CloudScan& scan, common::Failures& failures) {
  jorvsql::SqlDB& journal = *scan.journal;
  ScanGate gate = CheckScanGate(journal, scan.account, scan.bucket);
  switch (gate.outcome) {
    case ScanGate::Open:
      break;
    case ScanGate::BucketUnused:
    case ScanGate::RunRunning:
      // Not failures: nothing may be scanned.
      Print(gate.line);
      return nullptr;
    default:
      Print(gate.line);
      failures.Add("scan not started", gate.err);
      return gate.err;
  }

  auto ref = InitCloudObjects(gate.account);
  if (!ref.ok()) {
    kxlog::Errorf("Could not find cloud id from cloud account %v", ref.err());
    failures.Add("scan not started", ref.err());
    return ref.err();
  }

  const std::string timestamp = common::TimeStampOf(scan.start);
  auto location = common::CloudOrphanLocation(scan.reports_dir, scan.account, scan.bucket, timestamp);
  if (!location.ok()) {
    failures.Add("scan not started", location.err());
    return location.err();
  }

  common::OrphanObjects header{scan.account, scan.bucket, timestamp, {}};
  common::BatchedReport<common::OrphanObjects> report(header, *location, "No orphan object found");
  const auto began = Clock::now();
  KeepPageMemory();
  CheckOptions options;
  options.workers = scan.workers;
  options.max_unfinished = scan.max_unfinished;
  ObjectChecks checks(options, journal, report, failures);

  auto listing = cloudprovider::ListObjectsFromCloud(scan.bucket, ref->provider, checks.objects(), ref->row);
  kxlog::Debug("ListObjectsFromCloud returned ", listing.ok() ? "no error" : listing.err()->Error());
  Error err;
  if (!listing.ok()) {
    // What was listed before the failure is still checked and reported.
    err = listing.err();
    Print(err->Error() + "\n");
    failures.Add("bucket listing failed", err);
  }
  const int64_t listed = checks.Finish();
  for (int i = 0; i < report.failed_writes(); ++i) failures.Add("report files not written");

  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  kxlog::Infof("Checked %d objects of bucket %s in %.3fs: %d orphans", listed, scan.bucket, secs, report.count());
  return err;
}

// ---- the checks -------------------------------------------------------------------

ObjectChecks::ObjectChecks(const CheckOptions& options, jorvsql::SqlDB& journal,
                           common::BatchedReport<common::OrphanObjects>& report, common::Failures& failures)
    : options_(options),
      journal_(journal),
      report_(report),
      failures_(failures),
      objects_(kListingRoom, kListingRoom / 2),
      orphans_(kOrphanRoom),
      checks_(options.workers) {
  checks_.Do("Cloud Check");
  feeder_ = std::thread([this] { Feed(); });
  writer_ = std::thread([this] { WriteReport(); });
}

ObjectChecks::~ObjectChecks() { Finish(); }

int64_t ObjectChecks::Finish() {
  if (!finished_) {
    finished_ = true;
    objects_.Close();
    feeder_.join();
    writer_.join();
    checks_.Stop();
  }
  return listed_;
}

// The feeder: one check task per batch of listed objects, never more than
// max_unfinished objects unfinished at a time.
void ObjectChecks::Feed() {
  const int max_unfinished = std::max(options_.max_unfinished, 1);
  const size_t batch_size = std::clamp<size_t>(options_.batch, 1, static_cast<size_t>(max_unfinished));
  platform::WaitGroup unfinished;
  int64_t n = 0;
  Batch batch;
  batch.reserve(batch_size);
  while (objects_.RecvUpTo(batch, batch_size, options_.pause) > 0) {
    for (const auto& obj : batch) kxlog::Debugf("%s: obj %v, count %d", "CheckForDanglingInDB", ObjectText{obj}, n++);
    const int k = static_cast<int>(batch.size());
    // Woken once per finished batch: as soon as this one fits.
    unfinished.WaitBelow(max_unfinished - k + 1, max_unfinished - k + 1);
    unfinished.Add(k);
    auto task = std::make_shared<CheckForDangling>(std::move(batch), &orphans_, &unfinished, &journal_, &failures_);
    batch = Batch();
    batch.reserve(batch_size);
    if (Error err = checks_.AddTask(std::move(task))) {
      unfinished.Add(-k);
      failures_.Add("objects not checked (not queued)", err, k);
    }
  }
  listed_ = n;
  unfinished.Wait();
  orphans_.Close();
}

// The report writer: the orphans as the checks find them.
void ObjectChecks::WriteReport() {
  int64_t n = 0;
  while (std::optional<Batch> found = orphans_.Recv()) {
    for (auto& obj : *found) {
      kxlog::Debugf("ReportDanglingOject: obj %v, count %d\n", ObjectText{obj}, n++);
      report_.Add(common::ObjectInfo{std::move(obj.Key), obj.LastModified, obj.Size});
    }
  }
  report_.Finish(/*claim_empty=*/!failures_.Any());
}

// ---- deletion ---------------------------------------------------------------------

Result<common::OrphanObjects> ReadOrphanObjectsFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text.ok()) {
    kxlog::Error("Can't open orphan file: ", text.err());
    return text.err();
  }
  common::OrphanObjects report;
  Error bad_time;
  Error err = platform::json::DecodeRecord(std::string_view(*text), "OrphanObjects", [&](platform::json::FieldReader& r) {
    r.Get("CloudAccountName", report.CloudAccountName);
    r.Get("BucketName", report.BucketName);
    r.Get("TimeStamp", report.TimeStamp);
    r.Records("Orphans", "ObjectInfo", report.Orphans, [&](platform::json::FieldReader& o, common::ObjectInfo& info) {
      std::string modified;
      o.Get("ObjectID", info.ObjectID);
      o.Get("LastModified", modified);
      o.Get("Size", info.Size);
      if (!modified.empty()) {
        auto t = platform::ParseRFC3339(modified);
        if (t.ok()) {
          info.LastModified = *t;
        } else if (!bad_time) {
          bad_time = t.err();
        }
      }
    });
  });
  if (!err) err = bad_time;
  if (err) {
    kxlog::Error("Can't decode orphan JSON file: ", err);
    return err;
  }
  return report;
}

Error DeleteOrphansFromCloud(const common::OrphanObjects& report, jorvsql::SqlDB& journal,
                             common::Failures& failures) {
  // The find command's checks again: the state may have changed since the
  // report was written.
  ScanGate gate = CheckScanGate(journal, report.CloudAccountName, report.BucketName);
  if (gate.outcome != ScanGate::Open) {
    std::string line = gate.line;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    kxlog::Errorf("Not deleting the objects of bucket %s: %s", report.BucketName, line);
    return gate.err ? gate.err : platform::NewError(line);
  }
  auto ref = InitCloudObjects(gate.account);
  if (!ref.ok()) {
    kxlog::Errorf("Could not find cloud id from cloud account %v", ref.err());
    return ref.err();
  }
  kxlog::Debugf("Number of orphan objects %v", report.Orphans.size());

  // Every key is looked up again just before the deletion: an object the
  // journal names now is kept. A key that the store's request could not
  // name exactly is never sent: the store might take it for another
  // object's, one the journal names ("<id>\0junk" cut at the NUL).
  //
  // First what each key is and the lookups, kObjectBatch keys that are
  // object ids to a statement; then each key is judged, logged and counted
  // on its own, in the report's order.
  const std::vector<common::ObjectInfo>& orphans = report.Orphans;
  std::vector<Error> refusals(orphans.size());
  std::vector<int> slot(orphans.size(), -1);  // the key's place in ids
  std::vector<jorvsql::UUID> ids;
  for (size_t i = 0; i < orphans.size(); ++i) {
    const std::string& key = orphans[i].ObjectID;
    refusals[i] = provider::UncarriedKeyError(key, cloudprovider::UncarriedKey(ref->row, key));
    if (refusals[i]) continue;
    if (auto id = platform::ParseUUID(key)) {
      slot[i] = static_cast<int>(ids.size());
      ids.push_back(*id);
    }
  }
  // The journal's answer for each id, and for each statement its error.
  std::vector<std::optional<jorvsql::ObjectLocation>> locs(ids.size());
  std::vector<Error> lookup_errs((ids.size() + jorvsql::kObjectBatch - 1) / jorvsql::kObjectBatch);
  for (size_t first = 0, b = 0; first < ids.size(); first += jorvsql::kObjectBatch, ++b) {
    const size_t n = std::min(jorvsql::kObjectBatch, ids.size() - first);
    auto got = journal.GetObjectsfromJournal(std::vector<jorvsql::UUID>(ids.begin() + first, ids.begin() + first + n));
    if (!got.ok()) {
      lookup_errs[b] = got.err();
      continue;
    }
    std::move(got->begin(), got->end(), locs.begin() + first);
  }

  std::vector<std::string> keys;
  int64_t kept = 0;
  {
    // One line for each key that is not deleted; they go to the log
    // together.
    kxlog::LineBatch lines;
    for (size_t i = 0; i < orphans.size(); ++i) {
      const std::string& key = orphans[i].ObjectID;
      if (refusals[i]) {
        kxlog::Errorf("Not deleting from bucket %s: %v", report.BucketName, refusals[i]);
        failures.Add("objects not deleted (key cannot be named exactly)", refusals[i]);
        continue;
      }
      if (slot[i] < 0) {
        // No journal object can name it.
        keys.push_back(key);
        continue;
      }
      if (const Error& failed = lookup_errs[slot[i] / jorvsql::kObjectBatch]) {
        kxlog::Errorf("Object %s of bucket %s not deleted: its journal lookup failed, Err: %v", key,
                      report.BucketName, failed);
        failures.Add("objects not deleted (journal lookup failed)", failed);
      } else if (locs[slot[i]]) {
        ++kept;
        kxlog::Infof("Object %s of bucket %s is in the object journal now: not deleted", key, report.BucketName);
      } else {
        keys.push_back(key);
      }
    }
  }
  if (kept > 0) kxlog::Infof("%d objects of bucket %s are in the object journal now and were kept", kept,
                             report.BucketName);

  Error err;
  if (!keys.empty()) {
    err = cloudprovider::DeleteObjectsFromCloud(ref->provider, ref->row.ID, report.BucketName, keys, ref->row);
  }
  if (err) {
    kxlog::Errorf("Deleting object from cloud store failed, err %v",
                  Sprintf("Deleting object from cloud bucket(%s) failed, Err: %v", report.BucketName, err));
  }
  kxlog::Debug("Deleted cloud objects");
  return err;
}

namespace {

// One report file of the folder.
class DeleteObjectsTaskT : public task::Task {
 public:
  DeleteObjectsTaskT(std::string file, platform::WaitGroup* done, jorvsql::SqlDB* journal,
                     common::Failures* failures)
      : file_(std::move(file)), done_(done), journal_(journal), failures_(failures) {}

  void Execute() override {
    kxlog::Debugf("Received task to delete objects in file %v", file_);
    auto report = ReadOrphanObjectsFile(file_);
    if (!report.ok()) {
      failures_->Add("report files not read", report.err());
    } else {
      kxlog::Debugf("Objects to delete %v", ReportText{*report});
      if (Error err = DeleteOrphansFromCloud(*report, *journal_, *failures_)) {
        failures_->Add("report files not deleted", err);
      }
    }
    done_->Done();
  }

  std::string String() const override { return "{file:" + file_ + "}"; }

 private:
  // The report with its keys, put into text only when the line is written:
  // it is a debug line, and a report holds up to 1,000 keys.
  struct ReportText {
    const common::OrphanObjects& r;
    std::string String() const {
      std::string keys;
      for (const auto& o : r.Orphans) keys += (keys.empty() ? "" : " ") + o.ObjectID;
      return Sprintf("{%s %s %s [%s]}", r.CloudAccountName, r.BucketName, r.TimeStamp, keys);
    }
  };

  std::string file_;
  platform::WaitGroup* done_;
  jorvsql::SqlDB* journal_;
  common::Failures* failures_;
};

// The folder's entries by name. A folder that cannot be read (a plain file
// included) is an error, never an empty folder.
Result<std::vector<std::string>> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return platform::Errorf("open %s: %s", dir, std::strerror(errno));
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return platform::Errorf("read %s: %s", dir, std::strerror(read_errno));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void DeleteOrphanObjects(const std::string& folder_path, int64_t workers, common::Failures& failures,
                         jorvsql::SqlDB& journal) {
  std::string folder = folder_path;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  size_t components = 1 + std::count(folder.begin(), folder.end(), '/');
  kxlog::Debug("Length of names is ", components, folder.substr(0, folder.find('/')));

  auto listed = SortedEntries(folder);
  if (!listed.ok()) {
    kxlog::Errorf("Cannot read the folder of orphan reports %s: %v", folder, listed.err());
    failures.Add("report folder not read", listed.err());
    return;
  }
  const std::vector<std::string>& entries = *listed;
  if (!entries.empty()) {
    pool::WorkerPool deleters(workers);
    deleters.Do("DeleteOrphanObjects");
    platform::WaitGroup done;
    for (const auto& name : entries) {
      const std::string path = folder + "/" + name;
      Print(Sprintf("Processing %s for orphan object deletion \n", path));
      done.Add(1);
      if (Error err = deleters.AddTask(std::make_shared<DeleteObjectsTaskT>(path, &done, &journal, &failures))) {
        done.Done();
        failures.Add("report files not deleted", err);
      }
    }
    done.Wait();
    deleters.Stop();
  }
  if (!failures.Any()) Print("Completed deletion of orphan objects for the run.\n");
}

}  // namespace kexointegrity::processor
