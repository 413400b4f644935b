// The tree commands: --get-path, --get-parent and --list-siblings. Each
// ends with status 0, also after a failure, which it prints; only a path
// that --get-path refuses to build (a journal name or a cloud-back suffix
// that cannot go into a volume path: see CheckPathName) ends with status 1.
#include "platform/base/fmt.h"
#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/common/report.h"
#include "tools/kexointegrity/kexointegrity.h"
#include "tools/kexointegrity/processor/tree.h"

namespace kexointegrity {

using common::Print;
using platform::Sprintf;

int RunGetPath(const CommandOptions& o, RunContext&) {
  auto r = processor::GetPathfromDBAndValidate(o.file_id);
  if (r.ok()) {
    Print(Sprintf("Full path for given fileid %v after successfully validating path on server %v:%v\n", o.file_id,
                  r->agent, r->path));
  } else if (r.has_value() && !r->path.empty()) {
    Print(Sprintf("Error while validating path on server for fileid %v: %s\n", o.file_id, r.err()) +
          Sprintf("Full path for given fileid %v in db\n", o.file_id) +
          Sprintf("Could not verify path %v on agent %v\n", r->path, r->agent));
  } else {
    Print(Sprintf("Error while getting name for fileid %v in database: %s\n", o.file_id, r.err()));
    // A name or suffix that cannot go into a volume path is refused
    // outright.
    if (platform::As<processor::RefusedPathName>(r.err())) return 1;
  }
  return 0;
}

int RunGetParent(const CommandOptions& o, RunContext& ctx) {
  const std::string ts = common::TimeStampOf(std::chrono::system_clock::now());
  auto parents = processor::GetParentID(o.file_id);
  if (!parents.ok()) {
    Print(Sprintf("Error %v while finding parent for fileid %v in table\n ", parents.err(), o.file_id));
    return 0;
  }
  (void)common::WriteSingleReport(common::ParentInfo{o.file_id, ts, *parents},
                                  common::ParentsReportPath(ctx.reports_dir, ts));
  return 0;
}

int RunListSiblings(const CommandOptions& o, RunContext& ctx) {
  const std::string ts = common::TimeStampOf(std::chrono::system_clock::now());
  auto r = processor::GetSiblingsInfo(o.file_id);
  if (!r.ok()) {
    kxlog::Debugf("Unable to get siblings info from DB  %s\n", r.err());
    Print(Sprintf("Unable to get siblings info for given fileid: %v, %v\n", o.file_id, r.err()));
    return 0;
  }
  if (r->children.empty()) {
    Print(Sprintf("There are no siblings for given fileid: %v\n", o.file_id));
    return 0;
  }
  Print(Sprintf("Number of Siblings: %d\n", r->children.size() - 1));
  common::SiblingsInfo report{o.file_id, r->parent, ts, {}};
  for (const auto& child : r->children) {
    if (child != o.file_id) report.Siblings.push_back(child);
  }
  (void)common::WriteSingleReport(report, common::SiblingsReportPath(ctx.reports_dir, ts));
  return 0;
}

}  // namespace kexointegrity
