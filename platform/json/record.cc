// Reading records: fields matched by key, decoded into typed targets.
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "platform/base/fmt.h"
#include "platform/base/unicode.h"
#include "platform/json/internal.h"
#include "platform/json/json.h"

namespace platform::json {

namespace {

using platform::Error;
using internal::TextToDouble;

// Builds the shared mismatch error from the JSON side's word, the field's name or path, and the
// target type. Number callers pass the literal along, so 1.5 read into the int32 field n gives
// "json: cannot unmarshal number 1.5 into field n of type int32".
Error TypeError(std::string_view json_type, std::string_view key, std::string_view type) {
  return platform::Errorf("json: cannot unmarshal %s into field %s of type %s", json_type, key,
                          type);
}

// Numbers read for a record are binary values holding the number's text
// (internal::ParseRaw); those of Parse are numbers.
std::string RawText(const Json& v) {
  // get_binary throws for a value of another kind, so callers test is_binary first.
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The JSON type word of a value of either kind of tree.
std::string Word(const Json& v) { return v.is_binary() ? "number" : TypeWord(v); }

// The number as the errors show it: as written when it was read for a
// record, else as the writer writes it.
std::string NumberText(const Json& v) {
  if (v.is_binary()) return RawText(v);
  // is_number_integer is also true for unsigned numbers, so they are excluded here; without that,
  // 18446744073709551615 would print as -1.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return FormatFloat(v.get<double>());
}

// A record's member: nullptr for absent; an error when obj is neither an
// object nor null.
Error FieldMember(const Json& obj, std::string_view key, const Json*& v) {
  // Set before the checks, so v has a defined value on every return.
  v = nullptr;
  // A null object counts as one without members: each field reads as absent, without an error.
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) {
    return platform::NewError("json: cannot unmarshal " + Word(obj) + " into value of type object");
  }
  // The pointer leads into obj and holds only while obj lives unchanged.
  v = FindField(obj, key);
  return nullptr;
}

// ---- one value into one target; field names the field in the errors ----

Error DecodeString(const Json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return TypeError(Word(v), field, "string");
  // Written only after the type check, so a mismatch leaves out with its earlier value.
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
      // The whole text must be consumed: for "12.0" the conversion stops at the point and r.ptr is
      // short of end. The result code is tested first because a failed conversion leaves i unset.
      // For int32, 2147483648 parses but fails the range test and falls through to the error
      // below.
      if (r.ec == std::errc() && r.ptr == end && i >= std::numeric_limits<T>::min() &&
          i <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return nullptr;
      }
    } else {
      uint64_t u;
      auto r = std::from_chars(lit.data(), end, u);
      // For an unsigned type from_chars takes no minus sign, so "-1" and "-0" both end in the
      // error.
      if (r.ec == std::errc() && r.ptr == end && u <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(u);
        return nullptr;
      }
    }
    return TypeError("number " + lit, field, type);
  }
  if (!v.is_number()) return TypeError(TypeWord(v), field, type);
  if constexpr (std::is_signed_v<T>) {
    // Parse keeps "-0" as a double for its sign; as a signed integer it
    // reads as 0, the way its text does.
    if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) {
      out = 0;
      return nullptr;
    }
  }
  // A double is refused even when its value is whole, in line with the text route, which refuses
  // "1.0".
  if (v.is_number_float()) return TypeError("number " + NumberText(v), field, type);
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The limit is widened to uint64_t for the comparison. For an int64 target,
    // 9223372036854775808 is refused here instead of wrapping to a negative number.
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
    // The sign is tested before the cast: -1 as uint64_t is 18446744073709551615, which would pass
    // the range test of a uint64 target.
    if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return TypeError("number " + NumberText(v), field, type);
    }
  }
  out = static_cast<T>(i);
  return nullptr;
}

Error DecodeFloat(const Json& v, std::string_view field, double& out) {
  if (v.is_binary()) {
    std::string lit = RawText(v);
    if (!TextToDouble(lit, out)) return TypeError("number " + lit, field, "float64");
    return nullptr;
  }
  if (!v.is_number()) return TypeError(TypeWord(v), field, "float64");
  // Integers are converted too; beyond 2^53 they may be rounded.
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
    // "-0" is kept away from the integers, which have no negative zero, and becomes a double with
    // its sign.
    if (lit.find_first_of(".eE") == std::string::npos && lit != "-0") {
      int64_t i;
      auto r = std::from_chars(lit.data(), end, i);
      // Signed comes first, so only values above 9223372036854775807 become unsigned. One past
      // both ranges, such as 18446744073709551616, fails twice and goes on to the double.
      if (r.ec == std::errc() && r.ptr == end) return Json(i);
      uint64_t u;
      r = std::from_chars(lit.data(), end, u);
      if (r.ec == std::errc() && r.ptr == end) return Json(u);
    }
    double d;
    if (TextToDouble(lit, d)) return Json(d);
    // Only the first failure is kept; the walk goes on, so the rest of the tree is still
    // converted.
    if (!err) err = TypeError("number " + lit, field, "float64");
    return Json(nullptr);
  }
  if (v.is_array()) {
    Json out = Json::array();
    // Elements pass on the field name unchanged, so an error inside an array names the field and
    // no index.
    for (const auto& e : v) out.push_back(ToValue(e, field, err));
    return out;
  }
  if (v.is_object()) {
    // Repeated keys: the last value, at the first position, as Parse does.
    // The member list is filled directly, its positions found by a keyed
    // hash (KeyHash): the ordered object's own lookup is a linear search.
    Json out = Json::object();
    Json::object_t::Container& members = out.get_ref<Json::object_t&>();
    // The views point at the keys inside v, not at those in members, whose strings move when the
    // vector grows.
    std::unordered_map<std::string_view, size_t, internal::KeyHash> at;
    at.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      Json value = ToValue(it.value(), field, err);
      // emplace leaves an existing entry alone, so pos keeps the first index. {"a":1,"b":2,"a":3}
      // puts a at 0 and b at 1, then overwrites the value at 0, giving {"a":3,"b":2}.
      auto [pos, added] = at.emplace(it.key(), members.size());
      if (added) {
        members.emplace_back(it.key(), std::move(value));
      } else {
        members[pos->second].second = std::move(value);
      }
    }
    return out;
  }
  return v;
}

// A list of texts, replacing out. An element of another type is an error
// and stays empty; the elements around it are still read, and the first
// error is returned. A value that is no list leaves out as it was.
Error ReadStringList(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (!v.is_array()) return TypeError(Word(v), field, "[]string");
  // Sized up front so that each element lands at its input position. A null element is no error
  // and stays an empty string: ["a",null,3] gives "a", "", "" and one error, for the 3.
  std::vector<std::string> items(v.size());
  Error first;
  size_t i = 0;
  for (const auto& e : v) {
    if (!e.is_null()) {
      Error err = DecodeString(e, field, items[i]);
      if (!first) first = std::move(err);
    }
    i++;
  }
  out = std::move(items);
  return first;
}

// The common path of the single-value getters. An absent or null member is success and leaves out
// untouched, so a default set by the caller survives. Errors carry the key as the caller spelled
// it, not as the input did.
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
  // GetWith calls its decoder with three arguments, so the lambda adds the type word; the range
  // checked follows from the type of o.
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
  // Null empties the list, whereas an absent member leaves it as it was.
  if (v->is_null()) {
    out.clear();
    return nullptr;
  }
  return ReadStringList(*v, key, out);
}

// Tells three cases apart: an absent member keeps out, null resets it, and an array sets it, even
// when the array is empty or some elements failed.
Error GetStringList(const Json& obj, std::string_view key,
                    std::optional<std::vector<std::string>>& out) {
  const Json* v;
  if (Error err = FieldMember(obj, key, v)) return err;
  if (!v) return nullptr;
  if (v->is_null()) {
    out.reset();
    return nullptr;
  }
  std::vector<std::string> items;
  Error err = ReadStringList(*v, key, items);
  // After a value that is no list, items is merely empty; the test stops it from replacing out.
  if (v->is_array()) out = std::move(items);
  return err;
}

// On success out is nullptr for an absent or null member, else a pointer into obj that must not
// outlive it. On an error out is not touched.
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

// The scan has no early exit, so the last match wins, and a match by case folding counts as much
// as an exact one: looking up "id" in {"id":2,"ID":1} finds 1. Each lookup is linear in the number
// of members.
const Json* FindField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key || platform::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// ---- FieldReader ----

void FieldReader::Keep(platform::Error err) {
  // first_ points at one slot shared with the nested readers, so the first error in reading order
  // survives, whatever the depth.
  if (err && !*first_) *first_ = std::move(err);
}

std::string FieldReader::Path(std::string_view key) const {
  // With prefix "server" the key "port" gives "server.port"; at the top level the key stands
  // alone.
  return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
}

const Json* FieldReader::Member(std::string_view key) const { return FindField(*obj_, key); }

// The counterpart of GetWith that returns nothing: an error goes to Keep and the caller carries on
// with its next field.
template <class T, class D>
void FieldReader::Read(std::string_view key, T& out, D decode) {
  const Json* v = Member(key);
  if (!v || v->is_null()) return;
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
  if (!v) return;
  Error err;
  // Null is a value here and is stored, unlike in Read, which skips it. After an error out still
  // receives the tree, with null in place of the number that failed.
  out = ToValue(*v, Path(key), err);
  Keep(std::move(err));
}

// On true, list is either a null value or an array, and callers must test for null before using
// the elements. On false there is nothing to read: the member is absent, or its error has been
// kept already.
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
  if (list->is_null()) {
    out.clear();
    return;
  }
  Keep(ReadStringList(*list, Path(key), out));
}

void FieldReader::Get(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* list;
  if (!List(key, "[]string", list)) return;
  if (list->is_null()) {
    out.reset();
    return;
  }
  std::vector<std::string> items;
  // Looks the member up again; it is known to be an array by now, so only element errors can be
  // added.
  Get(key, items);
  out = std::move(items);
}

// fill runs only for an object. For an absent, null or mismatched member the target keeps what it
// had.
void FieldReader::Record(std::string_view key, std::string_view type,
                         const std::function<void(FieldReader&)>& fill) {
  const Json* v = Member(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) {
    Keep(TypeError(Word(*v), Path(key), type));
    return;
  }
  FieldReader inner(*v, Path(key), first_);
  fill(inner);
}

// start runs once before the first call of each and gets the element count, so the caller can size
// its target; null counts as an empty list. Neither runs when the member is absent or no list.
void FieldReader::EachRecord(std::string_view key, std::string_view type,
                             const std::function<void(size_t)>& start,
                             const std::function<void(FieldReader&, size_t)>& each) {
  const Json* list;
  if (!List(key, "[]" + std::string(type), list)) return;
  if (list->is_null()) {
    start(0);
    return;
  }
  start(list->size());
  size_t i = 0;
  for (const auto& e : *list) {
    if (e.is_object()) {
      // The path has no index: an error on name in the third element of items is reported for
      // "items.name".
      FieldReader inner(e, Path(key), first_);
      each(inner, i);
    } else if (!e.is_null()) {
      Keep(TypeError(Word(e), Path(key), type));
    }
    // Null and mismatched elements are counted too, so i stays the input position: [{},null,{}]
    // calls each with 0 and 2.
    i++;
  }
}

Error DecodeRecord(std::string_view text, std::string_view type,
                   const std::function<void(FieldReader&)>& fill) {
  // raw owns the tree that the readers point into, so it has to live until fill has returned. Text
  // that does not parse ends here, before fill runs.
  auto raw = internal::ParseRaw(text);
  if (!raw.ok()) return raw.err();
  return DecodeRecord(*raw, type, fill);
}

Error DecodeRecord(const Json& value, std::string_view type,
                   const std::function<void(FieldReader&)>& fill) {
  // A null record succeeds without calling fill, so the target keeps its defaults.
  if (value.is_null()) return nullptr;
  if (!value.is_object()) {
    return platform::NewError("json: cannot unmarshal " + Word(value) + " into value of type " +
                              std::string(type));
  }
  // The slot behind first_ of this reader and its nested ones; no reader may be kept beyond this
  // call. An error does not stop fill, so fields read after it are still set.
  Error first;
  FieldReader reader(value, "", &first);
  fill(reader);
  return first;
}

}  // namespace platform::json
