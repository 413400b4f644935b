/*
 * Turns database cells into C++ destinations and back into text. An assignment looks at the cell's
 * kind first: a matching kind is copied, numbers are range-checked, and most other pairs go
 * through one text form that is then parsed, so a float or byte cell obeys the same syntax rules
 * as a string. Failures come back as error values that name the source kind, the text and the
 * destination type. A destination is written only once its conversion has succeeded, so a caller's
 * old value survives an error.
 */
#include "platform/sql/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/base/fmt.h"
#include "platform/base/timefmt.h"

namespace platform::sql {

namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::year_month_day;

// The name of a cell's kind in conversion errors.
const char* KindName(const Value& v) {
  // These names end up inside error messages, and the tests compare such messages whole for
  // "int64" and "string" cells.
  switch (v.kind()) {
    case Value::Kind::Null: return "nil";
    case Value::Kind::Int: return "int64";
    case Value::Kind::Uint: return "uint64";
    case Value::Kind::Double: return "float64";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Text: return "string";
    case Value::Kind::Bytes: return "[]uint8";
    case Value::Kind::Time: return "time.Time";
  }
  return "?";
}

// Shortest text that reads back as the same double: 3.0 gives "3" and 3.5 gives "3.5". That is why
// the integer conversions accept the first and refuse the second.
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating zero, so the string has to be built from the end pointer.
  return std::string(buf, r.ptr);
}

// The cell as text, for conversions that parse text; false for kinds that
// have no text form here (NULL).
bool AsText(const Value& v, std::string& out) {
  // On NULL the output keeps its old content. Callers in this file ignore the result because each
  // has dealt with NULL before calling.
  switch (v.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Int: out = std::to_string(v.int_value()); return true;
    case Value::Kind::Uint: out = std::to_string(v.uint_value()); return true;
    case Value::Kind::Double: out = FormatDouble(v.double_value()); return true;
    case Value::Kind::Bool: out = v.bool_value() ? "true" : "false"; return true;
    case Value::Kind::Text: out = v.text(); return true;
    case Value::Kind::Bytes: out.assign(v.bytes().begin(), v.bytes().end()); return true;
    case Value::Kind::Time: out = FormatTime(v.time()); return true;
  }
  return false;
}

platform::Error NullError(const char* type) {
  return platform::Errorf("converting NULL to %s is unsupported", type);
}

// The text is passed in beside the cell so that the message quotes exactly what was tested, for
// example int64 ("256") to a uint8.
platform::Error ConvError(const Value& v, const std::string& text, const char* type,
                          const char* why) {
  return platform::Errorf("converting driver.Value type %s (%q) to a %s: %s", KindName(v), text,
                          type, why);
}

// Whole-text integer parsing as strconv does it: an optional sign, decimal
// digits, nothing else.
template <class T>
std::errc ParseInteger(const std::string& s, T& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes a leading minus for signed types but never a plus, so the plus is skipped by
  // hand. Without the second check "+-5" would then read as -5.
  if (b != e && *b == '+') {
    b++;
    if (b != e && *b == '-') return std::errc::invalid_argument;
  }
  if (b == e) return std::errc::invalid_argument;
  auto r = std::from_chars(b, e, out, 10);
  if (r.ec != std::errc()) return r.ec;
  // By now the output may already hold the leading digits: "1.5" stores 1 and then fails here.
  // Callers therefore parse into a local and copy it only on success.
  if (r.ptr != e) return std::errc::invalid_argument;
  return std::errc();
}

}  // namespace

std::string FormatTime(Time t) {
  // floor rounds towards the past, which keeps the time of day non-negative before 1970. One
  // second before the epoch falls on 1969-12-31 with 86399 seconds, printed as 23:59:59.
  auto dp = std::chrono::floor<days>(t);
  year_month_day ymd{dp};
  // In microseconds: the day's start in nanoseconds may lie before the clock's first.
  auto us = (std::chrono::floor<microseconds>(t.time_since_epoch()) - dp.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = buf;
  if (frac != 0) {
    // Padding to six digits comes first, then the trailing zeros go: 250000 becomes ".250000" and
    // then ".25". Since the fraction is not zero, the trimming loop stops at a digit before it
    // reaches the point.
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

// Accepts a date alone, or a date, a space or "T", and hh:mm:ss with an optional fraction. Fields
// have fixed widths and nothing may follow, so a zone suffix or a missing seconds field gives
// nullopt.
std::optional<Time> ParseTime(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The order matters: the length test must come before s[4] and s[7] are read. The same holds for
  // the length of 19 in the time part below.
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d)) {
    return std::nullopt;
  }
  int64_t us = 0;
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || s.size() < 19 || !num(11, 2, h) || s[13] != ':' ||
        !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
      return std::nullopt;
    }
    size_t pos = 19;
    if (pos < s.size()) {
      if (s[pos] != '.' || pos + 1 == s.size()) return std::nullopt;
      // The first fraction digit is worth 100000 microseconds, so ".25" adds 200000 and 50000.
      // After six digits the scale is 0: further digits must still be digits but add nothing, so
      // they are cut off, not rounded.
      int64_t scale = 100000;
      for (pos++; pos < s.size(); pos++) {
        if (s[pos] < '0' || s[pos] > '9') return std::nullopt;
        us += (s[pos] - '0') * scale;
        scale /= 10;
      }
    }
  }
  year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                     std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses days the calendar lacks, such as 2023-02-29, and zero dates such as 0000-00-00. A
  // seconds field of 60 passes this check.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return platform::UtcTime(y, mo, d, h, mi, se, us * 1000);  // none beyond what the clock holds
}

// A form for display that keeps kinds apart: text is quoted, so the string "12" differs from the
// number 12, and bytes are in hex, so 0x00 0xFF prints as 0x00ff and an empty buffer as 0x.
std::string Value::String() const {
  switch (kind()) {
    case Kind::Null: return "NULL";
    case Kind::Int: return std::to_string(int_value());
    case Kind::Uint: return std::to_string(uint_value());
    case Kind::Double: return FormatDouble(double_value());
    case Kind::Bool: return bool_value() ? "true" : "false";
    case Kind::Text: return platform::Quote(text());
    case Kind::Bytes: {
      static const char* hex = "0123456789abcdef";
      std::string out = "0x";
      for (uint8_t b : bytes()) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      return out;
    }
    case Kind::Time: return FormatTime(time());
  }
  return "?";
}

// Every kind but NULL has a text form, so NULL is the one failure. Byte cells are copied
// unchanged, zero bytes included, and the result need not be valid UTF-8.
platform::Error AssignTo(const Value& v, std::string& dest) {
  if (v.is_null()) return NullError("string");
  AsText(v, dest);
  return nullptr;
}

platform::Error AssignTo(const Value& v, Bytes& dest) {
  // A NULL read into a byte buffer gives an empty buffer (callers keep
  // nullable binary columns this way); read into std::optional<Bytes> to tell NULL apart.
  if (v.is_null()) {
    dest.clear();
    return nullptr;
  }
  if (v.kind() == Value::Kind::Bytes) {
    dest = v.bytes();
    return nullptr;
  }
  // Other kinds are stored as the characters of their text, not their memory layout: the integer
  // 42 gives the two bytes 0x34 0x32.
  std::string s;
  AsText(v, s);
  dest.assign(s.begin(), s.end());
  return nullptr;
}

platform::Error AssignTo(const Value& v, bool& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return NullError("bool");
    case Value::Kind::Bool: dest = v.bool_value(); return nullptr;
    case Value::Kind::Int:
    case Value::Kind::Uint: {
      bool neg = v.kind() == Value::Kind::Int && v.int_value() < 0;
      uint64_t u = v.kind() == Value::Kind::Int ? static_cast<uint64_t>(v.int_value())
                                                : v.uint_value();
      if (!neg && u <= 1) {
        dest = u == 1;
        return nullptr;
      }
      // The message is built from the cell, not from the unsigned copy, so -1 is reported as -1
      // and not as 18446744073709551615.
      std::string s;
      AsText(v, s);
      return platform::Errorf("sql/driver: couldn't convert %s into type bool", s);
    }
    case Value::Kind::Text:
    case Value::Kind::Bytes: {
      std::string s;
      AsText(v, s);
      // Only these exact spellings count. Nothing is trimmed or case-folded, so "yes", "tRUE" and
      // " 1" are refused.
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        dest = true;
        return nullptr;
      }
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        dest = false;
        return nullptr;
      }
      return platform::Errorf("sql/driver: couldn't convert %q into type bool", s);
    }
    // Doubles and times land here and are refused whatever they hold, even 1.0.
    default: {
      std::string s;
      AsText(v, s);
      return platform::Errorf("sql/driver: couldn't convert %s (%s) into type bool", s,
                              KindName(v));
    }
  }
}

platform::Error AssignTo(const Value& v, double& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return NullError("float64");
    case Value::Kind::Double: dest = v.double_value(); return nullptr;
    // Integers beyond 2^53 may be rounded without an error: 9007199254740993 becomes
    // 9007199254740992.
    case Value::Kind::Int: dest = static_cast<double>(v.int_value()); return nullptr;
    case Value::Kind::Uint: dest = static_cast<double>(v.uint_value()); return nullptr;
    default: break;
  }
  std::string s;
  AsText(v, s);
  double d;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) return ConvError(v, s, "float64", "value out of range");
  // The end pointer test refuses text that merely starts with a number, such as "1.5x" or a time
  // cell's "2024-02-29", where parsing stops after 2024.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    return ConvError(v, s, "float64", "invalid syntax");
  }
  dest = d;
  return nullptr;
}

platform::Error AssignTo(const Value& v, float& dest) {
  // Tested here although the double overload also refuses NULL, so that the message names float32.
  if (v.is_null()) return NullError("float32");
  double d;
  if (auto err = AssignTo(v, d)) return err;
  // Infinity and NaN pass through as they are; a finite value too large for a float, such as 1e39,
  // is an error and does not turn into infinity.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    std::string s;
    AsText(v, s);
    return ConvError(v, s, "float32", "value out of range");
  }
  dest = static_cast<float>(d);
  return nullptr;
}

platform::Error AssignTo(const Value& v, Time& dest) {
  switch (v.kind()) {
    case Value::Kind::Null: return NullError("time.Time");
    case Value::Kind::Time: dest = v.time(); return nullptr;
    case Value::Kind::Text:
    case Value::Kind::Bytes: {
      std::string s;
      AsText(v, s);
      if (auto t = ParseTime(s)) {
        dest = *t;
        return nullptr;
      }
      return ConvError(v, s, "time.Time", "invalid time");
    }
    // Numbers and bools are never taken as a count of seconds or the like; they fail with an error
    // of their own.
    default:
      return platform::Errorf("unsupported Scan, storing driver.Value type %s into type time.Time",
                              KindName(v));
  }
}

// Takes any cell as it is, NULL included, so it cannot fail.
platform::Error AssignTo(const Value& v, Value& dest) {
  dest = v;
  return nullptr;
}

// Shared range check for signed destinations: the caller gives the limits and the type name for
// messages, and may narrow the result without loss on success.
platform::Error AssignSigned(const Value& v, int64_t min, int64_t max, const char* type,
                             int64_t& out) {
  std::string s;
  switch (v.kind()) {
    case Value::Kind::Null: return NullError(type);
    case Value::Kind::Int:
      if (v.int_value() < min || v.int_value() > max) {
        return ConvError(v, std::to_string(v.int_value()), type, "value out of range");
      }
      out = v.int_value();
      return nullptr;
    case Value::Kind::Uint:
      // Compared as unsigned, because casting the cell first would turn UINT64_MAX into -1 and let
      // it pass. This relies on max not being negative. For int32, 2147483648 exceeds 2147483647
      // and is refused.
      if (v.uint_value() > static_cast<uint64_t>(max)) {
        return ConvError(v, std::to_string(v.uint_value()), type, "value out of range");
      }
      out = static_cast<int64_t>(v.uint_value());
      return nullptr;
    default: break;
  }
  AsText(v, s);
  int64_t n;
  auto ec = ParseInteger(s, n);
  // Two ways to be out of range: the text does not fit int64 at all, or it fits but lies outside
  // the caller's narrower limits.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (n < min || n > max))) {
    return ConvError(v, s, type, "value out of range");
  }
  if (ec != std::errc()) return ConvError(v, s, type, "invalid syntax");
  out = n;
  return nullptr;
}

platform::Error AssignUnsigned(const Value& v, uint64_t max, const char* type, uint64_t& out) {
  std::string s;
  switch (v.kind()) {
    case Value::Kind::Null: return NullError(type);
    case Value::Kind::Int:
      // The sign must be tested before the cast: with max at UINT64_MAX, -1 would otherwise be
      // accepted as the largest value.
      if (v.int_value() < 0 || static_cast<uint64_t>(v.int_value()) > max) {
        return ConvError(v, std::to_string(v.int_value()), type, "value out of range");
      }
      out = static_cast<uint64_t>(v.int_value());
      return nullptr;
    case Value::Kind::Uint:
      if (v.uint_value() > max) {
        return ConvError(v, std::to_string(v.uint_value()), type, "value out of range");
      }
      out = v.uint_value();
      return nullptr;
    default: break;
  }
  AsText(v, s);
  if (!s.empty() && s[0] == '-') {
    // strconv.ParseUint refuses any sign.
    return ConvError(v, s, type, "invalid syntax");
  }
  uint64_t n;
  // The plus sign is refused before ParseInteger, which would skip it. So "+12" fails here as
  // invalid syntax, while AssignSigned reads it as 12.
  auto ec = s.empty() || s[0] == '+' ? std::errc::invalid_argument : ParseInteger(s, n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > max)) {
    return ConvError(v, s, type, "value out of range");
  }
  if (ec != std::errc()) return ConvError(v, s, type, "invalid syntax");
  out = n;
  return nullptr;
}

}  // namespace platform::sql
