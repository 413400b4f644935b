// ODBC connection strings as their three readers take them: the unixODBC
// driver manager, MariaDB Connector/ODBC and FreeTDS. Splitting, keys,
// quoting, and the driver manager's own reading of the wide string it is
// handed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::sql {

// A connection-string value in braces, every "}" doubled: "{a;b}}c}". Any
// value without a NUL character is then taken literally by the drivers;
// the driver manager takes it literally too as long as every character is
// ASCII (see CheckConnString for what it makes of the others and of a
// NUL).
std::string QuoteConnValue(std::string_view value);

// A value for a connection string of FreeTDS, as FreeTDS and the unixODBC
// driver manager in front of it both read it. FreeTDS ends a braced value
// at the first "}" followed by ";" (at the end of the string it keeps the
// closing brace as part of the value) and keeps a doubled "}" as two; the
// driver manager ends it at the first "}" that is not doubled. So a value
// is written bare where it can be (no ";", no "{" in front, no blank at
// either end) and braced otherwise, never with a "}" inside the braces.
// nullopt: the value cannot be carried (it would need braces and holds a
// "}", or it holds a NUL character). A string whose last value is braced
// must end with ";" so that FreeTDS sees where the value ends.
std::optional<std::string> QuoteTdsConnValue(std::string_view value);

// A key of a connection string as its readers take it: the unixODBC driver
// manager skips white space (blank, tab, line feed, vertical tab, form
// feed, carriage return) in front of a key and FreeTDS blanks; neither
// trims anything after one.
std::string_view ConnKey(std::string_view raw);

// The key=value pairs of an ODBC connection string, braces removed from
// quoted values. Keys keep their spelling, as ConnKey gives them.
std::vector<std::pair<std::string, std::string>> ParseConnString(std::string_view conn);

// One keyword=value pair as the unixODBC driver manager reads it.
struct ManagerPair {
  std::string keyword;  // as read, in bytes
  std::string value;
  size_t unit = 0;  // where the keyword starts: its first UTF-16 unit
};

// The pairs the unixODBC driver manager (2.3) reads out of the UTF-16
// units of a wide connection string before it picks the driver. It reads a
// copy cut to one byte per unit: each unit's low byte, surrogates
// included ("ń" U+0144 and "ｄ" U+FF44 read as "D", "Ļ" U+013B as ";",
// "Ž" U+017D as "}", "Ż" U+017B as "{", "Ā" U+0100 as the NUL that ends
// the string). In that copy it skips white space (blank, tab, line feed,
// vertical tab, form feed, carriage return) and ";" in front of a key,
// takes everything up to the next "=" as the key (";" and blanks
// included), and then a braced value up to the first "}" that is not
// doubled ("}}" is one "}"; an unclosed brace runs to the end), or a bare
// value up to the next ";". After a braced value the next key starts right
// behind the brace.
std::vector<ManagerPair> ReadAsManager(std::u16string_view units);

// The keywords the driver manager acts on itself when it is handed a
// connection string: DRIVER, DSN, FILEDSN, SAVEFILE, DMEnvAttr,
// DMConnAttr, DMStmtAttr (letter case ignored). DRIVER names the library
// it loads, in the process and with its rights.
bool IsManagerKeyword(std::string_view keyword);

// Why a connection string is not handed over to the driver manager.
enum class ConnFault {
  // Its reading (ReadAsManager) finds a keyword of the driver manager's
  // own that the string does not mean.
  kUnmeantKeyword,
  // A NUL character: the driver manager's copy and the drivers' reading of
  // the string end there, and MariaDB Connector/ODBC drops everything
  // after it (the rest of that value and every keyword behind it).
  kNul,
  // The string's own text names DRIVER, DSN or FILEDSN more than once:
  // the driver manager would pick one by its own rules (the last DRIVER
  // wins).
  kSecondLibrary,
};

// A refused connection string: what is wrong and where.
struct ConnRefusal {
  ConnFault fault = ConnFault::kUnmeantKeyword;
  // The driver-manager keyword concerned, in its usual spelling ("DRIVER",
  // "DMEnvAttr", ...); empty for kNul.
  std::string keyword;
  // The key (as ParseConnString gives it) of the key=value piece it is
  // found in; empty when it comes before every piece.
  std::string key;
};

// The check made on every connection string before it is handed over, so
// that each of its readers takes it as its UTF-8 text means it: a NUL
// character anywhere (kNul), a second DRIVER, DSN or FILEDSN in the text
// (kSecondLibrary), then the driver manager's reading of the string handed
// over as UTF-16 (see ReadAsManager) against what the text means
// (ParseConnString): the driver-manager keywords of the first must be
// those of the second, with the same values, in the same order (it may
// read fewer, when its copy ends early at a character such as "Ā")
// (kUnmeantKeyword). The first fault found is returned. nullopt also for
// text that is not UTF-8, which cannot be handed over at all.
std::optional<ConnRefusal> CheckConnString(std::string_view conn);

// The refusal of a connection string CheckConnString faults; nothing was
// loaded or dialled. The text names the key and the keyword, never a
// value.
class ConnRefusalError : public platform::ErrorBase {
 public:
  explicit ConnRefusalError(ConnRefusal found) : found_(std::move(found)) {}
  std::string Error() const override;
  const ConnRefusal& found() const { return found_; }

 private:
  ConnRefusal found_;
};

// The ConnRefusalError behind err, or nullptr.
const ConnRefusalError* AsConnRefusalError(const platform::Error& err);

}  // namespace platform::sql
