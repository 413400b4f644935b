// The object, chunk, file and metadata journals and the navigation over
// them against a real MariaDB: the schema Init leaves, the upgrade of older
// layouts, ordered pages, the reads, and statements that must not stay
// prepared on the server. Each test uses a database of its own.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/sql/errors.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"
#include "testsupport/testsupport.h"

namespace jorvsql {
namespace {

namespace sql = platform::sql;
using ::testing::HasSubstr;
using ::testing::Not;

// The bool holds nothing of interest: initialising it runs KxlogInit during static initialisation,
// so the logger is configured before a test body runs.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "journals_mariadb_test"});
  return true;
}();

// A test normally calls Ready, which opens a handle and runs Init, and then works on the tables
// through Sql and on the journal through the handle. The fixture itself never creates the
// database, so Sql, which begins with USE, works only after a first Init.
class MariaCore : public ::testing::Test {
 protected:
  // The server is shared by the tests, so m_ only points at it and a fresh name keeps the tables
  // of one test apart from another's.
  void SetUp() override {
    m_ = &testsupport::SharedMariaDb();
    database_ = testsupport::UniqueName("kexocore");
  }
  void TearDown() override {
    // The handle lets go of its connections before the database under them is dropped. db_ is null
    // when a test never asked for a handle.
    if (db_) db_->Fini();
    // A failed drop is swallowed, so trouble in cleaning up does not turn a passed test into a
    // failed one. A throw also skips the drops that remain.
    try {
      m_->Sql("DROP DATABASE IF EXISTS " + database_);
      for (const auto& d : other_databases_) m_->Sql("DROP DATABASE IF EXISTS " + d);
    } catch (const std::exception&) {
    }
  }

  // Gives a new SqlDB on the same database without running Init. The previous handle is finished
  // and destroyed, so a reference obtained earlier from Handle or Ready dangles after this call.
  // The database keeps its tables and rows, which lets a test run Init again over existing data.
  SqlDB& Handle() {
    if (db_) db_->Fini();
    SqlDB::Options o;
    o.database = database_;
    // The address is host:port. The fake-driver tests use this form with a colon for the MySQL
    // dialect and key=value pairs for SQL Server.
    o.settings = FixedSettings({m_->host() + ":" + std::to_string(m_->port()), m_->root_user(), m_->root_password()});
    db_ = std::make_unique<SqlDB>(std::move(o));
    return *db_;
  }
  // Uses EXPECT because an ASSERT macro cannot be used in a function that returns a value. After a
  // failed Init the test goes on with the handle, and its later checks usually fail as well.
  SqlDB& Ready() {
    auto& db = Handle();
    auto err = db.Init();
    EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
    return db;
  }

  // Prefixes the script with USE so that plain table names mean this test's tables. Rows come back
  // as text, with tabs between columns and a newline after each row, which is the form the
  // expectations spell out.
  std::string Sql(const std::string& sql) { return m_->Sql("USE " + database_ + ";" + sql); }
  // An exception of whatever cause counts as the failure, so the statement passed in has to be
  // valid in everything except the constraint being tested.
  bool SqlFails(const std::string& sql) {
    try {
      Sql(sql);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }

  // One cloud account (1), agent a1 on host-1, policy (1) and tier (1) of
  // agent1's volume vol1.
  void Seed() {
    // The tier goes in last because its row names account 1, agent a1 and policy 1. Later inserts
    // use 1 both as source, which is the tier, and as target, which is the account; the foreign
    // keys of the object journal need both rows to be there.
    Sql("INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckey, serviceAccountInfo, projectId) "
        "VALUES (1, 'acc1', 'AWSS3', 'u', 'r', 0x01, '', '');"
        "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent1', 0, 'host-1', 'f1');"
        "INSERT INTO policy_policies (id, name, version, rules) VALUES (1, 'p1', 1, 'r');"
        "INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
        "policyid, nextrun) VALUES (1, 'a1', 'vol1', 'vol2', 1, 'b1', 'r', 1, '2024-01-01')");
  }

  // Columns, indexes and foreign keys of the core tables of a database.
  std::string CoreSchema(const std::string& database) {
    // file_status_monitor is named here but does not fit the core_% pattern in ForeignKeys, so a
    // foreign key on it would not show up in the snapshot.
    const std::string tables =
        "('core_object_journal','core_chunk_journal','core_file_journal','file_status_monitor',"
        "'core_metadata_journal')";
    // Each query is ordered, so two snapshots can be compared as plain strings. IFNULL turns a
    // missing default into '-', while the server reports a nullable column without a default as
    // the text NULL. That is why usecount shows NULL and the required chunkoffset shows '-'.
    return m_->Sql("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT,'-'), EXTRA "
                   "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA='" +
                   database + "' AND TABLE_NAME IN " + tables + " ORDER BY TABLE_NAME, ORDINAL_POSITION") +
           m_->Sql("SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME, NON_UNIQUE FROM information_schema.STATISTICS WHERE "
                   "TABLE_SCHEMA='" +
                   database + "' AND TABLE_NAME IN " + tables + " ORDER BY 1, 2, 3") +
           ForeignKeys(database);
  }
  std::string ForeignKeys(const std::string& database) {
    // The constraint's own name is not selected, so a key that was dropped and made again under
    // another name still compares equal.
    return m_->Sql("SELECT TABLE_NAME, REFERENCED_TABLE_NAME, DELETE_RULE FROM "
                   "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA='" +
                   database + "' AND TABLE_NAME LIKE 'core_%' ORDER BY 1, 2");
  }
  int64_t PreparedOnServer() {
    std::string name;
    int64_t n = -1;
    // Asks through the current handle, so Handle or Ready must have run first. GLOBAL covers the
    // whole server, other sessions included, which makes only a difference between two readings
    // useful.
    auto err = db_->db()->QueryRow("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'").Scan(name, n);
    EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
    return n;
  }

  const testsupport::MariaDb* m_ = nullptr;
  std::string database_;
  // Databases a test creates besides its own; TearDown drops them too.
  std::vector<std::string> other_databases_;
  std::unique_ptr<SqlDB> db_;
};

// Compares the complete schema text after the first Init with that after a second one by a new
// handle, with a row in place in between. Init therefore has to be repeatable without altering a
// table or losing data.
TEST_F(MariaCore, SchemaAndASecondInit) {
  Ready();
  std::string schema = CoreSchema(database_);
  // The inline indexes of a new table, the unique object of a chunk.
  for (const std::string want : {"core_object_journal\tih_object\thash\t1", "core_object_journal\tit_object\ttarget\t1",
                                 "core_object_journal\tib_object\tbucket\t1", "core_object_journal\tie_object\tenckey\t1",
                                 "core_object_journal\tiu_object\tusecount\t1", "core_file_journal\tic_file\tchunkid\t1",
                                 "core_file_journal\tif_file\tfileid\t1", "core_chunk_journal\tobjectid\tobjectid\t0",
                                 "file_status_monitor\tfileid\tfileid\t0",
                                 "core_object_journal\tusecount\tint(11)\tYES\tNULL\t",
                                 "core_metadata_journal\tisRVTProcessed\ttinyint(4)\tNO\t0\t",
                                 "core_chunk_journal\ttime\ttimestamp\tNO\tcurrent_timestamp()\ton update "
                                 "current_timestamp()",
                                 "core_file_journal\tchunkoffset\tint(11)\tNO\t-\t"}) {
    // The added newline pins the end of the row. Without it, a wanted text could match the
    // beginning of a longer value. In the index rows the last column is NON_UNIQUE, so 1 allows
    // duplicates and 0 means a unique index.
    EXPECT_THAT(schema, HasSubstr(want + "\n"));
  }
  // The whole text is compared, so an extra key fails just as a missing one does. Only the step
  // from object to chunk cascades; a chunk that a file still uses cannot be deleted.
  EXPECT_EQ(ForeignKeys(database_),
            "core_chunk_journal\tcore_object_journal\tCASCADE\n"
            "core_file_journal\tcore_chunk_journal\tRESTRICT\n"
            "core_metadata_journal\tpolicy_tiers\tRESTRICT\n"
            "core_object_journal\tpolicy_cloudaccounts\tRESTRICT\n"
            "core_object_journal\tpolicy_tiers\tRESTRICT\n");

  Seed();
  // This row must survive the second Init, which it would not if the table were dropped and
  // created again.
  Sql("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES ('f1', 1, "
      "'root', 'a', 1, '{}')");
  ASSERT_EQ(Handle().Init(), nullptr);
  EXPECT_EQ(CoreSchema(database_), schema);
  EXPECT_EQ(Sql("SELECT fileid FROM core_metadata_journal"), "f1\n");
  EXPECT_EQ(*db_->GetCountFromFileJournal(), 0u);
}

TEST_F(MariaCore, ObjectsAndChunks) {
  SqlDB& db = Ready();
  Seed();
  // A use count of -1 fits only a signed column. The objects go in before the chunk because the
  // chunk's foreign key refers to one of them.
  Sql("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES "
      "('12345678-9abc-def0-0fed-cba987654321', 1, 1, 'b1', 10, REPEAT('a', 64), NULL, -1),"
      "('00000000-0000-0000-0000-000000000002', 1, 1, 'b1', 20, REPEAT('b', 64), 7, 1);"
      "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', '12345678-9abc-def0-0fed-cba987654321')");

  // The bytes are written out in order as lower-case hex, with dashes after bytes 4, 6, 8 and 10,
  // so 0x12 0x34 0x56 0x78 becomes 12345678.
  UUID id = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
  auto loc = db.GetObjectfromJournal(id);
  ASSERT_TRUE(loc.ok()) << platform::ErrorText(loc.err());
  EXPECT_EQ(loc->Target, 1u);
  EXPECT_EQ(loc->Bucket, "b1");
  UUID unknown{};
  unknown[15] = 0x99;
  EXPECT_EQ(db.GetObjectfromJournal(unknown).err(), sql::ErrNoRows);

  // Many at once: 300 objects of which the journal holds every third (and
  // one of them written in upper case), asked twice over in one call.
  Sql("INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash) SELECT "
      "CONCAT('00000000-0000-4000-8000-', LPAD(HEX(seq), 12, '0')), 1, 1, CONCAT('b', seq), 1, REPEAT('c', 64) "
      "FROM seq_3_to_300_step_3;"
      "UPDATE core_object_journal SET objectid = UPPER(objectid) WHERE bucket = 'b300'");
  std::vector<UUID> ids;
  for (int round = 0; round < 2; round++) {
    for (int i = 1; i <= 300; i++) {
      // Builds the identifier that the SQL above made from the same number. Bytes 6 and 8 give the
      // groups 4000 and 8000, and i is split over the last two bytes: 300 is 0x012c, so the text
      // ends in 00000000012c.
      UUID u{};
      u[6] = 0x40;
      u[8] = 0x80;
      u[14] = static_cast<uint8_t>(i >> 8);
      u[15] = static_cast<uint8_t>(i);
      ids.push_back(u);
    }
  }
  // One more identifier of another pattern in the last position, making 601 in all, so the end of
  // the list is checked separately.
  ids.push_back(id);
  auto locs = db.GetObjectsfromJournal(ids);
  ASSERT_TRUE(locs.ok()) << platform::ErrorText(locs.err());
  ASSERT_EQ(locs->size(), ids.size());
  // Answers stand at the position of their question, and a repeated identifier is answered each
  // time. For k = 302, i is 3 and the bucket is b3. Object 300 has to be found although its stored
  // text is in upper case.
  for (size_t k = 0; k < 600; k++) {
    const int i = static_cast<int>(k % 300) + 1;
    ASSERT_EQ((*locs)[k].has_value(), i % 3 == 0) << i;
    if (i % 3 == 0) {
      EXPECT_EQ((*locs)[k]->Bucket, "b" + std::to_string(i));
    }
  }
  EXPECT_EQ(locs->back()->Bucket, "b1");

  // One chunk per object; a chunk goes with its object; the rows an object
  // refers to stay.
  EXPECT_TRUE(SqlFails("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c2', "
                       "'12345678-9abc-def0-0fed-cba987654321')"));
  // Both deletes are refused because the objects inserted above have source 1 and target 1. The
  // metadata journal is still empty, so it plays no part in keeping the tier.
  EXPECT_TRUE(SqlFails("DELETE FROM policy_tiers WHERE id = 1"));
  EXPECT_TRUE(SqlFails("DELETE FROM policy_cloudaccounts WHERE id = 1"));

  // Updating a chunk refreshes its time; updating an object does not.
  Sql("UPDATE core_chunk_journal SET time = '2001-01-01 00:00:00';"
      "UPDATE core_object_journal SET time = '2001-01-01 00:00:00';"
      "UPDATE core_chunk_journal SET objectid = '00000000-0000-0000-0000-000000000002';"
      "UPDATE core_object_journal SET usecount = 5");
  // The explicit 2001 time makes a refresh visible. ON UPDATE CURRENT_TIMESTAMP acts only when an
  // update really changes a row, and moving c1 to another object does.
  EXPECT_EQ(Sql("SELECT YEAR(time) > 2001 FROM core_chunk_journal"), "1\n");
  EXPECT_EQ(Sql("SELECT DISTINCT YEAR(time) FROM core_object_journal"), "2001\n");

  // Chunk c1 was moved to this object a moment ago, so the cascade takes the only chunk there is.
  Sql("DELETE FROM core_object_journal WHERE objectid = '00000000-0000-0000-0000-000000000002'");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM core_chunk_journal"), "0\n");

  // The chunk-object statements read what they say.
  Sql("INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c3', '12345678-9abc-def0-0fed-cba987654321')");
  std::string oid, bucket;
  uint32_t target = 0;
  std::optional<int64_t> enckey, usecount, size;
  sql::Time when{};
  // The nullable columns are read into optionals; the NULL enckey would otherwise have no value to
  // go to. The Scan targets must follow the order of the statement's columns.
  sql::Stmt chunk_object = db.statements().chunkObjectUTC;
  ASSERT_EQ(chunk_object.QueryRow("c3").Scan(oid, target, bucket, enckey, usecount, when, size),
            nullptr);
  EXPECT_EQ(oid, "12345678-9abc-def0-0fed-cba987654321");
  EXPECT_EQ(usecount, 5);
  EXPECT_FALSE(enckey.has_value());
  EXPECT_EQ(size, 10);
  // A chunk time taken in the server's own zone would differ from the system clock by that zone's
  // offset. One hour leaves room for a slow run and still shows such a shift.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - when), std::chrono::hours(1))
      << "the chunk's time in UTC";
}

// Ready first builds the current schema, because the older tables made below refer to the policy
// tables. Only the three journal tables are then replaced by their older form, with one row in
// each to follow through the upgrade.
TEST_F(MariaCore, OlderLayoutsAreUpgraded) {
  Ready();
  Seed();
  // The journal as older releases left it: objects without the indexes
  // and with an unsigned use count, files with a cascading key and the
  // column offset.
  Sql("DROP TABLE core_file_journal; DROP TABLE core_chunk_journal; DROP TABLE core_object_journal;"
      "CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, target INT "
      "UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, "
      "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT UNSIGNED, FOREIGN KEY (source) REFERENCES "
      "policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), PRIMARY KEY (objectid));"
      "CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), FOREIGN KEY "
      "(objectid) REFERENCES core_object_journal (objectid) ON DELETE CASCADE, UNIQUE (objectid));"
      "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, `offset` INT "
      "NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
      "(chunkid) ON DELETE CASCADE);"
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount) VALUES ('o1', 1, 1, "
      "'b1', 1, REPEAT('a', 64), 3);"
      "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1');"
      "INSERT INTO core_file_journal (fileid, chunkid, `offset`) VALUES ('f1', 'c1', 4096);");
  // Another database on the server with its own older file journal: not
  // ours to change.
  const std::string other = database_ + "_other";
  // Noted before the database is created, so TearDown also drops it when the script below stops
  // halfway.
  other_databases_.push_back(other);
  // information_schema describes the whole server, so a search for cascading keys that is not
  // limited to the current database would find other_cascade as well.
  m_->Sql("CREATE DATABASE " + other + "; USE " + other +
          "; CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, PRIMARY KEY (chunkid));"
          "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, `offset` INT "
          "NOT NULL, CONSTRAINT other_cascade FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid) ON DELETE "
          "CASCADE)");

  // The first run upgrades the tables and the second meets them already upgraded. There is no
  // column named offset left to rename by then, and Init must still succeed.
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(Handle().Init(), nullptr) << "run " << run;
    EXPECT_EQ(ForeignKeys(database_),
              "core_chunk_journal\tcore_object_journal\tCASCADE\n"
              "core_file_journal\tcore_chunk_journal\tRESTRICT\n"
              "core_metadata_journal\tpolicy_tiers\tRESTRICT\n"
              "core_object_journal\tpolicy_cloudaccounts\tRESTRICT\n"
              "core_object_journal\tpolicy_tiers\tRESTRICT\n")
        << "run " << run;
  }
  std::string schema = CoreSchema(database_);
  // An upgraded column ends up nullable, unlike the NOT NULL column of a newly created table,
  // because the renaming statement gives only the type int(11).
  EXPECT_THAT(schema, HasSubstr("core_file_journal\tchunkoffset\tint(11)\tYES\tNULL\t\n"));
  EXPECT_THAT(schema, Not(HasSubstr("\toffset\t")));
  EXPECT_THAT(schema, HasSubstr("core_object_journal\tusecount\tint(11)\tYES\tNULL\t\n"));
  EXPECT_THAT(schema, Not(HasSubstr("ih_object"))) << "an existing MySQL table gets no index";
  EXPECT_EQ(Sql("SELECT fileid, chunkid, chunkoffset FROM core_file_journal"), "f1\tc1\t4096\n");
  EXPECT_EQ(Sql("SELECT usecount FROM core_object_journal"), "3\n");
  // Under the old cascading key this delete would have succeeded and taken file row f1 with it.
  EXPECT_TRUE(SqlFails("DELETE FROM core_chunk_journal WHERE chunkid = 'c1'"));
  EXPECT_EQ(m_->Sql("SELECT CONSTRAINT_NAME, DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                    "CONSTRAINT_SCHEMA='" +
                    other + "'"),
            "other_cascade\tCASCADE\n");
}

TEST_F(MariaCore, ListsComeInOrderedPages) {
  SqlDB& db = Ready();
  Seed();
  // 2,500 children of d1 (identifiers in no particular order of
  // insertion) and a few of another directory.
  Sql("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) SELECT "
      "CONCAT('f-', MD5(seq)), 1, 'd1', CONCAT('n', seq), 1, '{}' FROM seq_1_to_2500;"
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) SELECT "
      "CONCAT('g-', seq), 1, 'd2', CONCAT('n', seq), 1, '{}' FROM seq_1_to_5;"
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash) SELECT CONCAT('o-', seq), 1, "
      "1, 'b1', 1, REPEAT('a', 64) FROM seq_1_to_1500;"
      "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('c-', MD5(seq)), CONCAT('o-', seq) FROM "
      "seq_1_to_1500;"
      "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT 'big', CONCAT('c-', MD5(seq)), seq FROM "
      "seq_1_to_1500;");
  std::vector<std::string> all;
  // Splits the output at its newlines. The expected list is sorted here, not by the server, and
  // the two orders agree because the identifiers differ only in digits and lower-case hex letters.
  for (const auto& line : [&] {
         std::vector<std::string> v;
         std::string out = Sql("SELECT fileid FROM core_metadata_journal WHERE parentid = 'd1'");
         size_t s = 0;
         for (size_t e; (e = out.find('\n', s)) != std::string::npos; s = e + 1) v.push_back(out.substr(s, e - s));
         return v;
       }()) {
    all.push_back(line);
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2500u);

  using Lister = std::function<platform::Result<std::vector<std::string>>(int64_t)>;
  struct Case {
    std::string name;
    Lister list;
    std::vector<size_t> sizes;
    size_t total;
  };
  // The sizes are those of successive pages. The tier list has 2,505 rows because the 2,500
  // children of d1 and the 5 of d2 all have source 1. The final 0 asks beyond the end, which must
  // give an empty page and no error.
  const Case cases[] = {
      {"children", [&](int64_t off) { return db.GetChildrenFileIds("d1", off); }, {1000, 1000, 500, 0}, 2500},
      {"tier files", [&](int64_t off) { return db.GetFileIdsAssociateWithTier("agent1", "vol1", off); },
       {1000, 1000, 505, 0}, 2505},
      {"chunks", [&](int64_t off) { return db.GetChunkIDs("big", off); }, {1000, 500, 0}, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (size_t page = 0; page < c.sizes.size(); page++) {
      // The argument counts rows, not pages: page 2 starts at row 2 * kPageSize.
      auto ids = c.list(static_cast<int64_t>(page) * kPageSize);
      ASSERT_TRUE(ids.ok()) << platform::ErrorText(ids.err());
      EXPECT_EQ(ids->size(), c.sizes[page]) << "page " << page;
      got.insert(got.end(), ids->begin(), ids->end());
    }
    // Checked over the joined pages, so the order must also hold from the end of one page to the
    // start of the next.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), c.total) << "no duplicates";
    if (c.name == "children") {
      EXPECT_EQ(got, all);
    }
  }
  EXPECT_TRUE(db.GetFileIdsAssociateWithTier("agent1", "nope", 0)->empty());
  EXPECT_TRUE(db.GetFileIdsAssociateWithTier("nobody", "vol1", 0)->empty());
  EXPECT_EQ(*db.GetCountFromFileJournal(), 1500u);
}

TEST_F(MariaCore, WalkingTheJournal) {
  SqlDB& db = Ready();
  Seed();
  // The name of f1 holds two-byte UTF-8 characters, which come back intact only if the connection
  // keeps the character set. The null metadata of d1, the broken text of f2 and the NULL size of
  // o2 each serve a check further down.
  Sql("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
      "('d1', 1, 'root', 'dir', 0, 'null'), "
      "('f1', 1, 'd1', 'r\xC3\xA9sum\xC3\xA9.txt', 1, '{\"size\": 4096, \"attrs\": [\"ro\"]}'), "
      "('f2', 1, 'd1', 'broken', 1, 'not json');"
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash) VALUES "
      "('o1', 1, 1, 'b1', 4096, REPEAT('a', 64)), ('o2', 1, 1, 'b1', NULL, REPEAT('b', 64));"
      "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1'), ('c2', 'o2');"
      "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f1', 'c1', 0);"
      "INSERT INTO file_status_monitor (fileid, ttl) VALUES ('f1', '2030-01-01 00:00:00')");

  // These reads follow f1 through the tables: up to its parent d1, down by chunk c1 to object o1,
  // and by its source, tier 1, to agent a1 on host-1.
  EXPECT_EQ(*db.GetParentId("f1"), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(*db.GetNameByID("f1"), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_TRUE(*db.CheckFileId("f1"));
  auto ttl = db.CheckforTTLFileID("f1");
  ASSERT_TRUE(ttl.ok());
  EXPECT_TRUE(ttl->Watched);
  EXPECT_EQ(ttl->Count, 1);
  EXPECT_EQ(*db.GetChunkIDs("f1", 0), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(*db.GetObjectID("c1"), "o1");
  EXPECT_EQ(*db.GetObjectDetails("o1"), (kxalmsg::ObjectDetail{"o1", 1, "b1", 4096}));
  EXPECT_EQ(*db.GetAgentFromFileID("f1"), "host-1");
  EXPECT_TRUE(SqlFails("INSERT INTO file_status_monitor (fileid, ttl) VALUES ('f1', NOW())"));

  // The caller fills in FileID and the read fills in the rest of the same record.
  kxalmsg::MetadataInfo info;
  info.FileID = "f1";
  ASSERT_EQ(db.RetrievefromMetadataJournal(info), nullptr);
  EXPECT_EQ(info.Source, 1u);
  EXPECT_EQ(info.ParentID, "d1");
  EXPECT_TRUE(info.Isfile);
  EXPECT_EQ(info.Metadata.at("size"), 4096.0);
  EXPECT_EQ(info.Metadata.at("attrs"), nlohmann::json::array({"ro"}));
  kxalmsg::MetadataInfo dir;
  dir.FileID = "d1";
  ASSERT_EQ(db.RetrievefromMetadataJournal(dir), nullptr);
  EXPECT_TRUE(dir.Metadata.empty());
  EXPECT_FALSE(dir.Isfile);
  kxalmsg::MetadataInfo broken;
  broken.FileID = "f2";
  auto err = db.RetrievefromMetadataJournal(broken);
  // The outer code says that the read failed and the wrapped one says why. Name is set all the
  // same, because the plain columns are taken over before the metadata is parsed.
  ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrDBAccessFailed));
  EXPECT_TRUE(jorverr::HasCode(jorverr::AsErrorT(err)->OrigErrs()[0], jorverr::ErrUnmarshallingFailed));
  EXPECT_EQ(broken.Name, "broken");

  // What the journal does not know.
  EXPECT_FALSE(*db.CheckFileId("nope"));
  EXPECT_FALSE(db.CheckforTTLFileID("d1")->Watched);
  EXPECT_EQ(db.GetNameByID("nope").err(), sql::ErrNoRows);
  auto parent = db.GetParentId("nope");
  EXPECT_EQ(parent.err(), sql::ErrNoRows);
  // A miss carries both the no-rows error and an empty list, so has_value alone does not tell that
  // the file was found.
  EXPECT_TRUE(parent.has_value() && parent->empty());
  EXPECT_EQ(db.GetObjectID("nope").err(), sql::ErrNoRows);
  EXPECT_EQ(db.GetObjectDetails("nope").err(), sql::ErrNoRows);
  EXPECT_TRUE(db.GetChunkIDs("nope", 0)->empty());
  // This read wraps its failure in an ErrDBAccessFailed, while the reads checked just before
  // return ErrNoRows itself.
  EXPECT_TRUE(jorverr::HasCode(db.GetAgentFromFileID("nope").err(), jorverr::ErrDBAccessFailed));
  kxalmsg::MetadataInfo missing;
  missing.FileID = "nope";
  err = db.RetrievefromMetadataJournal(missing);
  ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrDBAccessFailed));
  EXPECT_EQ(jorverr::AsErrorT(err)->OrigErrs()[0], sql::ErrNoRows);
  // An object of unknown size cannot be detailed.
  auto unsized = db.GetObjectDetails("o2");
  ASSERT_FALSE(unsized.ok());
  EXPECT_NE(unsized.err(), sql::ErrNoRows);
}

TEST_F(MariaCore, NavigationLeavesNoStatementPreparedOnTheServer) {
  SqlDB& db = Ready();
  Seed();
  Sql("INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
      "('f1', 1, 'root', 'a', 1, '{}');"
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash) VALUES "
      "('o1', 1, 1, 'b1', 1, REPEAT('a', 64));"
      "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c1', 'o1');"
      "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f1', 'c1', 0)");
  // Taken after Init, so the statements that Init keeps prepared are part of the starting figure.
  const int64_t before = PreparedOnServer();
  // 1,000 calls from 8 workers at once, as the integrity checker makes
  // them.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; w++) {
    // w is copied because the loop goes on changing it; the handle and the failure counter are
    // shared by the threads on purpose.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 125; i++) {
        bool ok = true;
        // The workers number their calls 0 to 999 between them, so each of the nine reads is made
        // at least 111 times and different reads overlap.
        switch ((w * 125 + i) % 9) {
          case 0: ok = db.GetChildrenFileIds("root", 0).ok(); break;
          case 1: ok = db.GetParentId("f1").ok(); break;
          case 2: ok = db.CheckforTTLFileID("f1").ok(); break;
          case 3: ok = db.CheckFileId("f1").ok(); break;
          case 4: ok = db.GetNameByID("f1").ok(); break;
          case 5: ok = db.GetChunkIDs("f1", 0).ok(); break;
          case 6: ok = db.GetObjectID("c1").ok(); break;
          case 7: ok = db.GetObjectDetails("o1").ok(); break;
          case 8: ok = db.GetFileIdsAssociateWithTier("agent1", "vol1", 0).ok(); break;
        }
        if (!ok) failures++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Other test processes may share the server: a leak shows as a thousand.
  EXPECT_LT(PreparedOnServer() - before, 50);
}

}  // namespace
}  // namespace jorvsql
