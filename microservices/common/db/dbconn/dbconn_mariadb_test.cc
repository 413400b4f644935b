// The connect sequence against the real MariaDB: a database of its own made
// and reused, and addresses whose host holds odd characters refused instead
// of reaching the local server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/db/dbconn/dbconn.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace dbconn {
namespace {

// Each test connects through fixed credentials to a shared server, under a database name of its
// own that is dropped afterwards. One test runs connect and schema twice to show that both can be
// repeated without losing data; the other shows that a malformed host fails before a database is
// created. This initializer sets up logging before any test runs.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "dbconn_mariadb_test"});
  return true;
}();

class MariaConnect : public ::testing::Test {
 protected:
  void SetUp() override { m_ = &testsupport::SharedMariaDb(); }
  // IF EXISTS matters because the refused-host test leaves no database behind.
  void TearDown() override { m_->Sql("DROP DATABASE IF EXISTS " + name_); }

  Target For(const std::string& address) {
    Target t;
    t.database = name_;
    t.settings = FixedSettings({address, m_->root_user(), m_->root_password()});
    return t;
  }
  std::string Port() const { return std::to_string(m_->port()); }

  const testsupport::MariaDb* m_ = nullptr;
  std::string name_ = testsupport::UniqueName("dbconn");
};

TEST_F(MariaConnect, CreatesTheDatabaseAndItsSchemaOnce) {
  // The second list, for SQL Server, stays empty since the dialect here is MySQL.
  std::vector<SchemaStep> schema = {
      {{"CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY)"}, {}, nullptr},
      {{"CREATE OR REPLACE VIEW v AS SELECT id FROM t"}, {}, nullptr},
  };
  for (int round = 0; round < 2; round++) {
    auto conn = Connect(For("127.0.0.1:" + Port()));
    ASSERT_TRUE(conn.ok()) << platform::ErrorText(conn.err());
    ASSERT_EQ(CreateSchema(*conn, schema), nullptr);
    if (round == 0) {
      // Inserted in the first round only, so the row read at the end must have survived the second
      // connect and schema run.
      ASSERT_TRUE(conn->db->Exec("INSERT INTO t VALUES (1)").ok());
    }
    conn->db->Close();
  }
  EXPECT_EQ(m_->Sql("SELECT id FROM " + name_ + ".v"), "1\n");
}

TEST_F(MariaConnect, OddHostIsRefusedBeforeAnyConnection) {
  // In a connection string a ";" could start another keyword and a "}" could end a braced value.
  for (const std::string host : {"10.1.2.3;x", "db.example.invalid;x", "127.0.0.1}x", "127.0.0.1 x"}) {
    auto conn = Connect(For(host + ":" + Port()));
    EXPECT_FALSE(conn.ok()) << host;
    EXPECT_TRUE(jorverr::HasCode(conn.err(), jorverr::ErrInvalidInput)) << platform::ErrorText(conn.err());
  }
  EXPECT_EQ(m_->Sql("SHOW DATABASES LIKE '" + name_ + "'"), "");
}

}  // namespace
}  // namespace dbconn
