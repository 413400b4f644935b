#include "platform/sql/errors.h"

#include <algorithm>
#include <cctype>

#include "platform/base/fmt.h"

namespace platform::sql {

const platform::Error ErrNoRows = platform::NewError("sql: no rows in result set");
const platform::Error ErrDBClosed = platform::NewError("sql: database is closed");
const platform::Error ErrStmtClosed = platform::NewError("sql: statement is closed");
const platform::Error ErrRowsClosed = platform::NewError("sql: Rows are closed");

SqlError::SqlError(std::vector<DiagRecord> records) : records_(std::move(records)) {
  if (records_.empty()) records_.push_back({"HY000", 0, "unknown driver error"});
}

std::string SqlError::Error() const {
  std::string out;
  for (const auto& r : records_) {
    if (!out.empty()) out += "; ";
    out += platform::Sprintf("[SQLSTATE %s] (%d) %s", r.sqlstate, r.native, r.message);
  }
  return out;
}

bool SqlError::ConnectionLost() const {
  for (const auto& r : records_) {
    if (r.sqlstate.rfind("08", 0) == 0) return true;
    // MySQL client codes: server gone away, lost connection (twice).
    if (r.native == 2006 || r.native == 2013 || r.native == 2055) return true;
  }
  return false;
}

bool HasSqlState(const platform::Error& err, std::string_view sqlstate) {
  const SqlError* e = AsSqlError(err);
  if (!e) return false;
  return std::any_of(e->records().begin(), e->records().end(),
                     [&](const DiagRecord& r) { return r.sqlstate == sqlstate; });
}

bool HasNativeCode(const platform::Error& err, int native) {
  const SqlError* e = AsSqlError(err);
  if (!e) return false;
  return std::any_of(e->records().begin(), e->records().end(),
                     [&](const DiagRecord& r) { return r.native == native; });
}

std::string QuoteConnValue(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

std::optional<std::string> QuoteTdsConnValue(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const bool braces = value.find(';') != std::string_view::npos ||
                      (!value.empty() && (value.front() == '{' || blank(value.front()) || blank(value.back())));
  if (!braces) return std::string(value);
  if (value.find('}') != std::string_view::npos) return std::nullopt;
  return "{" + std::string(value) + "}";
}

namespace {

// One key=value piece of an ODBC connection string: the key untrimmed, the
// value with its braces removed ("}}" a brace inside); an unclosed brace
// runs to the end of the string.
struct ConnPiece {
  std::string_view key;
  std::string value;
};

std::vector<ConnPiece> SplitConnString(std::string_view conn) {
  std::vector<ConnPiece> out;
  size_t i = 0;
  while (i < conn.size()) {
    size_t eq = conn.find('=', i);
    size_t semi = conn.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A piece without "=": skip it.
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    ConnPiece piece;
    piece.key = conn.substr(i, eq - i);
    size_t j = eq + 1;
    if (j < conn.size() && conn[j] == '{') {
      j++;
      while (j < conn.size()) {
        if (conn[j] == '}') {
          if (j + 1 < conn.size() && conn[j + 1] == '}') {
            piece.value += '}';
            j += 2;
            continue;
          }
          j++;
          break;
        }
        piece.value += conn[j++];
      }
      size_t next = conn.find(';', j);
      i = next == std::string_view::npos ? conn.size() : next + 1;
    } else {
      size_t next = conn.find(';', j);
      size_t end = next == std::string_view::npos ? conn.size() : next;
      piece.value = std::string(conn.substr(j, end - j));
      i = next == std::string_view::npos ? conn.size() : next + 1;
    }
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace

std::string_view ConnKey(std::string_view raw) {
  const size_t start = raw.find_first_not_of(" \t\n\v\f\r");
  return start == std::string_view::npos ? std::string_view() : raw.substr(start);
}

std::vector<std::pair<std::string, std::string>> ParseConnString(std::string_view conn) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& piece : SplitConnString(conn)) {
    out.emplace_back(std::string(ConnKey(piece.key)), std::move(piece.value));
  }
  return out;
}

std::vector<std::string> ConnSecrets(std::string_view conn) {
  std::vector<std::string> out;
  if (!conn.empty()) out.emplace_back(conn);
  for (auto& [key, value] : ParseConnString(conn)) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (value.empty()) continue;
    if (k.find("PWD") != std::string::npos || k.find("PASS") != std::string::npos ||
        k.find("SECRET") != std::string::npos) {
      out.push_back(QuoteConnValue(value));
      out.push_back(value);
    }
  }
  // Longest first, so that a secret inside another is not half-replaced.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "xxxxx");
      pos += 5;
    }
  }
  return text;
}

}  // namespace platform::sql
