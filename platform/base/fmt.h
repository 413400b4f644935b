// Text formatting of values the way the installation's messages print them:
// printf-style verbs (%v %s %d %q %x %t %f %g %e %c %%), lists written in
// square brackets with blank separators, records as their field values in
// braces ("{5 x}", with %+v "{ID:5 Name:x}"), errors by their text,
// durations as "1.5s", "250ms", "1m30s". The + flag of %v asks for field
// names only; it never adds a sign to a number.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unicode.h"

namespace platform {

// A duration in nanoseconds, printed as "1h2m3.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A text in double quotes with backslash escapes; bytes that are not valid
// UTF-8 become \x escapes, non-printable characters \u or \U escapes.
std::string Quote(std::string_view s);

class FmtArg;
// The named fields of a record, in declaration order.
using FmtFields = std::vector<std::pair<std::string, FmtArg>>;

// One argument of a formatting call, captured by value.
class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Error, Duration, List, Record };

  FmtArg() : kind_(Kind::Nil) {}
  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}  // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FmtArg(I v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  FmtArg(U v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  FmtArg(char c) : kind_(Kind::String), s_(1, c) {}  // NOLINT
  FmtArg(float v) : kind_(Kind::Float), f_(v), f32_(true) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}  // NOLINT
  FmtArg(const char* s) : kind_(s ? Kind::String : Kind::Nil), s_(s ? s : "") {}  // NOLINT
  FmtArg(std::string s) : kind_(Kind::String), s_(std::move(s)) {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::String), s_(s) {}  // NOLINT
  FmtArg(const std::vector<uint8_t>& b)  // NOLINT
      : kind_(Kind::Bytes), s_(b.begin(), b.end()) {}
  template <class E>
    requires std::derived_from<E, ErrorBase>
  FmtArg(const std::shared_ptr<const E>& e)  // NOLINT
      : kind_(e ? Kind::Error : Kind::Nil), s_(e ? e->Error() : "") {}
  template <class E>
    requires std::derived_from<E, ErrorBase>
  FmtArg(const std::shared_ptr<E>& e)  // NOLINT
      : kind_(e ? Kind::Error : Kind::Nil), s_(e ? e->Error() : "") {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::Duration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <class T>
    requires(!std::same_as<T, uint8_t>)
  FmtArg(const std::vector<T>& v) : kind_(Kind::List) {  // NOLINT
    list_ = std::make_shared<std::vector<FmtArg>>();
    for (const auto& x : v) list_->emplace_back(x);
  }
  // Any value with a String() member prints as that text.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& t) : kind_(Kind::String), s_(t.String()) {}  // NOLINT
  // A value with a FmtFields() member (and no String()) prints as a record.
  template <class T>
    requires(requires(const T& t) {
      { t.FmtFields() } -> std::convertible_to<FmtFields>;
    } && !requires(const T& t) { t.String(); })
  FmtArg(const T& t) : FmtArg(Record(t.FmtFields())) {}  // NOLINT

  static FmtArg List(std::vector<FmtArg> items) {
    FmtArg a;
    a.kind_ = Kind::List;
    a.list_ = std::make_shared<std::vector<FmtArg>>(std::move(items));
    return a;
  }

  // A record of named fields.
  static FmtArg Record(FmtFields fields);

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool is_float32() const { return f32_; }
  const std::string& text() const { return s_; }
  const std::vector<FmtArg>& items() const { return *list_; }
  const FmtFields& fields() const { return *fields_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool f32_ = false;
  std::string s_;
  std::shared_ptr<std::vector<FmtArg>> list_;
  std::shared_ptr<FmtFields> fields_;
};

inline FmtArg FmtArg::Record(FmtFields fields) {
  FmtArg a;
  a.kind_ = Kind::Record;
  a.fields_ = std::make_shared<FmtFields>(std::move(fields));
  return a;
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

// printf-style formatting with the verbs listed above.
template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return SprintfArgs(format, args);
  }
}

// Values in their default form; a blank goes between two operands when
// neither is a text.
std::string SprintArgs(std::span<const FmtArg> args);
template <class... A>
std::string Sprint(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return SprintArgs(args);
  }
}

// An error whose text is built with Sprintf.
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  return NewError(Sprintf(format, a...));
}

}  // namespace platform
