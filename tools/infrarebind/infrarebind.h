// infrarebind: adds hosts to the installation's infrastructure node list, or
// replaces one host by another. The list comes from the ZK_URI line of the
// config file; the new list goes to the configuration store (search-engine
// and Kafka addresses), back into the config file and into the
// configuration status record.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace infrarebind {

inline constexpr const char* kConfigFile = "/etc/opt/tolvar/kexo/config";
inline constexpr const char* kStatusFile = "/etc/opt/tolvar/kexo/configurationStatus.json";
inline constexpr int kZooKeeperPort = 2282;
inline constexpr int kSearchPort = 9400;
inline constexpr int kKafkaPort = 9094;

// Where the run reads and writes, and the store it writes to; the defaults
// are the installation's.
struct Settings {
  std::string config_file = kConfigFile;
  std::string status_file = kStatusFile;
  std::function<platform::Error()> store_init;  // default: kxzk::InitKXZK
  std::function<platform::Error(const std::string&, std::string_view)> store_set;  // default: kxzk::SetConfigParam
};

// The hosts of the config file's last ZK_URI line: the text after its
// first "=" (up to a second one), ":2282" removed, split at commas, blanks
// trimmed, empty entries dropped. No ZK_URI line: no hosts.
std::vector<std::string> InfraNodesFromConfig(std::string_view config_text);

// "h1:port,h2:port,..."
std::string AddressList(const std::vector<std::string>& hosts, int port);

// The status record with zkURI, osURI and kafkaURI set, esURI dropped, as
// compact JSON with sorted keys.
platform::Result<std::string> UpdatedStatusRecord(std::string_view status_text,
                                                  const std::string& zk_list,
                                                  const std::string& os_list,
                                                  const std::string& kafka_list);

// Writes the new host list to the store, the config file and the status
// record, in that order; ZK_URI is set for the store and unset again. The
// two files are written under one termination hold
// (platform/base/termhold.h): SIGINT or SIGTERM leaves both old or both
// new.
platform::Error UpdateZK(const std::vector<std::string>& hosts, const Settings& settings,
                         std::ostream& out);

// The program: argv as started; results and usage on out, option errors and
// defaults on err. Returns the exit status.
int Main(const std::vector<std::string>& argv, const Settings& settings, std::ostream& out,
         std::ostream& err);

}  // namespace infrarebind
