// The directory configuration against slapd (LDAPS, the test schema with
// kexohost-info, a read-only user), a private ZooKeeper over TLS for the
// agents' records and parameters, and MariaDB for the authconfig row.
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/auth/api/arest/arest.h"
#include "platform/base/files.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "shared/kxzk/kxzk.h"
#include "shared/kxzk/kxzk_testenv.h"
#include "testsupport/slapd/slapd.h"
#include "testsupport/testsupport.h"

namespace arest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using kxzk_testenv::RawDeleteTree;
using kxzk_testenv::RawGet;
using kxzk_testenv::RawPut;
using testsupport::Slapd;

// The log lines of the process, at debug level, in a file of their own.
const std::string& LogPath() {
  static testsupport::TempDir* dir = new testsupport::TempDir();
  static const std::string path = dir->File("kxlog.txt");
  return path;
}
const bool kLogSetUp = [] {
  kxlog::KxlogInit({std::fopen(LogPath().c_str(), "a"), "debug", "arest_test"});
  return true;
}();

std::string Message(const platform::Error& err) {
  const auto* e = jorverr::AsErrorT(err);
  return e ? e->Message() : "(not an ErrorT: " + platform::ErrorText(err) + ")";
}

class Directory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kxzk_testenv::Get(); }

  void SetUp() override {
    kxzk_testenv::Restore();
    RawDeleteTree(kxzk::kAgentConfigNode);
    RawDeleteTree(kxzk::kDatascaleNode);
    for (const char* p : {"ldaphost", "ldapserverctx"}) {
      kxzk_testenv::Raw().Delete(std::string(kxzk::kConfigNode) + "/" + p, -1);
    }

    m_ = &testsupport::SharedMariaDb();
    database_ = testsupport::UniqueName("arest");
    adb::sqlDb::Options o;
    o.database = database_;
    o.settings = dbconn::FixedSettings(
        {m_->host() + ":" + std::to_string(m_->port()), m_->root_user(), m_->root_password()});
    db_ = std::make_unique<adb::sqlDb>(o);
    ASSERT_EQ(db_->Init(), nullptr);
    testing::SetAuthDB(db_.get());

    testing::Reset();
    ASSERT_EQ(SetCAcertTLS(pki_.ca_cert), nullptr);
    conn_ = Bound(ldap_, Slapd::kAdminDN, Slapd::kAdminPassword);
  }
  void TearDown() override {
    testing::SetAuthDB(nullptr);
    m_->Sql("DROP DATABASE IF EXISTS " + database_);
  }

  static std::shared_ptr<Connection> Bound(const Slapd& server, const char* dn, const char* password) {
    auto c = dial(server.hostport());
    EXPECT_TRUE(c.ok()) << platform::ErrorText(c.err());
    if (!c.ok()) return nullptr;
    EXPECT_EQ((*c)->SimpleBind(dn, password), nullptr);
    return *c;
  }

  static std::string Agent(const std::string& name) { return std::string(kxzk::kAgentConfigNode) + "/" + name; }

  std::vector<std::string> HostInfo(const std::string& dn) const {
    auto v = ldap_.Values(dn, kHostInfoAttribute);
    return v ? *v : std::vector<std::string>{"(no entry)"};
  }
  static adb::LDAPConfig Next(std::string host, std::string ctx, std::string gateway) {
    adb::LDAPConfig c;
    c.Host = std::move(host);
    c.ServerContext = std::move(ctx);
    c.ConfigServer = std::move(gateway);
    return c;
  }
  std::optional<adb::LDAPConfig> Stored() {
    auto got = db_->GetLdapConfigDB();
    EXPECT_TRUE(got.ok()) << platform::ErrorText(got.err());
    return got.ok() ? *got : std::nullopt;
  }
  static std::string Log() { return platform::ReadFile(LogPath()).value_or(""); }

  const testsupport::Pki& pki_ = testsupport::SharedPki();
  Slapd& ldap_ = testsupport::SharedSlapd();
  const testsupport::MariaDb* m_ = nullptr;
  std::string database_;
  std::unique_ptr<adb::sqlDb> db_;
  std::shared_ptr<Connection> conn_;
};

constexpr const char* kGw1Info = R"({"ConfigServers":["gw1:8343"]})";

TEST_F(Directory, ConfigurationServerIsRecordedEverywhere) {
  const std::string ctx = ldap_.AddContext(testsupport::UniqueName("servers"));
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next(ldap_.hostport(), ctx, "gw1")), nullptr);

  // The agents' records, once as the store's raw bytes, and read back by
  // the store's own code.
  EXPECT_EQ(RawGet(Agent("agtdefaultinfo")),
            R"({"version":2,"fdn":"","id":"","gatewayservers":["gw1:8343"],"dataservers":null,)"
            R"("agentisenabled":"yes","agtport":"8000","rcagtport":"","scanport":"","loglvl":"Error",)"
            R"("throttleenabled":"no","throttleduration":60,"Throttlefilelimit":60,"IsOfflineModeActive":"no"})");
  auto global = kxzk::GetAgtGlobalInfo();
  ASSERT_TRUE(global.ok() && global->found);
  EXPECT_EQ(global->value.Version, 2);
  EXPECT_EQ(global->value.AllowDataInSecure, "no");
  auto scan = kxzk::GetDefaultScanInfo();
  ASSERT_TRUE(scan.ok() && scan->found);
  EXPECT_EQ(scan->value.Version, 1);
  EXPECT_EQ(scan->value.IncrementalScan, "no");
  EXPECT_EQ(RawGet(std::string(kxzk::kDatascaleNode) + "/kexoserver"), "\"gw1:8343\"");

  // The directory, the parameters, the authconfig row and the current
  // configuration.
  EXPECT_EQ(HostInfo(ctx), std::vector<std::string>{kGw1Info});
  EXPECT_EQ(*kxzk::GetConfigParam("ldaphost"), ldap_.hostport());
  EXPECT_EQ(*kxzk::GetConfigParam("ldapserverctx"), ctx);
  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Host, ldap_.hostport());
  EXPECT_EQ(stored->ServerContext, ctx);
  EXPECT_EQ(stored->ConfigServer, "gw1:8343");
  auto state = CurrentState();
  EXPECT_EQ(state.current.ConfigServer, "gw1:8343");
  EXPECT_EQ(state.tls.server_name, "127.0.0.1");
  EXPECT_THAT(Log(), HasSubstr("Successfully updated LDAP config."));

  // The same values again leave the directory as it was; a configuration
  // server with a port of its own keeps it.
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next(ldap_.hostport(), ctx, "gw1")), nullptr);
  EXPECT_EQ(HostInfo(ctx), std::vector<std::string>{kGw1Info});
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", "", "gw1:9443")), nullptr);
  EXPECT_EQ(HostInfo(ctx), std::vector<std::string>{R"({"ConfigServers":["gw1:9443"]})"});
  EXPECT_EQ(RawGet(std::string(kxzk::kDatascaleNode) + "/kexoserver"), "\"gw1:9443\"");
  auto def = kxzk::GetDefaultAgtInfo();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->value.GatewayServers, std::vector<std::string>{"gw1:9443"});
  EXPECT_EQ(Stored()->ConfigServer, "gw1:9443");
}

TEST_F(Directory, StoredAgentRecordsAreKeptOrRewritten) {
  const std::string ctx = ldap_.AddContext(testsupport::UniqueName("servers"));
  RawPut(kxzk::kAgentConfigNode, "");
  RawPut(Agent("agtglobalinfo"), R"({"version":7,"fdn":"f","useinsecure":"yes"})");
  RawPut(Agent("agtdefaultinfo"),
         R"({"version":1,"fdn":"x","id":"i","gatewayservers":["old:1"],"dataservers":["d1","d2"],)"
         R"("agentisenabled":"no","agtport":"9","rcagtport":"7","scanport":"6","loglvl":"Debug",)"
         R"("throttleenabled":"yes","throttleduration":5,"Throttlefilelimit":5,"IsOfflineModeActive":"yes"})");
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", ctx, "gw1")), nullptr);
  EXPECT_EQ(RawGet(Agent("agtglobalinfo")), R"({"version":7,"fdn":"f","useinsecure":"yes"})");
  EXPECT_EQ(RawGet(Agent("agtdefaultinfo")),
            R"({"version":2,"fdn":"","id":"","gatewayservers":["gw1:8343"],"dataservers":null,)"
            R"("agentisenabled":"no","agtport":"8000","rcagtport":"","scanport":"","loglvl":"Error",)"
            R"("throttleenabled":"no","throttleduration":60,"Throttlefilelimit":60,"IsOfflineModeActive":"no"})");
  // No host given: ldaphost is not written.
  EXPECT_FALSE(RawGet(std::string(kxzk::kConfigNode) + "/ldaphost").has_value());
}

TEST_F(Directory, ContextMoves) {
  const std::string a = ldap_.AddContext(testsupport::UniqueName("ctxa"));
  const std::string b = ldap_.AddContext(testsupport::UniqueName("ctxb"));
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", a, "gw1")), nullptr);
  ASSERT_EQ(HostInfo(a), std::vector<std::string>{kGw1Info});

  // To b: b gets the value, a loses the attribute.
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", b, "")), nullptr);
  EXPECT_EQ(HostInfo(a), std::vector<std::string>{});
  EXPECT_EQ(HostInfo(b), std::vector<std::string>{kGw1Info});
  EXPECT_EQ(*kxzk::GetConfigParam("ldapserverctx"), b);
  EXPECT_EQ(Stored()->ServerContext, b);

  // The same context in capitals counts as a move, and the entry keeps the
  // attribute.
  std::string upper = b;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", upper, "")), nullptr);
  EXPECT_EQ(HostInfo(b), std::vector<std::string>{kGw1Info});
  EXPECT_EQ(Stored()->ServerContext, upper);

  // Away from a context that is gone: the add and the delete on it fail
  // and are passed over.
  ldap_.Modify("dn: " + b + "\nchangetype: delete\n");
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", a, "")), nullptr);
  EXPECT_EQ(HostInfo(a), std::vector<std::string>{kGw1Info});
  EXPECT_EQ(Stored()->ServerContext, a);
}

TEST_F(Directory, AdministratorWithoutRights) {
  const std::string a = ldap_.AddContext(testsupport::UniqueName("ctxa"));
  const std::string b = ldap_.AddContext(testsupport::UniqueName("ctxb"));
  auto reader = Bound(ldap_, Slapd::kReaderDN, Slapd::kReaderPassword);
  ASSERT_NE(reader, nullptr);

  // A context the user may not write.
  auto err = UpdateLdapConfig(*reader, Next("", a, "gw1"));
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrAccessDenied)) << platform::ErrorText(err);
  EXPECT_EQ(Message(err), "Failed to configure, user doesn't have sufficient rights");
  EXPECT_EQ(HostInfo(a), std::vector<std::string>{});
  EXPECT_FALSE(Stored().has_value());

  // Moving away from a context the user may not write: nothing changes in
  // the directory; the agents' records were written before.
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", a, "gw1")), nullptr);
  err = UpdateLdapConfig(*reader, Next("", b, "gw2"));
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrAccessDenied));
  EXPECT_THAT(Log(), HasSubstr("Failed to configure: User has insufficient rights on : " + a));
  EXPECT_EQ(HostInfo(a), std::vector<std::string>{kGw1Info});
  EXPECT_EQ(HostInfo(b), std::vector<std::string>{});
  EXPECT_EQ(RawGet(std::string(kxzk::kDatascaleNode) + "/kexoserver"), "\"gw2:8343\"");
  EXPECT_EQ(Stored()->ServerContext, a);

  // Nothing given: the probe finds out as well.
  err = UpdateLdapConfig(*reader, Next("", "", ""));
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrAccessDenied));
  EXPECT_THAT(Log(), HasSubstr("Failed to configure: User has insufficient rights\""));
}

TEST_F(Directory, HostOnlyOrNothingGiven) {
  // Nothing given and nothing stored: the probe on the empty DN is passed
  // over, nothing is stored.
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", "", "")), nullptr);
  EXPECT_FALSE(Stored().has_value());

  // Only a host: the stored context is probed (its value being there
  // already is passed over); the host and the row are stored.
  const std::string ctx = ldap_.AddContext(testsupport::UniqueName("servers"));
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next("", ctx, "gw1")), nullptr);
  ASSERT_EQ(kxzk::SetConfigParam("ldaphost", "before"), nullptr);
  ASSERT_EQ(UpdateLdapConfig(*conn_, Next(ldap_.hostport(), "", "")), nullptr);
  EXPECT_EQ(*kxzk::GetConfigParam("ldaphost"), ldap_.hostport());
  EXPECT_EQ(HostInfo(ctx), std::vector<std::string>{kGw1Info});
  EXPECT_EQ(Stored()->Host, ldap_.hostport());

  // A host that cannot be reached, or that is not one host:port (a second
  // URI would take the bind in clear): ErrInputError, nothing written.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  for (const std::string& host :
       {nowhere, "nohost.invalid:636 ldap://" + ldap_.hostport(), std::string("127.0.0.1")}) {
    SCOPED_TRACE(host);
    auto err = UpdateLdapConfig(*conn_, Next(host, ctx, "gw9"));
    EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInputError));
    EXPECT_EQ(Message(err), "Couldn't connect to specified ldap host:" + host);
    EXPECT_EQ(Stored()->Host, ldap_.hostport());
    EXPECT_EQ(RawGet(std::string(kxzk::kDatascaleNode) + "/kexoserver"), "\"gw1:8343\"");
  }
}

TEST_F(Directory, TrustedCAsAndLostConnections) {
  // A CA file that cannot be read changes nothing; one of another
  // authority, or without certificates, trusts no server here.
  EXPECT_NE(SetCAcertTLS("/nonexistent/ca.pem"), nullptr);
  EXPECT_TRUE(dial(ldap_.hostport()).ok());
  testsupport::TempDir tmp;
  ASSERT_EQ(platform::WriteFileAtomic(tmp.File("none.pem"), "no certificates\n", 0600), nullptr);
  for (const std::string& ca : {pki_.other_ca_cert, tmp.File("none.pem")}) {
    ASSERT_EQ(SetCAcertTLS(ca), nullptr);
    auto c = dial(ldap_.hostport());
    EXPECT_TRUE(jorverr::HasCode(c.err(), jorverr::ErrInternalError)) << ca;
    EXPECT_EQ(Message(c.err()), "Failed to connect to ldap server");
  }
  ASSERT_EQ(SetCAcertTLS(pki_.ca_cert), nullptr);

  // A connection the server closed: the next write fails with
  // ErrReloginRequired.
  Slapd own;
  own.Start();
  auto c = Bound(own, Slapd::kAdminDN, Slapd::kAdminPassword);
  ASSERT_NE(c, nullptr);
  const std::string ctx = own.AddContext("servers");
  own.Stop();
  auto err = UpdateLdapConfig(*c, Next("", ctx, ""));
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrReloginRequired)) << platform::ErrorText(err);

  EXPECT_EQ(mapLdapErrCode(platform::NewError("other")), jorverr::ErrInternalError);
  EXPECT_EQ(mapLdapErrCode(std::make_shared<platform::ldap::LdapError>(32, "")), jorverr::ErrInvalidDN);
}

TEST_F(Directory, CurrentConfigurationKeepsNoCredential) {
  adb::LDAPConfig rec = Next(ldap_.hostport(), "ou=x,o=org", "gw1:8343");
  rec.ProxyDN = "cn=proxy,o=org";
  rec.ProxyCred = "sealed proxy password";
  ASSERT_EQ(updateGlobAuthConf(rec), nullptr);
  auto state = CurrentState();
  EXPECT_EQ(state.current.ProxyCred, "");
  EXPECT_EQ(state.current.ProxyDN, "cn=proxy,o=org");
  EXPECT_EQ(state.tls.server_name, "127.0.0.1");
  EXPECT_THAT(Log(), HasSubstr("glob conf : {" + ldap_.hostport() + " cn=proxy,o=org  [] ou=x,o=org"));
  EXPECT_THAT(Log(), Not(HasSubstr("sealed proxy password")));
}

}  // namespace
}  // namespace arest
