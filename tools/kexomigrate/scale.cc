// --scale, --count and --javaversion: scale-node registration, the document
// count of an index, and the Java version check.
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {

platform::Error migrateScaleServices(const std::string&, const std::string&) { return NotAvailable("--scale"); }

platform::Error GetDocumentCount(const std::string&, const std::string&, const std::string&) {
  return NotAvailable("--count");
}

int GetJavaVersion() {
  NotAvailable("--javaversion");
  return 1;
}

}  // namespace kexomigrate
