/*
 * Turns captured arguments into text. SprintfArgs walks the format string, collects the flags,
 * width and precision of one directive in a Spec, and hands it with the next argument to
 * FormatOne, which picks a formatter by the argument's kind and calls itself for the elements of
 * lists and records. Those formatters build the sign, prefix and digits first and pass the result
 * to Pad last. A directive that does not fit its argument comes out as a "%!" marker inside the
 * text, so formatting has no error result for callers to check. SprintArgs uses the same path with
 * the verb v and an empty Spec.
 */
#include "platform/base/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/base/utf8.h"

namespace platform {

namespace {

// Writes v/10^prec's fraction (".123", trailing zeros left out, no point
// when the fraction is zero) in front of tail; returns v/10^prec.
uint64_t FmtFrac(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come off the low end first, so a zero is dropped until a nonzero digit has been seen.
    // With v 1500 and prec 3 the two zeros are skipped, 5 is kept, the tail becomes ".5" plus the
    // unit, and 1 is returned.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail = "." + digits + tail;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude has no
  // signed form.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    // Zero has no natural unit and would otherwise come out as "0ns".
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // micro sign
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail = unit;
    u = FmtFrac(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    // The text grows from the right: seconds with their fraction, then minutes, then hours. For
    // 90.5 seconds FmtFrac leaves 90 and the tail ".5s", 90 % 60 gives "30.5s", and the remaining
    // 1 gives "1m30.5s". Once a larger unit is present the smaller ones stay even when zero, so an
    // hour is "1h0m0s". Hours are not split into days.
    std::string tail = "s";
    u = FmtFrac(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    // The width tells a broken byte from a real U+FFFD in the text: the real one takes three bytes
    // and goes on to the branches below. A broken byte is escaped alone and decoding resumes at
    // the byte after it.
    if (r == kRuneError && width == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The escape has a fixed length chosen by size: two hex digits for ASCII controls (0x1B
          // gives \x1b), four up to U+FFFF, eight above. The shift loops emit the highest digit
          // first and keep leading zeros.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 15]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

namespace {

// The options of one directive. A width or precision of -1 means not given, which differs from 0:
// "%.0d" and "%d" treat the value zero differently.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false;  // %+v: record fields with their names
  int width = -1;
  int prec = -1;
};

// Fills s up to the width, counted in characters rather than bytes, and does not shorten a longer
// text. Left alignment wins over zero filling, since zeros on the right would change a number.
// Callers pass numeric as false for text, which is then filled with blanks even under the 0 flag.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t w = static_cast<size_t>(sp.width);
  size_t len = RuneCount(s);
  if (len >= w) return s;
  size_t n = w - len;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -5 at width 5 becomes "-0005".
    size_t pos = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, pos) + std::string(n, '0') + s.substr(pos);
  }
  return std::string(n, ' ') + s;
}

// Names a kind for the "%!" markers. The captured argument no longer knows its integer size, so
// every signed integer is "int" and every unsigned one "uint".
std::string TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return a.is_float32() ? "float32" : "float64";
    case FmtArg::Kind::String: return "string";
    case FmtArg::Kind::Bytes: return "[]uint8";
    case FmtArg::Kind::Error: return "error";
    case FmtArg::Kind::Duration: return "time.Duration";
    case FmtArg::Kind::List: return "[]interface {}";
    case FmtArg::Kind::Record: return "struct";
  }
  return "?";
}

// Declared ahead because BadVerb and FormatOne call each other. The recursion ends because BadVerb
// asks for the verb v, which FormatOne accepts for every kind.
std::string FormatOne(const FmtArg& a, char32_t verb, const Spec& sp);

// Reports a verb that the argument's kind does not take, along with the value in plain form: true
// under %d gives "%!d(bool=true)". The directive's flags and width are dropped. Nil has no
// separate type and value, so it is shown once.
std::string BadVerb(const FmtArg& a, char32_t verb) {
  std::string v;
  AppendRune(v, verb);
  if (a.kind() == FmtArg::Kind::Nil) return "%!" + v + "(<nil>)";
  return "%!" + v + "(" + TypeName(a) + "=" + FormatOne(a, 'v', Spec{}) + ")";
}

std::string IntDigits(uint64_t u, int base, bool upper) {
  // The loop below yields no digits for zero.
  if (u == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (u > 0) {
    s.insert(s.begin(), digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  return s;
}

// Takes sign and magnitude apart, so signed, unsigned and duration values share one path. The
// argument itself is needed just for BadVerb. The verbs c, q and U return early and ignore the
// precision and sign flags.
std::string FormatInteger(bool neg, uint64_t mag, char32_t verb, const Spec& sp, const FmtArg& a) {
  std::string body;
  std::string prefix;
  switch (verb) {
    case 'v':
    case 'd': body = IntDigits(mag, 10, false); break;
    case 'x': body = IntDigits(mag, 16, false); if (sp.sharp) prefix = "0x"; break;
    case 'X': body = IntDigits(mag, 16, true); if (sp.sharp) prefix = "0X"; break;
    case 'o': body = IntDigits(mag, 8, false); if (sp.sharp) prefix = "0"; break;
    case 'O': body = IntDigits(mag, 8, false); prefix = "0o"; break;
    case 'b': body = IntDigits(mag, 2, false); break;
    case 'c': {
      std::string s;
      // A value outside the Unicode range is replaced before the narrowing cast, which could
      // otherwise turn a large number into an unrelated character.
      AppendRune(s, neg ? kRuneError : static_cast<char32_t>(mag > 0x10FFFF ? kRuneError : mag));
      return Pad(s, sp, false);
    }
    case 'q': {
      std::string s;
      AppendRune(s, neg ? kRuneError : static_cast<char32_t>(mag > 0x10FFFF ? kRuneError : mag));
      std::string q = Quote(s);
      // Quote escapes for double quotes and leaves a single quote bare, so that one character
      // needs its own escaped form here.
      if (s == "'") return Pad("'\\''", sp, false);
      return Pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
    }
    case 'U': {
      std::string h = IntDigits(mag, 16, true);
      while (h.size() < 4) h.insert(h.begin(), '0');
      return Pad("U+" + h, sp, false);
    }
    default: return BadVerb(a, verb);
  }
  // For integers the precision is a minimum count of digits: 7 under "%.3d" gives "007". An
  // explicit precision of 0 prints no digits for the value zero.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) body.clear();
    while (body.size() < static_cast<size_t>(sp.prec)) body.insert(body.begin(), '0');
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  Spec p = sp;
  // A precision already fixes the number of zeros, so the rest of the width is blank: "%06.3d" of
  // 7 gives three blanks and "007".
  if (sp.prec >= 0) p.zero = false;
  return Pad(sign + prefix + body, p, true);
}

// A negative prec asks for the shortest digits that read back as the same value. That depends on
// the type, hence the narrowing for f32: the float 0.1 prints as "0.1", while its widened double
// would show many more digits. std::to_chars writes no terminating zero, so the end comes from
// r.ptr.
std::string ToChars(double v, bool f32, std::chars_format fmt, int prec) {
  char buf[512];
  std::to_chars_result r;
  if (f32) {
    float fv = static_cast<float>(v);
    r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, fv, fmt)
                 : std::to_chars(buf, buf + sizeof buf, fv, fmt, prec);
  } else {
    r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, fmt)
                 : std::to_chars(buf, buf + sizeof buf, v, fmt, prec);
  }
  return std::string(buf, r.ptr);
}

// Exponents carry at least two digits, as in "1e+06".
std::string FixExponent(std::string s) {
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e + 1);
  char sign = '+';
  size_t i = e + 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++];
  std::string exp = s.substr(i);
  while (exp.size() < 2) exp.insert(exp.begin(), '0');
  return mant + sign + exp;
}

std::string FormatFloat(double v, bool f32, char32_t verb, const Spec& sp, const FmtArg& a) {
  std::string s;
  // NaN and the infinities are settled before the verb is looked at and skip the sign flags;
  // positive infinity carries its plus regardless.
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? "+Inf" : "-Inf";
  } else {
    switch (verb) {
      case 'v':
      case 'g':
      case 'G': {
        if (sp.prec < 0) {
          // The scientific form is made first to learn the decimal exponent after rounding, which
          // then selects the layout. 100000 has exponent 5 and stays "100000", 1000000 has 6 and
          // becomes "1e+06"; at the small end 0.0001 stays fixed and 0.00001 becomes "1e-05".
          std::string sci = ToChars(v, f32, std::chars_format::scientific, -1);
          auto e = sci.find('e');
          int exp = std::stoi(sci.substr(e + 1));
          if (exp < -4 || exp >= 6) {
            s = FixExponent(sci);
          } else {
            s = ToChars(v, f32, std::chars_format::fixed, -1);
          }
        } else {
          char buf[512];
          std::snprintf(buf, sizeof buf, "%.*g", sp.prec == 0 ? 1 : sp.prec, v);
          s = buf;
        }
        if (verb == 'G') {
          for (auto& c : s) if (c == 'e') c = 'E';
        }
        break;
      }
      case 'f':
      case 'F': {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", sp.prec < 0 ? 6 : sp.prec, v);
        s = buf;
        break;
      }
      case 'e':
      case 'E': {
        char buf[512];
        std::snprintf(buf, sizeof buf, verb == 'e' ? "%.*e" : "%.*E", sp.prec < 0 ? 6 : sp.prec, v);
        s = buf;
        break;
      }
      default: return BadVerb(a, verb);
    }
    // Negative numbers, negative zero included, already start with their sign.
    if (!s.empty() && s[0] != '-') {
      if (sp.plus) s = "+" + s;
      else if (sp.space) s = " " + s;
    }
  }
  // Zero filling is for finite numbers; NaN at width 6 gets blanks in front.
  return Pad(s, sp, std::isfinite(v));
}

// The space flag separates bytes and makes the sharp flag repeat its prefix: "ab" gives "0x6162"
// with sharp alone and "0x61 0x62" with both. An empty input gives no prefix.
std::string HexOfBytes(const std::string& b, const Spec& sp, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (sp.space && i > 0) s.push_back(' ');
    if (sp.sharp && (sp.space || i == 0)) s += upper ? "0X" : "0x";
    // Without the cast, a byte of 0x80 or more could be negative where char is signed and index
    // outside the digit table.
    unsigned char c = static_cast<unsigned char>(b[i]);
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string FormatText(const std::string& text, char32_t verb, const Spec& sp, const FmtArg& a) {
  switch (verb) {
    case 'v':
    case 's': {
      if (sp.prec >= 0) {
        // Precision counts characters.
        std::string out;
        size_t i = 0;
        int n = 0;
        // Whole decoded characters are copied, so a multi-byte one is not split: "%.2s" keeps
        // three bytes of "héy".
        while (i < text.size() && n < sp.prec) {
          auto [r, w] = DecodeRune(std::string_view(text).substr(i));
          (void)r;
          out.append(text, i, w);
          i += w;
          n++;
        }
        return Pad(out, sp, false);
      }
      return Pad(text, sp, false);
    }
    case 'q': return Pad(Quote(text), sp, false);
    case 'x': return Pad(HexOfBytes(text, sp, false), sp, false);
    case 'X': return Pad(HexOfBytes(text, sp, true), sp, false);
    default: return BadVerb(a, verb);
  }
}

// Dispatches on the captured kind. Scalars hand the verb on or reject it through BadVerb, while
// lists and records leave that decision to their elements, so a wrong verb is reported once per
// element.
std::string FormatOne(const FmtArg& a, char32_t verb, const Spec& sp) {
  switch (a.kind()) {
    case FmtArg::Kind::Nil:
      if (verb == 'v') return Pad("<nil>", sp, false);
      return BadVerb(a, verb);
    case FmtArg::Kind::Bool:
      if (verb == 'v' || verb == 't') return Pad(a.int_value() ? "true" : "false", sp, false);
      return BadVerb(a, verb);
    case FmtArg::Kind::Int: {
      int64_t v = a.int_value();
      bool neg = v < 0;
      uint64_t mag = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      return FormatInteger(neg, mag, verb, sp, a);
    }
    case FmtArg::Kind::Uint: return FormatInteger(false, a.uint_value(), verb, sp, a);
    case FmtArg::Kind::Float: return FormatFloat(a.float_value(), a.is_float32(), verb, sp, a);
    case FmtArg::Kind::String:
    case FmtArg::Kind::Error: return FormatText(a.text(), verb, sp, a);
    case FmtArg::Kind::Bytes: {
      // Bytes serve as text under the text verbs and as a list of decimal numbers under v and d,
      // where "hi" gives "[104 105]". The list form ignores width and precision.
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') return FormatText(a.text(), verb, sp, a);
      if (verb == 'v' || verb == 'd') {
        std::string s = "[";
        for (size_t i = 0; i < a.text().size(); i++) {
          if (i) s.push_back(' ');
          s += std::to_string(static_cast<unsigned char>(a.text()[i]));
        }
        return s + "]";
      }
      return BadVerb(a, verb);
    }
    case FmtArg::Kind::Duration:
      // Under the other verbs a duration is its count of nanoseconds: 1.5ms with %d gives 1500000.
      if (verb == 'v' || verb == 's' || verb == 'q') {
        std::string d = FormatDuration(std::chrono::nanoseconds(a.int_value()));
        return verb == 'q' ? Pad(Quote(d), sp, false) : Pad(d, sp, false);
      }
      {
        int64_t v = a.int_value();
        bool neg = v < 0;
        uint64_t mag = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return FormatInteger(neg, mag, verb, sp, a);
      }
    case FmtArg::Kind::List: {
      std::string s = "[";
      bool first = true;
      for (const auto& item : a.items()) {
        if (!first) s.push_back(' ');
        first = false;
        // The Spec applies to each element and not to the bracketed whole: "%03d" of 1 and 2 gives
        // "[001 002]".
        s += FormatOne(item, verb, sp);
      }
      return s + "]";
    }
    case FmtArg::Kind::Record: {
      std::string s = "{";
      bool first = true;
      for (const auto& [name, value] : a.fields()) {
        if (!first) s.push_back(' ');
        first = false;
        if (sp.plus_v) s += name + ":";
        // Passing sp on makes nested records show their field names as well.
        s += FormatOne(value, verb, sp);
      }
      return s + "}";
    }
  }
  return "";
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order, and a minus cancels a zero on either side of it. A leading 0 is
    // taken here, so it does not count as a width digit.
    for (; i < end; i++) {
      char c = format[i];
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    if (i < end && format[i] == '*') {
      i++;
      // A width taken from the arguments must be a signed integer. A negative one means left
      // alignment: -5 acts as minus with width 5. An unsuitable argument is still used up, so
      // later directives keep their places.
      if (argi < args.size() && args[argi].kind() == FmtArg::Kind::Int) {
        sp.width = static_cast<int>(args[argi].int_value());
        if (sp.width < 0) { sp.minus = true; sp.width = -sp.width; }
      } else {
        out += "%!(BADWIDTH)";
      }
      argi++;
    } else {
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        // The first digit replaces the -1 that stands for no width; "12" goes through 1 to 12.
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
        i++;
      }
    }
    if (i < end && format[i] == '.') {
      i++;
      // A point with no digits after it means precision 0.
      sp.prec = 0;
      if (i < end && format[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::Int) {
          sp.prec = static_cast<int>(args[argi].int_value());
          if (sp.prec < 0) sp.prec = -1;
        } else {
          out += "%!(BADPREC)";
        }
        argi++;
      } else {
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          sp.prec = sp.prec * 10 + (format[i] - '0');
          i++;
        }
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole character so that a multi-byte one appears intact in a
    // marker.
    auto [verb, w] = DecodeRune(format.substr(i));
    i += w;
    // A literal percent sign takes no argument and ignores any flags or width before it.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The plus moves to its own field before formatting, or FormatInteger and FormatFloat would
    // take it as a request for a sign.
    if (verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plus_v = true;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[argi++], verb, sp);
  }
  // Arguments left over are appended with their types: "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  // The index can be past the end after a missing star argument, which this test allows for.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + FormatOne(args[k], 'v', Spec{});
    }
    out += ")";
  }
  return out;
}

std::string SprintArgs(std::span<const FmtArg> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); i++) {
    // Only the String kind counts as text, so "a", 1, 2 gives "a1 2", and an error next to a
    // number gets a blank.
    bool is_string = args[i].kind() == FmtArg::Kind::String;
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    out += FormatOne(args[i], 'v', Spec{});
    prev_string = is_string;
  }
  return out;
}

}  // namespace platform
