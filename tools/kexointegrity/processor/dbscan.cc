/*
 * Looks for objects that the journal records for a volume's files but that the cloud check reports
 * as missing. The calling thread pages through the volume's file ids and queues one task per file;
 * each task resolves chunks to objects, has them checked account by account, and sends what is
 * missing to a single writer thread that fills the report. The tasks share the account cache, the
 * failure counts and the record channel. Shutdown depends on order: the tasks finish first, then
 * the channel closes, then the writer ends, and only then does the pool stop.
 */
#include "tools/kexointegrity/processor/dbscan.h"

#include <set>
#include <thread>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/pool/pool.h"
#include "tools/kexointegrity/processor/tree.h"

namespace kexointegrity::processor {

using platform::Error;
using platform::Result;
using Missing = std::map<std::string, std::string>;

// The lock is released during the journal read and the provider set-up, so a slow account does not
// hold up tasks that need another one. Two tasks may therefore both miss and both do the work;
// emplace keeps the first entry and the second task uses its own result. Failures are not stored,
// so the next file with that account tries again.
Result<CloudAccountRef> AccountCache::Get(kxalmsg::CloudAccountIDT id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = accounts_.find(id); it != accounts_.end()) return it->second;
  }
  auto row = journal_.FindByIDInCloudAccountJournal(id);
  if (!row.ok()) return row.err();
  auto ref = InitCloudObjects(*row);
  if (!ref.ok()) return ref.err();
  std::lock_guard lk(mu_);
  accounts_.emplace(id, *ref);
  return ref;
}

// Works in two passes: first every chunk is resolved through the journal, then the cloud is asked.
// A journal error in the first pass returns no map, since nothing has been checked yet. An error
// in the second returns the objects found missing so far along with it, so callers must look at
// both the value and the error.
Result<Missing> ListOrphanObjectsDB(const std::string& fileid, jorvsql::SqlDB& journal, AccountCache& accounts) {
  auto all = AllChunkIDs(fileid, journal);
  if (!all.ok()) return all.err();
  const std::vector<std::string>& chunks = *all;
  if (chunks.empty()) {
    kxlog::Errorf("There is no chunkid present in db for fileid %v ", fileid);
    return Missing{};
  }

  // Each object with its own account and bucket, grouped by account.
  Missing chunk_of;
  std::map<kxalmsg::CloudAccountIDT, std::vector<kxalmsg::ObjectDetail>> by_account;
  std::set<std::string> seen;
  for (const auto& chunk : chunks) {
    auto objectid = journal.GetObjectID(chunk);
    if (!objectid.ok()) {
      kxlog::Errorf("Error %v while getting objectid for chunkid %v in table ", objectid.err(), chunk);
      return objectid.err();
    }
    // Chunks may share an object. If c1 and c2 both name object o, the map ends with o pointing to
    // c2, while the set below lets o's details be read and checked only once.
    chunk_of[*objectid] = chunk;
    if (!seen.insert(*objectid).second) continue;
    auto detail = journal.GetObjectDetails(*objectid);
    if (!detail.ok()) {
      kxlog::Errorf("Error %v while getting object details for objectid %v in table ", detail.err(), *objectid);
      return detail.err();
    }
    // One cloud check takes one provider and one account row, so objects in different accounts
    // need separate calls.
    by_account[detail->Target].push_back(*detail);
  }

  Missing missing;
  for (const auto& [account_id, objects] : by_account) {
    auto ref = accounts.Get(account_id);
    if (!ref.ok()) {
      kxlog::Errorf("Could not find cloud id from cloud account %v", ref.err());
      return Result<Missing>(missing, ref.err());
    }
    auto found = cloudprovider::OrphanObjectsinDB(objects, chunk_of, ref->provider, ref->row);
    // The value is taken before the error is examined, because a check that failed partway may
    // still have found missing objects.
    if (found.has_value()) missing.insert(found->begin(), found->end());
    if (!found.ok()) return Result<Missing>(missing, found.err());
  }
  return missing;
}

namespace {

// One file of the volume.
class CheckForDanglingInDbForTier : public task::Task {
 public:
  CheckForDanglingInDbForTier(std::string fileId, platform::Chan<common::ObjectInfoFromDB>* danglingObjChan,
                              platform::WaitGroup* wg, jorvsql::SqlDB* journal, AccountCache* accounts,
                              common::Failures* failures)
      : fileId_(std::move(fileId)),
        danglingObjChan_(danglingObjChan),
        wg_(wg),
        journal_(journal),
        accounts_(accounts),
        failures_(failures) {}

  // A file can count as a failure and still send a record, as the objects found before the error
  // are worth reporting. A file with nothing missing sends nothing.
  void Execute() override {
    auto missing = ListOrphanObjectsDB(fileId_, *journal_, *accounts_);
    if (!missing.ok()) {
      kxlog::Errorf("Checking the objects of fileid %s failed: %v", fileId_, missing.err());
      failures_->Add("files not checked completely", missing.err());
    }
    if (missing.has_value() && !missing->empty()) {
      common::ObjectInfoFromDB record{fileId_, {}};
      // Only the object ids go into the record; the chunk ids are dropped here.
      for (const auto& [objectid, chunk] : *missing) record.ObjectId.push_back(objectid);
      danglingObjChan_->Send(std::move(record));
    }
    // Comes after the send, so that once the wait group reaches zero every record is already in
    // the channel and it can be closed.
    wg_->Done();
  }

  std::string String() const override { return "{fileId:" + fileId_ + "}"; }

 private:
  std::string fileId_;
  platform::Chan<common::ObjectInfoFromDB>* danglingObjChan_;
  platform::WaitGroup* wg_;
  jorvsql::SqlDB* journal_;
  AccountCache* accounts_;
  common::Failures* failures_;
};

// The agent and its volume as the journal knows them: a name it does not
// know lists no files, which is no clean volume. Such a name is printed.
Error CheckVolumeKnown(jorvsql::SqlDB& journal, const VolumeScan& scan) {
  auto agent = journal.FindByAgentNameInAgentsListJournal(scan.host);
  if (!agent.ok()) {
    if (jorverr::HasCode(agent.err(), jorverr::ErrUnknownAgent)) {
      common::Print(platform::Sprintf("Agent name \"%s\" not found in JORV, volume \"%s\" not checked\n", scan.host,
                                      scan.volume));
    }
    // Every failed agent look-up ends the scan, but only an unknown name gets a printed line;
    // other errors are just returned.
    return agent.err();
  }
  auto known = journal.CheckPrimaryVolumeRefAgentID(scan.volume, agent->AgentID);
  if (!known.ok()) return known.err();
  if (!*known) {
    common::Print(
        platform::Sprintf("Volume name \"%s\" not found in JORV for agent name \"%s\"\n", scan.volume, scan.host));
    return jorverr::New(jorverr::ErrUnknownVolume, "Queried volume not found in JORV",
                        platform::Errorf("No tier of agent %q has the primary volume %q", scan.host, scan.volume));
  }
  return nullptr;
}

}  // namespace

// The returned error covers a scan that could not start or a page that could not be read. Trouble
// with single files or with report files shows only in failures, so a null return alone does not
// mean that everything was checked.
Error FindOrphanObjectsInDbForTier(const VolumeScan& scan, common::Failures& failures) {
  jorvsql::SqlDB& journal = *scan.journal;
  const std::string timestamp = common::TimeStampOf(std::chrono::system_clock::now());
  auto location = common::VolumeOrphanLocation(scan.reports_dir, scan.host, scan.volume, timestamp);
  if (!location.ok()) {
    failures.Add("scan not started", location.err());
    return location.err();
  }
  // Done before any thread starts, so these early returns have nothing to shut down.
  if (Error err = CheckVolumeKnown(journal, scan)) {
    failures.Add("scan not started", err);
    return err;
  }

  pool::WorkerPool checks(scan.workers);
  checks.Do("Cloud Check Tier");
  AccountCache accounts(journal);
  platform::Chan<common::ObjectInfoFromDB> records(1024, 256);
  common::OrphanObjectsFromDB header{scan.host, scan.volume, timestamp, {}};
  common::BatchedReport<common::OrphanObjectsFromDB> report(header, *location, "No Dangling object found");
  // The report is filled from this thread alone, which ends when the channel is closed and
  // drained.
  std::thread writer([&] {
    for (int64_t n = 0;; ++n) {
      auto record = records.Recv();
      if (!record) break;
      kxlog::Debugf("ReportDanglingFromDB: record %v, count %d\n", record->FileId, n);
      report.Add(std::move(*record));
    }
    // Evaluated after the channel has closed, when every task has finished and a failed page has
    // been counted. An earlier reading could claim an empty result for an incomplete scan.
    report.Finish(/*claim_empty=*/!failures.Any());
  });

  platform::WaitGroup files;
  Error err;
  for (int64_t offset = 0;; offset += jorvsql::kPageSize) {
    auto page = journal.GetFileIdsAssociateWithTier(scan.host, scan.volume, offset);
    if (!page.ok()) {
      kxlog::Errorf("Error while finding fileid for fileid host %v, volume %v, offset %d in db,  err: %v", scan.host,
                    scan.volume, offset, page.err());
      failures.Add("file ids not read", page.err());
      err = page.err();
      break;
    }
    // The end is recognised by an empty page, so a last page that is only partly filled is
    // followed by one more query.
    if (page->empty()) break;
    kxlog::Debugf("Fileids found from db %v", *page);
    for (auto& fileid : *page) {
      // Holds back the paging while too many files are unfinished, which limits the tasks waiting
      // in the pool.
      files.WaitBelow(scan.max_unfinished, scan.max_unfinished / 2);
      // Counted before the task is queued, since a worker could otherwise call Done before the
      // file was added.
      files.Add(1);
      if (Error e = checks.AddTask(std::make_shared<CheckForDanglingInDbForTier>(fileid, &records, &files, &journal,
                                                                                &accounts, &failures))) {
        // A task that was not accepted never runs, so its count is taken back here; without this
        // the wait below would not end.
        files.Done();
        failures.Add("files not checked completely", e);
      }
    }
  }
  // The files already handed out are checked and reported, also after a
  // failed page.
  files.Wait();
  records.Close();
  writer.join();
  // The tasks hold plain pointers to locals of this function, so the workers are stopped before it
  // returns.
  checks.Stop();
  // The count is read after the join, when the writer can no longer change it, and each unwritten
  // report file becomes one failure.
  for (int i = 0; i < report.failed_writes(); ++i) failures.Add("report files not written");
  return err;
}

}  // namespace kexointegrity::processor
