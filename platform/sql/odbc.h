// The driver over unixODBC.
//
// Connection strings are ODBC ones ("DRIVER={MariaDB Unicode};SERVER=...;
// PORT=...;UID=...;PWD=...;DATABASE=..."); build them with QuoteConnValue
// (QuoteTdsConnValue for FreeTDS) for every value that is not a fixed
// word (connstring.h). A string that one of its readers would take
// otherwise than its text means (a NUL character, a second DRIVER, a
// keyword the driver manager's own reading finds and the string does not
// mean) is refused with a ConnRefusalError before anything is loaded or
// dialled (CheckConnString). Text travels as UTF-16 through the driver's
// wide interface; text parameters must be valid UTF-8 (bind other byte strings as Bytes). Times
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
