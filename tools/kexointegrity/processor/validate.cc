/*
 * Checks journal entries against an agent's volume in two ways. ValidateFileIdInDb looks the entry
 * up and, for a directory, posts its path to the agent. ValidateFileIdInVolume walks the tree from
 * here: an entry task asks the agent about one path and, for an existing directory, hands on a
 * directory task, which hands on one entry task per child. The tasks share one Walk, whose counter
 * tells the caller when to close the report and stop the pools. Problems met during the walk are
 * counted in failures and do not stop it.
 */
#include "tools/kexointegrity/processor/validate.h"

#include <optional>

#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"
#include "shared/pool/pool.h"
#include "tools/kexointegrity/common/httpclient.h"

namespace kexointegrity::processor {

using platform::Error;
using platform::Result;

namespace {

// Indexed by VolumeStatus, so the order must match the enum's values. These words also go into the
// report entries.
const char* const kStatusText[] = {"exists", "not exists", "unknown"};

// One run of the volume walk: its two pools, the walk counter (every task
// counts the tasks it hands on before it ends itself, so the count reaches
// zero only when the whole walk has ended) and the report batch.
struct Walk {
  // Both pools get the full workers value, so it is not a limit on the two together. sources and
  // failures are kept by reference and must outlive the walk.
  Walk(int64_t workers, std::string report_dir, const TreeSources& sources, common::Failures& failures)
      : batch(std::move(report_dir)), sources(sources), failures(failures), directories(workers), files(workers) {}

  void InitValidateInVolume() {
    directories.Do("ValidateDirectoryInVolume");
    files.Do("FileExistsInVolume");
  }

  // The count goes up before the task is queued: a worker could otherwise finish it first and
  // bring the counter to zero while the walk is still running. A task that was not queued never
  // runs, so its count is taken back here, or Wait would never return.
  void Hand(pool::WorkerPool& pool, task::TaskPtr t) {
    counter.Add(1);
    if (Error err = pool.AddTask(std::move(t))) {
      counter.Done();
      failures.Add("entries not validated (not queued)", err);
    }
  }

  // Reading an entry failed: reported on standard output and counted.
  void EntryUnreadable(const std::string& fileid, const Error& err) {
    common::Print("Error obtaining meta data information for fileid \n" + fileid);
    kxlog::Errorf("Error obtaining metadata details for file. %s %v", fileid, err);
    failures.Add("entries not validated (journal entry unreadable)", err);
  }

  platform::WaitGroup counter;
  common::ValidationBatch batch;
  const TreeSources& sources;
  common::Failures& failures;
  // Last, so that their workers are gone before anything they use.
  pool::WorkerPool directories;
  pool::WorkerPool files;
};

class ValidateDirectoryInVolumeTaskT;

// One entry: its status on the volume, recorded in the batch; a directory
// that exists is expanded.
class ExistsInVolumeTaskT : public task::Task {
 public:
  // is_file: what the journal says of the entry when the caller read it
  // already; otherwise the task reads it when the entry exists.
  ExistsInVolumeTaskT(std::string agent, std::string path, std::string fileid, Walk* walk,
                      std::optional<bool> is_file = std::nullopt)
      : agent_(std::move(agent)), path_(std::move(path)), fileid_(std::move(fileid)), walk_(walk), is_file_(is_file) {}
  // Defined after ValidateDirectoryInVolumeTaskT, because it creates one and needs the complete
  // type; the two task types create each other.
  void Execute() override;
  std::string String() const override { return "{agent:" + agent_ + " path:" + path_ + " fileid:" + fileid_ + "}"; }

 private:
  std::string agent_, path_, fileid_;
  // Not owned. The Walk is a local of ValidateFileIdInVolume, which waits for the counter before
  // leaving, so a task must not touch it after its own Done.
  Walk* walk_;
  // Empty only for the entry the walk starts from; Expand passes the value for every child it
  // hands on.
  std::optional<bool> is_file_;
};

// One directory that exists on the volume: an entry task per child.
class ValidateDirectoryInVolumeTaskT : public task::Task {
 public:
  ValidateDirectoryInVolumeTaskT(std::string directoryid, std::string directoryPath, std::string agent, Walk* walk)
      : directoryid_(std::move(directoryid)),
        directoryPath_(std::move(directoryPath)),
        agent_(std::move(agent)),
        walk_(walk) {}
  // Expand has several ways out, so Done stands here, once, after all of them. By then the
  // children are already counted, and the counter cannot touch zero between parent and child.
  void Execute() override {
    Expand();
    walk_->counter.Done();
  }
  std::string String() const override {
    return "{directoryid:" + directoryid_ + " directoryPath:" + directoryPath_ + " agent:" + agent_ + "}";
  }

 private:
  void Expand() {
    jorvsql::SqlDB& journal = *walk_->sources.journal;
    for (int64_t offset = 0;; offset += jorvsql::kPageSize) {
      kxlog::Debug("Parent is ", directoryPath_, directoryid_);
      auto page = journal.GetChildrenFileIds(directoryid_, offset);
      if (!page.ok()) {
        kxlog::Errorf("Error %v while reading the children of directory %s (%s) at offset %d", page.err(),
                      directoryPath_, directoryid_, offset);
        // Children handed on from earlier pages are still checked; only the later pages are lost.
        walk_->failures.Add("directories not walked completely (children unreadable)", page.err());
        return;
      }
      if (page->empty()) return;
      kxlog::Debugf("Children are %+v", *page);
      for (const auto& child : *page) {
        kxalmsg::MetadataInfo entry;
        entry.FileID = child;
        if (Error err = journal.RetrievefromMetadataJournal(entry)) {
          // The rest of this directory is not walked.
          walk_->EntryUnreadable(child, err);
          return;
        }
        if (Error err = CheckPathName(entry.Name, "the journal name of fileid " + child)) {
          // Never asked of the agent; the walk goes on with the next child.
          kxlog::Errorf("Error %v while walking directory %s (%s)", err, directoryPath_, directoryid_);
          walk_->failures.Add("entries not validated (name refused in a volume path)", err);
          continue;
        }
        // The child's path extends the parent's, which saves a climb to the root per entry. The
        // volume suffix, if there is one, is carried down from the starting path:
        // "/media/duv/VOL1_CBV/dir" and "a.txt" give "/media/duv/VOL1_CBV/dir/a.txt".
        std::string path = directoryPath_ + "/" + entry.Name;
        kxlog::Debug("Adding exists task ", agent_, child, path);
        walk_->Hand(walk_->files, std::make_shared<ExistsInVolumeTaskT>(agent_, path, child, walk_, entry.Isfile));
      }
    }
  }

  std::string directoryid_, directoryPath_, agent_;
  Walk* walk_;
};

// Each way out must call Done exactly once, and only after any Hand and the batch entry. A
// directory that is missing or unknown is recorded itself, but its children are not visited and do
// not appear in the report.
void ExistsInVolumeTaskT::Execute() {
  kxlog::Debug("Got task ", fileid_, path_);
  VolumeStatus status = validatePathOnVolume(path_, agent_);
  kxlog::Debugf("Got file %s present on volume %v for file id %s", path_, kStatusText[status], fileid_);
  if (status == kExists) {
    if (!is_file_) {
      kxalmsg::MetadataInfo entry;
      entry.FileID = fileid_;
      // If this read fails, the entry is counted as a failure and gets no report line, although
      // the agent has confirmed the path.
      if (Error err = walk_->sources.journal->RetrievefromMetadataJournal(entry)) {
        walk_->EntryUnreadable(fileid_, err);
        walk_->counter.Done();
        return;
      }
      is_file_ = entry.Isfile;
    }
    if (!*is_file_) {
      kxlog::Debugf("file with file id %v is a directory with path %s. \n", fileid_, path_);
      walk_->Hand(walk_->directories,
                  std::make_shared<ValidateDirectoryInVolumeTaskT>(fileid_, path_, agent_, walk_));
    }
  } else if (status == kUnknown) {
    kxlog::Errorf("The status of %s (fileid %s) on agent %s is unknown", path_, fileid_, agent_);
    walk_->failures.Add("entries with status unknown (agent did not answer)");
  }
  walk_->batch.Add(common::FileEntry{fileid_, path_, kStatusText[status]});
  walk_->counter.Done();
}

}  // namespace

// Only an error whose text is exactly "Bad Request", which an answer of 400 gives, means that the
// path does not exist. Every other error gives kUnknown, so an agent that cannot be reached does
// not make files look missing.
VolumeStatus validatePathOnVolume(const std::string& path, const std::string& agent) {
  auto info = common::GetFileInfoFromAgentVolume(path, agent);
  VolumeStatus status = info.ok() ? kExists : info.err()->Error() == "Bad Request" ? kNotExists : kUnknown;
  kxlog::Debugf("Received task to validate file in volume %v and status %v", path, static_cast<int>(status));
  return status;
}

namespace {

// Whether the metadata journal holds the entry; both outcomes and a failure
// are logged.
Result<bool> Held(const std::string& fileid, const TreeSources& s) {
  auto held = s.journal->CheckFileId(fileid);
  if (!held.ok()) {
    kxlog::Errorf("Error while checking if fileid %v is present in core_metadata_journal table  %v \n", fileid,
                  held.err());
  } else if (!*held) {
    kxlog::Debugf("Fileid %v is not present in core_metadata_journal table \n", fileid);
  }
  return held;
}

}  // namespace

// Fills v step by step and returns it along with any error, so the caller can see how far the
// check came: held, then directory, then agent.
Result<DbValidation> ValidateFileIdInDb(const std::string& fileid, int64_t workers, const TreeSources& s) {
  DbValidation v;
  auto held = Held(fileid, s);
  if (!held.ok()) return Result<DbValidation>(v, held.err());
  // An entry the journal does not hold is a normal result, with held left as DbValidation sets it,
  // and not an error.
  if (!*held) return v;
  v.held = true;
  kxalmsg::MetadataInfo entry;
  entry.FileID = fileid;
  if (Error err = s.journal->RetrievefromMetadataJournal(entry)) {
    kxlog::Errorf("Error obtaining metadata details for file. %s %v", fileid, err);
    return Result<DbValidation>(v, err);
  }
  // For a regular file the journal lookup is the whole check; no agent is contacted.
  if (entry.Isfile) {
    kxlog::Debugf("Fileid %v is  present in core_metadata_journal table and is a regular file %s. \n", fileid,
                  entry.Name);
    return v;
  }
  v.directory = true;
  auto agent = s.journal->GetAgentFromFileID(fileid);
  if (!agent.ok()) {
    kxlog::Error("Error getting agent for file id ", fileid);
    return Result<DbValidation>(v, agent.err());
  }
  v.agent = *agent;
  auto path = GetPathfromDB(fileid, s);
  if (!path.ok()) {
    kxlog::Error("Error getting path for file id ", fileid);
    return Result<DbValidation>(v, path.err());
  }
  platform::json::Json body = platform::json::Json::object();
  body["file"] = *path;
  // Here workers is only passed on to the agent; this function starts no pool of its own.
  body["concurrency"] = workers;
  // Only the success of the post is looked at. The content of the reply is not used, so success
  // says nothing about what the agent found.
  auto reply = common::PostToAgent(v.agent, kDirIteratePath, body);
  if (!reply.ok()) {
    kxlog::Error("Error validating file id in database for file id ", fileid);
    return Result<DbValidation>(v, reply.err());
  }
  kxlog::Infof("Sent request to %v", v.agent);
  return v;
}

// The bool says whether the journal holds the entry, and it is set even when a later lookup fails.
// Returned errors come from the steps before the walk; once the walk starts, problems reach the
// caller only through failures.
Result<bool> ValidateFileIdInVolume(const std::string& fileid, int64_t workers, common::Failures& failures,
                                    const std::string& reports_dir, const TreeSources& s) {
  auto dir = common::ValidationReportDir(reports_dir, fileid);
  if (!dir.ok()) return Result<bool>(false, dir.err());
  Walk walk(workers, *dir, s, failures);

  auto held = Held(fileid, s);
  if (!held.ok()) return Result<bool>(false, held.err());
  if (!*held) return false;
  auto path = GetPathfromDB(fileid, s);
  if (!path.ok()) {
    kxlog::Errorf("Error while getting path for fileid %v %v \n", fileid, path.err());
    return Result<bool>(true, path.err());
  }
  auto agent = s.journal->GetAgentFromFileID(fileid);
  if (!agent.ok()) {
    kxlog::Errorf("Error getting agent for file id %v", fileid);
    return Result<bool>(true, agent.err());
  }
  walk.InitValidateInVolume();
  // Sent without is_file, so the task reads the journal itself once the agent confirms the path.
  // If this entry cannot be queued, Hand takes its count back and Wait returns at once.
  walk.Hand(walk.files, std::make_shared<ExistsInVolumeTaskT>(*agent, *path, fileid, &walk));
  // The order matters: at zero no task is left that could add to the batch or hand on work, so the
  // batch can be finished and then the pools stopped.
  walk.counter.Wait();
  walk.batch.Finish();
  walk.directories.Stop();
  walk.files.Stop();
  // Read after Finish, and added one at a time so that failures counts each failed write.
  for (int i = 0; i < walk.batch.failed_writes(); ++i) failures.Add("report files not written");
  return true;
}

}  // namespace kexointegrity::processor
