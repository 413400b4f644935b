// Reading documents: the parser, and the untyped view of what it read.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"
#include "platform/json/internal.h"
#include "platform/json/json.h"

namespace platform::json {

namespace {

using platform::Error;

// Turns JSON text into a Json value in one pass over a string view, then offers helpers to look
// up, name, convert and print what was read. Run drives ParseDocument, which walks nested
// containers with its own stack and hands strings, numbers and literals to the scalar methods.
// They share the cursor i_, which moves only forward, and report through Fail, which keeps the
// first syntax error. A number out of range does not stop the walk; it is held apart and surfaces
// only if the syntax was good. Parse, ParseObject and ParseRaw each build a fresh Parser for one
// Run.
constexpr size_t kMaxDepth = 10000;  // nesting of objects and lists

// A byte as the decoder's messages show it: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c) {
  // The general path below borrows Quote's escapes for double-quoted text, so the two quote
  // characters need their own answers: between single quotes it is ' that takes the backslash.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as a code point, so 0xE9 goes in as U+00E9 and not as a broken piece of
  // UTF-8.
  platform::AppendRune(rune, c);
  std::string q = platform::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Just the four blanks JSON allows; isspace would also let vertical tab and form feed through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The digit's value, 0 to 15, or -1 for a byte that is no hex digit; callers test the sign before
// they use it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  // The text is viewed, not copied, so it must outlive the parser.
  explicit Parser(std::string_view s) : s_(s) {}
  // Raw mode, for reading records: every number is kept as the text it was
  // written as (a binary value holding its bytes) and every member is kept,
  // repeated keys included, in the order of the text.
  Parser(std::string_view s, bool raw) : s_(s), raw_(raw) {}

  // Good for one call, since the cursor and the errors are never reset. ParseDocument stops right
  // after the first complete value, so anything but blanks behind it is an error: "1 2" fails at
  // the 2.
  platform::Result<Json> Run() {
    Json v;
    SkipSpace();
    if (ParseDocument(v)) {
      SkipSpace();
      if (i_ < s_.size()) Fail("after top-level value");
    }
    // Syntax goes first: "[1e999" is reported as cut short, not as holding a number out of range.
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
    // The first error wins. Its offset counts the bytes read up to and including the bad one: in
    // "[1,]" the ']' at index 3 gives 4. At the end of the text it is the text's length.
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

  bool ParseLiteral(std::string_view word, Json value, Json& out) {
    // ParseScalar has already matched the first letter, so the comparison starts at the second. A
    // letter too many, as in "nullx", is left for the caller to refuse.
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

  bool ParseDigits() {
    while (i_ < s_.size() && IsDigit(s_[i_])) i_++;
    return true;
  }

  // Expects i_ on '-' or a digit, as ParseScalar has checked. It walks the grammar first and
  // converts afterwards, so the conversions below see only well-formed text.
  bool ParseNumber(Json& out) {
    size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') {
      i_++;
      if (AtEnd()) return Fail("");
      if (!IsDigit(s_[i_])) return Fail("in numeric literal");
    }
    // A leading zero stands alone: of "012" only "0" is read here, and the caller then fails on
    // the '1'.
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
    if (raw_) {
      out = Json::binary(Json::binary_t::container_type(lit.begin(), lit.end()));
      return true;
    }
    // Whole numbers of the 64-bit ranges stay integers, but for "-0": read
    // as a double it keeps its sign and is written back as it came.
    if (integral && lit != "-0") {
      if (lit[0] == '-') {
        int64_t v;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        // A number too large for the type sets ec, and control falls through to the double below
        // instead of failing.
        if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
          // Unsigned is kept for what int64_t cannot hold: 9223372036854775807 is stored signed,
          // 9223372036854775808 unsigned, and 18446744073709551616 becomes a double.
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = static_cast<int64_t>(v);
          } else {
            out = v;
          }
          return true;
        }
      }
    }
    std::string text(lit);
    double d = 0;
    // Only the first number out of range is remembered. For "1e999" d stays 0 and parsing goes on,
    // so that a syntax error further along can still be found and take precedence.
    if (!internal::TextToDouble(text, d) && !value_err_) {
      value_err_ = platform::NewError("json: cannot unmarshal number " + text +
                                      " into value of type float64");
    }
    out = d;
    return true;
  }

  // Appends the decoded string to out, which callers pass empty, and leaves i_ behind the closing
  // quote. Plain bytes are not copied one by one: run marks where the pending stretch begins, and
  // it is flushed at an escape, a bad byte or the closing quote. Whoever flushes must also move
  // run, or bytes would be copied twice.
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
            // ParseHex4 and the pair's six bytes have already moved i_ past the escape, so this
            // case must skip the i_++ that the one-letter escapes share.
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
      // Width 1 tells a byte that is not valid UTF-8 from a replacement character properly encoded
      // in the text, which is longer and is copied as it is. Bad bytes are replaced one at a time.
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
      // i_ still stands on the offending byte, so the message names it and not the start of the
      // escape.
      if (h < 0) return Fail("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(h);
      i_++;
    }
    return true;
  }

  // A complete "\uXXXX" at i_, not consumed.
  bool PeekEscapedU(char32_t& r) const {
    // i_ never passes the end, so the subtraction cannot wrap; the length test must come first,
    // because the reads after it go up to i_ + 5.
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
    // Points into the parent's storage. That stays valid because a parent's list grows only once
    // the child's frame has been popped.
    Json* container;
    // Objects: where the member being read goes when its key repeats an
    // earlier one, and the positions of the keys once a linear search
    // would cost.
    size_t repeat_of = 0;
    bool repeated = false;
    std::unique_ptr<std::unordered_map<std::string, size_t, internal::KeyHash>> index;
  };

  static Json::object_t::Container& Members(Json& obj) {
    // The member list itself, reached past the map's keyed interface.
    return obj.get_ref<Json::object_t&>();
  }

  // Reads an object key and its colon, and opens the member slot.
  bool BeginMember(Frame& f, Json*& slot) {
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
      for (size_t k = 0; k < members.size(); k++) {
        if (members[k].first == key) {
          f.repeated = true;
          f.repeat_of = k;
          break;
        }
      }
    } else {
      if (!f.index) {
        f.index = std::make_unique<std::unordered_map<std::string, size_t, internal::KeyHash>>();
        // Built when the seventeenth member arrives. The keys so far are distinct, since EndMember
        // has removed the repeats, so each has one position.
        for (size_t k = 0; k < members.size(); k++) f.index->emplace(members[k].first, k);
      }
      // One look-up: the key's first position, or this one, now recorded.
      auto [it, added] = f.index->try_emplace(key, members.size());
      if (!added) {
        f.repeated = true;
        f.repeat_of = it->second;
      }
    }
    // The key is moved only now: the search above compares it, and the index keeps its own copy. A
    // repeat adds nothing to the index, so the positions stay right when this member is popped
    // again.
    members.emplace_back(std::move(key), Json());
    slot = &members.back().second;
    return true;
  }

  // A repeated key keeps its first position and takes the last value.
  static void EndMember(Frame& f) {
    if (!f.repeated) return;
    auto& members = Members(*f.container);
    members[f.repeat_of].second = std::move(members.back().second);
    members.pop_back();
    f.repeated = false;
  }

  // The outer loop reads one value into *slot and expects blanks to be skipped already. The inner
  // loop then decides what follows: a comma yields a new slot, a closing bracket ends the
  // container.
  bool ParseDocument(Json& root) {
    std::vector<Frame> stack;
    Json* slot = &root;  // where the next value goes
    for (;;) {
      // A value into *slot; containers are opened here.
      if (AtEnd()) return Fail("");
      char c = s_[i_];
      if (c == '{' || c == '[') {
        // 10000 levels are accepted; the bracket that would open one more is the error, and i_
        // still points at it.
        if (stack.size() + 1 > kMaxDepth) return Fail("exceeded max depth");
        i_++;
        *slot = c == '{' ? Json::object() : Json::array();
        stack.emplace_back();
        stack.back().container = slot;
        SkipSpace();
        if (AtEnd()) return Fail("");
        // An empty container is complete at once, so it drops to the inner loop like a scalar.
        // Otherwise a first slot is opened and the outer loop starts again.
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          i_++;
          stack.pop_back();
        } else if (c == '{') {
          if (!BeginMember(stack.back(), slot)) return false;
          continue;
        } else {
          auto& items = slot->get_ref<Json::array_t&>();
          items.emplace_back();
          slot = &items.back();
          continue;
        }
      } else if (!ParseScalar(*slot)) {
        return false;
      }
      // After a complete value: close containers or move to the next slot.
      for (;;) {
        if (stack.empty()) return true;
        Frame& f = stack.back();
        SkipSpace();
        if (AtEnd()) return Fail("");
        char d = s_[i_];
        if (f.container->is_object()) {
          // Must come before the next BeginMember or the pop, while the value just read is still
          // the last member.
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
            // The slot is added before a value is seen. After a trailing comma ParseScalar then
            // meets the ']' and fails, so "[1,]" is refused.
            items.emplace_back();
            slot = &items.back();
            break;
          }
          if (d != ']') return Fail("after array element");
        }
        // With its bracket consumed, the container is itself a complete value, so the loop goes
        // round again for its parent.
        i_++;
        stack.pop_back();
      }
    }
  }

  std::string_view s_;
  bool raw_ = false;
  size_t i_ = 0;
  Error syntax_err_;
  Error value_err_;  // reported only when the whole text is well-formed
};

// Folds only A to Z; other bytes, those of accented letters included, must match exactly.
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

}  // namespace

namespace internal {

// Created on first use and kept for the life of the process. It makes strtod_l expect '.' as the
// decimal point whatever locale the program has set.
locale_t CLocale() {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

// A number text as a double; false when it lies beyond the double range.
bool TextToDouble(const std::string& lit, double& out) {
  double d = strtod_l(lit.c_str(), nullptr, CLocale());
  // Only overflow is refused; a number too small for a double comes back as zero or nearly so. On
  // failure out is left untouched, which ParseNumber relies on.
  if (std::isinf(d)) return false;
  out = d;  // "-0" stays negative zero
  return true;
}

platform::Result<Json> ParseRaw(std::string_view text) { return Parser(text, true).Run(); }

}  // namespace internal

platform::Result<Json> Parse(std::string_view text) { return Parser(text).Run(); }

// Parse errors pass through unchanged. A well-formed text of another kind, null included, becomes
// an error naming its type.
platform::Result<Json> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (v.ok() && !v->is_object()) {
    return platform::NewError("json: cannot unmarshal " + TypeWord(*v) +
                              " into value of type object");
  }
  return v;
}

// Every number becomes a double, so integers beyond 2^53 may be rounded: 9007199254740993 turns
// into 9007199254740992. If a key repeats, the last value stays; binary values end up as null.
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

// An exact match wins wherever it stands; otherwise the first match that ignores ASCII case is
// taken. In {"ID":1,"id":2}, "id" finds 2 and "Id" finds 1. The pointer leads into obj, and is
// null when nothing matches or obj is no object.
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
    default: return "value";
  }
}

// For people to read, not to parse back, since strings are not quoted: {"b":["x",true],"a":null}
// gives map[a:<nil> b:[x true]]. A null pointer prints like a JSON null, so a result of Find can
// be passed straight in.
std::string TextForm(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  switch (v->type()) {
    case Json::value_t::string: return v->get<std::string>();
    case Json::value_t::boolean: return v->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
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
      // Sorting makes the text independent of the members' order in the document; being stable, it
      // keeps repeated keys in theirs.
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

}  // namespace platform::json
