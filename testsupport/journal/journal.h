// A journal for tests: the journal schema in a database of its own on the
// shared test MariaDB, made by the journal code and dropped at the end.
#pragma once

#include <memory>
#include <string>

#include "microservices/common/db/jorvsql/jorvsql.h"
#include "testsupport/testsupport.h"

namespace testsupport {

class TestJournal {
 public:
  // Creates the database (named after prefix) and runs the journal's Init;
  // throws std::runtime_error when Init fails.
  explicit TestJournal(const std::string& prefix);
  ~TestJournal();
  TestJournal(const TestJournal&) = delete;
  TestJournal& operator=(const TestJournal&) = delete;

  jorvsql::SqlDB& db() { return *db_; }
  const std::string& database() const { return database_; }
  // Runs statements in the database through the mariadb client; returns
  // the rows, tab-separated (throws on failure).
  std::string Sql(const std::string& statements) const;

 private:
  const MariaDb* server_;
  std::string database_;
  std::unique_ptr<jorvsql::SqlDB> db_;
};

}  // namespace testsupport
