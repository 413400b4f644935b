/*
 * Quotes values for connection strings, splits such strings into keys and values, and compares two
 * readings of one string before it goes to the driver manager. SplitConnString reads the UTF-8
 * text, while ReadAsManager reads the UTF-16 units cut to one byte each. CheckConnString walks the
 * driver-manager keywords of both in step and returns the first difference as a ConnRefusal, which
 * ConnRefusalError turns into a message. The functions share no mutable state, so a result depends
 * on the arguments alone.
 */
#include "platform/sql/connstring.h"

#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"

namespace platform::sql {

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
  // Only a leading "{" matters, so "a{b" stays bare. The empty check guards front() and back(),
  // and an empty value is returned bare.
  const bool braces = value.find(';') != std::string_view::npos ||
                      (!value.empty() && (value.front() == '{' || blank(value.front()) || blank(value.back())));
  if (!braces) return std::string(value);
  // A "}" is refused only where braces are needed: "a}b" was already returned bare, while "a}b;"
  // ends here.
  if (value.find('}') != std::string_view::npos) return std::nullopt;
  return "{" + std::string(value) + "}";
}

namespace {

// One key=value piece of an ODBC connection string: the key untrimmed, the
// value with its braces removed ("}}" a brace inside); an unclosed brace
// runs to the end of the string. key_at: the byte where the key starts.
struct ConnPiece {
  std::string_view key;
  std::string value;
  size_t key_at = 0;
};

std::vector<ConnPiece> SplitConnString(std::string_view conn) {
  std::vector<ConnPiece> out;
  size_t i = 0;
  while (i < conn.size()) {
    size_t eq = conn.find('=', i);
    size_t semi = conn.find(';', i);
    // In "junk;A=1" the ";" at 4 comes before the "=" at 6, so reading resumes at 5 with the key
    // "A". ReadAsManager takes "junk;A" as the key instead.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      // A piece without "=": skip it.
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    ConnPiece piece;
    piece.key = conn.substr(i, eq - i);
    // Taken before ConnKey trims the key, so blanks in front of a key belong to its piece when
    // CheckConnString looks up a byte.
    piece.key_at = i;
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
      // Text between the closing brace and the next ";" is dropped: "K={a}b;C=1" gives K with "a",
      // then C with "1". ReadAsManager starts its next key at the "b".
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

// The driver manager's own keywords, in their usual spelling.
constexpr std::string_view kManagerKeywords[] = {"DRIVER",    "DSN",       "FILEDSN",   "SAVEFILE",
                                                 "DMEnvAttr", "DMConnAttr", "DMStmtAttr"};

// Letter case ignored as the driver manager's strcasecmp ignores it in the
// C locale the programs run in: ASCII letters only.
bool SameKeyword(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> ManagerKeywordOf(std::string_view keyword) {
  for (auto k : kManagerKeywords) {
    // Returns the table's spelling, not the caller's, so callers can compare the result with ==
    // and the view outlives the argument.
    if (SameKeyword(keyword, k)) return k;
  }
  return std::nullopt;
}

// isspace in the C locale.
bool ManagerSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

std::vector<ManagerPair> ReadAsManager(std::u16string_view units) {
  // The copy: one byte per unit, ending at a NUL unit or a NUL byte.
  std::string s;
  s.reserve(units.size());
  for (char16_t u : units) {
    const char c = static_cast<char>(u & 0xFF);
    if (c == '\0') break;
    // One byte is added per unit, so an index into s is also an index into units. pair.unit relies
    // on this.
    s.push_back(c);
  }
  std::vector<ManagerPair> out;
  size_t p = 0;
  const size_t n = s.size();
  while (true) {
    while (p < n && (ManagerSpace(s[p]) || s[p] == ';')) p++;
    if (p == n) break;
    const size_t key_at = p;
    while (p < n && s[p] != '=') p++;
    if (p == n) break;  // a last piece without "=" is no pair
    ManagerPair pair;
    pair.keyword = s.substr(key_at, p - key_at);
    pair.unit = key_at;
    p++;
    if (p < n && s[p] == '{') {
      p++;
      // For "{a}}b}" the first "}" has another behind it, so one is skipped and one kept; the last
      // "}" stands alone and stops the loop with "a}b".
      while (p < n && (s[p] != '}' || (p + 1 < n && s[p + 1] == '}'))) {
        if (s[p] == '}') p++;  // "}}": one brace
        pair.value.push_back(s[p++]);
      }
      if (p < n) p++;  // the closing brace
    } else {
      const size_t value_at = p;
      while (p < n && s[p] != ';') p++;
      pair.value = s.substr(value_at, p - value_at);
    }
    out.push_back(std::move(pair));
  }
  return out;
}

bool IsManagerKeyword(std::string_view keyword) { return ManagerKeywordOf(keyword).has_value(); }

std::optional<ConnRefusal> CheckConnString(std::string_view conn) {
  std::u16string units;
  std::vector<size_t> at;
  if (!AppendUtf16(conn, units, &at)) return std::nullopt;
  const auto pieces = SplitConnString(conn);
  // The key of the piece the byte at byte belongs to.
  auto key_at = [&pieces](size_t byte) {
    std::string key;
    // Pieces are in string order, so the last one starting at or before the byte owns it. A byte
    // ahead of the first piece leaves the key empty.
    for (const auto& piece : pieces) {
      if (piece.key_at > byte) break;
      key = std::string(ConnKey(piece.key));
    }
    return key;
  };
  // This has to come before the comparison: ReadAsManager stops at a NUL, so keywords behind it
  // would never be compared.
  if (const size_t nul = conn.find('\0'); nul != std::string_view::npos) {
    return ConnRefusal{ConnFault::kNul, "", key_at(nul)};
  }
  // What the string means: its driver-manager keywords with their values.
  std::vector<std::pair<std::string_view, std::string_view>> meant;
  bool library = false;
  for (const auto& piece : pieces) {
    const auto k = ManagerKeywordOf(ConnKey(piece.key));
    if (!k) continue;
    if (*k == "DRIVER" || *k == "DSN" || *k == "FILEDSN") {
      // The three keywords share one flag, so "DRIVER=a;DSN=b" is refused at DSN. A repeated
      // DMEnvAttr passes this test.
      if (library) {
        return ConnRefusal{ConnFault::kSecondLibrary, std::string(*k), std::string(ConnKey(piece.key))};
      }
      library = true;
    }
    // The views point into pieces and the static keyword table, so pieces must stay unchanged
    // while meant is in use.
    meant.emplace_back(*k, piece.value);
  }
  size_t next = 0;
  for (const auto& pair : ReadAsManager(units)) {
    const auto k = ManagerKeywordOf(pair.keyword);
    if (!k) continue;
    // Values are compared as bytes: a DRIVER value holding "ä" is C3 A4 in the text but E4 in the
    // manager's copy, so it is refused. Entries of meant left over after the loop are accepted.
    if (next < meant.size() && meant[next].first == *k && meant[next].second == pair.value) {
      next++;
      continue;
    }
    const size_t byte = pair.unit < at.size() ? at[pair.unit] : conn.size();
    return ConnRefusal{ConnFault::kUnmeantKeyword, std::string(*k), key_at(byte)};
  }
  return std::nullopt;
}

std::string ConnRefusalError::Error() const {
  const std::string where = found_.key.empty() ? "the connection string" : "the value of " + found_.key;
  switch (found_.fault) {
    case ConnFault::kNul:
      return platform::Sprintf(
          "sql: the connection string holds a NUL character in %s, at which its readers would end it", where);
    case ConnFault::kSecondLibrary:
      return platform::Sprintf(
          "sql: the connection string names its driver or data source a second time, by the keyword %q at "
          "the key %s",
          found_.keyword, found_.key);
    case ConnFault::kUnmeantKeyword:
      break;
  }
  return platform::Sprintf(
      "sql: the ODBC driver manager, which reads each character of the connection string as one byte, "
      "would read its keyword %q in %s",
      found_.keyword, where);
}

const ConnRefusalError* AsConnRefusalError(const platform::Error& err) {
  return platform::As<ConnRefusalError>(err);
}

}  // namespace platform::sql
