// updateALL and obtainALL, the real program on a host before its first
// configuration. The tests build on each other and run in this order:
// failed first configurations, the first configuration, obtainALL, a
// re-configuration with a new server pair (the database turned TLS-only), a
// new database password, a parameter that cannot be written.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/files.h"
#include "tools/kexoconfig/sandbox_fixture.h"

namespace kexoconfig_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kParam = "/dransel/kexo/config/";
const std::string kAgentDefault = "/dransel/kexo/config/agentconfig/agtdefaultinfo";
const std::string kKeyFile = std::string(sandbox::kCredsDir) + "/.encKEXOKey";
const std::string kCredsFile = std::string(sandbox::kCredsDir) + "/.encKEXOCreds";

class Update : public SandboxSuite</*kInstallation=*/false> {
 protected:
  static std::string Param(const std::string& key) { return c_->sb.GetParam(key).value_or("<absent>"); }
  static bool KexoCoreExists() { return !c_->sb.mariadb().Sql("SHOW DATABASES LIKE 'KEXOCore'").empty(); }
};

TEST_F(Update, FailedFirstConfigurations) {
  sandbox::Sandbox& sb = c_->sb;
  struct Case {
    const char* name;
    Env changes;
    std::vector<std::string> out;  // texts of standard output
    std::vector<std::string> log;  // texts of kexoconfig.log
    bool certs_installed;          // what the run leaves behind
  } cases[] = {
      {"GATEWAY_SERVER missing",
       {{"GATEWAY_SERVER", ""}},
       {},
       {" One or more input parameters are missing, check the environment variables\n",
        " Config operation failed: ErrInputError: One or more input parameters are missing, check the "
        "environment variables\n"},
       true},
      {"LDAP_ADMIN_PASS missing",
       {{"LDAP_ADMIN_PASS", ""}},
       {"Validation of LDAP Credential failed:"},
       {" Config operation failed: ErrInvalidInputFormat: Incomplete ldap creds provided\n"},
       false},
      {"wrong LDAP password",
       {{"LDAP_ADMIN_PASS", "wrong-pw"}},
       {"Bind for admin failed"},
       {" Config operation failed: LDAP Result Code 49 \"Invalid credentials\""},
       false},
      {"search engine refusing",
       {{"ES_URI", "localhost:9400"}},  // scripted below to answer 401
       {"Error validating Elastic Search URI: localhost:9400, err:Auth failed"},
       {" Response code from ES: 401\n", " Config operation failed: Auth failed\n"},
       false},
      {"ZooKeeper unreachable",
       {{"ZK_URI", "localhost:2999"}},
       {"Error validating ZooKeeper URI: localhost:2999, err:"},
       {" Config operation failed: "},
       false},
      {"Kafka unreachable",
       {{"KAFKA_URI", "127.0.0.1:1"}},
       {"Error validating Kafka URI: 127.0.0.1:1, err:"},
       {" Config operation failed: kafka: "},
       false},
      {"MariaDB refusing the user",
       {{"DB_PASS", "wrong-pw"}},
       {"Failed in init auth DB", "Error initializing DB: kexodb, err:"},
       {" Config operation failed: "},
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* f : {sandbox::kServerCert, sandbox::kServerKey, sandbox::kRootCA}) fs::remove(sb.HostPath(f));
    c_->search->On("GET", "/", sandbox::Reply(std::string(k.name) == "search engine refusing" ? 401 : 200));
    auto r = c_->Kexoconfig({"-updateALL"}, With(k.changes), {"wrong-pw"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& text : k.out) EXPECT_THAT(r.out, HasSubstr(text));
    for (const std::string& text : k.log) EXPECT_THAT(c_->RunLog(), HasSubstr(text));
    EXPECT_EQ(sb.Exists(sandbox::kServerCert), k.certs_installed);
    EXPECT_EQ(sb.Exists(sandbox::kServerKey), k.certs_installed);
    EXPECT_EQ(sb.GetParam("kexokey").value_or(""), "");
    EXPECT_FALSE(sb.Exists(kKeyFile));
    EXPECT_FALSE(KexoCoreExists());
  }
  c_->search->On("GET", "/", sandbox::Reply(200));
}

TEST_F(Update, FirstConfiguration) {
  sandbox::Sandbox& sb = c_->sb;
  const testsupport::Pki& pki = sb.pki();
  // A host without the credentials directory: the run makes it before it
  // writes the key file and the credentials file into it.
  fs::remove_all(sb.HostPath(sandbox::kCredsDir));
  auto r = c_->Kexoconfig({"-updateALL"}, c_->FullEnv());
  ASSERT_EQ(r.status, 0) << r.out << r.err << c_->RunLog();
  struct stat creds {};
  ASSERT_EQ(stat(sb.HostPath(sandbox::kCredsDir).c_str(), &creds), 0);
  EXPECT_TRUE(S_ISDIR(creds.st_mode));
  EXPECT_EQ(creds.st_mode & 07777, 0700u);
  EXPECT_EQ(creds.st_uid, 0u);
  EXPECT_EQ(creds.st_gid, 0u);
  EXPECT_THAT(c_->RunLogMessages(),
              ::testing::IsSupersetOf({"Successfully updated all the config parameters", "Config operation succeeded!"}));
  EXPECT_EQ(c_->RunLogMessages().back(), "Config operation succeeded!");
  EXPECT_EQ(c_->RunLogMessages().end()[-2], "Successfully updated all the config parameters");

  // The auth tables, the first root administrator, the directory record.
  EXPECT_EQ(sb.Sql("SHOW TABLES LIKE 'auth%'"), "authconfig\nauthjwt\nauthroles\n");
  EXPECT_EQ(sb.Sql("SELECT adminName, adminDN, role, objectType FROM authroles"),
            "admin\tcn=admin,o=org\trootadmin\tuser\n");
  const std::string row = sb.Sql("SELECT ldapConfig FROM authconfig");
  EXPECT_THAT(row, HasSubstr(R"("host":"127.0.0.1:636")"));
  EXPECT_THAT(row, HasSubstr(R"("serverContext":"ou=servers,o=org","configServer":"gw1:8343")"));

  // The directory and the agents' default records.
  EXPECT_THAT(c_->ldap->Values(kServerContext, "kexohost-info").value_or(std::vector<std::string>{}),
              ElementsAre(R"({"ConfigServers":["gw1:8343"]})"));
  auto agents = nlohmann::json::parse(sb.GetNode(kAgentDefault).value_or("null"));
  EXPECT_EQ(agents["gatewayservers"], nlohmann::json::array({"gw1:8343"}));
  EXPECT_EQ(agents["agentisenabled"], "yes");
  EXPECT_TRUE(sb.GetNode("/dransel/kexo/config/agentconfig/scnrdefaultinfo").has_value());
  EXPECT_TRUE(sb.GetNode("/dransel/kexo/config/agentconfig/agtglobalinfo").has_value());
  EXPECT_EQ(sb.GetNode("/dransel/kexo/config/datascale/kexoserver"), "\"gw1:8343\"");

  // The certificates, new files with their modes.
  EXPECT_EQ(sb.ReadFile(sandbox::kRootCA), *platform::ReadFile(pki.ca_cert));
  EXPECT_EQ(sb.ReadFile(sandbox::kServerCert), *platform::ReadFile(pki.server_cert));
  EXPECT_EQ(sb.ReadFile(sandbox::kServerKey), *platform::ReadFile(pki.server_key));
  EXPECT_EQ(sb.Mode(sandbox::kRootCA), 0);
  EXPECT_EQ(sb.Mode(sandbox::kServerCert), 0);
  EXPECT_EQ(sb.Mode(sandbox::kServerKey), 0600);

  // The wrapped KEXO key in the store and in the key file; it unwraps with
  // the installed pair and opens the sealed database password.
  const std::string wrapped = Param("kexokey");
  EXPECT_GT(wrapped.size(), 200u);
  EXPECT_EQ(sb.ReadFile(kKeyFile), wrapped);
  EXPECT_EQ(Param("rsa"), "");
  EXPECT_EQ(sb.Unseal(Param("db_cred")), sb.db_password());
  EXPECT_EQ(sb.ReadFile(kCredsFile).rfind("DB_CRED=", 0), 0u);

  // The ZK_URI line and the ten parameters.
  EXPECT_EQ(sb.ReadFile(sandbox::kConfigFile),
            std::string("ZK_URI = localhost:2282\nZK_PASSWORD=") + sandbox::Sandbox::zk_password() + "\n");
  const std::pair<const char*, std::string> params[] = {
      {"dbuser", "kexodb"},        {"dburi", "127.0.0.1:3306"},     {"esuri", "localhost:9400"},
      {"essecuremode", "yes"},     {"kafkauri", c_->kafka->bootstrap()}, {"kafkasecuremode", "no"},
      {"clusterenabled", "no"},    {"ldapadmin", "cn=admin,o=org"}, {"ldaphost", "127.0.0.1:636"},
      {"ldapserverctx", "ou=servers,o=org"},
  };
  for (const auto& [key, value] : params) EXPECT_EQ(Param(key), value) << key;
}

TEST_F(Update, ObtainAll) {
  sandbox::Sandbox& sb = c_->sb;
  ASSERT_FALSE(Param("kexokey").empty()) << "needs the first configuration";
  auto r = c_->Kexoconfig({"-obtainALL"}, {{"ZK_URI", sandbox::kZkUri}});
  ASSERT_EQ(r.status, 0) << r.out << r.err << c_->RunLog();
  EXPECT_EQ(sb.ReadFile(kConfigOut), "DB_USER = kexodb\n"
                                     "DB_URI = 127.0.0.1:3306\n"
                                     "ES_URI = localhost:9400\n"
                                     "ES_SECURE_MODE = yes\n"
                                     "KAFKA_URI = " + c_->kafka->bootstrap() + "\n"
                                     "KAFKA_SECURE_MODE = no\n"
                                     "CLUSTER_ENABLED = no\n"
                                     "GATEWAY_SERVER = gw1:8343\n"
                                     "LDAP_ADMIN_DN = cn=admin,o=org\n"
                                     "LDAP_HOST = 127.0.0.1:636\n"
                                     "LDAP_SERVER_CONTEXT = ou=servers,o=org\n");
  EXPECT_THAT(c_->RunLog(), HasSubstr(" Successfully obtained all the config parameters\n"));
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(sb.Mode(kConfigOut), static_cast<int>(0666 & ~mask));

  // An empty search-engine address keeps its line, an empty LDAP host loses
  // it, and only the first of two gateway servers is written.
  const std::string agents = *sb.GetNode(kAgentDefault);
  auto two = nlohmann::ordered_json::parse(agents);
  two["gatewayservers"] = {"gw2:8343", "gw3:8343"};
  sb.SetNode(kAgentDefault, two.dump());
  sb.SetParam("esuri", "");
  sb.SetParam("ldaphost", "");
  r = c_->Kexoconfig({"-obtainALL"}, {{"ZK_URI", sandbox::kZkUri}});
  EXPECT_EQ(r.status, 0);
  const std::string out = sb.ReadFile(kConfigOut);
  EXPECT_THAT(out, HasSubstr("\nES_URI = \nES_SECURE_MODE"));
  EXPECT_THAT(out, HasSubstr("\nGATEWAY_SERVER = gw2:8343\nLDAP_ADMIN_DN = cn=admin,o=org\nLDAP_SERVER_CONTEXT"));
  sb.SetNode(kAgentDefault, agents);
  sb.SetParam("esuri", "localhost:9400");
  sb.SetParam("ldaphost", kLdapHost);

  // No configuration: without the RSA private key, or without the store.
  const std::string priv = sb.HostPath(std::string(sandbox::kCertsDir) + "/eprivatekey.pem");
  fs::rename(priv, priv + ".away");
  r = c_->Kexoconfig({"-obtainALL"}, {{"ZK_URI", sandbox::kZkUri}});
  fs::rename(priv + ".away", priv);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.ReadFile(kConfigOut), "");
  EXPECT_THAT(c_->RunLog(), HasSubstr(" No configuration found\n"));
  EXPECT_THAT(c_->RunLog(), HasSubstr(" Config operation succeeded!\n"));
  r = c_->Kexoconfig({"-obtainALL"}, {{"ZK_URI", "localhost:2999"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sb.ReadFile(kConfigOut), "");
  EXPECT_THAT(c_->RunLog(), HasSubstr(" No configuration found\n"));
}

TEST_F(Update, ReconfigurationWithANewServerPair) {
  sandbox::Sandbox& sb = c_->sb;
  ASSERT_FALSE(Param("kexokey").empty()) << "needs the first configuration";
  const std::string probe = sb.Seal("probe");
  const int32_t key_version = sb.NodeVersion(kParam + "kexokey").value_or(-1);
  const int32_t cred_version = sb.NodeVersion(kParam + "db_cred").value_or(-1);
  // From now on the database is reached over TLS only, with the installed
  // client pair.
  sb.mariadb().Sql(std::string("ALTER USER '") + sandbox::kDbUser + "'@'%' REQUIRE SSL;");
  sb.SetParam("dbsecure", "yes");
  sb.SetParam("dbclientca", sandbox::kRootCA);
  sb.SetParam("dbclientcert", sandbox::kServerCert);
  sb.SetParam("dbclientkey", sandbox::kServerKey);

  // No DB_PASS: the stored password connects the auth database.
  const testsupport::Leaf leaf = sb.IssueLeaf("kexoserver2", {"DNS:localhost", "IP:127.0.0.1"});
  auto r = c_->Kexoconfig({"-updateALL"}, With({{"DB_PASS", ""},
                                               {"CA_CERTIFICATE_PATH", ""},
                                               {"SERVER_CERTIFICATE_PATH", leaf.cert},
                                               {"SERVER_KEY_PATH", leaf.key}}));
  ASSERT_EQ(r.status, 0) << r.out << r.err << c_->RunLog();
  EXPECT_THAT(c_->RunLog(), HasSubstr(" A configuration already exists, it will be updated\n"));
  EXPECT_THAT(c_->RunLog(), HasSubstr(" Config operation succeeded!\n"));

  // The key was wrapped and stored once; the store, the key file and the
  // new pair agree, and what the old wrapping sealed still opens.
  EXPECT_EQ(sb.NodeVersion(kParam + "kexokey"), key_version + 1);
  EXPECT_EQ(sb.ReadFile(kKeyFile), Param("kexokey"));
  EXPECT_EQ(sb.ReadFile(sandbox::kServerCert), *platform::ReadFile(leaf.cert));
  EXPECT_EQ(sb.ReadFile(sandbox::kServerKey), *platform::ReadFile(leaf.key));
  EXPECT_EQ(sb.Mode(sandbox::kServerCert), 0);
  EXPECT_EQ(sb.Mode(sandbox::kServerKey), 0600);
  EXPECT_EQ(sb.Unseal(probe), "probe");
  EXPECT_EQ(sb.Unseal(Param("db_cred")), sb.db_password());
  EXPECT_EQ(sb.NodeVersion(kParam + "db_cred"), cred_version) << "the same password is not saved again";
  EXPECT_EQ(sb.Sql("SELECT COUNT(*) FROM authroles"), "1\n");
}

TEST_F(Update, NewDatabasePasswordOverTLS) {
  // The database takes only TLS connections now: a new password is checked
  // over TLS, as the auth database is reached, and saved.
  sandbox::Sandbox& sb = c_->sb;
  ASSERT_EQ(Param("dbsecure"), "yes") << "needs the re-configuration";
  const int32_t cred_version = sb.NodeVersion(kParam + "db_cred").value_or(-1);
  for (const std::string& password : {std::string("kx-NewDbPass2"), sb.db_password()}) {
    SCOPED_TRACE(password);
    sb.mariadb().Sql(std::string("ALTER USER '") + sandbox::kDbUser + "'@'%' IDENTIFIED BY '" + password + "';");
    auto r = c_->Kexoconfig({"-updateALL"}, With({{"DB_PASS", password}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err << c_->RunLog();
    EXPECT_EQ(sb.Unseal(Param("db_cred")), password);
  }
  EXPECT_EQ(sb.NodeVersion(kParam + "db_cred"), cred_version + 2);
}

TEST_F(Update, ParameterThatCannotBeWritten) {
  sandbox::Sandbox& sb = c_->sb;
  ASSERT_FALSE(Param("kexokey").empty()) << "needs the first configuration";
  sb.SetReadOnlyNode(kParam + "esuri", "old");
  sb.SetParam("ldaphost", "elsewhere:636");
  auto r = c_->Kexoconfig({"-updateALL"}, With({{"CLUSTER_ENABLED", "yes"}}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(c_->RunLog(), HasSubstr(" Error updating esuri: "));
  EXPECT_THAT(c_->RunLog(), HasSubstr(" Config operation failed: Failed updating the config parameters\n"));
  EXPECT_THAT(c_->RunLog(), Not(HasSubstr("Successfully updated all")));
  // The parameters after it were written all the same.
  EXPECT_EQ(Param("esuri"), "old");
  EXPECT_EQ(Param("clusterenabled"), "yes");
  EXPECT_EQ(Param("ldaphost"), kLdapHost);
  EXPECT_EQ(Param("ldapserverctx"), kServerContext);
}

TEST_F(Update, ConfigFileReachedThroughALinkOrMountedOnItsOwn) {
  sandbox::Sandbox& sb = c_->sb;
  ASSERT_FALSE(Param("kexokey").empty()) << "needs the first configuration";
  sb.DeleteNode(kParam + "esuri");  // writable again
  const std::string password = std::string("\nZK_PASSWORD=") + sandbox::Sandbox::zk_password() + "\n";
  const std::string stale = "ZK_URI=stale:2282" + password, fresh = "ZK_URI = localhost:2282" + password;
  const std::string config = sb.HostPath(sandbox::kConfigFile), shared = "/etc/opt/tolvar/shared/config";

  // Linked into place: the link stays, its target gets the line.
  sb.WriteFile(shared, stale, 0600);
  fs::remove(config);
  fs::create_symlink("../shared/config", config);
  auto r = c_->Kexoconfig({"-updateALL"}, With({}));
  EXPECT_EQ(r.status, 0) << r.out << r.err << c_->RunLog();
  EXPECT_EQ(fs::read_symlink(config), "../shared/config");
  EXPECT_EQ(sb.ReadFile(shared), fresh);
  EXPECT_EQ(sb.Mode(shared), 0600);
  fs::remove(config);

  // Mounted on its own: written in place.
  sb.WriteFile(sandbox::kConfigFile, "under the mount\n", 0600);
  const std::string mounted = sb.ScratchDir() + "/config";
  ASSERT_EQ(platform::WriteFileAtomic(mounted, stale, 0600), nullptr);
  r = c_->Kexoconfig({"-updateALL"}, With({}), {},
                     "mount --bind " + mounted + " " + sandbox::kConfigFile + " && \"$@\"");
  EXPECT_EQ(r.status, 0) << r.out << r.err << c_->RunLog();
  EXPECT_EQ(*platform::ReadFile(mounted), fresh);
  EXPECT_EQ(sb.ReadFile(sandbox::kConfigFile), "under the mount\n");

  // Mounted from a file system without room left: the longer file cannot
  // be written, the old one stays and the run fails after its other steps.
  std::string old = stale + "# " + std::string(4092 - stale.size() - 3, '-') + "\n";  // grown: a second page
  ASSERT_EQ(old.size(), 4092u);
  sb.WriteFile(sandbox::kConfigFile, old, 0600);
  const std::string after = sb.ScratchDir() + "/after";
  const std::string script = sandbox::OnFullFileSystem(sandbox::kConfigFile, after);
  r = c_->Kexoconfig({"-updateALL"}, With({}), {}, script);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(c_->RunLog(), HasSubstr(" Error updating ZK URI in config file: write /etc/opt/tolvar/kexo/config: "
                                      "No space left on device\n"));
  EXPECT_THAT(c_->RunLog(), HasSubstr(" Config operation failed: Failed updating the config parameters\n"));
  EXPECT_EQ(*platform::ReadFile(after), old);
  sb.WriteConfig();
}

}  // namespace
}  // namespace kexoconfig_test
