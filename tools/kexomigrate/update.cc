// --update and --opensearch: the post-upgrade update of the configuration
// store, Kafka and the search indices, and the copy of the search settings.
// Their flows use the search-engine client (microservices/common/analytics),
// the topic creation (shared/mq) and the volume listing (shared/vfs).
#include "tools/kexomigrate/internal.h"

namespace kexomigrate {

platform::Error updateCoreServices(const std::string&, const std::string&) { return NotAvailable("--update"); }

platform::Error updateOsInZk(const std::string&) { return NotAvailable("--opensearch"); }

}  // namespace kexomigrate
