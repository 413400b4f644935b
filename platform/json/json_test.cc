/*
 * Checks the JSON writer, parser, lookups and record decoder by exact output bytes and exact error
 * texts. Most tests walk a table of inputs and wanted results; parsed values are often written
 * back through MustMarshal, so that one string shows key order, number form and escapes together.
 * ReadRec and Show do the same for records: one decodes a text into a Rec, the other turns the Rec
 * into a line to compare. No state is shared between tests, but within the Getters test later
 * checks rely on targets set earlier.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

namespace {

using platform::json::Json;

// A failed write is recorded with EXPECT rather than ASSERT, because ASSERT returns without a
// value and cannot stand in a function returning a string. The caller then gets "" and goes on; no
// JSON value is written as an empty text, so its own comparison fails too.
std::string MustMarshal(const Json& v) {
  auto r = platform::json::Marshal(v);
  EXPECT_TRUE(r.ok()) << platform::ErrorText(r.err());
  return r.ok() ? *r : "";
}

TEST(Marshal, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", "\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not valid UTF-8, each on its own.
      {"a\xff" "b", "\"a\\ufffdb\""},
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Json(c.in)), c.want) << c.in;
    // QuoteString must agree with the writer byte for byte, quotes included, so both are held to
    // the same wanted text.
    EXPECT_EQ(platform::json::QuoteString(c.in), c.want);
  }
  // Keys are escaped the same way.
  Json o = Json::object();
  o["<k>\xff"] = 1;
  EXPECT_EQ(MustMarshal(o), "{\"\\u003ck\\u003e\\ufffd\":1}");
}

TEST(Marshal, KeyOrderAndValues) {
  Json o = Json::object();
  o["zeta"] = 1;
  o["alpha"] = nullptr;
  // 18446744073709551615 is the largest uint64 and does not fit int64. A writer that went through
  // a signed integer would print -1 here.
  o["mid"] = Json::array({true, false, -3, uint64_t{18446744073709551615u}, "x"});
  o["obj"] = Json::object();
  o["list"] = Json::array();
  EXPECT_EQ(MustMarshal(o),
            "{\"zeta\":1,\"alpha\":null,\"mid\":[true,false,-3,18446744073709551615,\"x\"],"
            "\"obj\":{},\"list\":[]}");
  // An unordered value is written in byte order of its keys.
  nlohmann::json sorted = {{"b", 1}, {"a", 2}, {"B", 3}};
  // Upper-case letters sort before lower-case ones by byte: B is 0x42, a is 0x61, so B comes first
  // although it was listed last.
  auto r = platform::json::Marshal(sorted);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"B\":3,\"a\":2,\"b\":1}");
}

TEST(Marshal, Indented) {
  Json o = Json::object();
  o["name"] = "n";
  o["empty"] = Json::object();
  o["none"] = Json::array();
  o["nested"] = Json::object();
  // Json::array is spelled out at each level because a bare brace list is open to interpretation
  // by nlohmann-json: a list of pairs whose first parts are texts becomes an object. The innermost
  // empty list shows that "[]" stays on one line even when its parent is broken over several.
  o["nested"]["list"] = Json::array({1, Json::object(), Json::array({Json::array()})});
  o["nested"]["null"] = nullptr;
  auto r = platform::json::MarshalIndent(o, "", "  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {},\n"
            "      [\n"
            "        []\n"
            "      ]\n"
            "    ],\n"
            "    \"null\": null\n"
            "  }\n"
            "}");
  // The prefix starts every line but the first.
  Json small = Json::object({{"a", Json::array({1, 2})}});
  // At depth two a line starts with one prefix and two indents (">\t\t1,"); the closing brace at
  // depth zero still carries the prefix, with no indent.
  auto p = platform::json::MarshalIndent(small, ">", "\t");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "{\n>\t\"a\": [\n>\t\t1,\n>\t\t2\n>\t]\n>}");
  // An empty object and a bare text take a single line, and the first line has no prefix, so
  // neither prefix nor indent shows up in these two results.
  EXPECT_EQ(*platform::json::MarshalIndent(Json::object(), ">", "\t"), "{}");
  EXPECT_EQ(*platform::json::MarshalIndent(Json("s"), ">", "\t"), "\"s\"");
}

TEST(Marshal, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  // Both switches to exponent form are pinned from each side: 1e-6 is written plain and 9.99e-7 is
  // not; 1e20 is written plain and 1e21 is not. Exponents are not padded ("1e-7", not "1e-07").
  // 9007199254740993 is 2^53+1, which a double cannot hold; the literal itself already rounds to
  // ...992. In plain form the shortest digits are filled up with zeros, as in
  // 123456789012345680000.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(Json(c.in)), c.want) << c.want;
  }
  // The refused number sits in a list inside an object, so the error has to travel up through both
  // levels instead of leaving a half-written text as a success.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Json o = Json::object({{"a", Json::array({1, bad})}});
    auto r = platform::json::Marshal(o);
    ASSERT_FALSE(r.ok());
    // The wanted text is built with FormatFloat, so this line shows that the two agree, not how
    // the value is spelled. The spelling of negative infinity is pinned separately after the loop.
    EXPECT_EQ(r.err()->Error(), "json: unsupported value: " + platform::json::FormatFloat(bad));
    EXPECT_FALSE(platform::json::MarshalIndent(o, "", " ").ok());
  }
  EXPECT_EQ(platform::json::FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Parse, Values) {
  auto r = platform::json::Parse(
      " {\"b\": [1, -2, 3.5, 1e2, -0, 18446744073709551615, 1e30, true, false, null],"
      " \"a\": {\"x\": \"y\"}, \"b\": \"again\", \"s\": \"\\u00e9\\ud83d\\ude00\\/\\b\"} \r\n\t");
  ASSERT_TRUE(r.ok()) << platform::ErrorText(r.err());
  const Json& v = *r;
  // A repeated key keeps its first position and its last value.
  EXPECT_EQ(MustMarshal(v), "{\"b\":\"again\",\"a\":{\"x\":\"y\"},\"s\":\"\xC3\xA9\xF0\x9F\x98\x80/\\u0008\"}");

  // A repeated key replaces the earlier value whole; the two are not merged. The second "a" drops
  // the list held by the first, and inside it the second "y" replaces [2,{"z":{}}] with [3].
  // Containers discarded this way must not disturb the members that follow, hence "b" and "c".
  auto nested = platform::json::Parse(
      "{\"a\":[1,{\"x\":[]}],\"b\":{},\"a\":{\"y\":[2,{\"z\":{}}],\"y\":[3]},\"c\":[[],[{}]]}");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(MustMarshal(*nested), "{\"a\":{\"y\":[3]},\"b\":{},\"c\":[[],[{}]]}");

  auto n = platform::json::Parse("[1, -2, 3.5, 1e2, -0, 18446744073709551615, 1e30]");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE((*n)[0].is_number_integer());
  EXPECT_EQ((*n)[1].get<int64_t>(), -2);
  EXPECT_TRUE((*n)[2].is_number_float());
  // 1e2 is a whole number but was written with an exponent, so it is held as a double. It still
  // comes back as 100, since the writer uses no exponent at that size.
  EXPECT_TRUE((*n)[3].is_number_float());
  // -0 keeps its sign, so it is written back as it came.
  EXPECT_TRUE((*n)[4].is_number_float());
  // Comparing with 0 would not do, as -0.0 == 0.0 holds; the sign bit is what tells them apart.
  EXPECT_TRUE(std::signbit((*n)[4].get<double>()));
  EXPECT_TRUE((*n)[5].is_number_unsigned());
  EXPECT_EQ((*n)[6].get<double>(), 1e30);
  EXPECT_EQ(MustMarshal(*n), "[1,-2,3.5,100,-0,18446744073709551615,1e+30]");
}

TEST(Parse, TextsWithBadUnicode) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\ud800\"", "\xEF\xBF\xBD"},
      {"\"\\udc00x\"", "\xEF\xBF\xBDx"},
      {"\"\\ud800\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\\u2028\"", "\xF0\x9F\x98\x80\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    auto r = platform::json::Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << platform::ErrorText(r.err());
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
}

TEST(Parse, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Input that stops while it could still become valid ("tru", "1.", "1e+") is an unexpected end;
  // a byte that can no longer fit is named along with what was expected there. "01" fails after
  // the top-level value because 0 is already a complete number. The lone byte 0xFF is named as the
  // character U+00FF, hence C3 BF in the message. A number out of range is reported only when the
  // rest of the text has no syntax error.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[{\"a\":[1}]", "invalid character '}' after array element"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":{\"b\":[]]}", "invalid character ']' after object key:value pair"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"\x01\""), "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      // A syntax error anywhere wins over a number that cannot be held.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into value of type float64"},
  };
  for (const auto& c : cases) {
    auto r = platform::json::Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err()->Error(), c.want) << c.in;
  }
  auto r = platform::json::Parse("[1, ?]");
  auto* se = platform::As<platform::json::SyntaxError>(r.err());
  ASSERT_NE(se, nullptr);
  // The question mark stands at index 4 counted from zero; the offset is 5 because it counts the
  // bytes read, the offending one included.
  EXPECT_EQ(se->offset(), 5u);
}

TEST(Parse, NestingLimit) {
  // 10000 levels are accepted and 10001 are refused. Change this together with the parser's limit,
  // as both sides of the boundary are checked.
  const int limit = 10000;
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(platform::json::Parse(ok).ok());
  std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto r = platform::json::Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Error(), "invalid character '[' exceeded max depth");
  std::string deep_obj;
  // The loop runs to limit inclusive and so opens 10001 objects. The text is otherwise well
  // formed, which leaves the depth as the reason for the failure and shows that objects count
  // towards it as lists do.
  for (int k = 0; k <= limit; k++) deep_obj += "{\"a\":";
  EXPECT_FALSE(platform::json::Parse(deep_obj + "1" + std::string(limit + 1, '}')).ok());
}

TEST(Parse, ObjectOnly) {
  EXPECT_TRUE(platform::json::ParseObject(" {\"a\":[]} ").ok());
  EXPECT_EQ(platform::json::ParseObject("[1]").err()->Error(),
            "json: cannot unmarshal array into value of type object");
  // A top-level null is refused here, whereas DecodeRecord accepts it and reads nothing. Syntax
  // errors pass through with their own text, as the empty input shows.
  EXPECT_EQ(platform::json::ParseObject("null").err()->Error(),
            "json: cannot unmarshal null into value of type object");
  EXPECT_EQ(platform::json::ParseObject("").err()->Error(), "unexpected end of JSON input");
}

TEST(Parse, LargeObjectKeepsOrderAndDuplicates) {
  std::string text = "{";
  for (int k = 0; k < 1000; k++) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // The text holds 1002 members but 1000 different keys. k3 is repeated far from its first place,
  // so finding it takes more than a look at the neighbouring member.
  text += "\"k3\":\"last\",\"k999\":null}";
  auto r = platform::json::Parse(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1000u);
  auto it = r->begin();
  EXPECT_EQ(it.key(), "k0");
  // operator[] on a value that is not const inserts a missing key, which is why the size is
  // checked first. Both keys exist here, so the walk below still sees the parsed members.
  EXPECT_EQ((*r)["k3"], "last");
  EXPECT_TRUE((*r)["k999"].is_null());
  std::string last;
  for (auto e = r->begin(); e != r->end(); ++e) last = e.key();
  EXPECT_EQ(last, "k999");
}

TEST(Generic, SortsKeysAndMakesNumbersDoubles) {
  auto r = platform::json::Parse(
      "{\"zk\":\"a<b\",\"b\":9007199254740993,\"a\":{\"d\":1e21,\"c\":[0.000001,1e-7,5]},"
      "\"B\":true,\"n\":null,\"\u00e9\":1}");
  ASSERT_TRUE(r.ok());
  // 9007199254740993 was parsed as an exact integer and loses its last digit only here, on
  // becoming a double. The e-acute key sorts last because its first byte, 0xC3, is compared
  // unsigned and is above z.
  auto g = platform::json::Generic(*r);
  auto compact = platform::json::Marshal(g);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            "{\"B\":true,\"a\":{\"c\":[0.000001,1e-7,5],\"d\":1e+21},\"b\":9007199254740992,"
            "\"n\":null,\"zk\":\"a\\u003cb\",\"\xC3\xA9\":1}");
  auto indented = platform::json::MarshalIndent(g, "", "    ");
  ASSERT_TRUE(indented.ok());
  // The first 28 bytes are the opening brace line (2), the line of "B" (15) and the line that
  // opens "a" (11), enough to show the order and the four-blank indent.
  EXPECT_EQ(indented->substr(0, 28), "{\n    \"B\": true,\n    \"a\": {\n");
}

TEST(Generic, NegativeZeroWrittenBack) {
  // A file edited the way jsonpoke edits it: parsed, made untyped, one
  // member set, written indented.
  auto r = platform::json::Parse(R"({"z":-0,"l":[-0,0,-0.0],"n":{"m":-0}})");
  ASSERT_TRUE(r.ok());
  nlohmann::json doc = platform::json::Generic(*r);
  // The new member lands in front of "l", "n" and "z" because doc is the sorted kind; in an
  // ordered value it would have gone to the end.
  doc["c"] = "x";
  auto out = platform::json::MarshalIndent(doc, "", "    ");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n    \"c\": \"x\",\n    \"l\": [\n        -0,\n        0,\n        -0\n    ],\n"
            "    \"n\": {\n        \"m\": -0\n    },\n    \"z\": -0\n}");
}

TEST(TextForm, UntypedValues) {
  auto r = platform::json::Parse(
      R"({"s":"core","t":true,"f":false,"i":3,"x":1.5,"m":1000000,"n":null,)"
      R"("l":["a",2,null],"o":{"z":1,"a":"b"},"e":"","z":-0})");
  ASSERT_TRUE(r.ok());
  // 1000000 reads "1e+06" here though the JSON writer would give "1000000": this form turns to an
  // exponent earlier and pads it to two digits. An empty text stays empty and is thus distinct
  // from "<nil>", which stands for both null and absent.
  const struct {
    const char* key;
    const char* text;
  } cases[] = {
      {"s", "core"}, {"t", "true"}, {"f", "false"},  {"i", "3"},          {"x", "1.5"},
      {"m", "1e+06"}, {"n", "<nil>"}, {"l", "[a 2 <nil>]"}, {"o", "map[a:b z:1]"}, {"e", ""},
      {"z", "-0"},
      {"absent", "<nil>"},
  };
  for (const auto& c : cases) {
    // contains guards the lookup because operator[] would add the absent key as null; nullptr is
    // what TextForm takes for an absent value.
    const Json* v = r->contains(c.key) ? &(*r)[c.key] : nullptr;
    EXPECT_EQ(platform::json::TextForm(v), c.text) << c.key;
  }
}

TEST(Find, ExactBeforeFolded) {
  auto r = platform::json::Parse(
      "{\"NAME\":\"upper\",\"name\":\"exact\",\"Version\":1,\"VERSION\":2,\"k\\u212a\":3}");
  ASSERT_TRUE(r.ok());
  const Json& o = *r;
  ASSERT_NE(platform::json::Find(o, "name"), nullptr);
  EXPECT_EQ(*platform::json::Find(o, "name"), "exact");
  EXPECT_EQ(*platform::json::Find(o, "NAME"), "upper");
  EXPECT_EQ(*platform::json::Find(o, "Name"), "upper");  // first folded match
  // Neither key is spelled "version", so the first folded match, "Version", gives 1. The next
  // lookup finds "VERSION" exactly and gives 2, although "Version" stands before it and would
  // match when folded.
  EXPECT_EQ(*platform::json::Find(o, "version"), 1);
  EXPECT_EQ(*platform::json::Find(o, "VERSION"), 2);
  EXPECT_EQ(platform::json::Find(o, "kk"), nullptr);  // no Unicode folding
  EXPECT_EQ(platform::json::Find(o, "nam"), nullptr);
  EXPECT_EQ(platform::json::Find(Json::array({1}), "name"), nullptr);
}

TEST(Getters, ValuesAndTypeErrors) {
  auto r = platform::json::Parse(
      "{\"Fdn\":\"f\",\"version\":7,\"neg\":-1,\"big\":4294967296,\"frac\":1.5,\"flag\":true,"
      "\"nul\":null,\"list\":[\"a\",null,\"c\"],\"nlist\":null,\"bad\":[\"a\",1,\"c\"],"
      "\"schedule\":{\"type\":\"daily\"},\"huge\":18446744073709551615,\"nz\":-0,\"zf\":0.0}");
  ASSERT_TRUE(r.ok());
  const Json& o = *r;

  // "keep" marks a target nobody wrote to. An absent key and a null both count as success, so the
  // value has to be compared as well; a missing error alone does not show that something was read.
  std::string s = "keep";
  EXPECT_FALSE(platform::json::GetString(o, "fdn", s));
  EXPECT_EQ(s, "f");
  s = "keep";
  EXPECT_FALSE(platform::json::GetString(o, "absent", s));
  EXPECT_FALSE(platform::json::GetString(o, "nul", s));
  EXPECT_EQ(s, "keep");

  int64_t i = 0;
  EXPECT_FALSE(platform::json::GetInt64(o, "VERSION", i));
  EXPECT_EQ(i, 7);
  uint32_t u = 9;
  EXPECT_FALSE(platform::json::GetUint32(o, "nul", u));
  EXPECT_EQ(u, 9u);
  // The full uint64 range must be readable; the same member is refused further down when read into
  // an int64.
  uint64_t u64 = 0;
  EXPECT_FALSE(platform::json::GetUint64(o, "huge", u64));
  EXPECT_EQ(u64, UINT64_MAX);
  bool b = false;
  EXPECT_FALSE(platform::json::GetBool(o, "flag", b));
  EXPECT_TRUE(b);
  double d = 0;
  EXPECT_FALSE(platform::json::GetFloat64(o, "version", d));
  EXPECT_EQ(d, 7.0);
  EXPECT_FALSE(platform::json::GetFloat64(o, "nz", d));
  EXPECT_TRUE(d == 0 && std::signbit(d));
  // -0 into a signed integer is 0, as its text reads.
  i = 5;
  EXPECT_FALSE(platform::json::GetInt64(o, "nz", i));
  EXPECT_EQ(i, 0);
  i = 7;

  // "old" must be gone after the read, since the list is replaced and not appended to. The null
  // element in the middle is no error and leaves an empty text, which keeps the later elements at
  // their index.
  std::vector<std::string> list = {"old"};
  EXPECT_FALSE(platform::json::GetStringList(o, "list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(platform::json::GetStringList(o, "nlist", list));
  EXPECT_TRUE(list.empty());
  std::optional<std::vector<std::string>> opt = std::vector<std::string>{"x"};
  // Null clears a plain list but resets an optional one to nullopt, so a caller with an optional
  // can tell null from an empty list.
  EXPECT_FALSE(platform::json::GetStringList(o, "nlist", opt));
  EXPECT_FALSE(opt.has_value());
  EXPECT_FALSE(platform::json::GetStringList(o, "list", opt));
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(opt->size(), 3u);

  // GetObject hands out a pointer into the parsed value, so sched may be used only while r lives
  // and is not changed.
  const Json* sched = nullptr;
  EXPECT_FALSE(platform::json::GetObject(o, "schedule", sched));
  ASSERT_NE(sched, nullptr);
  EXPECT_FALSE(platform::json::GetString(*sched, "type", s));
  EXPECT_EQ(s, "daily");
  EXPECT_FALSE(platform::json::GetObject(o, "nul", sched));
  EXPECT_EQ(sched, nullptr);

  int32_t i32 = 0;
  struct ErrCase {
    platform::Error err;
    const char* want;
  };
  // The getters run while this array is built, in the order listed, and write to the targets
  // above; reordering the list reads can change what is checked afterwards. Messages name the key
  // as asked for ("fdn"), not as the document spells it ("Fdn"). 0.0 is refused for an integer
  // field and named "number 0", since the parsed value no longer knows its text. A wrong list is
  // named []string, a wrong element string.
  const ErrCase errs[] = {
      {platform::json::GetString(o, "version", s), "json: cannot unmarshal number into field version of type string"},
      {platform::json::GetInt64(o, "fdn", i), "json: cannot unmarshal string into field fdn of type int64"},
      {platform::json::GetInt64(o, "frac", i), "json: cannot unmarshal number 1.5 into field frac of type int64"},
      {platform::json::GetInt64(o, "huge", i), "json: cannot unmarshal number 18446744073709551615 into field huge of type int64"},
      {platform::json::GetUint32(o, "neg", u), "json: cannot unmarshal number -1 into field neg of type uint32"},
      {platform::json::GetUint32(o, "nz", u), "json: cannot unmarshal number -0 into field nz of type uint32"},
      {platform::json::GetInt32(o, "zf", i32), "json: cannot unmarshal number 0 into field zf of type int32"},
      {platform::json::GetUint32(o, "big", u), "json: cannot unmarshal number 4294967296 into field big of type uint32"},
      {platform::json::GetInt32(o, "big", i32), "json: cannot unmarshal number 4294967296 into field big of type int32"},
      {platform::json::GetBool(o, "list", b), "json: cannot unmarshal array into field list of type bool"},
      {platform::json::GetFloat64(o, "flag", d), "json: cannot unmarshal bool into field flag of type float64"},
      {platform::json::GetStringList(o, "schedule", list), "json: cannot unmarshal object into field schedule of type []string"},
      {platform::json::GetStringList(o, "bad", list), "json: cannot unmarshal number into field bad of type string"},
      {platform::json::GetObject(o, "fdn", sched), "json: cannot unmarshal string into field fdn of type object"},
  };
  for (const auto& e : errs) EXPECT_EQ(platform::ErrorText(e.err), e.want);
  // A refused value leaves the target as it was.
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 9u);
  EXPECT_EQ(i32, 0);
  // A list that fails part-way keeps the texts around the failing element.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(platform::ErrorText(platform::json::GetStringList(o, "bad", opt)),
            "json: cannot unmarshal number into field bad of type string");
  EXPECT_EQ(opt, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(platform::ErrorText(platform::json::GetStringList(o, "fdn", opt)),
            "json: cannot unmarshal string into field fdn of type []string");
  EXPECT_EQ(opt, (std::vector<std::string>{"a", "", "c"}));
}

}  // namespace

namespace {

// Serves both as a single nested record and as the element of a list of records. In the list only
// Type is read, so Reason stays empty there.
struct Inner {
  std::string Type;
  std::string Reason;
};

// Each field starts at a zero value, which Show relies on to leave out what was not read. Opt is
// optional so that a list never read, or read as null, differs from an empty one; Meta starts as
// JSON null.
struct Rec {
  std::string Name;
  double Ratio = 0;
  int64_t Count = 0;
  uint32_t Port = 0;
  bool On = false;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> Opt;
  Inner In;
  std::vector<Inner> Causes;
  Json Meta;
};

// Binds each field of Rec to its key. The order of the calls matters when several fields fail,
// because the first error is the one returned: with count 1.0 and port -1 it is the one for count.
// "T" and "Inner" are used for error texts alone. The record is filled by reference, so it keeps
// what was read even when an error comes back.
platform::Error ReadRec(std::string_view text, Rec& r) {
  return platform::json::DecodeRecord(text, "T", [&](platform::json::FieldReader& f) {
    f.Get("name", r.Name);
    f.Get("ratio", r.Ratio);
    f.Get("count", r.Count);
    f.Get("port", r.Port);
    f.Get("on", r.On);
    f.Get("list", r.List);
    f.Get("opt", r.Opt);
    f.Record("in", "Inner", [&](platform::json::FieldReader& g) {
      g.Get("type", r.In.Type);
      g.Get("reason", r.In.Reason);
    });
    f.Records("causes", "Inner", r.Causes, [](platform::json::FieldReader& g, Inner& c) {
      g.Get("type", c.Type);
    });
    f.Get("meta", r.Meta);
  });
}

// The fields of a record that differ from a zero record, in one line.
std::string Show(const Rec& r) {
  std::vector<std::string> parts;
  // A comma goes in once out holds some text, so an empty element in the middle stays visible:
  // "a", "" and "c" join to "a,,c", which is how the table shows an element that failed.
  auto join = [](const auto& items, auto text) {
    std::string out;
    for (const auto& x : items) out += (out.empty() ? "" : ",") + text(x);
    return out;
  };
  auto same = [](const std::string& s) { return s; };
  if (!r.Name.empty()) parts.push_back("name=" + r.Name);
  // -0 compares equal to 0, so without the sign bit a negative zero would be left out like a field
  // never read.
  if (r.Ratio != 0 || std::signbit(r.Ratio)) parts.push_back("ratio=" + platform::json::FormatFloat(r.Ratio));
  if (r.Count != 0) parts.push_back("count=" + std::to_string(r.Count));
  if (r.Port != 0) parts.push_back("port=" + std::to_string(r.Port));
  if (r.On) parts.push_back("on=true");
  if (!r.List.empty()) parts.push_back("list=[" + join(r.List, same) + "]");
  // Shown whenever it is set, even as "opt=[]"; an empty List is left out and looks the same as
  // one never read.
  if (r.Opt) parts.push_back("opt=[" + join(*r.Opt, same) + "]");
  if (!r.In.Type.empty() || !r.In.Reason.empty()) parts.push_back("in=" + r.In.Type + "/" + r.In.Reason);
  if (!r.Causes.empty()) parts.push_back("causes=[" + join(r.Causes, [](const Inner& c) { return c.Type; }) + "]");
  if (!r.Meta.is_null()) parts.push_back("meta=" + MustMarshal(r.Meta));
  return join(parts, same);
}

TEST(DecodeRecord, Table) {
  struct Case {
    const char* in;
    const char* err;   // "" for none
    const char* want;  // the fields read, as Show() lists them
  };
  // In the third case the last key in the text is "name", so z wins. Going through Parse would
  // first merge it into position one and leave "NAME" as the last match, giving y. In the "meta"
  // case the repeated "a" keeps its place and takes the later list, whose 1e400 is reported and
  // stored as null. A count of -0 reads as 0 and is therefore missing from the wanted line.
  const Case cases[] = {
      // The last key matching under simple case folding wins.
      {R"({"name":"x","NAME":"y"})", "", "name=y"},
      {R"({"Name":"a","nAmE":"b"})", "", "name=b"},
      {R"({"name":"x","NAME":"y","name":"z"})", "", "name=z"},
      {R"({"port":1,"PORT":2,"Port":3})", "", "port=3"},
      // U+017F LONG S folds to "s" (U+212A KELVIN SIGN to "k": Getters below).
      {"{\"cau\xC5\xBF" "es\":[{\"type\":\"t\"}]}", "", "causes=[t]"},
      {"{\"in\":{\"type\":\"\\u212a\",\"rea\\u017fon\":\"r\"}}", "", "in=\xE2\x84\xAA/r"},
      // One field's error does not stop the others.
      {R"({"ratio":1e400,"name":"n"})",
       "json: cannot unmarshal number 1e400 into field ratio of type float64", "name=n"},
      {R"({"count":1.0,"name":"n","port":-1})",
       "json: cannot unmarshal number 1.0 into field count of type int64", "name=n"},
      {R"({"count":1e2})", "json: cannot unmarshal number 1e2 into field count of type int64", ""},
      {R"({"port":4294967296})",
       "json: cannot unmarshal number 4294967296 into field port of type uint32", ""},
      {R"({"port":-0})", "json: cannot unmarshal number -0 into field port of type uint32", ""},
      {R"({"count":-0,"on":"yes","name":"n"})",
       "json: cannot unmarshal string into field on of type bool", "name=n"},
      // A list that fails part-way keeps what it read.
      {R"({"list":["a",1,"c"],"name":"n"})",
       "json: cannot unmarshal number into field list of type string", "name=n,list=[a,,c]"},
      {R"({"list":{"a":1},"opt":["x"]})",
       "json: cannot unmarshal object into field list of type []string", "opt=[x]"},
      {R"({"list":["a"],"list":null,"opt":null})", "", ""},
      {R"({"causes":[{"type":"a"},5,{"type":"c"}]})",
       "json: cannot unmarshal number into field causes of type Inner", "causes=[a,,c]"},
      {R"({"in":{"type":2,"reason":"r"}})",
       "json: cannot unmarshal number into field in.type of type string", "in=/r"},
      {R"({"in":[1]})", "json: cannot unmarshal array into field in of type Inner", ""},
      // Any-value fields read numbers as Parse does; -0 stays -0.
      {R"({"meta":{"a":-0,"b":1.50,"c":18446744073709551615,"a":[1e400]}})",
       "json: cannot unmarshal number 1e400 into field meta of type float64",
       R"(meta={"a":[null],"b":1.5,"c":18446744073709551615})"},
      {R"({"ratio":-0,"meta":[-0,0,1.0]})", "", "ratio=-0,meta=[-0,0,1]"},
      // The whole document: an array where the record is expected.
      {R"([{"name":"n"}])", "json: cannot unmarshal array into value of type T", ""},
      {R"("name")", "json: cannot unmarshal string into value of type T", ""},
      {"null", "", ""},
      {R"({"name":"n",})", "invalid character '}' looking for beginning of object key string", ""},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that a field left unread shows as zero and not as the value
    // from the case before.
    Rec r;
    platform::Error err = ReadRec(c.in, r);
    EXPECT_EQ(err ? err->Error() : "", c.err) << c.in;
    // Compared for failing inputs too: after a field error the other fields must be there, after a
    // syntax error none may be.
    EXPECT_EQ(Show(r), c.want) << c.in;
  }
}

TEST(DecodeRecord, NegativeZeroWrittenBack) {
  Rec r;
  ASSERT_EQ(ReadRec(R"({"ratio":-0})", r), nullptr);
  EXPECT_EQ(MustMarshal(Json::object({{"ratio", r.Ratio}})), R"({"ratio":-0})");
}

// The indexes that find repeated keys, Parse's and that of a record's value
// read whole, hash a key's bytes eight at a time and the rest apart: at
// every length, a repeated key keeps its first position and takes its last
// value, and keys that differ in letter case alone stay apart.
TEST(DecodeRecord, RepeatedKeysOfEveryLength) {
  // 41 different characters, so prefixes of up to 40 bytes never run out. Lengths 0 to 40 cover
  // five full groups of eight and each possible rest from 0 to 7.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789-_.:~";
  std::vector<std::string> keys;
  for (size_t n = 0; n <= 40; n++) {
    keys.push_back(letters.substr(0, n));
    // The empty key has no upper-case twin; adding one would put the same key in the list twice.
    // Longer keys start with a letter, so their twin always differs, giving 81 keys in total.
    if (n == 0) continue;
    std::string upper = keys.back();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    keys.push_back(upper);
  }
  std::string text = "{";
  // The first pass fixes the positions with a placeholder value of 0. The second repeats the keys
  // backwards, so a reader that moved a repeated key to its latest place would come out in reverse
  // order.
  for (const auto& k : keys) text += "\"" + k + "\":0,";
  Json want = Json::object();
  // The test is made before the decrement, so the unsigned index stops after 0 without wrapping.
  // The empty key at index 0 comes last, takes the value 1 and closes the object.
  for (size_t i = keys.size(); i-- > 0;) {
    text += "\"" + keys[i] + "\":" + std::to_string(i + 1) + (i ? "," : "}");
  }
  for (size_t i = 0; i < keys.size(); i++) want[keys[i]] = i + 1;
  auto parsed = platform::json::Parse(text);
  ASSERT_TRUE(parsed.ok());
  // Compared as text, which takes in the order of the keys as well as their values.
  EXPECT_EQ(MustMarshal(*parsed), MustMarshal(want));
  Rec r;
  // The same object as a member's value goes through the record reader's own handling of repeated
  // keys instead of Parse, and must give the same result.
  ASSERT_EQ(ReadRec("{\"meta\":" + text + "}", r), nullptr);
  EXPECT_EQ(MustMarshal(r.Meta), MustMarshal(want));
}

TEST(Getters, LastFoldedKeyAndRecordShape) {
  auto r = platform::json::Parse(R"({"name":"x","NAME":"y","k\u212a":1})");
  ASSERT_TRUE(r.ok());
  std::string s;
  // No key is spelled "Name", and the getters take the last folded match, where Find would take
  // the first and return "x".
  EXPECT_FALSE(platform::json::GetString(*r, "Name", s));
  EXPECT_EQ(s, "y");
  int64_t i = 0;
  EXPECT_FALSE(platform::json::GetInt64(*r, "KK", i));
  EXPECT_EQ(i, 1);
  // A list where the record is expected.
  auto list = platform::json::Parse(R"([{"name":"n"}])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(platform::ErrorText(platform::json::GetString(*list, "name", s)),
            "json: cannot unmarshal array into value of type object");
  // The callback reads nothing, so the error can come only from the shape of the value. Here the
  // message names the type passed in, where the getters say "object".
  EXPECT_EQ(platform::ErrorText(platform::json::DecodeRecord(*list, "T", [](auto&) {})),
            "json: cannot unmarshal array into value of type T");
}

}  // namespace
