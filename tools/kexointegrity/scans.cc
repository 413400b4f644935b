// The scan commands: the orphan searches in the cloud and in the journal,
// the deletion of reported orphans, the size comparison and the validation
// of entries. A run that failed anywhere ends with an error summary and
// status 1, whatever it printed before.
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/common/failures.h"
#include "tools/kexointegrity/common/report.h"
#include "tools/kexointegrity/kexointegrity.h"
#include "tools/kexointegrity/processor/cloud.h"
#include "tools/kexointegrity/processor/compare.h"
#include "tools/kexointegrity/processor/dbscan.h"
#include "tools/kexointegrity/processor/validate.h"

namespace kexointegrity {

using common::Print;
using platform::Sprintf;

int RunFindOrphanObjectsInCloud(const CommandOptions& o, RunContext& ctx) {
  common::Failures failures;
  processor::CloudScan scan;
  scan.account = o.account_name;
  scan.bucket = o.resource_name;
  scan.workers = o.concurrency;
  scan.start = ctx.start_time;
  scan.reports_dir = ctx.reports_dir;
  // The error is only printed here. The exit status comes from failures, which the scan fills
  // itself: an unknown account counts as one failure and gives 1, while a scan refused because a
  // migration is running counts none and gives 0.
  if (auto err = processor::ValidateTraceOfObjectInDBFromCloud(scan, failures)) {
    Print(Sprintf("Error finding orphan objects from the cloud: %v\n", err));
  }
  return failures.End();
}

int RunDeleteOrphanObjects(const CommandOptions& o, RunContext& ctx) {
  // "Completed" goes out before the first deletion.
  ctx.finish();
  common::Failures failures;
  // Nothing is returned, so failures alone carries the outcome of the deletion into the exit
  // status.
  processor::DeleteOrphanObjects(o.folder_path, o.concurrency, failures);
  return failures.End();
}

int RunFindOrphanObjectsInDb(const CommandOptions& o, RunContext& ctx) {
  // Taken once, because the same stamp goes into the report's body and into its file name, and the
  // two must agree.
  const std::string ts = common::TimeStampOf(std::chrono::system_clock::now());
  common::Failures failures;
  processor::AccountCache accounts(jorvsql::Instance());
  auto missing = processor::ListOrphanObjectsDB(o.file_id, jorvsql::Instance(), accounts);
  if (!missing.ok()) {
    kxlog::Errorf("Error while checking objects in cloud for given fileid: %s\n", missing.err());
    failures.Add("objects not checked", missing.err());
  }
  common::OrphanInfoForFile report{o.file_id, ts, {}};
  // A result can hold an error and a value together, so this is tested apart from ok(): orphans
  // found before a failure are still reported. The report is written even when there are none,
  // with an empty list.
  if (missing.has_value()) {
    for (const auto& [objectid, chunkid] : *missing) report.Orphans.push_back({objectid, chunkid});
  }
  if (auto err = common::WriteSingleReport(report, common::FileOrphanReportPath(ctx.reports_dir, ts))) {
    failures.Add("report files not written", err);
  }
  return failures.End();
}

int RunFindOrphanObjectsInDbForVolume(const CommandOptions& o, RunContext& ctx) {
  common::Failures failures;
  processor::VolumeScan scan;
  scan.host = o.host_name;
  scan.volume = o.volume_name;
  scan.workers = o.concurrency;
  scan.reports_dir = ctx.reports_dir;
  // As in the cloud scan, the error adds nothing to failures here; it goes to the log, and the
  // scan does its own counting.
  if (auto err = processor::FindOrphanObjectsInDbForTier(scan, failures)) {
    kxlog::Errorf("Error while checking objects in cloud for given fileid: %s\n", err);
  }
  return failures.End();
}

int RunCompareSize(const CommandOptions& o, RunContext&) {
  common::Failures failures;
  auto sizes = processor::CompareObjSize(o.file_id, failures);
  if (!sizes.ok()) {
    // A directory is an answer rather than a failure, hence status 0. It is recognised by the
    // exact error text, so wrapping or rewording that error would turn this case into a failure.
    if (sizes.err()->Error() == processor::kIsDirectory) {
      Print("file-id points to a directory, Size on cloud is 0.\n");
      return 0;
    }
    Print(Sprintf("Error while comparing size of file and corresponding object ids: %s\n", sizes.err()));
    failures.Add("sizes not compared", sizes.err());
  } else {
    // Sizes can be printed although something failed: with one chunk of 1024 bytes known and
    // another whose object is unknown, a volume size of 1024 prints as a match, and End() still
    // returns 1.
    Print(processor::PrintOutput(sizes->volume, sizes->cloud));
  }
  return failures.End();
}

int RunValidateEntriesInDb(const CommandOptions& o, RunContext&) {
  auto v = processor::ValidateFileIdInDb(o.file_id, o.concurrency);
  if (!v.ok()) {
    Print(Sprintf("Error while checking fileid in database: %s\n", v.err()));
    return 1;
  }
  if (!v->held) {
    Print(Sprintf("Fileid %v is not present in database \n", o.file_id));
    return 1;
  }
  Print(Sprintf("Fileid %v is  present in database \n", o.file_id));
  if (v->directory) {
    // Cuts the port off the host: "agent1:99" prints as "agent1". Without a colon find() gives
    // npos, and substr keeps the whole name.
    Print(Sprintf("Report available at server %v at location /var/opt/tolvar/log/kexoagent/integrity/\n",
                  v->agent.substr(0, v->agent.find(':'))));
  }
  return 0;
}

int RunValidateEntriesInVolume(const CommandOptions& o, RunContext& ctx) {
  common::Failures failures;
  auto held = processor::ValidateFileIdInVolume(o.file_id, o.concurrency, failures, ctx.reports_dir);
  // Only an error of the call as a whole ends here. Entries skipped or left unknown during the
  // walk are counted in failures, so the report's location is still printed and End() turns them
  // into status 1 afterwards.
  if (!held.ok()) {
    Print(Sprintf("Error while checking fileid in volume: %s\n", held.err()));
    return 1;
  }
  if (!*held) {
    Print(Sprintf("Fileid %v is not present in database. Cannot proceed. \n", o.file_id));
    return 1;
  }
  auto dir = common::ValidationReportDir(ctx.reports_dir, o.file_id);
  // The fallback puts no separator before the file id, so it relies on ctx.reports_dir ending in a
  // slash.
  Print("Report available at server at location " + (dir.ok() ? *dir : ctx.reports_dir + o.file_id + "/") + "\n");
  return failures.End();
}

}  // namespace kexointegrity
