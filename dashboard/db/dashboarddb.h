// The dashboard database ZARODashboard: the dashboard service's list of
// servers (dashboard_agents), their runs (dashboard_runhistory) and the
// latest run of each (the view dashboard_runinfo_latest).
//
// The database lives on the same server, with the same credentials and
// secure settings, as the journal; Init connects by the same rules, creates
// what is missing and replaces the view. This layer only looks servers up
// and removes them; the rows come from the dashboard service.
//
//   dashboard::db::sqlDb& d = dashboard::db::Instance();
//   if (auto err = d.Init()) ...
//   auto removed = d.DeRegisterAgent("srv1");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/db/dbconn/dbconn.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/sql/driver.h"
#include "platform/sql/sql.h"

namespace dashboard::db {

using DatastoreType = dbconn::DatastoreType;
using dbconn::DatastoreMSSQL;
using dbconn::DatastoreMySQL;

inline constexpr const char* kDatabaseName = "ZARODashboard";

// The statements that create the tables (when absent) and replace the view,
// in order, with the error of each step.
std::vector<dbconn::SchemaStep> SchemaSteps();

// A server's row: its host and id.
struct HostID {
  std::string host;
  std::string id;
};

// The handle. Init runs while no other thread uses it; after it, the
// methods may be called from any number of threads at once (they share the
// pool and keep no other state).
class sqlDb : public dbconn::Handle {
 public:
  // The database is kDatabaseName unless the options name another.
  using Options = dbconn::HandleOptions;

  sqlDb();
  explicit sqlDb(Options options);

  // Connects, creates the database, the tables and the view when missing,
  // and leaves the pool ready. Called once, before any other method.
  platform::Error Init();

  // The row of a server by name; the SQL layer's no-rows error when there
  // is none.
  platform::Result<HostID> GetHostFromName(const std::string& name);
  // Deletes the server's row unless it is a cluster entry (iscluster other
  // than 0, or NULL). The number of rows deleted: 0 is no failure.
  platform::Result<int64_t> DeleteDashboardAgent(const std::string& name);
  // Looks the server up, then deletes it; the number of rows deleted. A
  // server that is not listed fails with ErrDBDeleteFailed.
  platform::Result<int64_t> DeRegisterAgent(const std::string& name);
};

// The process-wide handle, made on the first call (concurrent first calls
// make one).
sqlDb& Instance();

}  // namespace dashboard::db
