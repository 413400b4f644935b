// JSON in the installation's byte format, on top of nlohmann-json.
//
// Writing: compact or indented; keys in the order the value holds them
// (insertion order for ordered_json, byte order for nlohmann::json); in
// texts `"` and `\` escaped with a backslash, \n \r \t as such, other
// control characters and <, >, & as \u00XX (lower-case hex), U+2028 and
// U+2029 as \u2028 and \u2029, and every byte that is not valid UTF-8 as
// \ufffd; integers in decimal; floating-point numbers in the shortest form
// that reads back the same, in exponent form ("1e-7", "1e+21") below 1e-6
// and from 1e21 on. NaN and infinities cannot be written: the Marshal
// functions return an error for them.
//
// Reading: strict JSON with the decoder's error texts ("unexpected end of
// JSON input", "invalid character 'x' looking for beginning of value");
// bytes that are not valid UTF-8 inside texts, and lone UTF-16 surrogate
// escapes, read as U+FFFD. Duplicate keys: the last value wins, at the
// position of the first. Numbers: whole numbers of the 64-bit ranges
// written without fraction or exponent read as integers, all others as
// doubles, "-0" included, so that it keeps its sign.
//
// Find looks a member up by exact text first, else ignoring ASCII letter
// case. Records read back match their keys as the decoder of records does
// (FindField): under Unicode simple case folding, the last matching key
// winning. The Get* helpers decode one field each and report a value of
// the wrong JSON type as an error; FieldReader with DecodeRecord reads a
// whole record, keeps going past a field that fails, and names numbers in
// its errors as they were written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::json {

using Json = nlohmann::ordered_json;

// A syntax error of Parse, with the byte offset where it was detected.
class SyntaxError : public platform::ErrorBase {
 public:
  SyntaxError(std::string msg, size_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Error() const override { return msg_; }
  size_t offset() const { return offset_; }

 private:
  std::string msg_;
  size_t offset_;
};

// Compact form: no blanks, no line breaks, no line break at the end.
platform::Result<std::string> Marshal(const nlohmann::ordered_json& v);
platform::Result<std::string> Marshal(const nlohmann::json& v);

// Indented form: every member and element on its own line, starting with
// prefix and one indent per nesting level ("key": value with one blank);
// empty objects and lists stay "{}" and "[]"; the first line carries no
// prefix and there is no line break at the end.
platform::Result<std::string> MarshalIndent(const nlohmann::ordered_json& v,
                                            std::string_view prefix, std::string_view indent);
platform::Result<std::string> MarshalIndent(const nlohmann::json& v, std::string_view prefix,
                                            std::string_view indent);

// One text as a JSON string literal with the escapes above.
std::string QuoteString(std::string_view s);

// A number as the writer writes it ("1e-7", "0.5", "1e+21"); "NaN" and
// "+Inf"/"-Inf" for the values it refuses.
std::string FormatFloat(double v);

// Parses one JSON document (surrounding white space allowed).
platform::Result<Json> Parse(std::string_view text);

// Parses a document whose top level must be an object; any other top-level
// value is the error "json: cannot unmarshal <json type> into value of type
// object".
platform::Result<Json> ParseObject(std::string_view text);

// The value as a decoder into untyped values holds it: objects with their
// keys sorted by bytes, every number a double. Writing the result gives
// the byte form of a document that was read and written back untyped.
nlohmann::json Generic(const Json& v);

// The member of obj named key: the exact key if present, else the first
// key equal to it ignoring ASCII letter case; nullptr when none matches or
// obj is not an object.
const Json* Find(const Json& obj, std::string_view key);

// The member a record's field named key reads: the last member whose key
// equals key under Unicode simple case folding ("NAME", "nAmE", and with
// U+212A KELVIN SIGN "\u212a" for "k"); nullptr when none matches or obj
// is not an object. Parse merges a key repeated exactly into its first
// position; DecodeRecord sees every key in the order of the text.
const Json* FindField(const Json& obj, std::string_view key);

// Field decoders, matching key with FindField. An object that is neither
// an object nor null is an error "json: cannot unmarshal <json type> into
// value of type object". An absent key or a null value leaves out
// unchanged (a list held in std::optional becomes nullopt on null); a value
// of another JSON type is an error "json: cannot unmarshal <json type> into
// field <key> of type <type>", the json type being object, array, string,
// number, bool, or "number <value>" for a number out of range or with a
// fraction for an integer field. A parsed value holds numbers, not their
// texts: <value> is the number as the writer writes it ("1" for 1.0), and
// -0 reads as 0 into a signed integer; DecodeRecord, which reads the text,
// names numbers as written.
platform::Error GetString(const Json& obj, std::string_view key, std::string& out);
platform::Error GetBool(const Json& obj, std::string_view key, bool& out);
platform::Error GetInt64(const Json& obj, std::string_view key, int64_t& out);
platform::Error GetInt32(const Json& obj, std::string_view key, int32_t& out);
platform::Error GetUint32(const Json& obj, std::string_view key, uint32_t& out);
platform::Error GetUint64(const Json& obj, std::string_view key, uint64_t& out);
platform::Error GetFloat64(const Json& obj, std::string_view key, double& out);
// A list of texts; the list read replaces out. An element that is not a
// text is an error and stays empty, the others are still read. On null,
// out is cleared; a value that is no list leaves out unchanged.
platform::Error GetStringList(const Json& obj, std::string_view key,
                              std::vector<std::string>& out);
platform::Error GetStringList(const Json& obj, std::string_view key,
                              std::optional<std::vector<std::string>>& out);
// A nested record: out points at the member when it is an object, is set
// to nullptr when it is absent or null.
platform::Error GetObject(const Json& obj, std::string_view key, const Json*& out);

// The JSON type word of a value, as the errors above name it.
std::string TypeWord(const Json& v);

// The default text form of a value read without a fixed record (as %v
// prints a decoded untyped value): a text unchanged, true/false, a number
// as a float64 ("3", "1.5", "1e+06"), a list "[a b]", an object
// "map[k1:v1 k2:v2]" with its keys sorted, and "<nil>" for null or an
// absent value (nullptr).
std::string TextForm(const Json* v);
// Reads the fields of one JSON object into a record, the way the decoder
// fills a struct: each Get matches its key with FindField; absent keys and
// null values leave the target as it was (a list becomes empty, an
// optional list nullopt, on null). A value that does not fit its target is
// an error "json: cannot unmarshal <json type> into field <path> of type
// <type>", <path> being the key, or "outer.key" inside a nested record;
// numbers are named as they were written ("number 1.0", "number 1e400").
// Reading goes on past such an error: the other fields are still read, a
// list keeps the elements that fit (the others are left empty), and the
// first error is the one reported by DecodeRecord.
class FieldReader {
 public:
  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int32_t& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, uint32_t& out);
  void Get(std::string_view key, uint64_t& out);
  // "-0" reads as negative zero.
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  void Get(std::string_view key, std::optional<std::vector<std::string>>& out);
  // Any value, as Parse would give it (a number beyond the double range is
  // an error and reads as null).
  void Get(std::string_view key, Json& out);

  // A nested record: fill reads its fields; a value that is not an object
  // is an error naming type.
  void Record(std::string_view key, std::string_view type,
              const std::function<void(FieldReader&)>& fill);
  // A list of records: out is replaced by one T per element, each filled
  // by fill(reader, element); an element that is not an object stays T{}.
  template <class T, class F>
  void Records(std::string_view key, std::string_view type, std::vector<T>& out, F fill) {
    EachRecord(
        key, type, [&](size_t n) { out.assign(n, T{}); },
        [&](FieldReader& r, size_t i) { fill(r, out[i]); });
  }

 private:
  friend platform::Error DecodeRecord(const Json&, std::string_view,
                                      const std::function<void(FieldReader&)>&);
  FieldReader(const Json& obj, std::string prefix, platform::Error* first)
      : obj_(&obj), prefix_(std::move(prefix)), first_(first) {}

  void Keep(platform::Error err);
  std::string Path(std::string_view key) const;
  const Json* Member(std::string_view key) const;
  template <class T, class D>
  void Read(std::string_view key, T& out, D decode);
  bool List(std::string_view key, std::string_view type, const Json*& list);
  void EachRecord(std::string_view key, std::string_view type,
                  const std::function<void(size_t)>& start,
                  const std::function<void(FieldReader&, size_t)>& each);

  const Json* obj_;
  std::string prefix_;
  platform::Error* first_;
};

// Reads text as one record of the named type (the type appears in errors):
// a syntax error is returned and nothing is read; a top-level null reads
// nothing; any other value than an object is an error "json: cannot
// unmarshal <json type> into value of type <type>"; otherwise fill reads
// the fields and the first field error is returned.
platform::Error DecodeRecord(std::string_view text, std::string_view type,
                             const std::function<void(FieldReader&)>& fill);
// The same over a value already parsed (numbers are then named as the
// writer writes them).
platform::Error DecodeRecord(const Json& value, std::string_view type,
                             const std::function<void(FieldReader&)>& fill);

}  // namespace platform::json
