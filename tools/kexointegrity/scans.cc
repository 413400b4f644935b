// The scan commands: the orphan searches, the deletion of reported orphans,
// the size comparison and the validation of entries. Their flows come with
// the worker pool; until then each ends the run with status 1 and an error
// line in the log.
#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/kexointegrity.h"

namespace kexointegrity {

namespace {

int NotAvailable(const char* command) {
  kxlog::Errorf("command --%s is not available in this build", command);
  return 1;
}

}  // namespace

int RunDeleteOrphanObjects(const CommandOptions&, RunContext& ctx) {
  // "Completed" goes out before the first deletion.
  ctx.finish();
  return NotAvailable("delete-orphan-objects");
}

int RunFindOrphanObjectsInCloud(const CommandOptions&, RunContext&) {
  return NotAvailable("find-orphan-objects-in-cloud");
}

int RunFindOrphanObjectsInDb(const CommandOptions&, RunContext&) { return NotAvailable("find-orphan-objects-in-db"); }

int RunFindOrphanObjectsInDbForVolume(const CommandOptions&, RunContext&) {
  return NotAvailable("find-orphan-objects-in-db-for-volume");
}

int RunCompareSize(const CommandOptions&, RunContext&) { return NotAvailable("compare-size"); }

int RunValidateEntriesInDb(const CommandOptions&, RunContext&) { return NotAvailable("validate-entries-in-db"); }

int RunValidateEntriesInVolume(const CommandOptions&, RunContext&) {
  return NotAvailable("validate-entries-in-volume");
}

}  // namespace kexointegrity
