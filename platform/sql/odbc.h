// The driver over unixODBC.
//
// Connection strings are ODBC ones ("DRIVER={MariaDB Unicode};SERVER=...;
// PORT=...;UID=...;PWD=...;DATABASE=..."); build them with QuoteConnValue
// (QuoteTdsConnValue for FreeTDS) for every value that is not a fixed
// word (connstring.h). A string in which the driver manager's own reading
// finds a keyword of its own that the string does not mean is refused with
// a ManagerKeywordError before anything is loaded or dialled
// (UnmeantManagerKeyword). Text travels as UTF-16 through the driver's wide interface; text
// parameters must be valid UTF-8 (bind other byte strings as Bytes). Times
// are exchanged as UTC.
#pragma once

#include <chrono>
#include <memory>

#include "platform/sql/driver.h"

namespace platform::sql {

struct OdbcOptions {
  // How long making one connection may take: the TCP connect, TLS and the
  // login (whole seconds, a part of a second counting as one). Zero: no
  // limit of ours. Statements are not limited by it. A connection string
  // that sets the driver's own limit (MariaDB's CONN_TIMEOUT) keeps it;
  // FreeTDS then speaks TDS 7.4 unless the string names a TDS_Version.
  std::chrono::milliseconds connect_timeout{0};
};

std::shared_ptr<Driver> NewOdbcDriver(OdbcOptions options = {});

}  // namespace platform::sql
