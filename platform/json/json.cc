/*
 * Turns JSON text into nlohmann value trees, turns trees back into text, and reads typed fields
 * out of them. Text goes through Parser, which fills a tree in one of two forms: the plain form
 * holds real numbers and one member per key, while the raw form keeps number texts and repeated
 * keys for DecodeRecord. DecodeRecord hands a FieldReader to the caller's fill function, and
 * nested readers share one error slot, so reading goes on after a bad field and the first error is
 * returned. The free Get functions report their error at once instead, and share the Decode
 * helpers, which accept both forms of number. Writing runs through Writer, which recurses over the
 * tree and appends to one string.
 */
#include "platform/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <locale.h>
#include <type_traits>
#include <unordered_map>

#include "platform/base/fmt.h"
#include "platform/base/unicode.h"
#include "platform/base/utf8.h"

namespace platform::json {

namespace {

using platform::Error;

const char kHex[] = "0123456789abcdef";

// Characters written as they are; the rest of ASCII gets an escape.
bool SafeASCII(unsigned char c) {
  // The three HTML characters are in the list so that the output can stand inside a script element
  // without ending it. DEL (0x7f) counts as an ordinary character here.
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Works in runs: bytes from start up to i need no change and are copied in one append when an
// escape or the end is reached. Each branch that writes an escape must first flush that run and
// then set start past the bytes it replaced, or text would be lost or written twice.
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
    // The width test separates a bad byte from a genuine U+FFFD in the text, which takes three
    // bytes in UTF-8 and is copied as it stands. Skipping one byte lets decoding resume at the
    // very next one.
    if (r == platform::kRuneError && width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // JSON allows these two line separators in a string, but older JavaScript treats them as line
    // ends. Their last hex digit is 8 or 9, which is all that kHex has to supply.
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
  // With digits "125" and exp -2 this writes "0.", one zero and the digits: 0.0125.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The number of digits before the point. For "125", exp 1 gives two and the result 12.5, while
  // exp 4 gives five, so two zeros are added: 12500.
  size_t int_len = static_cast<size_t>(exp) + 1;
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

// Works for both ordered_json and plain json, which share the same value_t, so one switch serves
// the two. Once err is set, out holds an incomplete text and must not be used.
template <class J>
struct Writer {
  std::string out;
  Error err;
  bool indent_mode = false;
  std::string_view prefix;
  std::string_view indent;

  // Starts a line with the prefix followed by one indent per level. The first line of the output
  // never passes through here, so it carries no prefix.
  void NewLine(int depth) {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < depth; k++) out.append(indent);
  }

  void Write(const J& v, int depth) {
    // The loops over elements don't stop on an error themselves. This check makes the remaining
    // calls return at once and keeps the first error.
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
        // JSON has no form for NaN or the infinities, so the whole write fails rather than putting
        // out something a parser would refuse.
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
        // An empty container is written without a line break in indent mode as well. Without this
        // case the brackets would end up on separate lines.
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
        // The closing bracket goes at the depth of the container itself, one level less than its
        // elements.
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
      // The numbers of a raw tree are binary values, so such a tree cannot be written directly;
      // ToValue turns them into real numbers first.
      case nlohmann::json::value_t::binary:
        err = platform::NewError("json: unsupported type: binary");
        return;
      case nlohmann::json::value_t::discarded:
        err = platform::NewError("json: unsupported type: discarded");
        return;
    }
  }
};

// The writer keeps prefix and indent as views, which is enough because it lives no longer than
// this call. The text built before an error is dropped with it.
template <class J>
platform::Result<std::string> MarshalImpl(const J& v, bool indent_mode, std::string_view prefix,
                                          std::string_view indent) {
  Writer<J> w;
  w.indent_mode = indent_mode;
  w.prefix = prefix;
  w.indent = indent;
  w.Write(v, 0);
  if (w.err) return w.err;
  // out is a member of w, not a local variable, so it would be copied without the explicit move.
  return std::move(w.out);
}

// ---- reading ----

constexpr size_t kMaxDepth = 10000;  // nesting of objects and lists

// Created on the first call and kept for the life of the process. With a process locale that uses
// a decimal comma, plain strtod would stop at the point and read "1.5" as 1.
locale_t CLocale() {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

// A byte as the decoder's messages show it: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c) {
  // The two quote characters are handled by hand because the text is produced between double
  // quotes and then shown between single ones, which reverses which of them needs a backslash.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as a code point of its own, so 0xC3 is shown as U+00C3 even when it begins a
  // longer UTF-8 sequence in the text.
  platform::AppendRune(rune, c);
  std::string q = platform::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Returns -1 for anything but a hex digit, so callers test for a negative result before using the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor, i_, moves over s_ once, so a Parser serves for a single Run. Methods that return bool
// give false only after Fail has recorded the error, and callers pass that false straight up;
// PeekEscapedU is the exception, as it merely looks ahead.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  // Raw mode, for reading records: every number is kept as the text it was
  // written as (a binary value holding its bytes) and every member is kept,
  // repeated keys included, in the order of the text.
  Parser(std::string_view s, bool raw) : s_(s), raw_(raw) {}

  // A syntax error anywhere outranks a number that is out of range: "1e999 x" reports the stray x,
  // not the number. The result of Fail can be ignored here because syntax_err_ is examined right
  // after.
  platform::Result<Json> Run() {
    Json v;
    SkipSpace();
    if (ParseDocument(v)) {
      SkipSpace();
      if (i_ < s_.size()) Fail("after top-level value");
    }
    if (syntax_err_) return syntax_err_;
    if (value_err_) return value_err_;
    return v;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
  }

  // Records a syntax error at the current byte; false for chaining.
  bool Fail(std::string_view context) {
    // Keeps the first error. The offset counts bytes up to and including the offending one: in "[1
    // x" the x is at index 3 and is reported as 4. At the end of the text the offset is the text's
    // length and context is not used, which is why the end checks pass an empty one.
    if (!syntax_err_) {
      if (AtEnd()) {
        syntax_err_ = std::make_shared<SyntaxError>("unexpected end of JSON input", s_.size());
      } else {
        syntax_err_ = std::make_shared<SyntaxError>(
            "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " +
                std::string(context),
            i_ + 1);
      }
    }
    return false;
  }

  // A scalar value at i_ (not '{' or '[').
  bool ParseScalar(Json& out) {
    if (AtEnd()) return Fail("");
    char c = s_[i_];
    switch (c) {
      case '"': return ParseStringValue(out);
      case 't': return ParseLiteral("true", Json(true), out);
      case 'f': return ParseLiteral("false", Json(false), out);
      case 'n': return ParseLiteral("null", Json(nullptr), out);
      default:
        // A number may start with a minus or a digit only, so "+1" and ".5" are refused at their
        // first character.
        if (c == '-' || IsDigit(c)) return ParseNumber(out);
        return Fail("looking for beginning of value");
    }
  }

  bool ParseStringValue(Json& out) {
    std::string text;
    if (!ParseString(text)) return false;
    out = std::move(text);
    return true;
  }

  // The caller has already matched the first letter, so comparison starts at the second. What
  // follows the word is left to the caller: in "truex" the x is reported as coming after the
  // value.
  bool ParseLiteral(std::string_view word, Json value, Json& out) {
    i_++;
    for (size_t k = 1; k < word.size(); k++) {
      if (AtEnd()) return Fail("");
      if (s_[i_] != word[k]) {
        return Fail(platform::Sprintf("in literal %s (expecting %s)", word,
                                      QuoteChar(static_cast<unsigned char>(word[k]))));
      }
      i_++;
    }
    out = std::move(value);
    return true;
  }

  // Accepts an empty run as well. Where the grammar demands a digit, ParseNumber checks for the
  // first one before calling.
  bool ParseDigits() {
    while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
    return true;
  }

  // Walks the JSON number grammar first and converts afterwards, so the conversion functions see
  // nothing but a well-formed literal. Each check leaves i_ on the byte that breaks the grammar,
  // for Fail to name.
  bool ParseNumber(Json& out) {
    size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') {
      i_++;
      if (AtEnd()) return Fail("");
      if (!IsDigit(s_[i_])) return Fail("in numeric literal");
    }
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then reported
    // by the caller as an unexpected character.
    if (s_[i_] == '0') {
      i_++;
    } else {
      ParseDigits();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      i_++;
      if (AtEnd()) return Fail("");
      if (!IsDigit(s_[i_])) return Fail("after decimal point in numeric literal");
      ParseDigits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      i_++;
      if (AtEnd()) return Fail("");
      if (s_[i_] == '+' || s_[i_] == '-') {
        i_++;
        if (AtEnd()) return Fail("");
      }
      if (!IsDigit(s_[i_])) return Fail("in exponent of numeric literal");
      ParseDigits();
    }
    std::string_view lit = s_.substr(start, i_ - start);
    // No range is checked in raw mode, because the type of the target is not known yet. The
    // decoders do that later and can then name the field in the error.
    if (raw_) {
      out = Json::binary(Json::binary_t::container_type(lit.begin(), lit.end()));
      return true;
    }
    if (integral) {
      if (lit[0] == '-') {
        int64_t v;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
          // Whole numbers are stored as signed wherever they fit. Only those from
          // 9223372036854775808 to 18446744073709551615 become unsigned.
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = static_cast<int64_t>(v);
          } else {
            out = v;
          }
          return true;
        }
      }
    }
    // Reached by fractions, exponents and whole numbers outside the 64-bit ranges, such as
    // 18446744073709551616. The copy is needed because strtod_l wants a terminating zero, which a
    // view into the text doesn't have.
    std::string text(lit);
    double d = strtod_l(text.c_str(), nullptr, CLocale());
    // Overflow doesn't stop the parse: the error is set aside, zero fills the place, and the rest
    // of the text is still checked for syntax. A number too small for a double, such as 1e-999, is
    // no error.
    if (std::isinf(d)) {
      if (!value_err_) {
        value_err_ = platform::NewError("json: cannot unmarshal number " + text +
                                        " into value of type float64");
      }
      d = 0;
    }
    out = d;
    return true;
  }

  // Expects i_ on the opening quote and leaves it after the closing one. Bytes from run up to i_
  // are still to be copied; each branch that changes something appends them first and moves run
  // past what it consumed.
  bool ParseString(std::string& out) {
    i_++;  // opening quote
    size_t run = i_;  // start of bytes copied as they are
    for (;;) {
      if (AtEnd()) return Fail("");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        i_++;
        return true;
      }
      // JSON requires control characters in a string to be escaped, so a bare line break or tab is
      // an error.
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        out.append(s_.substr(run, i_ - run));
        i_++;
        if (AtEnd()) return Fail("");
        char e = s_[i_];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          // Leaves with continue instead of break, since ParseHex4 has already moved past the
          // digits; the i_++ after the switch would swallow the next character.
          case 'u': {
            i_++;
            char32_t r;
            if (!ParseHex4(r)) return false;
            if (r >= 0xD800 && r < 0xE000) {
              char32_t r2;
              if (r < 0xDC00 && PeekEscapedU(r2) && r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                i_ += 6;
              } else {
                r = platform::kRuneError;
              }
            }
            platform::AppendRune(out, r);
            run = i_;
            continue;
          }
          default:
            return Fail("in string escape code");
        }
        i_++;
        run = i_;
        continue;
      }
      if (c < 0x80) {
        i_++;
        continue;
      }
      auto [r, width] = platform::DecodeRune(s_.substr(i_));
      // A byte that is not valid UTF-8 is replaced, not reported, so the strings of the tree hold
      // well-formed text even when the input doesn't.
      if (r == platform::kRuneError && width == 1) {
        out.append(s_.substr(run, i_ - run));
        platform::AppendRune(out, platform::kRuneError);
        i_++;
        run = i_;
        continue;
      }
      i_ += width;
    }
  }

  // Four hex digits at i_, consumed.
  bool ParseHex4(char32_t& r) {
    r = 0;
    for (int k = 0; k < 4; k++) {
      if (AtEnd()) return Fail("");
      int h = HexValue(s_[i_]);
      // i_ still points at the bad digit here, so the message shows that character.
      if (h < 0) return Fail("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(h);
      i_++;
    }
    return true;
  }

  // A complete "\uXXXX" at i_, not consumed.
  bool PeekEscapedU(char32_t& r) const {
    // i_ is never past the end at this point, so the unsigned subtraction cannot wrap. Six is the
    // length of the whole escape: backslash, u and four digits. A malformed escape is no error
    // yet; the loop of ParseString reports it when it gets there.
    if (s_.size() - i_ < 6 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
    r = 0;
    for (size_t k = 2; k < 6; k++) {
      int h = HexValue(s_[i_ + k]);
      if (h < 0) return false;
      r = r * 16 + static_cast<char32_t>(h);
    }
    return true;
  }

  // One open object or list. Containers are kept on an explicit stack so
  // that deep nesting costs heap, not call stack.
  struct Frame {
    // Points into the tree under construction. It stays valid while the frame is open because the
    // parent gets no new element or member until this container is closed.
    Json* container;
    // Objects: where the member being read goes when its key repeats an
    // earlier one, and the positions of the keys once a linear search
    // would cost.
    size_t repeat_of = 0;
    // Set by BeginMember and settled by EndMember, once the value between the two has been read.
    bool repeated = false;
    // Null until an object has reached 16 members, so small objects pay nothing for it.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // In ordered_json an object is a vector of pairs whose keyed insert searches from the front.
  // Working on the vector directly lets BeginMember append without that search, and lets raw mode
  // hold the same key twice.
  static Json::object_t::Container& Members(Json& obj) {
    // The member list itself, reached past the map's keyed interface.
    return obj.get_ref<Json::object_t&>();
  }

  // Reads an object key and its colon, and opens the member slot.
  bool BeginMember(Frame& f, Json*& slot) {
    // Runs after '{' or ',' and insists on a key, so the trailing comma in {"a":1,} is an error at
    // the brace. On success i_ is on the first byte of the value, where ParseDocument expects it.
    SkipSpace();
    if (AtEnd()) return Fail("");
    if (s_[i_] != '"') return Fail("looking for beginning of object key string");
    std::string key;
    if (!ParseString(key)) return false;
    SkipSpace();
    if (AtEnd()) return Fail("");
    if (s_[i_] != ':') return Fail("after object key");
    i_++;
    SkipSpace();
    auto& members = Members(*f.container);
    f.repeated = false;
    if (raw_) {
      // Kept as they come; the reader of a record takes the last match.
    } else if (members.size() < 16) {
      // For fewer than 16 members comparing each key is enough, with no index to build.
      for (size_t k = 0; k < members.size(); k++) {
        if (members[k].first == key) {
          f.repeated = true;
          f.repeat_of = k;
          break;
        }
      }
    } else {
      // Built once from the members present, then extended by each new key. The stored positions
      // stay right because EndMember removes nothing but the last member, and that one is a repeat
      // which was never entered.
      if (!f.index) {
        f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t k = 0; k < members.size(); k++) f.index->emplace(members[k].first, k);
      }
      auto it = f.index->find(key);
      if (it != f.index->end()) {
        f.repeated = true;
        f.repeat_of = it->second;
      } else {
        // The new member will stand at the current size, as it is appended below. The key is
        // copied here before it is moved into the member.
        f.index->emplace(key, members.size());
      }
    }
    // A repeated key gets a member of its own at the end for the time being, so its value can be
    // read like any other. Appending may move the members already there, but their values are
    // complete and no open frame points into them.
    members.emplace_back(std::move(key), Json());
    slot = &members.back().second;
    return true;
  }

  // A repeated key keeps its first position and takes the last value.
  static void EndMember(Frame& f) {
    // For {"a":1,"b":2,"a":3} the 3 is moved from the third member to the first and the third is
    // dropped, leaving a:3, b:2. In raw mode repeated is never set, so nothing happens.
    if (!f.repeated) return;
    auto& members = Members(*f.container);
    members[f.repeat_of].second = std::move(members.back().second);
    members.pop_back();
    f.repeated = false;
  }

  // Expects leading space to be skipped already. The outer loop reads one value into *slot; the
  // inner one then closes whatever containers end there and picks the next slot. On success i_ is
  // just past the value, and trailing text is left for Run to judge.
  bool ParseDocument(Json& root) {
    std::vector<Frame> stack;
    Json* slot = &root;  // where the next value goes
    for (;;) {
      // A value into *slot; containers are opened here.
      if (AtEnd()) return Fail("");
      char c = s_[i_];
      if (c == '{' || c == '[') {
        // The 10000th nested container is accepted and the next one is refused at its bracket. The
        // limit matters beyond this loop: Writer, Generic, ToValue and TextForm recurse once per
        // level of a parsed tree.
        if (stack.size() + 1 > kMaxDepth) return Fail("exceeded max depth");
        i_++;
        *slot = c == '{' ? Json::object() : Json::array();
        stack.emplace_back();
        stack.back().container = slot;
        SkipSpace();
        if (AtEnd()) return Fail("");
        // An empty container is closed here, before a slot is made for it, and then counts as a
        // complete value below.
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          i_++;
          stack.pop_back();
        } else if (c == '{') {
          if (!BeginMember(stack.back(), slot)) return false;
          continue;
        } else {
          auto& items = slot->get_ref<Json::array_t&>();
          // The element is added as null and filled in place. After a comma this happens before
          // the next value is seen, so in "[1,]" the bracket is reported where a value should
          // begin.
          items.emplace_back();
          slot = &items.back();
          continue;
        }
      } else if (!ParseScalar(*slot)) {
        return false;
      }
      // After a complete value: close containers or move to the next slot.
      for (;;) {
        // With no container left open, the value just finished was the document itself.
        if (stack.empty()) return true;
        // Must be taken afresh on each round, since the pop at the end of the round ends the frame
        // it refers to.
        Frame& f = stack.back();
        SkipSpace();
        if (AtEnd()) return Fail("");
        char d = s_[i_];
        if (f.container->is_object()) {
          // Settles a repeated key before BeginMember can append another member, because EndMember
          // takes the value from the last one.
          EndMember(f);
          if (d == ',') {
            i_++;
            if (!BeginMember(f, slot)) return false;
            break;
          }
          if (d != '}') return Fail("after object key:value pair");
        } else {
          if (d == ',') {
            i_++;
            SkipSpace();
            auto& items = f.container->get_ref<Json::array_t&>();
            items.emplace_back();
            slot = &items.back();
            break;
          }
          if (d != ']') return Fail("after array element");
        }
        i_++;
        // The closed container is itself a finished value of its parent, so the loop goes round
        // again: "]]}" takes three rounds.
        stack.pop_back();
      }
    }
  }

  // A view, so the text must stay alive until Run returns. The tree holds copies and doesn't refer
  // to it afterwards.
  std::string_view s_;
  bool raw_ = false;
  size_t i_ = 0;
  Error syntax_err_;
  Error value_err_;  // reported only when the whole text is well-formed
};

// Folds A to Z and nothing else. Bytes outside ASCII must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); k++) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first argument is a type word or the word "number" with the value, as in: json: cannot
// unmarshal number 300 into field port of type string list. The key may be a dotted path.
Error TypeError(std::string_view json_type, std::string_view key, std::string_view type) {
  return platform::Errorf("json: cannot unmarshal %s into field %s of type %s", json_type, key,
                          type);
}

// Numbers read for a record are binary values holding the number's text
// (raw mode of Parser); those of Parse are numbers.
std::string RawText(const Json& v) {
  // Only for binary values: get_binary throws on a value of another type, so callers check
  // is_binary first.
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The JSON type word of a value of either kind of tree.
std::string Word(const Json& v) { return v.is_binary() ? "number" : TypeWord(v); }

// The number as the errors show it: as written when it was read for a
// record, else as the writer writes it.
std::string NumberText(const Json& v) {
  if (v.is_binary()) return RawText(v);
  // is_number_integer is true for unsigned values too, so these are excluded here; read as
  // int64_t, the large ones would come out negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return FormatFloat(v.get<double>());
}

// A record's member: nullptr for absent; an error when obj is neither an
// object nor null.
Error FieldMember(const Json& obj, std::string_view key, const Json*& v) {
  // Cleared first, so that v is null after an error as well. A null object counts as one without
  // members and gives no error.
  v = nullptr;
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) {
    return platform::NewError("json: cannot unmarshal " + Word(obj) + " into value of type object");
  }
  v = FindField(obj, key);
  return nullptr;
}

// ---- one value into one target; field names the field in the errors ----

Error DecodeString(const Json& v, std::string_view field, std::string& out) {
  // A null gets no special treatment and would be an error here. The callers deal with it before
  // they decode.
  if (!v.is_string()) return TypeError(Word(v), field, "string");
  out = v.get<std::string>();
  return nullptr;
}

Error DecodeBool(const Json& v, std::string_view field, bool& out) {
  if (!v.is_boolean()) return TypeError(Word(v), field, "bool");
  out = v.get<bool>();
  return nullptr;
}

// An integer within the range of T.
template <class T>
Error DecodeInteger(const Json& v, std::string_view field, T& out, std::string_view type) {
  if (v.is_binary()) {
    // Converted from the text as written: "1.0" and "1e2" are no integers.
    std::string lit = RawText(v);
    const char* end = lit.data() + lit.size();
    if constexpr (std::is_signed_v<T>) {
      int64_t i;
      auto r = std::from_chars(lit.data(), end, i);
      // The pointer test demands that the whole text was used: for "1e2" from_chars stops at the e
      // and the value is refused. The range test comes before the cast, so 2147483648 is an error
      // for int32_t instead of a negative number.
      if (r.ec == std::errc() && r.ptr == end && i >= std::numeric_limits<T>::min() &&
          i <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return nullptr;
      }
    } else {
      uint64_t u;
      auto r = std::from_chars(lit.data(), end, u);
      // from_chars takes no minus sign for an unsigned type, so "-1" fails here without a test of
      // its own.
      if (r.ec == std::errc() && r.ptr == end && u <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(u);
        return nullptr;
      }
    }
    return TypeError("number " + lit, field, type);
  }
  if (!v.is_number()) return TypeError(TypeWord(v), field, type);
  // Parse stores "1.0" as a double, so it is refused here just as its raw text is above.
  if (v.is_number_float()) return TypeError("number " + NumberText(v), field, type);
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // A tree from Parse holds unsigned values only beyond the int64_t range, but one built in code
    // may hold small ones, so the limit of T decides.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return TypeError("number " + NumberText(v), field, type);
    }
    out = static_cast<T>(u);
    return nullptr;
  }
  int64_t i = v.get<int64_t>();
  if constexpr (std::is_signed_v<T>) {
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return TypeError("number " + NumberText(v), field, type);
    }
  } else {
    // The sign must be tested by itself: cast to uint64_t, -1 becomes the largest value and would
    // pass as being within range for that type.
    if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return TypeError("number " + NumberText(v), field, type);
    }
  }
  out = static_cast<T>(i);
  return nullptr;
}

// A number text as a double; false when it lies beyond the double range.
bool TextToDouble(const std::string& lit, double& out) {
  double d = strtod_l(lit.c_str(), nullptr, CLocale());
  // out is not touched on failure, so a default in the target survives.
  if (std::isinf(d)) return false;
  out = d;  // "-0" stays negative zero
  return true;
}

Error DecodeFloat(const Json& v, std::string_view field, double& out) {
  if (v.is_binary()) {
    std::string lit = RawText(v);
    if (!TextToDouble(lit, out)) return TypeError("number " + lit, field, "float64");
    return nullptr;
  }
  if (!v.is_number()) return TypeError(TypeWord(v), field, "float64");
  // Whole numbers are accepted as well and converted. Beyond 2^53 they may be rounded.
  out = v.get<double>();
  return nullptr;
}

// Any value; numbers read as written become integers when they are whole
// numbers of the 64-bit ranges written without fraction or exponent, else
// doubles. A number beyond the double range is an error and becomes null.
Json ToValue(const Json& v, std::string_view field, Error& err) {
  if (v.is_binary()) {
    std::string lit = RawText(v);
    const char* end = lit.data() + lit.size();
    // "-0" is kept out because an integer has no negative zero; it goes on to become a double.
    if (lit.find_first_of(".eE") == std::string::npos && lit != "-0") {
      // The signed range is tried first, then the unsigned one. 9223372036854775808 fails the
      // first and fits the second, while 18446744073709551616 fails both and becomes a double.
      int64_t i;
      auto r = std::from_chars(lit.data(), end, i);
      if (r.ec == std::errc() && r.ptr == end) return Json(i);
      uint64_t u;
      r = std::from_chars(lit.data(), end, u);
      if (r.ec == std::errc() && r.ptr == end) return Json(u);
    }
    double d;
    if (TextToDouble(lit, d)) return Json(d);
    if (!err) err = TypeError("number " + lit, field, "float64");
    return Json(nullptr);
  }
  if (v.is_array()) {
    Json out = Json::array();
    // Elements are converted under the same field name, so an error deep inside names the outer
    // field. The conversion continues after an error, and err keeps the first one.
    for (const auto& e : v) out.push_back(ToValue(e, field, err));
    return out;
  }
  if (v.is_object()) {
    // Repeated keys: the last value, at the first position, as Parse does.
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToValue(it.value(), field, err);
    return out;
  }
  return v;
}

// The whole list or an error; the target is left as it was on error.
Error ReadStringList(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return TypeError(Word(v), key, "[]string");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    // Each element starts as an empty string and a null leaves it so: ["a",null,"b"] gives "a", ""
    // and "b".
    items.emplace_back();
    if (e.is_null()) continue;
    if (Error err = DecodeString(e, key, items.back())) return err;
  }
  out = std::move(items);
  return nullptr;
}

}  // namespace

// to_chars gives the shortest digits that read back as the same double, and this function chooses
// their layout. 1234.5 arrives as "1.2345e+03"; digits "12345" with exponent 3 are then laid out
// as 1234.5.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // Zero is excluded by name, as it is below the lower limit yet belongs in the fixed layout. 1e20
  // is written out in full and 1e21 stays 1e+21.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" is written "1e-7".
    size_t n = sci.size();
    // to_chars writes at least two exponent digits. Positive exponents here start at 21, so a
    // padding zero occurs only in e-07 to e-09; in e-100 the 'e' stands one place further left and
    // the test fails.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci.erase(n - 2, 1);
    }
    return sci;
  }
  // Fixed layout of the shortest digits.
  auto e = sci.find('e');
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

// Plain json keeps its objects in a sorted map, so members come out in key order, not in the order
// they were added as with ordered_json.
platform::Result<std::string> Marshal(const nlohmann::json& v) {
  return MarshalImpl(v, false, "", "");
}

platform::Result<std::string> MarshalIndent(const nlohmann::ordered_json& v,
                                            std::string_view prefix, std::string_view indent) {
  return MarshalImpl(v, true, prefix, indent);
}

platform::Result<std::string> MarshalIndent(const nlohmann::json& v, std::string_view prefix,
                                            std::string_view indent) {
  return MarshalImpl(v, true, prefix, indent);
}

platform::Result<Json> Parse(std::string_view text) { return Parser(text).Run(); }

// A document that is just null is refused here, while DecodeRecord accepts it and leaves the
// record as it was.
platform::Result<Json> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (v.ok() && !v->is_object()) {
    return platform::NewError("json: cannot unmarshal " + TypeWord(*v) +
                              " into value of type object");
  }
  return v;
}

// Numbers all become doubles, so 9007199254740993 turns into 9007199254740992. Members end up
// sorted by key. A raw tree doesn't belong here: its numbers are binary and would fall to the
// default case as null.
nlohmann::json Generic(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json o = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = Generic(it.value());
      return o;
    }
    case Json::value_t::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v) a.push_back(Generic(e));
      return a;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return nlohmann::json(v.get<double>());
    case Json::value_t::string:
      return nlohmann::json(v.get<std::string>());
    case Json::value_t::boolean:
      return nlohmann::json(v.get<bool>());
    default:
      return nlohmann::json(nullptr);
  }
}

// An exact match wins wherever it stands; failing that, the first match that ignores ASCII case is
// taken. In {"id":1,"ID":2} the key "id" finds 1 here, but 2 through FindField. The result points
// into obj.
const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFoldASCII(it.key(), key)) folded = &it.value();
  }
  return folded;
}

std::string TypeWord(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    // Binary values land here, which is why Word handles the numbers of raw trees before calling
    // this.
    default: return "value";
  }
}

namespace {

// An absent member and a null one both leave out as it was, so callers can put the default there
// beforehand. An error leaves it alone too.
template <class T, class D>
Error GetWith(const Json& obj, std::string_view key, T& out, D decode) {
  const Json* v;
  if (Error err = FieldMember(obj, key, v)) return err;
  if (!v || v->is_null()) return nullptr;
  return decode(*v, key, out);
}

}  // namespace

Error GetString(const Json& obj, std::string_view key, std::string& out) {
  return GetWith(obj, key, out, DecodeString);
}

Error GetBool(const Json& obj, std::string_view key, bool& out) {
  return GetWith(obj, key, out, DecodeBool);
}

Error GetInt64(const Json& obj, std::string_view key, int64_t& out) {
  // The wrapper fixes the integer type and the type name shown in errors, which gives
  // DecodeInteger the three-argument shape GetWith calls.
  return GetWith(obj, key, out, [](const Json& v, std::string_view f, int64_t& o) {
    return DecodeInteger(v, f, o, "int64");
  });
}

Error GetInt32(const Json& obj, std::string_view key, int32_t& out) {
  return GetWith(obj, key, out, [](const Json& v, std::string_view f, int32_t& o) {
    return DecodeInteger(v, f, o, "int32");
  });
}

Error GetUint32(const Json& obj, std::string_view key, uint32_t& out) {
  return GetWith(obj, key, out, [](const Json& v, std::string_view f, uint32_t& o) {
    return DecodeInteger(v, f, o, "uint32");
  });
}

Error GetUint64(const Json& obj, std::string_view key, uint64_t& out) {
  return GetWith(obj, key, out, [](const Json& v, std::string_view f, uint64_t& o) {
    return DecodeInteger(v, f, o, "uint64");
  });
}

Error GetFloat64(const Json& obj, std::string_view key, double& out) {
  return GetWith(obj, key, out, DecodeFloat);
}

Error GetStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v;
  if (Error err = FieldMember(obj, key, v)) return err;
  if (!v) return nullptr;
  // Unlike the scalar getters, a null here empties the target. An absent member still leaves it as
  // it was.
  if (v->is_null()) {
    out.clear();
    return nullptr;
  }
  return ReadStringList(*v, key, out);
}

Error GetStringList(const Json& obj, std::string_view key,
                    std::optional<std::vector<std::string>>& out) {
  const Json* v;
  if (Error err = FieldMember(obj, key, v)) return err;
  if (!v) return nullptr;
  // The optional tells null from an empty list: null resets it, while [] gives a list without
  // elements.
  if (v->is_null()) {
    out.reset();
    return nullptr;
  }
  std::vector<std::string> items;
  if (Error err = ReadStringList(*v, key, items)) return err;
  out = std::move(items);
  return nullptr;
}

// A display form that cannot be parsed back, as strings carry no quotes: {"b":[true,null],"a":"x"}
// becomes map[a:x b:[true <nil>]]. A null pointer is accepted and reads like a null value.
std::string TextForm(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  switch (v->type()) {
    case Json::value_t::string: return v->get<std::string>();
    case Json::value_t::boolean: return v->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers are turned into doubles first, so the text depends on the value and not on how the
    // number is stored.
    case Json::value_t::number_float: return Sprintf("%v", v->get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v->size(); i++) {
        if (i) out += " ";
        out += TextForm(&(*v)[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> members;
      for (auto it = v->begin(); it != v->end(); ++it) members.emplace_back(it.key(), &it.value());
      // Sorted by key so that the text doesn't depend on the order of the members. The stable sort
      // keeps repeated keys in their order, and pointers spare copying the values.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); i++) {
        if (i) out += " ";
        out += members[i].first + ":" + TextForm(members[i].second);
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

// out ends up pointing into obj, so it is usable only while obj lives unchanged. Absent and null
// both give a null pointer; on an error out keeps what it had.
Error GetObject(const Json& obj, std::string_view key, const Json*& out) {
  const Json* v;
  if (Error err = FieldMember(obj, key, v)) return err;
  if (!v || v->is_null()) {
    out = nullptr;
    return nullptr;
  }
  if (!v->is_object()) return TypeError(Word(*v), key, "object");
  out = v;
  return nullptr;
}

const Json* FindField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  // Runs to the end on purpose: the last match wins, whether it is exact or differs in case. That
  // is how a repeated key in a raw tree takes its last value.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key || platform::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// ---- FieldReader ----

void FieldReader::Keep(platform::Error err) {
  // first_ is shared with the readers of nested records, so the earliest error of the whole read
  // is the one kept, and later ones are dropped.
  if (err && !*first_) *first_ = std::move(err);
}

std::string FieldReader::Path(std::string_view key) const {
  // For a reader with prefix "server", the key "port" gives "server.port". Elements of a list add
  // no index to the path.
  return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
}

const Json* FieldReader::Member(std::string_view key) const { return FindField(*obj_, key); }

template <class T, class D>
void FieldReader::Read(std::string_view key, T& out, D decode) {
  const Json* v = Member(key);
  if (!v || v->is_null()) return;
  // A failed decode leaves the target unchanged and doesn't stop the caller, who goes on to the
  // next field.
  Keep(decode(*v, Path(key), out));
}

void FieldReader::Get(std::string_view key, std::string& out) { Read(key, out, DecodeString); }
void FieldReader::Get(std::string_view key, bool& out) { Read(key, out, DecodeBool); }
void FieldReader::Get(std::string_view key, int32_t& out) {
  Read(key, out, [](const Json& v, std::string_view f, int32_t& o) { return DecodeInteger(v, f, o, "int32"); });
}
void FieldReader::Get(std::string_view key, int64_t& out) {
  Read(key, out, [](const Json& v, std::string_view f, int64_t& o) { return DecodeInteger(v, f, o, "int64"); });
}
void FieldReader::Get(std::string_view key, uint32_t& out) {
  Read(key, out, [](const Json& v, std::string_view f, uint32_t& o) { return DecodeInteger(v, f, o, "uint32"); });
}
void FieldReader::Get(std::string_view key, uint64_t& out) {
  Read(key, out, [](const Json& v, std::string_view f, uint64_t& o) { return DecodeInteger(v, f, o, "uint64"); });
}
void FieldReader::Get(std::string_view key, double& out) { Read(key, out, DecodeFloat); }

void FieldReader::Get(std::string_view key, Json& out) {
  const Json* v = Member(key);
  // Only an absent member leaves out alone here; a null is stored as null.
  if (!v) return;
  Error err;
  // Assigned even when there is an error: the tree arrives complete, with null in place of a
  // number that is too large for a double.
  out = ToValue(*v, Path(key), err);
  Keep(std::move(err));
}

// True means that list points to an array or to a null, so callers must check for null before they
// walk it. False means the member is absent or, with the error already kept, of another type; list
// is then null.
bool FieldReader::List(std::string_view key, std::string_view type, const Json*& list) {
  list = Member(key);
  if (!list) return false;
  if (list->is_null()) return true;
  if (!list->is_array()) {
    Keep(TypeError(Word(*list), Path(key), type));
    list = nullptr;
    return false;
  }
  return true;
}

void FieldReader::Get(std::string_view key, std::vector<std::string>& out) {
  const Json* list;
  if (!List(key, "[]string", list)) return;
  out.clear();
  if (list->is_null()) return;
  // An element of another type stays empty; the others are kept.
  for (const auto& e : *list) {
    out.emplace_back();
    // ["a",true,"b"] gives "a", "" and "b" along with one kept error, so positions still match the
    // text. ReadStringList would refuse the whole list instead.
    if (!e.is_null()) Keep(DecodeString(e, Path(key), out.back()));
  }
}

void FieldReader::Get(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* list;
  if (!List(key, "[]string", list)) return;
  if (list->is_null()) {
    out.reset();
    return;
  }
  std::vector<std::string> items;
  // Looks the member up a second time, to reuse the element handling above. It is known to be an
  // array by now.
  Get(key, items);
  out = std::move(items);
}

void FieldReader::Record(std::string_view key, std::string_view type,
                         const std::function<void(FieldReader&)>& fill) {
  const Json* v = Member(key);
  // fill is not called for an absent or null record, so its fields stay as they are.
  if (!v || v->is_null()) return;
  if (!v->is_object()) {
    Keep(TypeError(Word(*v), Path(key), type));
    return;
  }
  // The inner reader lives only for the duration of fill and reports into the same error slot,
  // under the longer path.
  FieldReader inner(*v, Path(key), first_);
  fill(inner);
}

void FieldReader::EachRecord(std::string_view key, std::string_view type,
                             const std::function<void(size_t)>& start,
                             const std::function<void(FieldReader&, size_t)>& each) {
  const Json* list;
  if (!List(key, "[]" + std::string(type), list)) return;
  if (list->is_null()) {
    start(0);
    return;
  }
  // Called once, before any element, so that the caller can size its list. It is called with 0 for
  // a null and not at all when the member is absent or of another type.
  start(list->size());
  size_t i = 0;
  for (const auto& e : *list) {
    if (e.is_object()) {
      FieldReader inner(e, Path(key), first_);
      each(inner, i);
    } else if (!e.is_null()) {
      Keep(TypeError(Word(e), Path(key), type));
    }
    // Counts skipped elements too, so the index stays a position in the list: [{},null,{}] leads
    // to start(3), then each with 0 and 2. The skipped entries stay as start left them.
    i++;
  }
}

Error DecodeRecord(std::string_view text, std::string_view type,
                   const std::function<void(FieldReader&)>& fill) {
  auto raw = Parser(text, true).Run();
  // A syntax error returns before fill runs, so malformed text changes no target.
  if (!raw.ok()) return raw.err();
  return DecodeRecord(*raw, type, fill);
}

Error DecodeRecord(const Json& value, std::string_view type,
                   const std::function<void(FieldReader&)>& fill) {
  // A null leaves the record untouched and is no error.
  if (value.is_null()) return nullptr;
  if (!value.is_object()) {
    return platform::NewError("json: cannot unmarshal " + Word(value) + " into value of type " +
                              std::string(type));
  }
  // The slot that all readers of this call write to. It lives on this stack frame, so fill must
  // not keep a reader beyond its return. Fields read before or after a bad one are set even when
  // an error is returned.
  Error first;
  FieldReader reader(value, "", &first);
  fill(reader);
  return first;
}

}  // namespace platform::json
