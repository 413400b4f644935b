#include "platform/base/fmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <atomic>
#include <cstdlib>

#include "platform/base/chan.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/text.h"
#include "platform/base/timefmt.h"
#include "platform/base/unicode.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Fmt, VerbsTable) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b c"};
  Case cases[] = {
      {Sprintf("%s|%v|%q", "x y", "x y", "x\"y\n"), "x y|x y|\"x\\\"y\\n\""},
      {Sprintf("%d %v %5d|%-4d|%03d", 42, -7, 3, 5, 7), "42 -7     3|5   |007"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v %v %v", 1.5, 1e6, 123456.0), "1.5 1e+06 123456"},
      {Sprintf("%.2f %e %g", 3.14159, 1234.5, 0.00001), "3.14 1.234500e+03 1e-05"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "str"), "%!d(string=str)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v %s", Error(nullptr), Error(nullptr)), "<nil> %!s(<nil>)"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%v|%s", 1500ms, 250ms), "1.5s|250ms"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%c%c", 65, 0x263A), "A\xE2\x98\xBA"},
      {Sprintf("%v", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Fmt, Sprint) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
}

TEST(Fmt, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {1ns, "1ns"},           {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"}, {1500ms, "1.5s"},       {90s, "1m30s"},
      {2h, "2h0m0s"},    {-1500ms, "-1.5s"},     {3723004005006ns, "1h2m3.004005006s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Fmt, Quote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
  EXPECT_EQ(Quote("back\\slash"), "\"back\\\\slash\"");
}

// A record as the messages show it with %v and %+v.
struct Task {
  int64_t ID;
  std::string Pool;
  std::vector<double> Sizes;
  platform::FmtFields FmtFields() const { return {{"ID", ID}, {"Pool", Pool}, {"Sizes", Sizes}}; }
};

TEST(Fmt, PlusVNamesFieldsAndAddsNoSign) {
  struct Case {
    std::string got, want;
  };
  FmtArg os_error = FmtArg::Record(
      {{"RootCause", FmtArg::List({FmtArg::Record({{"Type", "t"}, {"Reason", "r"}})})},
       {"Type", "x"},
       {"Reason", "y z"}});
  Task task{5, "Cloud Check", {1.5, -2}};
  Case cases[] = {
      {Sprintf("%+v %+v %+v", 5, 1.5, std::vector<int>{1, -2}), "5 1.5 [1 -2]"},
      {Sprintf("%+v %+v", uint64_t{7}, -3), "7 -3"},
      {Sprintf("%+v|%v", FmtArg::Record({{"ID", 5}}), FmtArg::Record({{"ID", 5}})), "{ID:5}|{5}"},
      {Sprintf("%+v", task), "{ID:5 Pool:Cloud Check Sizes:[1.5 -2]}"},
      {Sprintf("%v", task), "{5 Cloud Check [1.5 -2]}"},
      {Sprintf("%+v", os_error), "{RootCause:[{Type:t Reason:r}] Type:x Reason:y z}"},
      {Sprintf("%+v %+v %+v", "text", NewError("boom"), Error(nullptr)), "text boom <nil>"},
      {Sprintf("%v", std::vector<Task>{task}), "[{5 Cloud Check [1.5 -2]}]"},
      // The + flag keeps its meaning for the numeric verbs.
      {Sprintf("%+d %+.1f %+d", 5, 1.5, -2), "+5 +1.5 -2"},
      {Sprintf("%d", FmtArg::Record({{"A", 1}, {"B", "x"}})), "{1 %!d(string=x)}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Fmt, QuoteEscapesWhatUnicodeDoesNotPrint) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Unassigned code points.
      {"\xCD\xB8", "\"\\u0378\""},
      {"\xEF\xBF\xB0", "\"\\ufff0\""},
      {"\xF0\xAF\xBF\xBD", "\"\\U0002fffd\""},
      // Format characters.
      {"\xD8\x9C", "\"\\u061c\""},
      {"\xD8\x80", "\"\\u0600\""},
      {"\xF0\x9D\x85\xB3", "\"\\U0001d173\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},  // zero width space
      {"\xC2\xA0", "\"\\u00a0\""},      // no-break space
      {"\xEE\x80\x80", "\"\\ue000\""},  // private use
      // Printable: letters, marks, symbols of every plane.
      {"\xCD\xB7", "\"\xCD\xB7\""},                       // U+0377, assigned
      {"a\xCC\x81", "\"a\xCC\x81\""},                     // combining mark
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
      {"\xF0\xA0\x80\x80", "\"\xF0\xA0\x80\x80\""},  // CJK extension B
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
  EXPECT_EQ(Sprintf("%q", "\xD8\x9C"), "\"\\u061c\"");
}

TEST(Unicode, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"name", "NAME", true},
      {"k", "\xE2\x84\xAA", true},          // KELVIN SIGN
      {"S", "\xC5\xBF", true},               // LONG S
      {"\xCF\x82", "\xCE\xA3", true},      // final sigma, capital sigma
      {"\xC3\x9F", "ss", false},             // only full folding makes it "ss"
      {"\xE1\xBA\x9E", "\xC3\x9F", true},  // capital sharp s
      {"kk", "k", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Files, WriteAtomicReplacesWholeWithMode) {
  char tmpl[] = "/tmp/kexo-files-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/f";
  ASSERT_EQ(WriteFileAtomic(path, "first", 0600), nullptr);
  ASSERT_EQ(WriteFileAtomic(path, std::string("se\0cond", 7), 0640), nullptr);
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string("se\0cond", 7));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(WriteFileAtomic(dir + "/missing/f", "x", 0600), nullptr);
  // ReplaceFile keeps the mode, owner and group of what it replaces; new
  // files get the given mode.
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(ReplaceFile(path, "third", 0644), nullptr);
  ASSERT_EQ(ReplaceFile(dir + "/new", "n", 0644), nullptr);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(*ReadFile(path), "third");
  ASSERT_EQ(stat((dir + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(ReadFile(dir + "/none").ok());
  std::system(("rm -rf " + dir).c_str());
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(1);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  ch.Close();
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.Send(2));
}

TEST(Chan, BatchesKeepOrderAndEndWithAPartialBatch) {
  Chan<int> c(8, 4);
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = c.Recv()) got.push_back(*v);
  });
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(c.Send(i));
  c.Close();  // the last value waits in a batch of one
  consumer.join();
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(got[i], i);
}

TEST(Chan, RecvUpToTakesFullBatchesAndWhatAPausingSenderSent) {
  Chan<int> c(16, 8);
  std::vector<int> got;
  // Three values, then a pause: they come out together, without waiting
  // for the sender to fill a batch or to close.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Send(i));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.RecvUpTo(got, 5, 20ms), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A receiver waiting for its first value is woken by it.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    c.Send(3);
  });
  EXPECT_EQ(c.RecvUpTo(got, 1, 10s), 1u);
  late.join();
  // A sender that filled the channel goes on once batches are taken; all
  // come out in order, the last batch short.
  std::thread sender([&] {
    for (int i = 4; i < 100; ++i) ASSERT_TRUE(c.Send(i));
    c.Close();
  });
  while (c.RecvUpTo(got, 5, 10s) > 0) {
  }
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(c.RecvUpTo(got, 5, 10s), 0u);
}

TEST(WaitGroup, ProducerWaitsBelowItsBound) {
  WaitGroup wg;
  wg.Add(3);
  wg.WaitBelow(4, 2);  // below the bound: returns at once
  wg.Add(1);
  std::atomic<int> done_when_released{-1};
  std::atomic<int> done{0};
  std::thread producer([&] {
    wg.WaitBelow(4, 2);
    done_when_released = done.load();
  });
  for (int i = 0; i < 3; ++i) {
    ++done;
    wg.Done();
  }
  producer.join();
  // Released only once fewer than 2 were counted.
  EXPECT_GE(done_when_released, 3);
  wg.Done();
  wg.Wait();
}

TEST(Chan, ManyProducersInOrderPerProducer) {
  Chan<int> ch(4);
  WaitGroup wg;
  wg.Add(4);
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; p++)
    ts.emplace_back([&, p] {
      for (int i = 0; i < 100; i++) ch.Send(p * 1000 + i);
      wg.Done();
    });
  std::thread closer([&] {
    wg.Wait();
    ch.Close();
  });
  int last[4] = {-1, -1, -1, -1};
  int n = 0;
  while (auto v = ch.Recv()) {
    int p = *v / 1000, i = *v % 1000;
    EXPECT_GT(i, last[p]);
    last[p] = i;
    n++;
  }
  EXPECT_EQ(n, 400);
  for (auto& t : ts) t.join();
  closer.join();
}

TEST(Text, Helpers) {
  EXPECT_EQ(AsciiLower("MiXeD-Case 9\xC3\x84"), "mixed-case 9\xC3\x84");  // non-ASCII bytes untouched
  struct {
    std::string_view in, chars, want;
  } trims[] = {
      {"  a b\t", " \t", "a b"}, {" \t ", " \t", ""}, {"", " \t", ""}, {"\r\na\r", " \t", "\r\na\r"},
      {"\r\na \r", " \t\r\n", "a"}, {"xxaxx", "x", "a"},
  };
  for (const auto& c : trims) EXPECT_EQ(TrimChars(c.in, c.chars), c.want) << c.in;
  EXPECT_EQ(TrimBlanks("\t a \t"), "a");
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(SplitAll("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(SplitAll("", ','), (Pieces{""}));
  EXPECT_EQ(SplitAll("one", ','), (Pieces{"one"}));
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('/'), -1);
  struct {
    std::string_view s;
    size_t pos, len;
    bool ok;
    int want;
  } digits[] = {
      {"x2024-", 1, 4, true, 2024}, {"07", 0, 2, true, 7}, {"1a", 0, 2, false, 0}, {"12", 1, 2, false, 0},
      {"12", 3, 1, false, 0},       {"", 0, 0, true, 0},
  };
  for (const auto& c : digits) {
    int v = -1;
    EXPECT_EQ(FixedDigits(c.s, c.pos, c.len, v), c.ok) << c.s << " " << c.pos;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.s;
    }
  }
}

TEST(TimeFmt, UtcTime) {
  using std::chrono::system_clock;
  EXPECT_EQ(system_clock::to_time_t(UtcTime(1970, 1, 1, 0, 0, 0)), 0);
  EXPECT_EQ(system_clock::to_time_t(UtcTime(2023, 11, 14, 22, 13, 20)), 1700000000);
  EXPECT_EQ(system_clock::to_time_t(UtcTime(2024, 2, 29, 23, 59, 60)), 1709251200);  // leap day; carry
  std::string tz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalTime(UtcTime(2024, 3, 5, 7, 8, 9), "%Y/%m/%d %H:%M:%S"), "2024/03/05 07:08:09");
  if (tz.empty()) unsetenv("TZ"); else setenv("TZ", tz.c_str(), 1);
  tzset();
}

TEST(TimeFmt, RFC3339RoundTripAndRefusals) {
  using std::chrono::system_clock;
  const auto base = system_clock::from_time_t(1700000000);
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  const Case cases[] = {
      {base, "2023-11-14T22:13:20Z"},
      {base + 500ms, "2023-11-14T22:13:20.5Z"},
      {base + std::chrono::duration_cast<system_clock::duration>(123456789ns), "2023-11-14T22:13:20.123456789Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  auto zoned = ParseRFC3339("2023-11-15T00:13:20.5+02:00");
  ASSERT_TRUE(zoned.ok());
  EXPECT_EQ(*zoned, base + 500ms);
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0200",
                          "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Encoding, Table) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  struct {
    std::string_view in;
    bool keep_slash;
    std::string_view want;
  } pct[] = {
      {"aZ09-._~", false, "aZ09-._~"},
      {"a b/c+d=\xC3\xA9", false, "a%20b%2Fc%2Bd%3D%C3%A9"},
      {"a b/c", true, "a%20b/c"},
      {"", false, ""},
  };
  for (const auto& c : pct) {
    EXPECT_EQ(PercentEncode(c.in, c.keep_slash), c.want) << c.in;
    EXPECT_EQ(PercentDecode(c.want), c.in) << c.want;
  }
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");  // malformed escapes stay as written
  EXPECT_EQ(PercentDecode("%4a%4A"), "JJ");
  struct {
    std::string_view raw, std, url;
  } b64[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : b64) {
    EXPECT_EQ(Base64Encode(c.raw), c.std) << c.raw;
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url) << c.raw;
  }
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Encoding, ParseUUID) {
  const std::string want = "6ba7b8109dad11d180b400c04fd430c8";
  for (std::string_view ok : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                              "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                              "{6ba7b8109dad11d180b400c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "URN:UUID:6ba7b8109dad11d180b400c04fd430c8"}) {
    auto id = ParseUUID(ok);
    ASSERT_TRUE(id.has_value()) << ok;
    EXPECT_EQ(HexEncode(std::string(id->begin(), id->end())), want) << ok;
  }
  for (std::string_view bad : {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                               "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               "urn:uuid:", "uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               "6ba7b8109dad11d180b400c04fd430c8.obj", "6ba7b810-9dad11d1-80b4-00c04fd430c8a"}) {
    EXPECT_FALSE(ParseUUID(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform
