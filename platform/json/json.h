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
// position of the first.
//
// Records read back match their keys by exact text first, else ignoring
// ASCII letter case (Find); the Get* helpers decode one field each and
// report a value of the wrong JSON type as an error.
#pragma once

#include <cstdint>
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

// Field decoders. An absent key or a null value leaves out unchanged (a
// list held in std::optional becomes nullopt on null); a value of another
// JSON type is an error "json: cannot unmarshal <json type> into field
// <key> of type <type>", the json type being object, array, string,
// number, bool, or "number <value>" for a number out of range or with a
// fraction for an integer field.
platform::Error GetString(const Json& obj, std::string_view key, std::string& out);
platform::Error GetBool(const Json& obj, std::string_view key, bool& out);
platform::Error GetInt64(const Json& obj, std::string_view key, int64_t& out);
platform::Error GetInt32(const Json& obj, std::string_view key, int32_t& out);
platform::Error GetUint32(const Json& obj, std::string_view key, uint32_t& out);
platform::Error GetUint64(const Json& obj, std::string_view key, uint64_t& out);
platform::Error GetFloat64(const Json& obj, std::string_view key, double& out);
// A list of texts; the list read replaces out. On null, out is cleared.
platform::Error GetStringList(const Json& obj, std::string_view key,
                              std::vector<std::string>& out);
platform::Error GetStringList(const Json& obj, std::string_view key,
                              std::optional<std::vector<std::string>>& out);
// A nested record: out points at the member when it is an object, is set
// to nullptr when it is absent or null.
platform::Error GetObject(const Json& obj, std::string_view key, const Json*& out);

// The JSON type word of a value, as the errors above name it.
std::string TypeWord(const Json& v);

}  // namespace platform::json
