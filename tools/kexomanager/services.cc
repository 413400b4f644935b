// The installation's services behind kexomanager's actions.
#include <cstdlib>

#include "dashboard/db/dashboarddb.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/jorvsql/jorvsql.h"
#include "tools/kexomanager/manager.h"

namespace kexomanager {

// Fills a Services table with lambdas that forward to the process environment, the KEXO keys, the
// dashboard database, the agents journal and kxzk. They capture nothing and fetch their singletons
// inside the call, so building the table touches neither database; the caller decides when
// dashboard_init and journal_init run.
Services InstallationServices() {
  Services s;
  s.setenv = [](const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  };
  s.init_keys = [] { return crypt::InitKEXOKeys(); };
  s.dashboard_init = [] { return dashboard::db::Instance().Init(); };
  // Only the outcome is passed on: nullptr for a host that was found, else the lookup's error.
  s.dashboard_lookup = [](const std::string& name) -> platform::Error {
    auto row = dashboard::db::Instance().GetHostFromName(name);
    return row.ok() ? nullptr : row.err();
  };
  s.dashboard_deregister = [](const std::string& name) { return dashboard::db::Instance().DeRegisterAgent(name); };
  s.journal_init = [] { return jorvsql::Instance().Init(); };
  s.find_agent = [](const std::string& name) { return jorvsql::Instance().FindByAgentNameInAgentsListJournal(name); };
  s.delete_agent = [](const std::string& id) { return jorvsql::Instance().DeleteFromAgentsListJournal(id); };
  s.remove_datascale = [](const std::string& gateway, const kxzk::DataserverInfo& server) {
    return kxzk::RemoveDataScaleInfoByGateway(gateway, server);
  };
  s.now = [] { return std::chrono::system_clock::now(); };
  return s;
}

}  // namespace kexomanager
