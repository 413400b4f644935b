/*
 * Keeps failure counts by kind in one mutex-guarded list and turns them into a run's closing text
 * and exit status. Add merges into the entry of the same name, Summary formats the list, and End
 * takes its status from whether that text is empty.
 */
#include "tools/kexointegrity/common/failures.h"

#include "platform/base/fmt.h"
#include "tools/kexointegrity/common/report.h"

namespace kexointegrity::common {

void Failures::Add(const std::string& kind, const platform::Error& err, int64_t count) {
  if (count <= 0) return;
  std::lock_guard lk(mu_);
  for (auto& k : kinds_) {
    if (k.name == kind) {
      k.count += count;
      // An earlier call may have counted this kind without an error, so the first real one is
      // kept.
      if (!k.first) k.first = err;
      return;
    }
  }
  kinds_.push_back(Kind{kind, count, err});
}

int64_t Failures::Total() const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& k : kinds_) n += k.count;
  return n;
}

std::string Failures::Summary() const {
  std::lock_guard lk(mu_);
  // Summed here because Total() would lock mu_ again.
  int64_t total = 0;
  for (const auto& k : kinds_) total += k.count;
  if (total == 0) return "";
  std::string text = platform::Sprintf(
      "Error summary: %d failure%s, the results are incomplete (details in "
      "/var/opt/tolvar/log/kexo/kexointegrity.log):\n",
      total, total == 1 ? "" : "s");
  for (const auto& k : kinds_) {
    text += platform::Sprintf("  %s: %d", k.name, k.count);
    if (k.first) text += platform::Sprintf(" (first: %v)", k.first);
    text += "\n";
  }
  return text;
}

int Failures::End(int ok_status) const {
  std::string summary = Summary();
  if (summary.empty()) return ok_status;
  Print(summary);
  return 1;
}

}  // namespace kexointegrity::common
