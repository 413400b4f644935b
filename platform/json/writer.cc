// Writing values in the installation's byte format.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/base/utf8.h"
#include "platform/json/json.h"

namespace platform::json {

namespace {

using platform::Error;

const char kHex[] = "0123456789abcdef";

// Characters written as they are; the rest of ASCII gets an escape.
bool SafeASCII(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Copies in runs: the bytes from start up to i are pending and need no escape. Each branch that
// writes an escape first appends that run, then moves start past the escaped character; leaving
// out either step would lose or repeat text.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;  // start of the pending run written as is
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (SafeASCII(b)) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    auto [r, width] = platform::DecodeRune(s.substr(i));
    if (r == platform::kRuneError && width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Decimal layout of a shortest digit string d1d2...dn scaled so that the
// first digit stands at 10^exp.
std::string FixedFromDigits(bool neg, const std::string& digits, int exp) {
  std::string out = neg ? "-" : "";
  if (exp < 0) {
    out += "0.";
    // Digits "15" with exp -3 get two zeros after the point: 0.0015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // Digits "12" with exp 3 need four integer places and are padded to 1200; "12345" with exp 1 is
  // split after two digits, giving 12.345.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

// Works for both tree types, ordered_json and json; members are written in the order the tree
// iterates them.
template <class J>
struct Writer {
  std::string out;
  Error err;
  bool indent_mode = false;
  std::string_view prefix;
  std::string_view indent;

  void NewLine(int depth) {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < depth; k++) out.append(indent);
  }

  void Write(const J& v, int depth) {
    // Once err is set, nested calls return at once, but the enclosing loops still add commas and
    // brackets. The text is then unusable, and MarshalImpl returns the error in its place.
    if (err) return;
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_float: {
        double f = v.template get<double>();
        if (!std::isfinite(f)) {
          err = platform::NewError("json: unsupported value: " + FormatFloat(f));
          return;
        }
        out += FormatFloat(f);
        return;
      }
      case nlohmann::json::value_t::string:
        AppendQuoted(out, v.template get_ref<const typename J::string_t&>());
        return;
      case nlohmann::json::value_t::array: {
        // Handled before any line break, so an empty array stays "[]" in indent mode too.
        if (v.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out.push_back(',');
          first = false;
          if (indent_mode) NewLine(depth + 1);
          Write(e, depth + 1);
        }
        // The closing bracket goes back to the container's own depth, one less than its elements.
        if (indent_mode) NewLine(depth);
        out.push_back(']');
        return;
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out.push_back(',');
          first = false;
          if (indent_mode) NewLine(depth + 1);
          AppendQuoted(out, it.key());
          out += indent_mode ? ": " : ":";
          Write(it.value(), depth + 1);
        }
        if (indent_mode) NewLine(depth);
        out.push_back('}');
        return;
      }
      case nlohmann::json::value_t::binary:
        // Trees whose numbers are still held as text in binary values end here; ToValue in
        // record.cc turns such numbers into plain ones.
        err = platform::NewError("json: unsupported type: binary");
        return;
      case nlohmann::json::value_t::discarded:
        err = platform::NewError("json: unsupported type: discarded");
        return;
    }
  }
};

template <class J>
platform::Result<std::string> MarshalImpl(const J& v, bool indent_mode, std::string_view prefix,
                                          std::string_view indent) {
  Writer<J> w;
  w.indent_mode = indent_mode;
  w.prefix = prefix;
  w.indent = indent;
  w.Write(v, 0);
  if (w.err) return w.err;
  return std::move(w.out);
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(v);
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, at
  // most 24 characters here.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // Zero is excluded because it is below 1e-6 yet belongs in the fixed layout, as "0" or "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" is written "1e-7".
    size_t n = sci.size();
    // to_chars writes at least two exponent digits. Positive exponents start at 21 in this branch,
    // so only e-07 to e-09 carry a zero to drop.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci.erase(n - 2, 1);
    }
    return sci;
  }
  // Fixed layout of the shortest digits.
  auto e = sci.find('e');
  // 1234.5 arrives as "1.2345e+03": exp is 3 and the digits are "12345", which FixedFromDigits
  // lays out as 1234.5.
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = sci[0] == '-';
  std::string digits;
  for (size_t k = neg ? 1 : 0; k < e; k++) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  return FixedFromDigits(neg, digits, exp);
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

platform::Result<std::string> Marshal(const nlohmann::ordered_json& v) {
  return MarshalImpl(v, false, "", "");
}

platform::Result<std::string> Marshal(const nlohmann::json& v) {
  return MarshalImpl(v, false, "", "");
}

platform::Result<std::string> MarshalIndent(const nlohmann::ordered_json& v,
                                            std::string_view prefix, std::string_view indent) {
  // The prefix follows each line break only, so the first line of the result starts without it.
  return MarshalImpl(v, true, prefix, indent);
}

platform::Result<std::string> MarshalIndent(const nlohmann::json& v, std::string_view prefix,
                                            std::string_view indent) {
  return MarshalImpl(v, true, prefix, indent);
}

}  // namespace platform::json
