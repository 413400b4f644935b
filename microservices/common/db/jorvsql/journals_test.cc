// The object, chunk, file and metadata journals and the navigation over
// them, on a recording fake driver: the SQL Server statements, which
// set-up failures end Init and with what, the bound arguments, and the
// reads' handling of odd rows.
#include <algorithm>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "platform/sql/errors.h"
#include "platform/sql/fake_driver.h"
#include "shared/jorverr/jorverr.h"
#include "shared/kxlog/kxlog.h"

namespace jorvsql {
namespace {

namespace sql = platform::sql;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs KxlogInit as part of static initialisation, ahead of the test bodies; the value itself is
// not used.
const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "journals_test"});
  return true;
}();

// Counts each question mark, wherever it stands. That equals the number of parameters because the
// statements checked here have no question mark inside a literal.
size_t Placeholders(const std::string& s) { return std::count(s.begin(), s.end(), '?'); }

// The order matters: SqlServerSetUp compares it with the order in which the tables are created,
// and a table has to follow the one its foreign key refers to, as object, chunk, file.
const std::vector<std::string> kCoreTables = {"core_object_journal", "core_chunk_journal", "core_file_journal",
                                              "file_status_monitor", "core_metadata_journal"};

// A test sets address and the answers of fake first, then calls Make or Ready, and afterwards
// reads back what the fake recorded. Tests that go through several cases put a new fake in place
// for each, so that neither answers nor recorded calls carry over.
class Journals : public ::testing::Test {
 protected:
  // Builds a handle without running Init, so a test can still look at the error Init gives. The
  // handle works on whatever fake and address the fixture holds at this moment; changing them
  // later does not affect it.
  std::unique_ptr<SqlDB> Make() {
    // The run history's upgrade on MySQL asks whether its column exists.
    if (address.find(':') != std::string::npos) {
      // A colon marks the MySQL form, as in db1:3306; the SQL Server form server=db1;port=1433 has
      // none. The answer must be registered before Init asks.
      fake->On("COLUMN_NAME = 'policyid'", sql::FakeResult::Rows({"c"}, {{int64_t(1)}}));
    }
    SqlDB::Options o;
    // The driver is shared with the handle, so the fixture can still read the recorded calls after
    // the handle has closed its connections.
    o.driver = fake;
    o.settings = FixedSettings({address, "kexo", "pw"});
    return std::make_unique<SqlDB>(std::move(o));
  }
  std::unique_ptr<SqlDB> Ready() {
    auto db = Make();
    auto err = db->Init();
    EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
    return db;
  }
  // The statements that were executed, in order. Statements that were only prepared are not among
  // them; CorePrepared looks for those in the complete list of calls.
  std::vector<std::string> RunTexts() const {
    std::vector<std::string> out;
    for (const auto& c : fake->Runs()) out.push_back(c.sql);
    return out;
  }
  // Prepared (not run-once) statements that mention a core table.
  std::vector<std::string> CorePrepared() const {
    std::vector<std::string> out;
    for (const auto& c : fake->Calls()) {
      // Leaves out executed statements and those prepared for a single use, so the result holds
      // what Init keeps ready for later calls.
      if (c.kind != sql::FakeCall::Kind::Prepare || c.mode != sql::PrepareMode::kPrepared) continue;
      for (const auto& t : kCoreTables) {
        if (c.sql.find(t) != std::string::npos) {
          out.push_back(c.sql);
          // A statement that joins two core tables is listed once, not once per table.
          break;
        }
      }
    }
    return out;
  }
  bool Ran(const std::string& part) const {
    for (const auto& t : RunTexts()) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // The dialect follows from this text. SQL Server is the default, and a test for MySQL changes it
  // before it builds the handle.
  std::string address = "server=db1;port=1433";
  std::shared_ptr<sql::FakeDriver> fake = std::make_shared<sql::FakeDriver>();
};

// Its text appears in messages as [SQLSTATE 42000] (1064) boom. Each call makes a new object, so a
// test that compares pointers learns whether it got this very error back and not an equal copy.
std::shared_ptr<sql::SqlError> DriverError(const std::string& text = "boom") {
  return std::make_shared<sql::SqlError>("42000", 1064, text);
}

// ---------------------------------------------------------------------------
// Set-up

TEST_F(Journals, SqlServerSetUp) {
  auto db = Ready();
  auto texts = RunTexts();

  // The tables, after the engine tables and in dependency order.
  std::vector<std::string> creates;
  // rfind with position 0 tests for a prefix. The name in the guard and the name in the CREATE
  // TABLE must be the same table, or the statement is not collected.
  for (const auto& t : texts) {
    for (const auto& table : kCoreTables) {
      if (t.rfind("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='" + table + "' AND xtype='U') BEGIN CREATE "
                  "TABLE " + table + " (",
                  0) == 0) {
        creates.push_back(table);
        EXPECT_THAT(t, ::testing::EndsWith(") END"));
      }
    }
  }
  // Comparing the complete lists checks three things at once: no table is missing, none is created
  // twice, and the order is right.
  EXPECT_EQ(creates, kCoreTables);
  // Gives the position of the first statement containing the text, or the size of the list if
  // there is none. A missing run history table therefore fails the comparison below.
  auto pos = [&](const std::string& part) {
    return std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }) -
           texts.begin();
  };
  EXPECT_LT(pos("CREATE TABLE integrity_runhistory"), pos("CREATE TABLE core_object_journal"));

  // Indexes made only when absent, in their order.
  std::vector<std::string> indexes;
  for (const auto& t : texts) {
    if (t.rfind("IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name='", 0) == 0) indexes.push_back(t);
  }
  // The first statement is given in full to fix the guard around it, the others by their essential
  // part. ElementsAre also fixes the order and the number of indexes.
  EXPECT_THAT(indexes,
              ElementsAre("IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name='iu_object') BEGIN CREATE INDEX "
                          "iu_object ON core_object_journal (usecount) END",
                          HasSubstr("CREATE INDEX ih_object ON core_object_journal (hash)"),
                          HasSubstr("CREATE INDEX it_object ON core_object_journal (target)"),
                          HasSubstr("CREATE INDEX ib_object ON core_object_journal (bucket)"),
                          HasSubstr("CREATE INDEX ie_object ON core_object_journal (enckey)"),
                          HasSubstr("CREATE INDEX ic_file ON core_file_journal (chunkid)"),
                          HasSubstr("CREATE INDEX if_file ON core_file_journal (fileid)")));

  // Triggers dropped and made anew; the upgrades in T-SQL; nothing of MySQL.
  for (const std::string want : {
           "IF EXISTS (SELECT * FROM sys.triggers WHERE name='chunkjournal_time_trigger') BEGIN DROP TRIGGER "
           "chunkjournal_time_trigger END",
           "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS  UPDATE t set "
           "time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid",
           "IF EXISTS (SELECT * FROM sys.triggers WHERE name='metajournal_time_trigger') BEGIN DROP TRIGGER "
           "metajournal_time_trigger END",
           "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t set "
           "time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = i.fileid",
           "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = "
           "'COLUMN'",
           "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'core_metadata_journal' AND "
           "COLUMN_NAME = 'isRVTProcessed') BEGIN ALTER TABLE core_metadata_journal ADD isRVTProcessed TINYINT "
           "DEFAULT 0 NOT NULL END",
       }) {
    // find looks for the entire statement, so spacing counts too, such as the two blanks after AS
    // in the chunk trigger.
    EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
  }
  // The first two texts belong to the MySQL set-up. The third needs a cascading key to have been
  // found, and the fake has no row to give for that search.
  EXPECT_FALSE(Ran("MODIFY usecount"));
  EXPECT_FALSE(Ran("CREATE TABLE IF NOT EXISTS core_"));
  EXPECT_FALSE(Ran("ALTER TABLE core_file_journal DROP")) << "no cascading key was found";
  for (const auto& t : texts) {
    if (t.find("REFERENTIAL_CONSTRAINTS") != std::string::npos) {
      // The catalog views are searched for this database only, so a table of the same name in
      // another one does not count.
      EXPECT_THAT(t, HasSubstr("TABLE_CATALOG=DB_NAME()"));
    }
  }

  std::string batch_lookup = "SELECT target,bucket,objectid FROM core_object_journal WHERE objectid IN (?";
  // Starts at 1 because the first placeholder is already in the text, which gives kObjectBatch
  // placeholders in all.
  for (size_t i = 1; i < kObjectBatch; i++) batch_lookup += ",?";
  // The statements stand in the order Init prepares them, each with its number of parameters. The
  // two chunk joins differ in one column: the longer one adds the chunk's time, moved to UTC by
  // the difference between GETDATE and GETUTCDATE.
  const std::vector<std::pair<std::string, size_t>> want = {
      {"SELECT target,bucket FROM core_object_journal WHERE objectid = ?", 1},
      {batch_lookup + ")", kObjectBatch},
      {"SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
       "core_object_journal.enckey, core_object_journal.usecount, core_object_journal.size FROM core_chunk_journal "
       "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_chunk_journal.chunkid = ?",
       1},
      {"SELECT core_object_journal.objectid, core_object_journal.target, core_object_journal.bucket, "
       "core_object_journal.enckey, core_object_journal.usecount, DATEADD(second, DATEDIFF(second, GETDATE(), "
       "GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), core_object_journal.size FROM core_chunk_journal "
       "INNER JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
       "core_chunk_journal.chunkid = ?",
       1},
      {"SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?", 1},
      {"SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?", 1},
      {"INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, "
       "?)",
       6},
      {"SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?", 1},
      {"UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?", 6},
      {"SELECT name FROM core_metadata_journal WHERE fileid = ?", 1},
  };
  auto prepared = CorePrepared();
  // The sizes must agree before the loop may index both lists.
  ASSERT_EQ(prepared.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(prepared[i], want[i].first);
    EXPECT_EQ(Placeholders(prepared[i]), want[i].second);
  }

  db->Fini();
  // Fini has to close the statements Init keeps as well as the connections they were prepared on.
  EXPECT_EQ(fake->open_stmts(), 0);
  EXPECT_EQ(fake->open_conns(), 0);
}

TEST_F(Journals, MySQLSetUp) {
  // Set before Ready, since the handle takes its address when it is built.
  address = "db1:3306";
  auto db = Ready();
  auto texts = RunTexts();
  EXPECT_TRUE(Ran("ALTER TABLE core_object_journal MODIFY usecount INT SIGNED"));
  EXPECT_TRUE(Ran("ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)"));
  EXPECT_TRUE(Ran("ALTER TABLE core_metadata_journal ADD COLUMN if NOT EXISTS isRVTProcessed TINYINT DEFAULT 0 NOT "
                  "NULL"));
  EXPECT_FALSE(Ran("sys.indexes"));
  EXPECT_FALSE(Ran("TRIGGER"));
  for (const auto& t : texts) {
    if (t.find("REFERENTIAL_CONSTRAINTS") != std::string::npos) {
      // Constraint names are unique only within a schema, so the search has to tie both catalog
      // views to the current database. Otherwise a key of the same name elsewhere on the server
      // could be paired with this table.
      EXPECT_THAT(t, HasSubstr("tab.CONSTRAINT_SCHEMA=DATABASE()"));
      EXPECT_THAT(t, HasSubstr("ref.CONSTRAINT_SCHEMA=tab.CONSTRAINT_SCHEMA"));
    }
  }
  auto prepared = CorePrepared();
  ASSERT_EQ(prepared.size(), 10u);
  // Prepared statement 3 is the chunk join with the time in UTC. MySQL converts from the session's
  // zone to +00:00, where SQL Server shifts the value by a number of seconds.
  EXPECT_THAT(prepared[3], HasSubstr("CONVERT_TZ(core_chunk_journal.time, @@session.time_zone, '+00:00'), "
                                     "core_object_journal.size FROM"));
  // MySQL reads the column as it is; the SQL Server statement in the same place converts it to
  // text in style 121.
  EXPECT_EQ(prepared[5], "SELECT time FROM core_file_journal  WHERE fileid = ?");
}

TEST_F(Journals, SetUpFailures) {
  // What a failing statement (run, or prepare when prepare is set) gives:
  // an ErrInitDBFailed with the message, or with an empty message the
  // driver's error itself; ok: Init goes on.
  struct Case {
    std::string dialect;  // "ms" or "my"
    // A piece of the statement that is to fail. It has to be specific enough that no earlier
    // statement of Init contains it.
    std::string part;
    bool prepare;
    std::string message;
    bool ok = false;
  };
  // The message includes the driver's text, so the expected string spells out the error that
  // DriverError makes. The blank at the start of prep_chunk is part of the message.
  const std::string prep_object = "Prepared statement for querying from object journal failed [SQLSTATE 42000] (1064) boom";
  const std::string prep_chunk = " Prepared statement for querying from chunk and object journal failed, [SQLSTATE 42000] (1064) boom";
  // Three outcomes occur. A failed CREATE of the object journal is wrapped with a message, a
  // failed CREATE of the file journal comes back as the driver's own error, and a failed trigger
  // or column rename is passed over.
  const Case cases[] = {
      {"ms", "CREATE TABLE core_object_journal", false, "Init Object journal failed"},
      {"my", "CREATE TABLE IF NOT EXISTS core_object_journal", false, "Init Object journal failed"},
      {"my", "MODIFY usecount", false, "Alter Object journal failed"},
      {"ms", "CREATE INDEX ib_object", false, "Init Object journal failed"},
      {"ms", "SELECT target,bucket FROM core_object_journal", true, prep_object},
      {"ms", "CREATE TABLE core_chunk_journal", false, "Init Chunk journal failed"},
      {"ms", "CREATE TRIGGER chunkjournal_time_trigger", false, "", true},
      {"ms", "DROP TRIGGER chunkjournal_time_trigger", false, "", true},
      {"ms", "core_object_journal.size FROM core_chunk_journal", true, prep_chunk},
      {"my", "CONVERT_TZ(core_chunk_journal.time", true, prep_chunk},
      {"ms", "CREATE TABLE core_file_journal", false, ""},
      {"my", "REFERENTIAL_CONSTRAINTS", false, ""},
      {"my", "CHANGE `offset` `chunkoffset`", false, "", true},
      {"ms", "sp_rename", false, "", true},
      {"ms", "CREATE INDEX if_file", false, "Init File journal failed"},
      {"ms", "CREATE TABLE file_status_monitor", false, ""},
      {"ms", "SELECT chunkid, chunkoffset FROM core_file_journal", true, ""},
      {"ms", "SELECT convert(varchar, time, 121)", true,
       " Prepared statement for querying from file journal failed, [SQLSTATE 42000] (1064) boom"},
      {"ms", "CREATE TABLE core_metadata_journal", false, "Init Metadata journal failed"},
      {"my", "ADD COLUMN if NOT EXISTS isRVTProcessed", false, "Error altering core_metadata_journal"},
      {"ms", "CREATE TRIGGER metajournal_time_trigger", false, "", true},
      {"ms", "INSERT INTO core_metadata_journal", true, "Prepared statement for inserting into metadata journal failed"},
      {"ms", "SELECT source, parentid, name, isfile, metadata", true,
       "Prepared statement for querying from metadata journal failed"},
      {"ms", "UPDATE core_metadata_journal", true, "Prepared statement for updating into metadata journal failed"},
      {"my", "SELECT name FROM core_metadata_journal", true,
       "Prepared statement for checking fileid from metadata journal failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    // Answers stay registered on a fake, so a new one keeps the failure of the previous case out
    // of this one.
    fake = std::make_shared<sql::FakeDriver>();
    address = c.dialect == "ms" ? "server=db1;port=1433" : "db1:3306";
    auto driver_err = DriverError();
    // A statement can fail when it is prepared or when it is run, and the fake takes these two
    // failures through different calls.
    if (c.prepare) {
      fake->OnPrepare(c.part, driver_err);
    } else {
      fake->On(c.part, sql::FakeResult::Error(driver_err));
    }
    auto db = Make();
    auto err = db->Init();
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
      // After a failure that is passed over, the rest of the set-up must still have happened: all
      // ten statements are prepared, just as in an undisturbed Init.
      EXPECT_EQ(CorePrepared().size(), 10u);
      continue;
    }
    ASSERT_NE(err, nullptr);
    if (c.message.empty()) {
      // Compares the pointers, so the error has to be passed on as it is, without a wrapper.
      EXPECT_EQ(err, driver_err) << platform::ErrorText(err);
    } else {
      const auto* e = jorverr::AsErrorT(err);
      ASSERT_NE(e, nullptr) << platform::ErrorText(err);
      EXPECT_EQ(e->Code(), jorverr::ErrInitDBFailed);
      EXPECT_EQ(e->Message(), c.message);
      ASSERT_EQ(e->OrigErrs().size(), 1u);
      // The driver's error stays reachable inside the wrapper as its only original error.
      EXPECT_EQ(e->OrigErrs()[0], driver_err);
    }
    // A failed Init must not leave connections behind, although the caller has not called Fini.
    EXPECT_EQ(fake->open_conns(), 0) << "the pool is closed";
    // The object journal is set up before the metadata journal. If one of its steps fails, no
    // statement naming the later table may have been run.
    if (c.part.find("object") != std::string::npos || c.part.find("usecount") != std::string::npos) {
      EXPECT_FALSE(Ran("core_metadata_journal")) << "a later step ran";
    }
  }
}

TEST_F(Journals, CascadingKeyIsReplacedByAPlainOne) {
  // The name comes from the catalog: it is quoted, so it can only ever be
  // a name.
  struct Case {
    std::string address, name, drop;
  };
  // The closing quote character is doubled inside the name: chunk]x becomes chunk]]x within
  // brackets, and a backtick becomes two. The text after the backtick in the third name, DROP
  // TABLE included, therefore stays part of one quoted name.
  const Case cases[] = {
      {"server=db1;port=1433", "FK__core_file__chunk]x", "ALTER TABLE core_file_journal DROP CONSTRAINT [FK__core_file__chunk]]x]"},
      {"db1:3306", "core_file_journal_ibfk_1", "ALTER TABLE core_file_journal DROP FOREIGN KEY `core_file_journal_ibfk_1`"},
      {"db1:3306", "a`; DROP TABLE x; --", "ALTER TABLE core_file_journal DROP FOREIGN KEY `a``; DROP TABLE x; --`"},
  };
  for (const auto& c : cases) {
    fake = std::make_shared<sql::FakeDriver>();
    address = c.address;
    // A row in the answer means that a cascading key was found, and its name is what the drop must
    // use.
    fake->On("REFERENTIAL_CONSTRAINTS", sql::FakeResult::Rows({"CONSTRAINT_NAME"}, {{c.name}}));
    auto db = Ready();
    auto texts = RunTexts();
    auto drop = std::find(texts.begin(), texts.end(), c.drop);
    ASSERT_NE(drop, texts.end()) << c.drop;
    // Makes sure that there is a next statement before the line below reads it.
    ASSERT_NE(drop + 1, texts.end());
    // The new key follows the drop directly and has no ON DELETE clause, so deleting a chunk that
    // a file uses is refused from then on.
    EXPECT_EQ(*(drop + 1),
              "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)");
  }

  // A failing drop or add ends Init with the driver's error.
  for (const std::string part : {"DROP FOREIGN KEY", "ADD FOREIGN KEY (chunkid)"}) {
    fake = std::make_shared<sql::FakeDriver>();
    address = "db1:3306";
    fake->On("REFERENTIAL_CONSTRAINTS", sql::FakeResult::Rows({"CONSTRAINT_NAME"}, {{"k"}}));
    auto driver_err = DriverError();
    // In the second round the drop succeeds and only the adding of the new key fails, so each of
    // the two steps is seen to end Init by itself.
    fake->On(part, sql::FakeResult::Error(driver_err));
    auto db = Make();
    EXPECT_EQ(db->Init(), driver_err) << part;
  }
}

// ---------------------------------------------------------------------------
// Reads

TEST_F(Journals, ObjectLookup) {
  auto db = Ready();
  // The answer serves one query. The next lookup then gets a result without rows, which is how the
  // missing object below comes about.
  fake->On("SELECT target,bucket FROM core_object_journal",
           sql::FakeResult::Rows({"target", "bucket"}, {{uint64_t(7), "bucket-1"}}), /*once=*/true);
  UUID id = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
  auto loc = db->GetObjectfromJournal(id);
  ASSERT_TRUE(loc.ok()) << platform::ErrorText(loc.err());
  EXPECT_EQ(loc->Target, 7u);
  EXPECT_EQ(loc->Bucket, "bucket-1");
  auto runs = fake->Runs();
  // The identifier is bound as text in lower-case hex with dashes, not as 16 raw bytes.
  EXPECT_EQ(runs.back().args, (std::vector<sql::Value>{"12345678-9abc-def0-0fed-cba987654321"}));
  // The lookup has to use the statement that Init prepared and not prepare one of its own.
  EXPECT_EQ(runs.back().mode, sql::PrepareMode::kPrepared);

  // No row: the no-rows error itself.
  auto missing = db->GetObjectfromJournal(UUID{});
  EXPECT_EQ(missing.err(), sql::ErrNoRows);
  EXPECT_EQ(fake->Runs().back().args, (std::vector<sql::Value>{"00000000-0000-0000-0000-000000000000"}));

  // A failed query is its own error, unchanged.
  auto driver_err = std::make_shared<sql::SqlError>("08S01", 2013, "Lost connection");
  fake->On("SELECT target,bucket", sql::FakeResult::Error(driver_err), true);
  // Compared by pointer: a lost connection reaches the caller as the driver reported it and cannot
  // be mistaken for a missing row.
  EXPECT_EQ(db->GetObjectfromJournal(id).err(), driver_err);

  // Before Init and after Fini there is no statement to run.
  db->Fini();
  // A handle without prepared statements has to answer with an error. The same holds for the
  // default-constructed one below, which has never been connected.
  EXPECT_FALSE(db->GetObjectfromJournal(id).ok());
  SqlDB fresh;
  EXPECT_FALSE(fresh.GetObjectfromJournal(id).ok());
}

TEST_F(Journals, ObjectLookupInBatches) {
  auto db = Ready();
  // Makes identifiers that differ in the last byte. The leading 0xab puts letters into the text,
  // without which upper and lower case could not differ.
  auto id = [](uint8_t n) {
    UUID u{};
    u[0] = 0xab;
    u[15] = n;
    return u;
  };
  // The journal holds objects 1 and 3; the server's collation matches the
  // text of object 1 stored in upper case.
  fake->SetHook([](const sql::FakeCall& c) -> std::optional<sql::FakeResult> {
    // An empty optional means that the hook has no answer for this statement.
    if (c.sql.find("objectid IN (") == std::string::npos) return std::nullopt;
    std::vector<std::vector<sql::Value>> rows;
    std::set<std::string> seen;
    for (const auto& a : c.args) {
      const std::string& text = a.text();
      // A padded list names the same identifier many times, but an IN condition returns a matching
      // row only once, and the fake imitates that.
      if (!seen.insert(text).second) continue;
      // The stored text comes back in upper case although it was asked for in lower case, so rows
      // must be matched to the requested identifiers without regard to case.
      if (text == "ab000000-0000-0000-0000-000000000001") rows.push_back({uint64_t(7), "b1", "AB000000-0000-0000-0000-000000000001"});
      if (text == "ab000000-0000-0000-0000-000000000003") rows.push_back({uint64_t(8), "b3", text});
    }
    return sql::FakeResult::Rows({"target", "bucket", "objectid"}, rows);
  });
  // Object 1 is asked for twice and object 2 is unknown. The one row for object 1 has to fill
  // positions 0 and 2, position 1 stays empty, and object 3 goes to position 3.
  auto locs = db->GetObjectsfromJournal({id(1), id(2), id(1), id(3)});
  ASSERT_TRUE(locs.ok()) << platform::ErrorText(locs.err());
  ASSERT_EQ(locs->size(), 4u);
  EXPECT_EQ((*locs)[0]->Target, 7u);
  EXPECT_EQ((*locs)[0]->Bucket, "b1");
  EXPECT_FALSE((*locs)[1].has_value());
  EXPECT_EQ((*locs)[2]->Bucket, "b1");
  EXPECT_EQ((*locs)[3]->Target, 8u);

  // One statement of kObjectBatch placeholders, prepared by Init; a short
  // list is padded with its last identifier.
  std::string text;
  for (const auto& p : fake->Prepared()) {
    if (p.find("objectid IN (") != std::string::npos) text = p;
  }
  EXPECT_THAT(text, StartsWith("SELECT target,bucket,objectid FROM core_object_journal WHERE objectid IN (?,"));
  EXPECT_EQ(Placeholders(text), kObjectBatch);
  auto runs = fake->Runs();
  // Four identifiers fill arguments 0 to 3, and the rest up to kObjectBatch repeat the fourth. The
  // statement's text thus stays the same for a list of any length, and one prepared statement is
  // enough.
  ASSERT_EQ(runs.back().args.size(), kObjectBatch);
  EXPECT_EQ(runs.back().mode, sql::PrepareMode::kPrepared);
  EXPECT_EQ(runs.back().args[0], sql::Value("ab000000-0000-0000-0000-000000000001"));
  EXPECT_EQ(runs.back().args[3], sql::Value("ab000000-0000-0000-0000-000000000003"));
  EXPECT_EQ(runs.back().args[kObjectBatch - 1], sql::Value("ab000000-0000-0000-0000-000000000003"));

  // A longer list takes one statement per kObjectBatch identifiers.
  std::vector<UUID> many(kObjectBatch + 1, id(2));
  many.back() = id(3);
  size_t before = fake->Runs().size();
  locs = db->GetObjectsfromJournal(many);
  ASSERT_TRUE(locs.ok());
  EXPECT_EQ(fake->Runs().size(), before + 2);
  EXPECT_FALSE((*locs)[0].has_value());
  EXPECT_EQ(locs->back()->Bucket, "b3");

  // A failed statement fails the whole call with its own error.
  fake->SetHook(nullptr);
  auto driver_err = std::make_shared<sql::SqlError>("08S01", 2013, "Lost connection");
  fake->On("objectid IN (", sql::FakeResult::Error(driver_err), true);
  EXPECT_EQ(db->GetObjectsfromJournal({id(1)}).err(), driver_err);
  // An empty list is a valid request and gives success, not an error.
  EXPECT_TRUE(db->GetObjectsfromJournal({}).ok());

  db->Fini();
  EXPECT_FALSE(db->GetObjectsfromJournal({id(1)}).ok());
  SqlDB fresh;
  EXPECT_FALSE(fresh.GetObjectsfromJournal({id(1)}).ok());
}

TEST_F(Journals, FileCountAndAgentHost) {
  auto db = Ready();
  fake->On("SELECT COUNT(*) FROM core_file_journal", sql::FakeResult::Rows({"n"}, {{int64_t(42)}}), true);
  EXPECT_EQ(*db->GetCountFromFileJournal(), 42u);
  auto driver_err = DriverError();
  fake->On("SELECT COUNT(*) FROM core_file_journal", sql::FakeResult::Error(driver_err), true);
  // The count passes the driver's error on unwrapped, unlike the search for an agent's host below.
  EXPECT_EQ(db->GetCountFromFileJournal().err(), driver_err);

  fake->On("SELECT HOST FROM policy_agents", sql::FakeResult::Rows({"host"}, {{"host-a"}}), true);
  EXPECT_EQ(*db->GetAgentFromFileID("f1"), "host-a");
  EXPECT_EQ(fake->Runs().back().args, (std::vector<sql::Value>{"f1"}));
  // The answer for f1 has been used up, so this query finds no row. Here that is reported as
  // ErrDBAccessFailed with ErrNoRows inside, so a caller cannot compare the error with ErrNoRows
  // directly.
  auto none = db->GetAgentFromFileID("f2");
  ASSERT_TRUE(jorverr::HasCode(none.err(), jorverr::ErrDBAccessFailed));
  EXPECT_EQ(jorverr::AsErrorT(none.err())->Message(), "Error occurred while querying for agent name from fileID");
  EXPECT_EQ(jorverr::AsErrorT(none.err())->OrigErrs()[0], sql::ErrNoRows);
}

TEST_F(Journals, MetadataRead) {
  auto db = Ready();
  // Queues one answer for the next metadata read, with fixed values in the first three columns and
  // the last two up to the test. It has to be called before each read that should find a row.
  auto row = [&](sql::Value isfile, sql::Value metadata) {
    fake->On("SELECT source, parentid, name, isfile, metadata",
             sql::FakeResult::Rows({"source", "parentid", "name", "isfile", "metadata"},
                                   {{uint64_t(3), "root", "a.txt", isfile, metadata}}),
             true);
  };

  row(int64_t(1), R"({"size": 12, "tags": ["x"], "owner": {"uid": 0}, "n": null})");
  kxalmsg::MetadataInfo info;
  info.FileID = "f1";
  ASSERT_EQ(db->RetrievefromMetadataJournal(info), nullptr);
  EXPECT_EQ(info.Source, 3u);
  EXPECT_EQ(info.ParentID, "root");
  EXPECT_EQ(info.Name, "a.txt");
  EXPECT_TRUE(info.Isfile);
  ASSERT_EQ(info.Metadata.size(), 4u);
  // The text holds the integer 12, yet it is read as a floating-point number, so code that uses
  // the metadata must not expect an integer type.
  EXPECT_TRUE(info.Metadata["size"].is_number_float()) << "numbers read as any JSON value does";
  EXPECT_EQ(info.Metadata["size"].get<double>(), 12.0);
  EXPECT_EQ(info.Metadata["tags"], nlohmann::json::array({"x"}));
  EXPECT_TRUE(info.Metadata["n"].is_null());
  EXPECT_EQ(fake->Runs().back().args, (std::vector<sql::Value>{"f1"}));

  // JSON null: an empty table, whatever the record held.
  row(int64_t(0), "null");
  // The same record is used again on purpose: the four entries from the read before have to
  // disappear, not merely gain nothing new.
  ASSERT_EQ(db->RetrievefromMetadataJournal(info), nullptr);
  EXPECT_TRUE(info.Metadata.empty());
  EXPECT_FALSE(info.Isfile);

  // Metadata that is not a JSON object: ErrDBAccessFailed wrapping
  // ErrUnmarshallingFailed, with the columns before it filled.
  for (const std::string text : {"not json", "", "[1]", "\"text\"", "{\"a\":"}) {
    // Each text is either no complete JSON or a JSON value other than an object, and both kinds
    // must end in the same error.
    SCOPED_TRACE(text);
    row(int64_t(1), text);
    kxalmsg::MetadataInfo bad;
    bad.FileID = "f1";
    auto err = db->RetrievefromMetadataJournal(bad);
    ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrDBAccessFailed)) << platform::ErrorText(err);
    const auto* outer = jorverr::AsErrorT(err);
    // Only the beginning is compared, since what follows is the parser's own description of the
    // fault.
    EXPECT_THAT(outer->Message(), StartsWith("Metadata journal retrieval error, ErrUnmarshallingFailed: json "
                                             "unmarshalling error, "));
    ASSERT_EQ(outer->OrigErrs().size(), 1u);
    EXPECT_TRUE(jorverr::HasCode(outer->OrigErrs()[0], jorverr::ErrUnmarshallingFailed));
    // The plain columns are in the record before the metadata is parsed, so a caller that gets
    // this error still has the file's name and source.
    EXPECT_EQ(bad.Source, 3u);
    EXPECT_EQ(bad.Name, "a.txt");
    EXPECT_TRUE(bad.Isfile);
  }

  // An isfile that is neither 0 nor 1, and a missing row.
  row(int64_t(2), "{}");
  // A flag of 2 is refused instead of being taken as true.
  EXPECT_TRUE(jorverr::HasCode(db->RetrievefromMetadataJournal(info), jorverr::ErrDBAccessFailed));
  kxalmsg::MetadataInfo missing;
  missing.FileID = "nope";
  // No answer is queued, so the read finds no row. The cause is kept as the original error and its
  // text is also added to the message.
  auto err = db->RetrievefromMetadataJournal(missing);
  ASSERT_TRUE(jorverr::HasCode(err, jorverr::ErrDBAccessFailed));
  EXPECT_EQ(jorverr::AsErrorT(err)->OrigErrs()[0], sql::ErrNoRows);
  EXPECT_EQ(jorverr::AsErrorT(err)->Message(), "Metadata journal retrieval error, sql: no rows in result set");
}

TEST(Records, MetadataInfoJsonKeys) {
  kxalmsg::MetadataInfo m;
  m.FileID = "f";
  m.ParentID = "root";
  m.Name = "n";
  m.Isfile = true;
  m.Metadata["k"] = 1.5;
  // ordered_json keeps the keys in the order they are added, so comparing the dumped text also
  // checks the order of the keys.
  nlohmann::ordered_json j = m;
  EXPECT_EQ(j.dump(), R"({"fileid":"f","parentid":"root","name":"n","isfile":true,"metadata":{"k":1.5}})");
  // The text above has no source key, because a source that was not set is left out. Once it is 4
  // the key appears, and the record read back from the JSON equals the one written.
  m.Source = 4;
  j = m;
  EXPECT_EQ(j["source"], 4);
  EXPECT_EQ(j.get<kxalmsg::MetadataInfo>(), m);
}

TEST_F(Journals, NavigationStatements) {
  // Every call prepares its own statement, binds its arguments in the
  // statement's order and closes the statement again.
  struct Case {
    std::string dialect;
    // Success means the outcome expected from a fake without rows. For a list that is an empty
    // page, and for a single value such as a name or a parent it is ErrNoRows.
    std::function<bool(SqlDB&)> call;  // true when it succeeded
    std::string sql;
    std::vector<sql::Value> args;
  };
  // Takes the result of any read, whatever its value type, so that the list below can treat them
  // alike.
  auto ok = [](const auto& r) { return r.ok(); };
  // The page size is written into the statement and only the offset is bound.
  // GetFileIdsAssociateWithTier takes the agent before the volume, but its statement asks for the
  // volume first, so the expected arguments are vol1, agent1 and then the offset.
  const Case cases[] = {
      {"ms", [&](SqlDB& d) { return ok(d.GetChildrenFileIds("p1", 2000)); },
       "SELECT fileid FROM core_metadata_journal WHERE parentid = ? ORDER BY fileid ASC OFFSET ? ROWS FETCH NEXT 1000 "
       "ROWS ONLY",
       {"p1", int64_t(2000)}},
      {"my", [&](SqlDB& d) { return ok(d.GetChildrenFileIds("p1", 1000)); },
       "SELECT fileid FROM core_metadata_journal WHERE parentid = ? ORDER BY fileid ASC LIMIT 1000 OFFSET ?",
       {"p1", int64_t(1000)}},
      {"ms", [&](SqlDB& d) { return ok(d.GetChunkIDs("f1", 0)); },
       "SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkid ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS "
       "ONLY",
       {"f1", int64_t(0)}},
      {"my", [&](SqlDB& d) { return ok(d.GetChunkIDs("f1", 0)); },
       "SELECT chunkid FROM core_file_journal WHERE fileid = ? ORDER BY chunkid ASC LIMIT 1000 OFFSET ? ",
       {"f1", int64_t(0)}},
      {"ms", [&](SqlDB& d) { return ok(d.GetFileIdsAssociateWithTier("agent1", "vol1", 3000)); },
       "SELECT core_metadata_journal.fileid FROM core_metadata_journal INNER JOIN policy_tiers ON "
       "policy_tiers.id=core_metadata_journal.source INNER JOIN policy_agents ON "
       "policy_tiers.agentid=policy_agents.id WHERE policy_tiers.primaryvolume=? AND policy_agents.name=?  ORDER BY "
       "core_metadata_journal.fileid ASC OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY",
       {"vol1", "agent1", int64_t(3000)}},
      {"my", [&](SqlDB& d) { return ok(d.GetFileIdsAssociateWithTier("agent1", "vol1", 0)); },
       "SELECT core_metadata_journal.fileid FROM core_metadata_journal INNER JOIN policy_tiers ON "
       "policy_tiers.id=core_metadata_journal.source INNER JOIN policy_agents ON "
       "policy_tiers.agentid=policy_agents.id WHERE policy_tiers.primaryvolume=? AND policy_agents.name=?  ORDER BY "
       "core_metadata_journal.fileid ASC LIMIT 1000 OFFSET ?",
       {"vol1", "agent1", int64_t(0)}},
      {"ms", [&](SqlDB& d) { return d.GetParentId("f1").err() == sql::ErrNoRows; },
       "SELECT parentid FROM core_metadata_journal WHERE fileid = ?", {"f1"}},
      {"ms", [&](SqlDB& d) { return ok(d.CheckforTTLFileID("f1")); },
       "SELECT COUNT(*) FROM file_status_monitor WHERE fileid = ?", {"f1"}},
      {"ms", [&](SqlDB& d) { return ok(d.CheckFileId("f1")); },
       "SELECT COUNT(*) FROM core_metadata_journal WHERE fileid = ?", {"f1"}},
      {"ms", [&](SqlDB& d) { return d.GetNameByID("f1").err() == sql::ErrNoRows; },
       "SELECT name FROM core_metadata_journal WHERE fileid = ?", {"f1"}},
      {"ms", [&](SqlDB& d) { return d.GetObjectID("c1").err() == sql::ErrNoRows; },
       "SELECT objectid FROM core_chunk_journal where chunkid = ?", {"c1"}},
      {"ms", [&](SqlDB& d) { return d.GetObjectDetails("o1").err() == sql::ErrNoRows; },
       "SELECT objectid, target, bucket, size FROM core_object_journal WHERE objectid = ?", {"o1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    fake = std::make_shared<sql::FakeDriver>();
    address = c.dialect == "ms" ? "server=db1;port=1433" : "db1:3306";
    // A COUNT gives one row even when it counts nothing, so the fake needs an answer here; without
    // a row the two counting reads would not succeed.
    fake->On("SELECT COUNT(*) FROM", sql::FakeResult::Rows({"n"}, {{int64_t(0)}}));
    auto db = Ready();
    // Taken after Init, whose own statements stay open, so the call under test must bring the
    // number back to this and not to zero.
    int stmts_before = fake->open_stmts();
    EXPECT_TRUE(c.call(*db));
    auto calls = fake->Calls();
    // Guards the index below, which would wrap around for an unsigned size under 2.
    ASSERT_GE(calls.size(), 2u);
    // The last two calls on record must be the preparing of the statement and then its execution,
    // with nothing else in between.
    EXPECT_EQ(calls[calls.size() - 2].kind, sql::FakeCall::Kind::Prepare);
    EXPECT_EQ(calls[calls.size() - 2].sql, c.sql);
    EXPECT_EQ(calls.back().sql, c.sql);
    EXPECT_EQ(calls.back().args, c.args);
    EXPECT_EQ(Placeholders(c.sql), c.args.size());
    EXPECT_EQ(fake->open_stmts(), stmts_before) << "the call's statement is closed";
  }
}

TEST_F(Journals, NavigationResultsAndFailures) {
  auto db = Ready();
  // Compared once at the very end, so it covers the failing reads of this test along with the
  // successful ones.
  int stmts_before = fake->open_stmts();

  fake->On("WHERE parentid = ?", sql::FakeResult::Rows({"fileid"}, {{"a"}, {"b"}}), true);
  EXPECT_EQ(*db->GetChildrenFileIds("p", 0), (std::vector<std::string>{"a", "b"}));
  // The answer above was good for one query, so this one gets no rows, like a page that starts
  // after the end of the list.
  EXPECT_TRUE(db->GetChildrenFileIds("p", 1000)->empty()) << "beyond the last row: an empty page, no error";

  // A page cut short by a failure is an error, not a shorter page.
  auto cut = sql::FakeResult::Rows({"chunkid"}, {{"c1"}});
  // The fake hands out the row c1 and then fails, as when a connection breaks while rows are being
  // fetched. The error shows only after the last row, so it has to be asked for once the loop over
  // the rows has ended.
  cut.row_err = std::make_shared<sql::SqlError>("08S01", 2013, "Lost connection");
  fake->On("SELECT chunkid FROM core_file_journal", cut, true);
  EXPECT_EQ(db->GetChunkIDs("f", 0).err(), cut.row_err);

  fake->On("SELECT parentid", sql::FakeResult::Rows({"parentid"}, {{"root"}}), true);
  EXPECT_EQ(*db->GetParentId("f"), (std::vector<std::string>{"root"}));
  auto none = db->GetParentId("g");
  EXPECT_EQ(none.err(), sql::ErrNoRows);
  // Besides the error the result still holds an empty list, so callers must look at the error and
  // not at has_value.
  EXPECT_TRUE(none.has_value() && none->empty());

  // Watched follows from the count: with 2 it is true and Count is 2, with 0 it is false.
  fake->On("FROM file_status_monitor", sql::FakeResult::Rows({"n"}, {{int64_t(2)}}), true);
  auto ttl = db->CheckforTTLFileID("f");
  ASSERT_TRUE(ttl.ok());
  EXPECT_TRUE(ttl->Watched);
  EXPECT_EQ(ttl->Count, 2);
  fake->On("FROM file_status_monitor", sql::FakeResult::Rows({"n"}, {{int64_t(0)}}), true);
  EXPECT_FALSE(db->CheckforTTLFileID("f")->Watched);

  fake->On("SELECT objectid, target, bucket, size",
           sql::FakeResult::Rows({"objectid", "target", "bucket", "size"}, {{"o1", uint64_t(5), "b", uint64_t(99)}}),
           true);
  EXPECT_EQ(*db->GetObjectDetails("o1"), (kxalmsg::ObjectDetail{"o1", 5, "b", 99}));
  // An unknown size cannot be read as a size.
  fake->On("SELECT objectid, target, bucket, size",
           sql::FakeResult::Rows({"objectid", "target", "bucket", "size"}, {{"o1", uint64_t(5), "b", sql::Value()}}),
           true);
  auto null_size = db->GetObjectDetails("o1");
  ASSERT_FALSE(null_size.ok());
  // The message names the column that could not be read, which tells this failure from a missing
  // object.
  EXPECT_THAT(null_size.err()->Error(), HasSubstr("\"size\""));

  // A failing preparation is returned as it came, and nothing is left open.
  auto prep_err = DriverError("no such table");
  // Registered after Init on purpose: Init prepares a statement with this same text, and the
  // failure would otherwise stop it there.
  fake->OnPrepare("SELECT name FROM core_metadata_journal WHERE fileid = ?", prep_err);
  EXPECT_EQ(db->GetNameByID("f").err(), prep_err);
  auto run_err = DriverError("deadlock");
  fake->On("SELECT COUNT(*) FROM core_metadata_journal", sql::FakeResult::Error(run_err), true);
  EXPECT_EQ(db->CheckFileId("f").err(), run_err);
  // A read that fails while fetching, scanning or running must close its statement too, so the
  // number is back where it started.
  EXPECT_EQ(fake->open_stmts(), stmts_before);
}

}  // namespace
}  // namespace jorvsql
