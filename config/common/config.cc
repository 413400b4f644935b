// The settings validators: Kafka, search engine, database.
#include "config/common/config.h"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/dbconn/dbconn.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/pause.h"
#include "platform/base/pem.h"
#include "platform/base/text.h"
#include "platform/http/http.h"
#include "platform/sql/odbc.h"
#include "platform/sql/sql.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace common {

namespace sql = platform::sql;
namespace http = platform::http;

namespace {

// ---- seams

struct Seams {
  // Guards the plain fields below, and every reader copies what it needs under the lock and then
  // works unlocked. The pause is the exception: it is set and called without this mutex.
  std::mutex mu;
  platform::PauseSeam pause;
  // The default here and the one for the Kafka timeout are repeated in testing::Reset, so a change
  // to either belongs in both places.
  std::string settings_file = kSettingsFile;
  std::chrono::milliseconds kafka_timeout{30000};
  std::shared_ptr<sql::Driver> db_driver;
  // Empty means LoadStoredPassword is used.
  std::function<platform::Error(std::string&)> password_loader;
};

// A function-local static is built on first use, and that construction is thread-safe. All callers
// share the one instance through the reference.
Seams& S() {
  static Seams s;
  return s;
}

// Compares byte by byte, so "YES" and "Yes" match "yes" while "yes " fails on length. The casts
// matter because tolower is undefined for a negative char.
bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string TrimBlanks(const std::string& s) { return std::string(platform::TrimChars(s, " \t\r\n")); }

std::vector<std::string> SplitComma(const std::string& s) { return platform::SplitAll(s, ','); }

std::string Base64(const std::string& in) { return platform::Base64Encode(in); }

}  // namespace

// ---------------------------------------------------------------------------
// TLS

platform::Result<TLSClientConfig> initTLS(const std::string& ca_file, const std::string& cert_file,
                                          const std::string& key_file) {
  auto ca = platform::ReadFile(ca_file);
  if (!ca.ok()) return ca.err();
  // Certificates that do not parse are passed over, as every client does.
  platform::PemBundle bundle = platform::PemCertificates(*ca);
  // The pair must load and match.
  if (auto err = platform::LoadPemKeyPair(cert_file, key_file)) return err;
  // The CA text is carried in memory, but the certificate and key stay as paths, so those two
  // files must still be there when a client loads them. A count of 0 is not an error here;
  // ConnectKafka turns it down.
  TLSClientConfig cfg;
  cfg.ca_pem = std::move(bundle.pem);
  cfg.ca_count = bundle.count;
  cfg.cert_file = cert_file;
  cfg.key_file = key_file;
  return cfg;
}

// ---------------------------------------------------------------------------
// Kafka

namespace {

// What the Kafka client reported while the check waited.
struct KafkaState {
  std::mutex mu;
  // Null until a failure that ends the wait is reported; from then on it keeps the first one.
  platform::Error fatal;
};

// The opaque pointer must be the KafkaState registered in ConnectKafka. Codes outside the list
// below are dropped, so a passing fault of one broker leaves the wait running until the deadline.
void KafkaError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* st = static_cast<KafkaState*>(opaque);
  auto code = static_cast<rd_kafka_resp_err_t>(err);
  // Failures after which waiting longer cannot help.
  if (code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || code == RD_KAFKA_RESP_ERR__SSL ||
      code == RD_KAFKA_RESP_ERR__AUTHENTICATION || code == RD_KAFKA_RESP_ERR__FATAL ||
      code == RD_KAFKA_RESP_ERR__INVALID_ARG) {
    std::lock_guard<std::mutex> lock(st->mu);
    // The first failure is kept because later ones, such as all brokers being down, often just
    // follow from it and would hide the cause.
    if (!st->fatal) st->fatal = platform::Errorf("kafka: %s: %s", rd_kafka_err2str(code), reason);
  }
}

// An empty callback in place of librdkafka's default logger, which would write to stderr.
void KafkaLog(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

// Builds a client and asks for cluster metadata until a broker answers, a fatal error is reported
// or the timeout runs out. A null tls leaves the security settings at the library's defaults. The
// caller owns the returned client.
platform::Result<std::shared_ptr<rd_kafka_s>> ConnectKafka(const std::string& brokers, const TLSClientConfig* tls,
                                                          std::chrono::milliseconds timeout) {
  char errstr[512];
  // Frees the configuration on every early return, up to the point where the client takes it over.
  std::unique_ptr<rd_kafka_conf_t, decltype(&rd_kafka_conf_destroy)> conf(rd_kafka_conf_new(),
                                                                         rd_kafka_conf_destroy);
  auto set = [&](const char* name, const std::string& value) -> platform::Error {
    if (rd_kafka_conf_set(conf.get(), name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return platform::Errorf("kafka: %s", errstr);
    }
    return nullptr;
  };
  if (tls) {
    // initTLS lets a bundle without a usable certificate through, so it is stopped here, before a
    // client exists.
    if (tls->ca_count == 0) return platform::NewError("kafka: x509: no trusted CA certificates");
    // The braced list makes all six calls before the loop body first runs; the loop then returns
    // the first error in list order.
    for (auto err : {set("security.protocol", "ssl"), set("ssl.ca.pem", tls->ca_pem),
                     set("ssl.certificate.location", tls->cert_file), set("ssl.key.location", tls->key_file),
                     set("enable.ssl.certificate.verification", "true"),
                     set("ssl.endpoint.identification.algorithm", "https")}) {
      if (err) return err;
    }
  }
  if (auto err = set("bootstrap.servers", brokers)) return err;

  // The client and the state its error callback fills live and go together.
  struct Holder {
    KafkaState state;
    rd_kafka_t* rk = nullptr;
    // The destructor body runs before the members are destroyed, so the client is gone before the
    // state its callback writes to. The pointer is null when creating the client failed.
    ~Holder() {
      if (rk) rd_kafka_destroy(rk);
    }
  };
  auto holder = std::make_shared<Holder>();
  // The opaque pointer and both callbacks have to be in the configuration before rd_kafka_new,
  // which takes it as it stands. The holder is on the heap, so the state's address stays valid
  // after this function returns.
  rd_kafka_conf_set_opaque(conf.get(), &holder->state);
  rd_kafka_conf_set_error_cb(conf.get(), KafkaError);
  rd_kafka_conf_set_log_cb(conf.get(), KafkaLog);

  // On failure the configuration still belongs to conf, which frees it; ownership passes only on
  // success. The producer sends no message here and serves just for the metadata request.
  holder->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (!holder->rk) return platform::Errorf("kafka: %s", errstr);
  conf.release();  // owned by the client now
  rd_kafka_t* rk = holder->rk;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked after an attempt, so even a timeout of 0 makes one request, and the
  // last request can overrun by about its own 500 ms. With 30000 ms and requests that each time
  // out, that is about 60 rounds.
  while (true) {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, nullptr, &md, 500);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      // The aliasing constructor hands out the raw client while sharing ownership of the holder,
      // so dropping the last copy runs ~Holder.
      return std::shared_ptr<rd_kafka_s>(holder, rk);
    }
    // Has to come before the check of fatal, which is filled by the callback run from this call.
    rd_kafka_poll(rk, 0);  // delivers the error callbacks
    {
      std::lock_guard<std::mutex> lock(holder->state.mu);
      if (holder->state.fatal) return holder->state.fatal;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return platform::Errorf("kafka: metadata: %s", rd_kafka_err2str(err));
    }
  }
}

// Passes once a broker has returned metadata; the client made for the check is dropped on return.
// Unless secure is "yes" in any letter case, the three files are not read.
platform::Error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                                 const std::string& ca_file, const std::string& cert_file,
                                 const std::string& key_file) {
  std::optional<TLSClientConfig> tls;
  if (EqualFold(secure, "yes")) {
    auto loaded = initTLS(ca_file, cert_file, key_file);
    if (!loaded.ok()) return loaded.err();
    tls = std::move(*loaded);
  }
  std::chrono::milliseconds timeout;
  {
    // Held just for the copy, since connecting can take the whole timeout.
    std::lock_guard<std::mutex> lock(S().mu);
    timeout = S().kafka_timeout;
  }
  // The list goes to the client as it is.
  auto client = ConnectKafka(brokers, tls ? &*tls : nullptr, timeout);
  return client.err();
}

// ---------------------------------------------------------------------------
// Search engine

platform::Result<std::string> SearchEngineCredential() {
  // The environment wins over the settings file, and a variable set to nothing counts as unset.
  const char* env = std::getenv("OS_BASIC_AUTH");
  if (env && *env) return std::string(env);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    path = S().settings_file;
  }
  // An unreadable file is treated like one without the setting: both end in the error below, which
  // names the path.
  auto text = platform::ReadFile(path);
  if (text.ok()) {
    std::string value = platform::SettingValue(*text, "OS_BASIC_AUTH");
    if (!value.empty()) return value;
  }
  return jorverr::New(jorverr::ErrConfigReadFailed,
                      "The search-engine credential OS_BASIC_AUTH is set neither in the environment nor in " +
                          path);
}

// Without TLS the file arguments are ignored and the proxy comes from the environment. With TLS
// the proxy is off and the given CA file replaces the system roots.
platform::Result<http::ClientOptions> SearchEngineClientOptions(bool tls, const std::string& ca_file,
                                                                const std::string& cert_file,
                                                                const std::string& key_file) {
  http::ClientOptions opts;
  if (!tls) {
    opts.proxy = http::ProxyMode::FromEnvironment;
    return opts;
  }
  auto cfg = initTLS(ca_file, cert_file, key_file);
  if (!cfg.ok()) return cfg.err();
  opts.tls.system_roots = false;
  opts.tls.ca_pem = cfg->ca_pem;
  opts.tls.client_cert_file = cfg->cert_file;
  opts.tls.client_key_file = cfg->key_file;
  opts.proxy = http::ProxyMode::None;
  return opts;
}

// A single host is asked without credentials and retried on 503. A comma-separated list is asked
// with credentials, one host after another with no retry, and passes at the first 200.
platform::Error ValidateOSURI(const std::string& uri, const std::string& secure, const std::string& ca_file,
                              const std::string& cert_file, const std::string& key_file) {
  const bool tls = EqualFold(secure, "yes");
  auto opts = SearchEngineClientOptions(tls, ca_file, cert_file, key_file);
  if (!opts.ok()) {
    kxlog::Error("Error while doing TLS init for opensearch", opts.err());
    return opts.err();
  }
  auto client = http::Client::New(*opts);
  if (!client.ok()) return client.err();
  const std::string scheme = tls ? "https://" : "http://";
  auto request = [&](const std::string& host, const std::string& auth) {
    http::Request req;
    req.method = "GET";
    req.url = scheme + host;
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    // Counted from each call, so every attempt and every host gets its own 300 seconds.
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    return (*client)->Do(req);
  };

  // The comma alone decides: "a:9200" is handled here, while "a:9200," already takes the list path
  // and needs a credential.
  if (uri.find(',') == std::string::npos) {
    for (int attempt = 1;; attempt++) {
      auto resp = request(uri, "");
      if (!resp.ok()) return resp.err();
      if (resp->status == 200) return nullptr;
      // Attempts 1 to 4 pause and try again, so a host that keeps answering 503 gets five requests
      // and 40 seconds of pauses before the failure below. Other statuses and failed requests end
      // the check at once.
      if (resp->status == 503 && attempt < 5) {
        S().pause(std::chrono::seconds(10));
        continue;
      }
      kxlog::Error("Response code from Opensearch:", resp->status);
      return platform::NewError("Opensearch validation failed");
    }
  }

  auto cred = SearchEngineCredential();
  if (!cred.ok()) {
    kxlog::Error("Search engine credential unavailable", cred.err());
    return cred.err();
  }
  const std::string auth = "Basic " + Base64(*cred);
  for (const auto& piece : SplitComma(uri)) {
    // "a:9200, b:9200" splits into a second piece with a leading blank, which would otherwise end
    // up inside the URL.
    std::string host = TrimBlanks(piece);
    auto resp = request(host, auth);
    if (!resp.ok()) {
      // A request that could not be formed points to a bad setting and is logged as an error; a
      // host that did not answer is logged at debug level, as the next one may.
      if (http::IsKind(resp.err(), http::ErrorKind::InvalidRequest)) {
        kxlog::Errorf("Error while creating request to opensearch ...  %s %v ", host, resp.err());
      } else {
        kxlog::Debugf("Request to opensearch failed...  %s ", resp.err());
      }
      continue;
    }
    if (resp->status == 200) return nullptr;
    kxlog::Errorf("Response code from opensearch: %v\n", resp->status);
  }
  // Reached when no host answered 200; the separate causes are in the log alone.
  return jorverr::New(jorverr::ErrOSInitFailed, "Opensearch validate request failed.");
}

// ---------------------------------------------------------------------------
// Database

platform::Result<DBInfo> getDBInfo(const std::string& address, const std::string& user,
                                   const std::string& password, const std::string& secure) {
  // The dialect derived from the address picks both the connection string and the driver name, so
  // the two always agree.
  dbconn::ConnParams p;
  p.dialect = dbconn::DatastoreTypeOf(address);
  p.address = address;
  p.user = user;
  p.password = password;
  p.secure = secure;
  auto cs = dbconn::BuildConnString(p);
  if (!cs.ok()) return cs.err();
  return DBInfo{dbconn::getDriverName(p.dialect), *cs};
}

namespace {

// The keys are initialised before the lookup of the encrypted value. Only a failure to initialise
// them is returned; when the lookup fails, password keeps the value it came with.
platform::Error LoadStoredPassword(std::string& password) {
  if (auto err = crypt::InitKeys(crypt::kDefaultKeyDir)) return err;
  auto stored = crypt::GetEncryptedFromZK("DB_CRED");
  if (stored.ok()) password = *stored;
  return nullptr;
}

}  // namespace

platform::Error ValidateDBCred(const std::string& address, const std::string& user, const std::string& password_in,
                               const std::string& secure, const std::string& ca_file,
                               const std::string& cert_file, const std::string& key_file) {
  // Copied so that the loader runs without the lock and may itself call the setters below.
  std::function<platform::Error(std::string&)> loader;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    loader = S().password_loader;
  }
  std::string password = password_in;
  // An empty password means the stored one is to be checked; a given one is used as it is and the
  // loader is not called.
  if (password.empty()) {
    if (auto err = loader ? loader(password) : LoadStoredPassword(password)) {
      kxlog::LogFields{"DATABASE", "VALIDATE", err}.Errorf(
          "Failed to validate certificate, needed to get dbcred already configured: %v", err);
      return err;
    }
  }
  return PingDatabase(address, user, password, secure, ca_file, cert_file, key_file);
}

platform::Error PingDatabase(const std::string& address, const std::string& user, const std::string& password,
                             const std::string& secure, const std::string& ca_file, const std::string& cert_file,
                             const std::string& key_file) {
  std::shared_ptr<sql::Driver> inner;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    inner = S().db_driver;
  }
  if (secure == "yes" && ca_file.empty() && cert_file.empty() && key_file.empty()) {
    const std::string text = "One or more input parameters are missing";
    kxlog::Error(text);
    return jorverr::New(jorverr::ErrInputError, text, platform::NewError(text));
  }
  auto info = getDBInfo(address, user, password, secure);
  if (!info.ok()) return info.err();
  // The profile is set up before the pool is opened, so that it is in place for the first
  // connection.
  if (secure == "yes" && dbconn::DatastoreTypeOf(address) == dbconn::DatastoreMySQL) {
    if (auto err = dbconn::SetupCustomTLSProfile(ca_file, cert_file, key_file,
                                                  platform::NewError("Failed to Append certs from pem"))) {
      return err;
    }
  }
  // One ping needs one connection.
  sql::PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  auto db = sql::DB::Open(dbconn::NewDriver(inner), info->conn_string, one);
  if (!db.ok()) {
    kxlog::Errorf("Unable to Open connection to DB - err:%v", db.err());
    return db.err();
  }
  // The verdict rests on this ping, and the pool is closed whichever way it goes.
  if (auto err = (*db)->Ping()) {
    kxlog::Errorf("Unable to ping context - err:%v", err);
    (*db)->Close();
    return err;
  }
  (*db)->Close();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Seams

namespace testing {

// Goes through the seam's own Set and does not take S().mu, as the retry loop calls the pause
// without it.
void SetRetryPause(std::function<void(std::chrono::milliseconds)> pause) { S().pause.Set(std::move(pause)); }
void SetSettingsFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().settings_file = path;
}
// Read at the start of each ValidateKafkaURI, so a check already waiting keeps its old timeout.
// Direct callers of ConnectKafka pass their own.
void SetKafkaTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().kafka_timeout = timeout;
}
void SetDBDriver(std::shared_ptr<sql::Driver> driver) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().db_driver = std::move(driver);
}
// The loader is used only when ValidateDBCred gets an empty password; an empty function brings
// back LoadStoredPassword.
void SetStoredPasswordLoader(std::function<platform::Error(std::string&)> loader) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().password_loader = std::move(loader);
}
// Puts back the initial values of Seams; a field added there needs a line here, or its test value
// carries over into the next test.
void Reset() {
  S().pause.Set(nullptr);
  std::lock_guard<std::mutex> lock(S().mu);
  S().settings_file = kSettingsFile;
  S().kafka_timeout = std::chrono::milliseconds(30000);
  S().db_driver = nullptr;
  S().password_loader = nullptr;
}

}  // namespace testing

}  // namespace common
