// Connection settings: dialects, connection strings, the TLS profiles of
// MySQL connections, the private FreeTDS configuration of encrypted SQL
// Server connections, and the driver that applies them.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "microservices/common/db/dbconn/dbconn.h"
#include "platform/base/files.h"
#include "platform/base/hostport.h"
#include "platform/base/lookup.h"
#include "platform/base/fmt.h"
#include "platform/base/pem.h"
#include "platform/base/text.h"
#include "platform/process/process.h"
#include "platform/sql/connstring.h"
#include "platform/sql/errors.h"
#include "platform/sql/odbc.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/tlscipher/tlscipher.h"

namespace dbconn {

namespace sql = platform::sql;

namespace {

std::string Lower(const std::string& s) { return platform::AsciiLower(s); }

std::string Trim(const std::string& s) { return std::string(platform::TrimChars(s, " \t\r\n")); }

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct HostPort {
  std::string host;
  std::string port;
};

platform::Error BadMySQLAddress(const std::string& address) {
  return jorverr::Newf(jorverr::ErrInvalidInput, nullptr,
                       "Invalid database address %q: expected <host>:<port> with a host name, an IPv4 "
                       "address or an IPv6 address in brackets",
                       address);
}

// "<host>:<port>", the host a host name, an IPv4 address or an IPv6 address
// in brackets. Anything else is refused here, before any connection: the
// MySQL driver does not keep every character of a braced SERVER value, so
// an odd host could reach another server.
platform::Result<HostPort> ParseMySQLAddress(const std::string& address) {
  auto hp = platform::ParseHostPort(address);
  if (!hp.ok()) return BadMySQLAddress(address);
  return HostPort{std::move(hp->host), std::move(*hp->port)};
}

// "server=<host>;port=<port>" (keys in any case, blanks around pieces
// allowed); the port may be left out.
platform::Result<HostPort> ParseMSSQLAddress(const std::string& address) {
  HostPort hp;
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    std::string piece = address.substr(start, end - start);
    start = end + 1;
    size_t eq = piece.find('=');
    if (Trim(piece).empty()) continue;
    if (eq == std::string::npos) {
      return platform::Errorf("database address %q is not of the form server=<host>;port=<port>",
                              address);
    }
    std::string key = Lower(Trim(piece.substr(0, eq)));
    std::string value = Trim(piece.substr(eq + 1));
    if (key == "server") {
      hp.host = value;
    } else if (key == "port") {
      hp.port = value;
    } else {
      return platform::Errorf("database address %q is not of the form server=<host>;port=<port>",
                              address);
    }
  }
  if (hp.host.empty() || (!hp.port.empty() && !AllDigits(hp.port))) {
    return platform::Errorf("database address %q is not of the form server=<host>;port=<port>",
                            address);
  }
  return hp;
}

std::string Pair(const std::string& key, const std::string& value) {
  return key + "=" + sql::QuoteConnValue(value);
}

// Keys of the logical connection string that the layers' driver turns
// into driver settings.
constexpr const char* kProfileKey = "KEXOTLSPROFILE";
constexpr const char* kTdsCaKey = "KEXOTDSCAFILE";

// The keywords the connection rules set themselves, and the driver's own
// encryption, certificate and trust keywords, in the form Normalized gives:
// none of them may come from the stored extra keywords.
constexpr std::string_view kOwnKeywords[] = {
    // Set by BuildConnString and the layers' driver.
    "driver", "server", "servername", "port", "uid", "pwd", "database", "encryption", "kexotdscafile",
    "kexotlsprofile", "forcetls", "sslverify", "sslca", "sslcert", "sslkey", "tlsversion",
    // What would turn encryption or the certificate check off, or change
    // whom the certificate must come from.
    "encrypt", "trustservercertificate", "hostnameincertificate", "servercertificate", "cafile", "crlfile",
    "checkcertificatehostname", "checksslhostname"};

// Keywords that make the driver or the driver manager write files (the
// SQL Server driver's dump of the traffic, which it records after
// decryption; the driver manager's saved connection string) or take the
// settings and credentials from elsewhere (a data source, a file data
// source, the login of the running user).
constexpr std::string_view kOutsideKeywords[] = {
    "dumpfile", "dumpfileappend", "debugflags", "dsn", "filedsn", "savefile", "trustedconnection",
    "integratedsecurity"};

// Keywords the driver manager itself acts on when no data source is named:
// environment variables of the process (DMEnvAttr) and attributes of the
// driver's handles, set before the driver connects.
constexpr std::string_view kManagerKeywords[] = {"dmenvattr", "dmconnattr", "dmstmtattr"};

// The protocol versions a stored TDS_Version may name: those that can
// carry TLS. With 7.0 the driver sends the login without TLS even when
// encryption is required; older versions and "auto" fall back to them.
constexpr std::string_view kTdsVersions[] = {"7.1", "7.2", "7.3", "7.4"};

// A keyword compared as drivers compare them: letter case ignored, and
// blanks and "_" too, since the SQL Server driver knows some settings
// under several spellings ("ca file", "cafile").
std::string Normalized(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == ' ' || c == '\t' || c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

platform::Error BadConnParam(const std::string& why) {
  return jorverr::New(jorverr::ErrInvalidInput,
                      "The stored SQL Server connection keywords (dbconnparam) " + why);
}

// The stored extra keywords of SQL Server (dbconnparam): key=value parts
// separated by ";", taken as they stand. Control characters are refused
// anywhere (the driver manager skips some of them in front of a key, so a
// key could read differently to it and to this check), and so are braces
// (the driver and the driver manager read braced values differently, so a
// brace could hide a keyword from one of them) and a part that is not a
// key=value pair (the driver would read it together with the keyword after
// it). What is left around a key for its readers to skip is blanks, which
// Normalized drops. A part naming a keyword of kOwnKeywords,
// kOutsideKeywords or kManagerKeywords is refused, and a TDS_Version that is
// not one of kTdsVersions.
platform::Error CheckConnParam(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      return BadConnParam(platform::Sprintf(
          "may not hold control characters (bytes 0x00 to 0x1f and 0x7f): byte %d is 0x%02x",
          static_cast<int>(i + 1), static_cast<int>(c)));
    }
  }
  if (text.find_first_of("{}") != std::string_view::npos) {
    return BadConnParam("may not hold braces (\"{\" or \"}\")");
  }
  for (const std::string& part : platform::SplitAll(std::string(text), ';')) {
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    const std::string key(sql::ConnKey(part.substr(0, eq == std::string::npos ? part.size() : eq)));
    if (eq == std::string::npos || platform::TrimBlanks(key).empty()) {
      return BadConnParam(platform::Sprintf("hold %q, which is not a keyword=value pair", part));
    }
    const std::string shown(platform::TrimBlanks(key));
    const std::string norm = Normalized(key);
    for (auto own : kOwnKeywords) {
      if (norm == own) {
        return BadConnParam(platform::Sprintf("may not set %q: the connection sets it itself", shown));
      }
    }
    for (auto outside : kOutsideKeywords) {
      if (norm == outside) {
        return BadConnParam(platform::Sprintf(
            "may not set %q: it writes files or takes settings or credentials from elsewhere", shown));
      }
    }
    for (auto manager : kManagerKeywords) {
      if (norm == manager) {
        return BadConnParam(platform::Sprintf(
            "may not set %q: the driver manager would set environment variables or handle attributes from it",
            shown));
      }
    }
    if (norm == "tdsversion") {
      const std::string value = part.substr(eq + 1);
      bool known = false;
      for (auto v : kTdsVersions) known = known || value == v;
      if (!known) {
        return BadConnParam(platform::Sprintf(
            "may set %q only to 7.1, 7.2, 7.3 or 7.4 (the versions that carry TLS), not %q", shown, value));
      }
    }
  }
  return nullptr;
}

// key=value for a connection string of FreeTDS (QuoteTdsConnValue), or
// ErrInvalidInput naming the setting the value comes from. The error
// names no value.
platform::Result<std::string> TdsPair(const std::string& key, const std::string& value,
                                      const std::string& setting) {
  auto quoted = sql::QuoteTdsConnValue(value);
  if (!quoted) {
    return jorverr::New(jorverr::ErrInvalidInput,
                        "The " + setting +
                            " cannot be passed to the SQL Server driver: a value may not hold \"}\" together with "
                            "\";\", a \"{\" in front or blanks at its ends, nor a NUL character");
  }
  return key + "=" + *quoted;
}

// The setting a value of the connection string comes from, by its key
// (what BuildConnString and the layers' driver write under each key); any
// other key of a SQL Server string is one of the stored keywords.
std::string SettingOfKey(const std::string& key, DatastoreType t) {
  const std::string k = Lower(key);
  if (k == "server" || k == "servername" || k == "port") return "database address (dburi)";
  if (k == "uid") return "database user (dbuser or DB_USER)";
  if (k == "pwd") return "database password (DB_CRED or DB_PASS)";
  if (k == "database") return "database name";
  if (k == "sslca" || k == Lower(kTdsCaKey)) return "database CA file (dbclientca)";
  if (k == "sslcert") return "database client certificate (dbclientcert)";
  if (k == "sslkey") return "database client key (dbclientkey)";
  if (t == DatastoreMSSQL && !k.empty() && k != "driver") {
    return "stored SQL Server connection keywords (dbconnparam)";
  }
  return "database connection settings";
}

// The refusal of a string that one of its readers would take otherwise
// than it means (sql::CheckConnString): ErrInvalidInput naming the setting
// the characters come from.
platform::Error Refusal(const sql::ConnRefusal& found, DatastoreType t) {
  std::string why;
  switch (found.fault) {
    case sql::ConnFault::kNul:
      why = "it holds a NUL character, at which the driver would end the connection string";
      break;
    case sql::ConnFault::kSecondLibrary:
      why = platform::Sprintf("the connection string would name its driver or data source a second time (keyword %q)",
                              found.keyword);
      break;
    case sql::ConnFault::kUnmeantKeyword:
      why = platform::Sprintf(
          "the ODBC driver manager, which reads each character as one byte, would read its keyword %q there",
          found.keyword);
      break;
  }
  return jorverr::Newf(jorverr::ErrInvalidInput, nullptr, "The %s cannot be passed to the database driver: %s",
                       SettingOfKey(found.key, t), why);
}

// A FreeTDS connection string made safe to end: a braced last value is
// closed by ";".
std::string EndTdsString(std::string cs) {
  if (!cs.empty() && cs.back() == '}') cs += ';';
  return cs;
}

}  // namespace

DatastoreType DatastoreTypeOf(const std::string& address) {
  return address.find(':') != std::string::npos ? DatastoreMySQL : DatastoreMSSQL;
}

std::string getDriverName(DatastoreType t) { return t == DatastoreMSSQL ? "mssql" : "mysql"; }

bool ValidDatabaseName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::string QuoteIdentifier(const std::string& name, DatastoreType t) {
  const char open = t == DatastoreMSSQL ? '[' : '`';
  const char close = t == DatastoreMSSQL ? ']' : '`';
  std::string out(1, open);
  for (char c : name) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

std::string getCreateDBQuery(DatastoreType t, const std::string& database) {
  if (t == DatastoreMSSQL) {
    std::string text;
    for (char c : database) {
      text.push_back(c);
      if (c == '\'') text.push_back(c);
    }
    return "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'" + text + "') BEGIN CREATE DATABASE " +
           QuoteIdentifier(database, t) + " END";
  }
  return "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database, t);
}

platform::Error CheckMySQLAddress(const std::string& address) {
  auto hp = ParseMySQLAddress(address);
  return hp.ok() ? nullptr : hp.err();
}

platform::Result<std::string> BuildConnString(const ConnParams& p) {
  const bool secure = p.secure == "yes";
  std::string cs;
  if (p.dialect == DatastoreMySQL) {
    auto hp = ParseMySQLAddress(p.address);
    if (!hp.ok()) return hp.err();
    cs = Pair("DRIVER", kMySQLOdbcDriver) + ";" + Pair("SERVER", hp->host) + ";" +
         Pair("PORT", hp->port) + ";" + Pair("UID", p.user) + ";" + Pair("PWD", p.password);
    if (!p.database.empty()) cs += ";" + Pair("DATABASE", p.database);
    if (secure) {
      // TLS is forced and the server verified even before the profile's
      // files are applied by the layers' driver.
      cs += ";FORCETLS=1;SSLVERIFY=1;" + Pair(kProfileKey, kCustomTLSProfile);
    }
    if (auto found = sql::CheckConnString(cs)) return Refusal(*found, p.dialect);
    return cs;
  }
  auto hp = ParseMSSQLAddress(p.address);
  if (!hp.ok()) return hp.err();
  // Every value as FreeTDS and the driver manager both read it.
  struct Field {
    const char* key;
    const std::string& value;
    const char* setting;  // where the value comes from, for the error
    bool optional;        // left out when empty
  };
  const Field fields[] = {
      {"SERVER", hp->host, "database address (dburi)", false},
      {"PORT", hp->port, "database address (dburi)", true},
      {"UID", p.user, "database user (dbuser or DB_USER)", false},
      {"PWD", p.password, "database password (DB_CRED or DB_PASS)", false},
      {"DATABASE", p.database, "database name", true},
  };
  cs = std::string("DRIVER=") + kMSSQLOdbcDriver;
  for (const Field& f : fields) {
    if (f.optional && f.value.empty()) continue;
    auto pair = TdsPair(f.key, f.value, f.setting);
    if (!pair.ok()) return pair.err();
    cs += ";" + *pair;
  }
  // The stored keywords come before the encryption keywords and may not
  // name any keyword set here: a stored value can never switch TLS off.
  if (auto err = CheckConnParam(p.connparam)) return err;
  if (!p.connparam.empty() && p.connparam.front() != ';') cs += ';';
  cs += p.connparam;
  if (secure) {
    auto ca = TdsPair(kTdsCaKey, p.mssql_ca_file.empty() ? "system" : p.mssql_ca_file,
                      "database CA file (dbclientca)");
    if (!ca.ok()) return ca.err();
    cs += ";Encryption=require;" + *ca;
  }
  cs = EndTdsString(std::move(cs));
  if (auto found = sql::CheckConnString(cs)) return Refusal(*found, p.dialect);
  return cs;
}

HostResolver SystemResolver() { return platform::LookupHost; }

platform::Result<std::string> switchHostNameWithIp(const std::string& address, DatastoreType t,
                                                   const HostResolver& resolve) {
  if (t == DatastoreMSSQL) {
    // server=<host>;port=<port>: the host after the first piece's "=", the
    // port after the second piece's.
    size_t semi = address.find(';');
    std::string first = address.substr(0, semi);
    size_t eq = first.find('=');
    if (eq == std::string::npos || semi == std::string::npos) {
      return platform::Errorf("database address %q is not of the form server=<host>;port=<port>",
                              address);
    }
    std::string second = address.substr(semi + 1);
    second = second.substr(0, second.find(';'));
    size_t eq2 = second.find('=');
    if (eq2 == std::string::npos) {
      return platform::Errorf("database address %q is not of the form server=<host>;port=<port>",
                              address);
    }
    // Blanks around the values are allowed, as in the address itself.
    std::string host = Trim(first.substr(eq + 1));
    std::string port = Trim(second.substr(eq2 + 1));
    if (host.empty()) {
      return platform::Errorf("database address %q is not of the form server=<host>;port=<port>",
                              address);
    }
    auto addrs = resolve(host);
    if (!addrs.ok()) return addrs.err();
    if (addrs->empty()) return platform::Errorf("lookup %s: no such host", host);
    return "server=" + addrs->front() + ";port=" + port;
  }
  auto hp = ParseMySQLAddress(address);
  if (!hp.ok()) return hp.err();
  auto addrs = resolve(hp->host);
  if (!addrs.ok()) return addrs.err();
  if (addrs->empty()) return platform::Errorf("lookup %s: no such host", hp->host);
  return platform::JoinHostPort(addrs->front(), hp->port);
}

// ---------------------------------------------------------------------------
// TLS profiles

namespace {

std::mutex& ProfileMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, TLSProfile>& Profiles() {
  static std::map<std::string, TLSProfile> profiles;
  return profiles;
}

}  // namespace

void RegisterTLSProfile(const std::string& name, TLSProfile profile) {
  std::lock_guard<std::mutex> lock(ProfileMu());
  Profiles()[name] = std::move(profile);
}

std::optional<TLSProfile> LookupTLSProfile(const std::string& name) {
  std::lock_guard<std::mutex> lock(ProfileMu());
  auto it = Profiles().find(name);
  if (it == Profiles().end()) return std::nullopt;
  return it->second;
}

platform::Error SetupCustomTLSProfile(const std::string& ca_file, const std::string& cert_file,
                                      const std::string& key_file,
                                      const platform::Error& no_certs_err) {
  auto ca = platform::ReadFile(ca_file);
  if (!ca.ok()) {
    kxlog::LogFields{"ENCRYPT", "CRYPT", ca.err()}.Errorf("Unable to read Database CA cert - err:%v",
                                                          ca.err());
    return ca.err();
  }
  if (platform::PemCertificates(*ca).count == 0) {
    kxlog::LogFields{"ENCRYPT", "CRYPT", no_certs_err}.Errorf("Failed to Append certs from pem");
    return no_certs_err;
  }
  if (auto err = platform::LoadPemKeyPair(cert_file, key_file)) {
    kxlog::LogFields{"ENCRYPT", "CRYPT", err}.Errorf(
        "Unable to Load DB client cert and client key - err:%v", err);
    return err;
  }
  TLSProfile p;
  p.ca_file = ca_file;
  p.cert_file = cert_file;
  p.key_file = key_file;
  p.min_version = tlscipher::readTLSConfig("server").MinVersion;
  p.max_version = tlscipher::readTLSConfig("server").MaxVersion;
  RegisterTLSProfile(kCustomTLSProfile, std::move(p));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Private FreeTDS configuration

namespace {

// FreeTDS reads its configuration from the file FREETDSCONF names each time
// it connects. The file is an anonymous one in memory (memfd), named by its
// descriptor under /proc/self/fd: nobody else can reach it, and it is gone
// with the process however the process ends, so nothing is ever left on
// disk. The variable is set here, before main and so before any thread
// exists, and kept from children, in which that descriptor names nothing
// or something else. Sections are only ever appended, so a connection
// reading the file while another section is added still finds its own
// whole.
struct TdsConf {
  int fd = -1;
  std::string path;
  std::mutex mu;
  std::map<std::string, std::string> sections;  // name -> body
  off_t size = 0;
  bool own = false;  // the environment chose its own file

  TdsConf() {
    const char* env = std::getenv("FREETDSCONF");
    own = env && *env;
    if (own) return;
    fd = memfd_create("freetds.conf", MFD_CLOEXEC);
    if (fd < 0) return;
    path = "/proc/self/fd/" + std::to_string(fd);
    setenv("FREETDSCONF", path.c_str(), 1);
    platform::process::KeepFromChildren("FREETDSCONF=" + path);
  }
};

TdsConf& Tds() {
  static TdsConf conf;
  return conf;
}

// Made at load time (before main), so that the variable is set before any
// thread starts.
[[maybe_unused]] TdsConf& tds_at_start = Tds();

// A configuration value must stay on its line and be read whole.
bool ConfValueOk(const std::string& v) {
  constexpr std::string_view kCuts("\r\n;#\0", 5);
  return !v.empty() && v.find_first_of(kCuts) == std::string::npos;
}

// Writes (or finds) the section for an encrypted connection and returns
// its name.
platform::Result<std::string> TdsSection(const std::string& host, const std::string& port,
                                         const std::string& ca_file) {
  TdsConf& t = Tds();
  if (t.path.empty()) {
    return platform::NewError(
        t.own ? "sql: FREETDSCONF is set by the environment: the encrypted SQL Server connection's CA "
                "file and host-name check cannot be applied"
              : "sql: no private FreeTDS configuration could be made: the encrypted SQL Server "
                "connection's CA file and host-name check cannot be applied");
  }
  std::string host_only = host;
  std::string instance;
  size_t bs = host.find('\\');
  if (bs != std::string::npos) {
    host_only = host.substr(0, bs);
    instance = host.substr(bs + 1);
  }
  if (!ConfValueOk(host_only) || (!port.empty() && !ConfValueOk(port)) || !ConfValueOk(ca_file) ||
      (!instance.empty() && !ConfValueOk(instance))) {
    return platform::NewError("sql: SQL Server host, port or CA file holds characters FreeTDS cannot take");
  }
  std::string body = "\thost = " + host_only + "\n";
  if (!instance.empty()) body += "\tinstance = " + instance + "\n";
  if (!port.empty()) body += "\tport = " + port + "\n";
  body +=
      "\tencryption = require\n"
      "\tca file = " + ca_file + "\n"
      "\tcheck certificate hostname = yes\n"
      "\tconnect timeout = " + std::to_string(kConnectTimeout.count()) + "\n";
  std::lock_guard<std::mutex> lock(t.mu);
  for (const auto& [name, b] : t.sections) {
    if (b == body) return name;
  }
  std::string name = platform::Sprintf("kexo_db_%d", static_cast<int>(t.sections.size() + 1));
  std::string text = "[" + name + "]\n" + body;
  if (t.size == 0) text = "# Written by the database layers for this process only.\n" + text;
  for (size_t off = 0; off < text.size();) {
    ssize_t n = pwrite(t.fd, text.data() + off, text.size() - off, t.size + static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      // What was written of the section is cut off again.
      (void)!ftruncate(t.fd, t.size);
      return platform::Errorf("sql: writing the FreeTDS configuration: %s", std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  t.size += static_cast<off_t>(text.size());
  t.sections[name] = body;
  return name;
}

// Bits of MariaDB Connector/ODBC's TLSVERSION for a version range.
int TlsVersionBits(uint16_t min, uint16_t max) {
  int bits = 0;
  if (min <= tlscipher::VersionTLS11 && max >= tlscipher::VersionTLS11) bits |= 1;
  if (min <= tlscipher::VersionTLS12 && max >= tlscipher::VersionTLS12) bits |= 2;
  if (min <= tlscipher::VersionTLS13 && max >= tlscipher::VersionTLS13) bits |= 4;
  return bits;
}

class LayerDriver : public sql::Driver {
 public:
  explicit LayerDriver(std::shared_ptr<sql::Driver> inner) : inner_(std::move(inner)) {}

  // The inner driver's connection. A string that one of its readers would
  // take otherwise than it means is ErrInvalidInput naming the setting:
  // checked here before any of its values is used, and in the inner driver
  // for the TLS files added on the way.
  platform::Result<std::unique_ptr<sql::DriverConn>> Connect(const std::string& conn_string) override {
    auto refusal = [&conn_string](const sql::ConnRefusal& found) {
      std::string driver;
      for (const auto& [k, v] : sql::ParseConnString(conn_string)) {
        if (Lower(k) == "driver" && driver.empty()) driver = v;
      }
      return Refusal(found, driver == kMSSQLOdbcDriver ? DatastoreMSSQL : DatastoreMySQL);
    };
    if (auto found = sql::CheckConnString(conn_string)) return refusal(*found);
    auto conn = ConnectRewritten(conn_string);
    if (conn.ok()) return conn;
    if (const auto* refused = sql::AsConnRefusalError(conn.err())) return refusal(refused->found());
    return conn;
  }

 private:
  platform::Result<std::unique_ptr<sql::DriverConn>> ConnectRewritten(const std::string& conn_string) {
    auto pairs = sql::ParseConnString(conn_string);
    bool rewrite = false;
    for (const auto& [k, v] : pairs) {
      std::string lk = Lower(k);
      if (lk == Lower(kProfileKey) || lk == Lower(kTdsCaKey)) rewrite = true;
    }
    if (!rewrite) return inner_->Connect(conn_string);

    std::vector<std::pair<std::string, std::string>> out;
    std::string host, port, ca;
    bool tds = false;
    for (const auto& [k, v] : pairs) {
      std::string lk = Lower(k);
      if (lk == Lower(kProfileKey)) {
        auto profile = LookupTLSProfile(v);
        if (!profile) return platform::Errorf("sql: TLS profile %q is not registered", v);
        int bits = TlsVersionBits(profile->min_version, profile->max_version);
        if (bits == 0) {
          return platform::NewError("sql: the TLS policy allows no protocol version the MySQL driver supports");
        }
        out.emplace_back("SSLCA", profile->ca_file);
        out.emplace_back("SSLCERT", profile->cert_file);
        out.emplace_back("SSLKEY", profile->key_file);
        out.emplace_back("TLSVERSION", std::to_string(bits));
      } else if (lk == Lower(kTdsCaKey)) {
        tds = true;
        ca = v;
      } else if (lk == "server") {
        host = v;
        out.emplace_back(k, v);
      } else if (lk == "port") {
        port = v;
        out.emplace_back(k, v);
      } else {
        out.emplace_back(k, v);
      }
    }
    if (tds) {
      // The section carries host, port and the TLS settings; FreeTDS takes
      // either SERVER or SERVERNAME, not both.
      auto section = TdsSection(host, port, ca);
      if (!section.ok()) return section.err();
      std::vector<std::pair<std::string, std::string>> with_section;
      for (auto& kv : out) {
        std::string lk = Lower(kv.first);
        if (lk == "server") {
          with_section.emplace_back("SERVERNAME", *section);
        } else if (lk != "port") {
          with_section.push_back(std::move(kv));
        }
      }
      out = std::move(with_section);
    }
    std::string cs;
    for (const auto& [k, v] : out) {
      if (!cs.empty()) cs += ";";
      if (!tds) {
        cs += k + "=" + sql::QuoteConnValue(v);
        continue;
      }
      auto quoted = sql::QuoteTdsConnValue(v);
      if (!quoted) return platform::Errorf("sql: the value of %s cannot be passed to the SQL Server driver", k);
      cs += k + "=" + *quoted;
    }
    if (tds) cs = EndTdsString(std::move(cs));
    return inner_->Connect(cs);
  }

  std::shared_ptr<sql::Driver> inner_;
};

}  // namespace

std::string FreeTdsConfPath() { return Tds().path; }

namespace {
std::atomic<int64_t> connect_timeout_override_ms{0};
}  // namespace

std::chrono::milliseconds ConnectTimeout() {
  const int64_t ms = connect_timeout_override_ms.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return kConnectTimeout;
}

namespace testing {
void SetConnectTimeout(std::chrono::milliseconds limit) { connect_timeout_override_ms.store(limit.count()); }
}  // namespace testing

std::shared_ptr<sql::Driver> NewDriver(std::shared_ptr<sql::Driver> inner) {
  if (!inner) inner = sql::NewOdbcDriver({.connect_timeout = ConnectTimeout()});
  return std::make_shared<LayerDriver>(std::move(inner));
}

}  // namespace dbconn
