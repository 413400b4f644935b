// The run settings, the tool's log file and the command line, without
// servers.
#include <sys/stat.h>

#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.h"
#include "platform/base/timefmt.h"
#include "testsupport/testsupport.h"
#include "tools/kexoconfig/flows.h"

namespace kexoconfig {
namespace {

using ::testing::HasSubstr;

TEST(RunSettings, DefaultsAndLetterCase) {
  // Empty counts as unset; the two DNs are lower-cased, nothing else.
  std::map<std::string, std::string> env = {
      {"ES_SECURE_MODE", ""},
      {"KAFKA_SECURE_MODE", ""},
      {"CLUSTER_ENABLED", ""},
      {"LDAP_ADMIN_DN", "CN=Admin,O=Org"},
      {"LDAP_ADMIN_PASS", "PaSs"},
      {"LDAP_SERVER_CONTEXT", "OU=Servers,O=Org"},
      {"LDAP_HOST", "LDAP1:636"},
      {"GATEWAY_SERVER", "GW1"},
      {"DB_URI", "DB:3306"},
  };
  // The lookup answers from the map and gives "" for a name it lacks, so the variables of the
  // process running the test cannot change the result.
  RunSettings s = ReadRunSettings([&](const std::string& n) { return env.count(n) ? env[n] : ""; });
  EXPECT_EQ(s.es_secure_mode, "yes");
  EXPECT_EQ(s.kafka_secure_mode, "yes");
  EXPECT_EQ(s.cluster_enabled, "no");
  // CA, certificate and key paths are absent from the map, so these are the defaults that stay
  // when a lookup gives "".
  EXPECT_EQ(s.server_certificate_path, "/etc/opt/tolvar/kexo/certs/servercert.pem");
  EXPECT_EQ(s.server_key_path, "/etc/opt/tolvar/kexo/certs/serverkey.pem");
  EXPECT_EQ(s.ca_certificate_path, "/etc/opt/tolvar/kexo/certs/rootCAs/SSCert.pem");
  EXPECT_EQ(s.ldap_admin_dn, "cn=admin,o=org");
  EXPECT_EQ(s.ldap_admin_pass, "PaSs");
  EXPECT_EQ(s.ldap_server_context, "ou=servers,o=org");
  EXPECT_EQ(s.db_uri, "DB:3306");
  // The directory settings are filled from the fields above after lower-casing: the server context
  // arrives as "ou=servers,o=org", while the host keeps its capitals.
  EXPECT_EQ(s.ldap.Host, "LDAP1:636");
  EXPECT_EQ(s.ldap.ServerContext, "ou=servers,o=org");
  EXPECT_EQ(s.ldap.ConfigServer, "GW1");
  EXPECT_TRUE(s.ldap.ProxyDN.empty());
  EXPECT_TRUE(s.ldap.LoginContext.empty());
}

TEST(ConfigLog, LinesAreAppendedWithLocalTime) {
  testsupport::TempDir dir;
  const std::string path = dir.File("kexoconfig.log");
  // A line already in the file shows that opening the log appends and does not truncate.
  ASSERT_EQ(platform::WriteFileAtomic(path, "earlier line\n", 0644), nullptr);
  // Log times are local, so the zone is pinned: with UTC the fixed clock value prints unchanged as
  // 09:05:02 on a machine in any zone.
  setenv("TZ", "UTC", 1);  // before any thread of this test program
  tzset();
  {
    // The inner scope destroys the log before the file is read back. The injected clock gives the
    // lines the same time, so the whole file can be compared exactly.
    ConfigLog log(path, [] { return platform::UtcTime(2024, 3, 7, 9, 5, 2).value(); });
    // Println puts one space between its arguments and writes an error as its text and a number in
    // decimal.
    log.Println("Error validating DB:", platform::NewError("dial tcp: refused"));
    log.Println("Response code from ES:", 401);
    // Printf ends the line itself, although the format has no line break.
    log.Printf("Failed copying cert files %v", platform::NewError("x"));
    // A message that brings its own line break must not produce an empty line after it.
    log.Println("ends with its own line break\n");
  }
  EXPECT_EQ(*platform::ReadFile(path),
            "earlier line\n"
            "[KEXOConfig] 2024/03/07 09:05:02 Error validating DB: dial tcp: refused\n"
            "[KEXOConfig] 2024/03/07 09:05:02 Response code from ES: 401\n"
            "[KEXOConfig] 2024/03/07 09:05:02 Failed copying cert files x\n"
            "[KEXOConfig] 2024/03/07 09:05:02 ends with its own line break\n");

  // A log that cannot be opened loses its lines, nothing else.
  ConfigLog lost(dir.File("missing/kexoconfig.log"));
  EXPECT_FALSE(lost.open());
  // The directory "missing" is not created by the log. This call has no result to compare; the
  // test passes if writing to an unopened log returns normally.
  lost.Println("gone");
}

// The command line against recording actions.
class CommandLine : public ::testing::Test {
 protected:
  struct Outcome {
    int status;
    std::string out, err, log;
  };
  // Runs mainCode once with actions that note their names in ran_ in calling order. ran_ starts
  // empty on each call, but fail_ keeps its value until a test changes it.
  Outcome Parse(const std::vector<std::string>& args) {
    ran_.clear();
    auto record = [this](const char* name) {
      return [this, name]() -> platform::Error {
        ran_.push_back(name);
        // The name is recorded before the failure is decided, so a failing action still shows up
        // in ran_.
        return fail_ == name ? platform::NewError("check refused") : nullptr;
      };
    };
    Actions a;
    a.validateDB = record("validateDB");
    a.validateOS = record("validateOS");
    a.validateZK = record("validateZK");
    a.validateKAFKA = record("validateKAFKA");
    a.validateLDAP = record("validateLDAP");
    a.updateALL = record("updateALL");
    a.obtainALL = record("obtainALL");
    // The recorded text tells which value of update_all was passed. Failure is keyed on "CA" for
    // both values, so one setting of fail_ covers both options.
    a.before_ldap = [this](bool update_all) -> platform::Error {
      ran_.push_back(update_all ? "CA for updateALL" : "CA");
      return fail_ == "CA" ? platform::NewError("open ca.pem: No such file or directory") : nullptr;
    };
    // A fresh log name for each call keeps lines of earlier runs out of the text that is checked.
    const std::string path = dir_.File(testsupport::UniqueName("log"));
    std::ostringstream out, err;
    int status;
    {
      ConfigLog log(path);
      status = mainCode("kexoconfig", args, a, log, out, err);
    }
    auto text = platform::ReadFile(path);
    // An unreadable log is returned as "", the same as an empty one, so a check for an empty log
    // accepts both.
    return {status, out.str(), err.str(), text.ok() ? *text : ""};
  }
  testsupport::TempDir dir_;
  std::vector<std::string> ran_;
  std::string fail_;
};

TEST_F(CommandLine, ExactlyOneOption) {
  // Options are counted by the flags that end up true, not by the arguments. "-validateDB=false"
  // leaves its flag off, so "-validateOS" beside it is the single choice; a repeated "-updateALL"
  // sets the same flag twice and counts once. In "-updateALL updateALL -obtainALL" parsing ends at
  // the bare word, so "-obtainALL" is not seen.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ran;  // empty: the wrong-count path
  } cases[] = {
      {{}, {}},
      {{"-validateDB", "-validateOS"}, {}},
      {{"updateALL"}, {}},  // parsing stops at the first non-option
      {{"-updateALL", "updateALL", "-obtainALL"}, {"CA for updateALL", "updateALL"}},
      {{"-validateDB=false", "-validateOS"}, {"validateOS"}},
      {{"-updateALL", "-updateALL"}, {"CA for updateALL", "updateALL"}},
      {{"--obtainALL"}, {"obtainALL"}},
      {{"-validateLDAP=true"}, {"CA", "validateLDAP"}},
      {{"-validateZK"}, {"validateZK"}},
      {{"-validateKAFKA"}, {"validateKAFKA"}},
      {{"-validateDB"}, {"validateDB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Parse(c.args);
    // Comparing the whole vector checks the order too: the CA step must come before its action,
    // and must be absent for options that need no directory.
    EXPECT_EQ(ran_, c.ran);
    if (c.ran.empty()) {
      EXPECT_EQ(o.status, 1);
      // The prompt goes to standard output, while the list of options goes to standard error.
      EXPECT_EQ(o.out, "Please specify one valid option\n");
      EXPECT_THAT(o.err, HasSubstr("-updateALL\n    \tUpdate all details\n"));
      EXPECT_THAT(o.log, HasSubstr("Config operation failed: Invalid set of options\n"));
    } else {
      EXPECT_EQ(o.status, 0);
      // Success is silent on both streams; the log alone reports it.
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "");
      EXPECT_THAT(o.log, HasSubstr(" Config operation succeeded!\n"));
    }
  }
}

TEST_F(CommandLine, RefusedOptionsHelpAndFailures) {
  // An unknown option is refused during parsing, which gives status 2 and no log line. A wrong
  // number of known options gives 1 and is logged.
  Outcome o = Parse({"-validateAll"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("flag provided but not defined: -validateAll"));
  EXPECT_THAT(o.err, HasSubstr("Usage of kexoconfig:\n"));
  EXPECT_EQ(o.log, "");
  EXPECT_TRUE(ran_.empty());

  o = Parse({"-help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("-obtainALL\n    \tObtain all details\n"));
  EXPECT_TRUE(ran_.empty());

  fail_ = "validateOS";
  o = Parse({"-validateOS"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.log, HasSubstr(" Config operation failed: check refused\n"));
  EXPECT_THAT(o.log, ::testing::Not(HasSubstr("succeeded")));

  // A CA file that cannot be loaded ends the run before the action.
  fail_ = "CA";
  for (const char* option : {"-updateALL", "-validateLDAP"}) {
    o = Parse({option});
    EXPECT_EQ(o.status, 1) << option;
    // The single entry is the CA step; had the action run as well, there would be two.
    EXPECT_EQ(ran_.size(), 1u) << option;
    EXPECT_THAT(o.log, HasSubstr(" Config operation failed: open ca.pem: No such file or directory\n")) << option;
  }
}

}  // namespace
}  // namespace kexoconfig
