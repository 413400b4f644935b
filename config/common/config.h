// Reachability checks of the infrastructure services the health programs
// watch: the Kafka brokers, the search engine and the SQL database. Each
// check connects with the settings it is given, returns no error when the
// service answered as required (else the first failure), and closes what
// it opened. The checks may run in parallel threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/sql/driver.h"

struct rd_kafka_s;  // librdkafka's client

namespace common {

// The TLS client settings of the Kafka and search-engine checks: the
// trusted CAs (every certificate of the CA file that parses; possibly none), the
// client pair presented, peer chain and host name always verified, the TLS
// library's default protocol versions.
struct TLSClientConfig {
  std::string ca_pem;  // the certificates taken, PEM
  int ca_count = 0;
  std::string cert_file;
  std::string key_file;
};

// Reads the CA file (a failure is returned unchanged), takes its PEM
// certificates, and loads the certificate and key files as a pair.
platform::Result<TLSClientConfig> initTLS(const std::string& ca_file, const std::string& cert_file,
                                          const std::string& key_file);

// A Kafka client (librdkafka) connected to the brokers (a ","-separated
// list, given to the client as it is), TLS with tls when it is given: made
// and waited on until the cluster's metadata arrives. A failure after
// which waiting cannot help (all brokers down, TLS, authentication) ends
// the wait at once, else the time limit does. The client is destroyed with
// the last copy of the handle.
platform::Result<std::shared_ptr<rd_kafka_s>> ConnectKafka(const std::string& brokers, const TLSClientConfig* tls,
                                                          std::chrono::milliseconds timeout);

// Fetches the cluster's metadata from the brokers (a ","-separated list).
// TLS when secure is "yes" in any letter case.
platform::Error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                                 const std::string& ca_file, const std::string& cert_file,
                                 const std::string& key_file);

// The HTTP client settings of the search-engine checks: with tls, trusting
// exactly the CA file's certificates and presenting the pair (initTLS's
// failure is returned), no proxy; without, the default trust and the
// environment's proxy settings.
platform::Result<platform::http::ClientOptions> SearchEngineClientOptions(bool tls, const std::string& ca_file,
                                                                          const std::string& cert_file,
                                                                          const std::string& key_file);

// GET on the search engine: one address (answers 503 are tried again, up
// to five attempts 10 s apart), or a ","-separated list of hosts asked in
// order with the search-engine credential until one answers 200. HTTPS
// when secure is "yes" in any letter case.
platform::Error ValidateOSURI(const std::string& uri, const std::string& secure, const std::string& ca_file,
                              const std::string& cert_file, const std::string& key_file);

// The driver name ("mysql" or "mssql") and the server-level connection
// string (no database, no extra keywords, the host as given) for the
// settings. The string holds the password: never log it.
struct DBInfo {
  std::string driver;
  std::string conn_string;
};
platform::Result<DBInfo> getDBInfo(const std::string& address, const std::string& user,
                                   const std::string& password, const std::string& secure);

// Opens a server-level connection with the settings (no stored password
// is looked for) and pings it once; closed on every way out. TLS as for
// ValidateDBCred.
platform::Error PingDatabase(const std::string& address, const std::string& user, const std::string& password,
                             const std::string& secure, const std::string& ca_file, const std::string& cert_file,
                             const std::string& key_file);

// Connects to the database server and pings it. An empty password is
// taken from the stored credential DB_CRED. TLS when secure is exactly
// "yes" (on MySQL with the CA and the client pair given).
platform::Error ValidateDBCred(const std::string& address, const std::string& user, const std::string& password,
                               const std::string& secure, const std::string& ca_file,
                               const std::string& cert_file, const std::string& key_file);

// The search-engine credential ("user:password"): the environment variable
// OS_BASIC_AUTH, else the line OS_BASIC_AUTH=... of the installation's
// settings file. Missing: ErrConfigReadFailed naming the setting.
inline constexpr const char* kSettingsFile = "/etc/opt/tolvar/kexo/config";
platform::Result<std::string> SearchEngineCredential();

namespace testing {
// The pause between attempts of a search-engine host answering 503 (10 s);
// nullptr restores sleeping.
void SetRetryPause(std::function<void(std::chrono::milliseconds)> pause);
// The settings file read for OS_BASIC_AUTH.
void SetSettingsFilePath(const std::string& path);
// How long the Kafka check waits for the metadata (30 s).
void SetKafkaTimeout(std::chrono::milliseconds timeout);
// The ODBC driver under the database check (the real one when null).
void SetDBDriver(std::shared_ptr<platform::sql::Driver> driver);
// Loads the stored database password for an empty one: returns the
// key-pair failure, else fills password (left empty when none is stored).
void SetStoredPasswordLoader(std::function<platform::Error(std::string& password)> loader);
// Every seam back to the installation's behaviour.
void Reset();
}  // namespace testing

}  // namespace common
