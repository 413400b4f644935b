/*
 * Exercises the base library against tables of inputs and exact expected results: formatting and
 * quoting, file replacement, channels and wait groups, text helpers, times and encodings. The file
 * tests work in a scratch directory that is removed when the test ends, and compare inode numbers,
 * link texts and directory listings to tell how a write was done, not only what it left behind.
 * Those that mount run their steps in a callback given to InMountNamespace, which returns its
 * findings as text, empty for success, and the test then checks the same files from outside. Tests
 * that give files to other users or mount need the privileges for it, in practice root.
 */
#include "platform/base/fmt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/base/text.h"
#include "platform/base/timefmt.h"
#include "platform/base/unicode.h"
#include "testsupport/testsupport.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::InMountNamespace;

// A verb that doesn't fit its operand is reported inside the resulting text, not by an error or an
// exception: a missing operand gives "%!d(MISSING)", a string under %d gives "%!d(string=str)",
// and a surplus operand is appended as "%!(EXTRA int=1)". Callers can't detect such mistakes
// except by reading the output.
TEST(Fmt, VerbsTable) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list = {"a", "b c"};
  // The Sprintf calls run while this array is built, before the loop compares anything. A null
  // Error is a valid operand here: %v prints "<nil>", while %s treats it as a mismatch.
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

// Sprint puts a space between two neighbours only when neither is a string. In the last case that
// leaves one space: "a" and 1 touch, 1 and 2 are separated, 2 and "b" touch.
TEST(Fmt, Sprint) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
}

// Leading zero units are dropped but units after the first nonzero one are kept, so 2h gives
// "2h0m0s". The long value is 3723 seconds and 4005006 nanoseconds: 3600 + 120 + 3 seconds make
// 1h2m3s, and the rest becomes the fraction .004005006. Below one second the unit itself changes,
// to ms, µs or ns.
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
  // This list is what the formatter prints for a Task. The order here is the order in the output,
  // and the names appear only with %+v; plain %v prints the values alone. A field left out of the
  // list wouldn't show in any message.
  platform::FmtFields FmtFields() const { return {{"ID", ID}, {"Pool", Pool}, {"Sizes", Sizes}}; }
};

// With %v the plus flag asks for field names and must not leak to the numbers inside, so 5 stays
// "5" and not "+5". A verb given to a record or list is applied to its elements one by one, which
// is why %d on a record with a string field reports the mismatch inside the braces.
TEST(Fmt, PlusVNamesFieldsAndAddsNoSign) {
  struct Case {
    std::string got, want;
  };
  // A record within a list within a record, so that the field names have to reach the inner level
  // too and not just the outermost one.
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
  // The %q verb must escape by the same rules as Quote.
  EXPECT_EQ(Sprintf("%q", "\xD8\x9C"), "\"\\u061c\"");
}

// Simple folding maps one code point to one code point, so sharp s never equals "ss". Equal
// strings may still differ in byte length: "k" is one byte and the Kelvin sign three, so comparing
// sizes first would give wrong answers. Bytes that aren't valid UTF-8 match only themselves; they
// must not all fold to one replacement character.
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
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char tmpl[] = "/tmp/kexo-files-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/f";
  ASSERT_EQ(WriteFileAtomic(path, "first", 0600), nullptr);
  // The explicit length 7 keeps the zero byte in the middle; without it the string would end after
  // "se". The second write also changes the mode, to show that WriteFileAtomic applies the mode it
  // is given even when the file exists.
  ASSERT_EQ(WriteFileAtomic(path, std::string("se\0cond", 7), 0640), nullptr);
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string("se\0cond", 7));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A missing parent directory is an error; it isn't created on the way.
  EXPECT_NE(WriteFileAtomic(dir + "/missing/f", "x", 0600), nullptr);
  // ReplaceFile keeps the mode, owner and group of what it replaces; new
  // files get the given mode.
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  // The file now has mode 0640 and owner 1234:5678. The 0644 passed here must have no effect on
  // it, while the same argument decides the mode of "new" in the next call, since there is nothing
  // to take a mode from.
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

// A scratch directory, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kexo-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Running in the destructor means the directory also goes when a failed ASSERT returns from the
  // test early. rm -rf removes symbolic links themselves and doesn't enter the directories they
  // point to.
  ~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
  // Only joins the strings; the path need not exist. An empty name gives the directory itself with
  // a trailing slash.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // Names in the directory, hidden ones (staged files) included.
  std::vector<std::string> Names(const std::string& sub = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? dir_ : File(sub))) {
      out.push_back(e.path().filename());
    }
    // The iterator gives entries in no fixed order, so they are sorted to be comparable with a
    // literal list. Expected lists must be written in sorted order as well.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string dir_;
};

// Follows links, so the number is that of the final target. It tells the two ways of writing
// apart: a rename puts a new inode under the name, a write in place keeps the old one. 0 stands
// for a path that can't be read.
ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads the link without following it. readlink adds no terminating zero, so the string is built
// from the returned length. Any failure, a missing path included, gives the "(not a link)" text,
// which lets a comparison fail with a readable message when a link was replaced by a regular file.
std::string LinkText(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "(not a link)" : std::string(buf, static_cast<size_t>(n));
}

TEST(Files, LinksAreFollowedAndTheirTargetReplacedInItsDirectory) {
  Scratch s;
  mkdir(s.File("conf").c_str(), 0755);
  mkdir(s.File("links").c_str(), 0755);
  ASSERT_EQ(WriteFileAtomic(s.File("conf/target.json"), "old", 0640), nullptr);
  // The owner and the mode 0640 differ from what a fresh file written with the 0644 below would
  // get, so a replacement that forgot to carry them over shows up in the checks.
  ASSERT_EQ(chown(s.File("conf/target.json").c_str(), 1234, 5678), 0);
  struct Case {
    const char* name;
    std::string link;  // written through
    std::vector<std::pair<std::string, std::string>> links;  // link path, its text
  } cases[] = {
      {"relative, read from the link's directory", "links/rel", {{"links/rel", "../conf/target.json"}}},
      {"absolute", "links/abs", {{"links/abs", s.File("conf/target.json")}}},
      {"a chain", "links/first", {{"links/first", "second"}, {"links/second", "../conf/target.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text] : c.links) ASSERT_EQ(symlink(text.c_str(), s.File(path).c_str()), 0);
    // Taken before the write. While the new file is staged the old one still exists, so the two
    // can't share an inode number and a rename always shows as a change.
    const ino_t before = Inode(s.File("conf/target.json"));
    const std::string data = std::string("new by ") + c.name;
    ASSERT_EQ(ReplaceFile(s.File(c.link), data, 0644), nullptr);
    // Each link in the chain must keep its text. Renaming onto the link's own path would have
    // turned the link into a regular file and left the target old.
    for (const auto& [path, text] : c.links) EXPECT_EQ(LinkText(s.File(path)), text);
    EXPECT_EQ(*ReadFile(s.File("conf/target.json")), data);
    // Replaced by a rename in its own directory, mode and owner kept.
    EXPECT_NE(Inode(s.File("conf/target.json")), before);
    struct stat st;
    ASSERT_EQ(stat(s.File("conf/target.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    // The links are removed so that the next case starts with an empty directory and the listing
    // after the loop finds nothing but forgotten staged files.
    for (const auto& [path, text] : c.links) unlink(s.File(path).c_str());
  }
  // Since the listing includes hidden names, an exact match also proves that no staged file was
  // left, neither beside the target nor beside the links.
  EXPECT_EQ(s.Names("conf"), std::vector<std::string>{"target.json"});
  EXPECT_EQ(s.Names("links"), std::vector<std::string>{});

  // A dangling link gets its target created; the fixed mode of
  // WriteFileAtomic goes to the target.
  ASSERT_EQ(symlink("../conf/made.json", s.File("links/dangling").c_str()), 0);
  ASSERT_EQ(WriteFileAtomic(s.File("links/dangling"), "made", 0600), nullptr);
  EXPECT_EQ(LinkText(s.File("links/dangling")), "../conf/made.json");
  EXPECT_EQ(*ReadFile(s.File("conf/made.json")), "made");
  struct stat st;
  ASSERT_EQ(stat(s.File("conf/made.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A relative link in the working directory itself.
  ASSERT_EQ(symlink("conf/target.json", s.File("here").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // "here" has no directory part, so both the name and the link's relative text must be read from
  // the working directory. The result is kept in a variable and checked only after changing back,
  // because the working directory belongs to the whole process and later tests depend on it.
  ASSERT_EQ(chdir(s.File("").c_str()), 0);
  Error err = ReplaceFile("here", "from here", 0644);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(*ReadFile(s.File("conf/target.json")), "from here");

  // A loop of links is refused; nothing is written.
  ASSERT_EQ(symlink("loop-b", s.File("loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", s.File("loop-b").c_str()), 0);
  Error loop = ReplaceFile(s.File("loop-a"), "x", 0644);
  ASSERT_NE(loop, nullptr);
  // The message names the path the caller asked for, not the link at which the search gave up.
  EXPECT_EQ(loop->Error(), "open " + s.File("loop-a") + ": Too many levels of symbolic links");
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"conf", "here", "links", "loop-a", "loop-b"}));
}

// Links in shared directories are followed only where the kernel's rule for
// them would follow them, wherever they lie in the path: a link planted by
// another user in a sticky world-writable directory, to a file or to a
// directory, does not make a root write land where that user cannot write.
TEST(Files, LinksInStickyWorldWritableDirectoriesOnlyOfTheUserOrTheOwner) {
  Scratch s;
  // The other two ids need no accounts, as the kernel takes any number. They must differ from each
  // other and from the current user, or the cases for "owner" and "other" would run into one
  // another.
  const uid_t me = geteuid(), other = 12345, owner = 23456;
  // A directory only root may write in.
  ASSERT_EQ(mkdir(s.File("victim").c_str(), 0700), 0);
  const std::string victim = s.File("victim/created-by-root");
  struct Link {
    std::string path;  // in the scratch directory
    std::string text;
    uid_t uid;
  };
  // A refusal needs all of it: the directory is both sticky and world-writable, and the link
  // belongs to neither this user nor the directory's owner. The cases drop one condition at a
  // time. In the last but one, "shared/mine" is this user's and is followed, its text
  // "dir/created-by-root" is read from "shared", and there "shared/dir", owned by 12345 in a
  // directory of 23456, is refused. A check on only the final link would miss it.
  struct Case {
    const char* name;
    mode_t dir_mode;  // of "shared"
    uid_t dir_uid;
    std::vector<Link> links;  // made in this order
    std::string written;      // in the scratch directory
    std::string refused;      // the link the refusal names; "" when followed
  } cases[] = {
      {"another user's link in a shared directory", 01777, me,
       {{"shared/report.json", victim, other}}, "shared/report.json", "shared/report.json"},
      {"the same, reached through a link of this user", 01777, me,
       {{"shared/report.json", victim, other}, {"entry.json", s.File("shared/report.json"), me}}, "entry.json",
       "shared/report.json"},
      {"another user's link in a third user's shared directory", 01777, owner,
       {{"shared/report.json", victim, other}}, "shared/report.json", "shared/report.json"},
      {"this user's link", 01777, me, {{"shared/report.json", victim, me}}, "shared/report.json", ""},
      {"the directory owner's link", 01777, owner, {{"shared/report.json", victim, owner}}, "shared/report.json",
       ""},
      {"not sticky", 0777, me, {{"shared/report.json", victim, other}}, "shared/report.json", ""},
      {"sticky, not world-writable", 01775, me, {{"shared/report.json", victim, other}}, "shared/report.json", ""},
      // Links met as directory parts of the path.
      {"another user's directory link", 01777, me, {{"shared/dir", s.File("victim"), other}},
       "shared/dir/created-by-root", "shared/dir"},
      {"the same, reached through a file link of this user", 01777, me,
       {{"shared/dir", s.File("victim"), other}, {"entry.json", s.File("shared/dir/created-by-root"), me}},
       "entry.json", "shared/dir"},
      {"the same, reached through a directory link of this user", 01777, me,
       {{"shared/dir", s.File("victim"), other}, {"entry", s.File("shared"), me}}, "entry/dir/created-by-root",
       "shared/dir"},
      {"this user's directory link", 01777, owner, {{"shared/dir", s.File("victim"), me}},
       "shared/dir/created-by-root", ""},
      {"the directory owner's directory link, relative", 01777, owner, {{"shared/dir", "../victim", owner}},
       "shared/dir/created-by-root", ""},
      {"this user's link, then another user's directory link", 01777, owner,
       {{"shared/dir", s.File("victim"), other}, {"shared/mine", "dir/created-by-root", me}}, "shared/mine",
       "shared/dir"},
      {"the owner's directory link, then this user's link", 01777, owner,
       {{"shared/dir", "../victim", owner}, {"shared/mine", "dir/created-by-root", me}}, "shared/mine", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(s.File("shared").c_str(), 0700), 0);
    // mkdir cuts its mode by the umask, which would take away the world-writable bit under test,
    // so the full mode is set with a separate chmod.
    ASSERT_EQ(chmod(s.File("shared").c_str(), c.dir_mode), 0);
    ASSERT_EQ(chown(s.File("shared").c_str(), c.dir_uid, 0), 0);
    std::vector<std::string> in_shared;
    for (const Link& l : c.links) {
      ASSERT_EQ(symlink(l.text.c_str(), s.File(l.path).c_str()), 0);
      // lchown changes the link itself. chown would follow it, and so either fail, as the target
      // file doesn't exist yet, or change the owner of the victim directory.
      ASSERT_EQ(lchown(s.File(l.path).c_str(), l.uid, 0), 0);
      // rfind with position 0 is a test for the prefix, and 7 is the length of "shared/", so
      // "shared/dir" is noted as "dir". Links such as "entry.json" lie outside and are not
      // expected in the listing.
      if (l.path.rfind("shared/", 0) == 0) in_shared.push_back(l.path.substr(7));
    }
    std::sort(in_shared.begin(), in_shared.end());
    const std::string written = s.File(c.written);
    Error err = ReplaceFile(written, "report", 0644);
    // When followed, the write creates the file in the victim directory, as the link dangles at
    // first.
    if (c.refused.empty()) {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
      EXPECT_EQ(ReadFile(victim).value_or("(none)"), "report");
    } else {
      ASSERT_NE(err, nullptr);
      // The message names the refused link, which can differ from the path written: a write to
      // "entry.json" is refused over "shared/report.json".
      EXPECT_EQ(err->Error(), "open " + s.File(c.refused) +
                                  ": a link in a sticky world-writable directory, owned by neither this user "
                                  "nor the directory's owner, is not followed");
      // The other ways to write must refuse alike, StageFile already at staging and not only at
      // the commit. The empty listing shows that not even a staged file reached the victim
      // directory.
      EXPECT_NE(WriteFileAtomic(written, "report", 0644), nullptr);
      EXPECT_FALSE(StageFile(written, "report", 0644).ok());
      EXPECT_EQ(s.Names("victim"), std::vector<std::string>{});
    }
    for (const Link& l : c.links) EXPECT_EQ(LinkText(s.File(l.path)), l.text);
    // Holds for both outcomes: the links are still there under their own names and nothing was
    // staged beside them for good.
    EXPECT_EQ(s.Names("shared"), in_shared);
    // Has to go before the next case, since a file left from a followed link would make the victim
    // directory look written to. Where the link was refused there is nothing to unlink and the
    // result is ignored.
    unlink(victim.c_str());
    for (const Link& l : c.links) unlink(s.File(l.path).c_str());
    // rmdir only takes an empty directory, so it also confirms that the case cleaned up. The next
    // case makes "shared" anew with its own mode and owner.
    ASSERT_EQ(rmdir(s.File("shared").c_str()), 0);
  }
}

// A file staged for a name in a shared directory, whose name another user
// then turns into a link to where they cannot write: the commit lands
// nowhere but in the shared directory, and the staged file is gone.
TEST(Files, TargetSwappedForALinkBeforeTheCommit) {
  Scratch s;
  mkdir(s.File("victim").c_str(), 0755);
  ASSERT_EQ(mkdir(s.File("shared").c_str(), 0700), 0);
  ASSERT_EQ(chmod(s.File("shared").c_str(), 01777), 0);
  const std::string target = s.File("shared/report.json");
  ASSERT_EQ(WriteFileAtomic(target, "old", 0644), nullptr);
  // At this point the target is a plain file, so staging passes. What it saw then may no longer
  // hold at the commit.
  auto staged = StageFile(target, "new", 0644);
  ASSERT_TRUE(staged.ok()) << ErrorText(staged.err());

  ASSERT_EQ(unlink(target.c_str()), 0);
  ASSERT_EQ(symlink(s.File("victim/created-by-root").c_str(), target.c_str()), 0);
  ASSERT_EQ(lchown(target.c_str(), 12345, 0), 0);
  // The commit must look at the target again and not rely on the check made when staging. It also
  // disposes of the staged file on failure, so that the caller needn't: the listing of "shared"
  // below has only the link left.
  Error err = CommitFile(*staged, target);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("is not followed"), std::string::npos) << err->Error();
  EXPECT_EQ(s.Names("victim"), std::vector<std::string>{});
  EXPECT_EQ(s.Names("shared"), std::vector<std::string>{"report.json"});
  EXPECT_EQ(LinkText(target), s.File("victim/created-by-root"));
}

// Turns a check into text, "" when it holds and one line when not. The mount callbacks append
// these together, so several failures are reported at once and success compares equal to "".
std::string Check(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

// A bind mount makes one file appear over another path. The kernel refuses to rename onto a mount
// point, so such a file can't be replaced by the staged copy and its content has to be rewritten
// under the same inode.
TEST(Files, FileMountedOnItsOwnIsWrittenInPlace) {
  Scratch s;
  mkdir(s.File("etc").c_str(), 0755);
  ASSERT_EQ(WriteFileAtomic(s.File("host.conf"), "old content", 0640), nullptr);
  ASSERT_EQ(WriteFileAtomic(s.File("etc/app.conf"), "under the mount", 0644), nullptr);
  ASSERT_EQ(symlink("etc/app.conf", s.File("link.conf").c_str()), 0);
  const ino_t inode = Inode(s.File("host.conf"));
  std::string msg = InMountNamespace([&] {
    // host.conf now shows under etc/app.conf, and the file that was there is hidden until the
    // mount is gone. Both names lead to one inode, so what is written through the second can be
    // read through the first.
    if (mount(s.File("host.conf").c_str(), s.File("etc/app.conf").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind: ") + std::strerror(errno);
    }
    std::string out;
    Error err = ReplaceFile(s.File("etc/app.conf"), "new content, longer than before", 0600);
    out += Check(!err, "ReplaceFile: " + ErrorText(err));
    out += Check(ReadFile(s.File("host.conf")).value_or("") == "new content, longer than before", "content");
    // Through a link, with a fixed mode, and shorter than before.
    err = WriteFileAtomic(s.File("link.conf"), "short", 0600);
    out += Check(!err, "WriteFileAtomic: " + ErrorText(err));
    return out;
  });
  EXPECT_EQ(msg, "");
  // Exactly "short", with no rest of the longer text before it, shows that the file was cut to its
  // new length.
  EXPECT_EQ(*ReadFile(s.File("host.conf")), "short");
  // Outside the namespace the mount isn't visible and the covered file has its own content still,
  // so the writes went to the mounted file only.
  EXPECT_EQ(*ReadFile(s.File("etc/app.conf")), "under the mount");
  // The unchanged inode proves the write in place; the mode 0600 checked next comes from the fixed
  // mode of the last WriteFileAtomic.
  EXPECT_EQ(Inode(s.File("host.conf")), inode);
  struct stat st;
  ASSERT_EQ(stat(s.File("host.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"etc", "host.conf", "link.conf"}));
  EXPECT_EQ(s.Names("etc"), std::vector<std::string>{"app.conf"});
}

TEST(Files, FailedWriteLeavesTheOldContent) {
  Scratch s;
  mkdir(s.File("full").c_str(), 0755);
  mkdir(s.File("etc").c_str(), 0755);
  ASSERT_EQ(WriteFileAtomic(s.File("etc/app.conf"), "under the mount", 0644), nullptr);
  // 256 KiB, four times the 64 KiB of the file system below, so it can't fit whatever else is
  // stored there.
  const std::string big(256 * 1024, 'x');
  std::string msg = InMountNamespace([&] {
    // A small file system with no room left.
    if (mount("tmpfs", s.File("full").c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("tmpfs: ") + std::strerror(errno);
    }
    const std::string conf = s.File("full/app.conf");
    if (WriteFileAtomic(conf, "old content", 0644)) return std::string("seed failed");
    (void)WriteFileAtomic(s.File("full/filler"), big, 0644);
    // Takes up whatever room the first filler left, in steps of 4096 bytes, until write returns an
    // error. The old content was written before this, while there was room.
    int fd = open(s.File("full/filler2").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    while (write(fd, big.data(), 4096) > 0) {
    }
    close(fd);

    std::string out;
    // Replaced by a rename: the new content cannot be staged.
    Error err = ReplaceFile(conf, big, 0644);
    out += Check(err != nullptr, "a write to a full file system succeeded");
    out += Check(ReadFile(conf).value_or("") == "old content", "old content lost by the rename path");
    // Written in place: the mounted file lies on the full file system.
    if (mount(conf.c_str(), s.File("etc/app.conf").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return out + "bind: " + std::strerror(errno);
    }
    // Harder than the rename case: the only copy on disk is being overwritten, so after the
    // failure the old content has to be put back into the same file, on a file system that is
    // still full.
    err = ReplaceFile(s.File("etc/app.conf"), big, 0644);
    out += Check(err != nullptr, "an in-place write to a full file system succeeded");
    // The test on err comes first because a null Error has no text to look at. The reported reason
    // must be that of the failed write, not of the steps taken to restore the file.
    if (err) out += Check(err->Error().find("No space left on device") != std::string::npos, err->Error());
    out += Check(ReadFile(conf).value_or("") == "old content", "old content lost by the in-place path");
    return out;
  });
  EXPECT_EQ(msg, "");
  EXPECT_EQ(s.Names("etc"), std::vector<std::string>{"app.conf"});
}

// The modes and contents an in-place write goes through, as inotify saw
// them: "A" for a mode change, "M" for a change of content, repeats folded.
std::string Changes(int ifd) {
  std::string out;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  // Expects a nonblocking descriptor: once the queue is empty read returns -1 and the loop ends.
  // On a blocking one it would wait forever. Call it after the write under test, as it takes only
  // events already queued.
  while ((n = read(ifd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      const char c = (ev->mask & IN_ATTRIB) ? 'A' : 'M';
      // Adds a letter only when it differs from the last one. A truncation followed by several
      // writes is a single "M", so the result doesn't depend on how the content was split into
      // calls.
      if (out.empty() || out.back() != c) out += c;
      // Events have no fixed size: ev->len bytes of name follow the header and must be skipped to
      // reach the next event.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return out;
}

// In place, a mode that takes bits away is set before the first byte and
// one that adds bits only after the content; the old content is put back
// the same way when the new one does not fit.
TEST(Files, InPlaceWriteNarrowsTheModeBeforeTheContentAndWidensAfter) {
  // For 0640 to 0604 the group loses read and others gain it. The mode first drops to the bits
  // both have, 0600, then the content is written, then 0604 is set: "AMA". If the content doesn't
  // fit, the final step goes back to 0640 instead, again "AMA". A widening write that fails gives
  // just "M", as the mode was never touched. The failed write and the restoring one fold into one
  // "M".
  struct Case {
    const char* name;
    mode_t old_mode, new_mode;
    bool fails;  // the mounted file lies on a full file system
    const char* changes;
  } cases[] = {
      {"same mode", 0640, 0640, false, "M"},
      {"narrower", 0644, 0600, false, "AM"},
      {"wider", 0600, 0644, false, "MA"},
      {"bits added and taken away", 0640, 0604, false, "AMA"},
      {"wider, does not fit", 0600, 0644, true, "M"},
      {"narrower, does not fit", 0644, 0600, true, "AMA"},
      {"bits added and taken away, does not fit", 0640, 0604, true, "AMA"},
  };
  Scratch s;
  mkdir(s.File("full").c_str(), 0755);
  mkdir(s.File("etc").c_str(), 0755);
  const std::string big(256 * 1024, 'x');
  std::string msg = InMountNamespace([&] {
    if (mount("tmpfs", s.File("full").c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("tmpfs: ") + std::strerror(errno);
    }
    std::string out;
    std::vector<std::string> hosts;
    for (size_t i = 0; i < std::size(cases); i++) {
      const Case& c = cases[i];
      // Case 1 gets the path "1" and case 4 "full/4", so only the cases meant to fail lie on the
      // small file system. The files of all cases are seeded before the filler is written, since
      // afterwards there would be no room for them.
      hosts.push_back(s.File((c.fails ? "full/" : "") + std::to_string(i)));
      if (WriteFileAtomic(hosts[i], "old content", c.old_mode)) return std::string("seed failed");
    }
    int fd = open(s.File("full/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    while (write(fd, big.data(), 4096) > 0) {
    }
    close(fd);
    for (size_t i = 0; i < std::size(cases); i++) {
      const Case& c = cases[i];
      const std::string mounted = s.File("etc/" + std::to_string(i));
      // A file can only be mounted over an existing file, so an empty one is made first for each
      // case.
      if (WriteFileAtomic(mounted, "", 0600) ||
          mount(hosts[i].c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return out + "bind failed";
      }
      const std::string data = c.fails ? big : std::string("new content of ") + c.name;
      int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      // Set up after the seeding and the mount so that just the events of the next write are
      // recorded. The watch is on the host path, but inotify watches the inode, so changes made
      // through the mounted path are seen too.
      inotify_add_watch(ifd, hosts[i].c_str(), IN_ATTRIB | IN_MODIFY);
      Error err = WriteFileAtomic(mounted, data, c.new_mode);
      const std::string changes = Changes(ifd);
      close(ifd);
      struct stat st {};
      stat(hosts[i].c_str(), &st);
      // A failed write must leave both the content and the mode as they were, a successful one
      // both of the new.
      const std::string want = c.fails ? "old content" : data;
      const mode_t want_mode = c.fails ? c.old_mode : c.new_mode;
      out += Check((err != nullptr) == c.fails, std::string(c.name) + ": error " + ErrorText(err));
      out += Check(ReadFile(hosts[i]).value_or("") == want, std::string(c.name) + ": content");
      // Compares with 07777 and not 0777, so a stray setuid, setgid or sticky bit counts as a
      // difference.
      out += Check((st.st_mode & 07777) == want_mode, std::string(c.name) + ": mode " + Sprintf("%o", st.st_mode & 07777));
      out += Check(changes == c.changes, std::string(c.name) + ": changes " + changes + ", not " + c.changes);
    }
    return out;
  });
  EXPECT_EQ(msg, "");
}

// 0666 without the bits of 027 is 0640. The umask belongs to the process, so the old value is put
// back before the last check, which then expects the result for whatever mask the test was started
// with.
TEST(Files, LessUmask) {
  const mode_t old = umask(027);
  EXPECT_EQ(LessUmask(0666), 0640u);
  umask(0);
  EXPECT_EQ(LessUmask(0666), 0666u);
  umask(old);
  EXPECT_EQ(LessUmask(0777), 0777u & ~old);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(1);
    sent = true;
  });
  // Gives the sender time to reach Send and block there. Without a receiver the flag must still be
  // false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  ch.Close();
  // After Close an empty channel yields no value at once instead of blocking, and Send reports
  // false, which is how a sender learns that its value was not taken.
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.Send(2));
}

TEST(Chan, BatchesKeepOrderAndEndWithAPartialBatch) {
  // Values travel in batches of 4 here, so 1001 of them make 250 full batches and one value over.
  // That last one reaches the receiver only if Close hands on the unfinished batch.
  Chan<int> c(8, 4);
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = c.Recv()) got.push_back(*v);
  });
  // More values than the channel holds, so the sender also has to wait for the consumer many
  // times, and the order must survive that.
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
  // Three is less than both the batch size of 8 and the 5 asked for, so the call has to hand out
  // an unfinished batch. The 5 seconds allowed below are far above the 20ms so that a slow machine
  // doesn't fail the test.
  EXPECT_EQ(c.RecvUpTo(got, 5, 20ms), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A receiver waiting for its first value is woken by it.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    c.Send(3);
  });
  // Values are appended to got and never replace what is there: 0 to 2 from the first call, 3 from
  // this one, 4 to 99 from the loop below. The final check of 100 values in order relies on it.
  EXPECT_EQ(c.RecvUpTo(got, 1, 10s), 1u);
  late.join();
  // A sender that filled the channel goes on once batches are taken; all
  // come out in order, the last batch short.
  std::thread sender([&] {
    // 96 values against a capacity of 16, so the sender has to block until the receiver makes
    // room.
    for (int i = 4; i < 100; ++i) ASSERT_TRUE(c.Send(i));
    c.Close();
  });
  while (c.RecvUpTo(got, 5, 10s) > 0) {
  }
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], i);
  // Zero is the end mark: on a closed and drained channel it comes at once, without using up the
  // wait, and comes again on each further call.
  EXPECT_EQ(c.RecvUpTo(got, 5, 10s), 0u);
}

TEST(WaitGroup, ProducerWaitsBelowItsBound) {
  WaitGroup wg;
  wg.Add(3);
  // The first number is where waiting starts and the second how far the count must fall before it
  // ends. With 3 counted, under 4, there is no wait, although 3 is not below 2.
  wg.WaitBelow(4, 2);  // below the bound: returns at once
  wg.Add(1);
  std::atomic<int> done_when_released{-1};
  std::atomic<int> done{0};
  std::thread producer([&] {
    wg.WaitBelow(4, 2);
    done_when_released = done.load();
  });
  for (int i = 0; i < 3; ++i) {
    // Raised before Done, so a producer released by that Done already sees it. From a count of 4,
    // two calls leave 2, which is still not below the bound; the third leaves 1 and lets the
    // producer go with done at 3.
    ++done;
    wg.Done();
  }
  producer.join();
  // Released only once fewer than 2 were counted.
  EXPECT_GE(done_when_released, 3);
  // Brings the count from 1 to 0, without which Wait would block.
  wg.Done();
  wg.Wait();
}

TEST(Chan, ManyProducersInOrderPerProducer) {
  Chan<int> ch(4);
  WaitGroup wg;
  // Counted before the threads start; otherwise the closer could find a count of zero and close
  // the channel while producers still have values to send.
  wg.Add(4);
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; p++)
    ts.emplace_back([&, p] {
      // The value carries its sender: 2017 is item 17 of producer 2. This works as long as a
      // producer sends fewer than 1000 items.
      for (int i = 0; i < 100; i++) ch.Send(p * 1000 + i);
      wg.Done();
    });
  std::thread closer([&] {
    // A thread of its own, because the main thread must be receiving for the producers to finish.
    // Closing before all are done would make their remaining sends fail.
    wg.Wait();
    ch.Close();
  });
  int last[4] = {-1, -1, -1, -1};
  int n = 0;
  while (auto v = ch.Recv()) {
    int p = *v / 1000, i = *v % 1000;
    // Nothing is promised about the order between producers, only within one. A strictly rising
    // index also excludes duplicates, so together with the count of 400 no value was lost.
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
  // Only the characters listed are removed, and only at the two ends: "\r\na\r" is untouched when
  // the set is space and tab, and the blank inside "a b" stays. Input made up of nothing else
  // gives an empty result.
  struct {
    std::string_view in, chars, want;
  } trims[] = {
      {"  a b\t", " \t", "a b"}, {" \t ", " \t", ""}, {"", " \t", ""}, {"\r\na\r", " \t", "\r\na\r"},
      {"\r\na \r", " \t\r\n", "a"}, {"xxaxx", "x", "a"},
  };
  for (const auto& c : trims) EXPECT_EQ(TrimChars(c.in, c.chars), c.want) << c.in;
  EXPECT_EQ(TrimBlanks("\t a \t"), "a");
  using Pieces = std::vector<std::string>;
  // There is always one piece more than there are separators, so a trailing comma yields a last
  // empty piece and empty input yields one empty piece, not none.
  EXPECT_EQ(SplitAll("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(SplitAll("", ','), (Pieces{""}));
  EXPECT_EQ(SplitAll("one", ','), (Pieces{"one"}));
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
  // 'g' follows 'f' and '/' comes right before '0' in ASCII, so these two catch a range check that
  // is off by one.
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('/'), -1);
  // Exactly len digits are read from pos, with no sign or blank accepted. In {"12", 1, 2} only one
  // character is left, which is a refusal and not a shorter number; a start past the end is
  // refused too. A length of zero succeeds with 0.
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
    // Starts at a value no case expects, so success without storing a result is noticed. On
    // refusal the content of v isn't checked, and callers shouldn't read it.
    int v = -1;
    EXPECT_EQ(FixedDigits(c.s, c.pos, c.len, v), c.ok) << c.s << " " << c.pos;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.s;
    }
  }
}

TEST(TimeFmt, UtcTime) {
  using std::chrono::system_clock;
  EXPECT_EQ(system_clock::to_time_t(UtcTime(1970, 1, 1, 0, 0, 0).value()), 0);
  EXPECT_EQ(system_clock::to_time_t(UtcTime(2023, 11, 14, 22, 13, 20).value()), 1700000000);
  EXPECT_EQ(system_clock::to_time_t(UtcTime(2024, 2, 29, 23, 59, 60).value()), 1709251200);  // leap day; carry
  // Fields out of range carry over as timegm carries them.
  const int odd[][6] = {{2024, 13, 1, 0, 0, 0}, {2024, 0, 31, 0, 0, 0},   {2023, -14, 1, 0, 0, 0},
                        {2023, 2, 29, 0, 0, 0}, {2024, 3, 0, 0, 0, 0},    {2024, 1, 1, -1, 0, -1},
                        {1969, 12, 31, 23, 59, 59}, {2100, 2, 28, 24, 60, 61}, {2000, 25, 40, 99, 99, 99}};
  // timegm serves as the reference for the carrying: month 13 of 2024 is January 2025, month 0 is
  // December 2023, and 29 February 2023 becomes 1 March. It counts years from 1900 and months from
  // 0, hence the two subtractions.
  for (const auto& f : odd) {
    std::tm tm{};
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    EXPECT_EQ(system_clock::to_time_t(UtcTime(f[0], f[1], f[2], f[3], f[4], f[5]).value()), timegm(&tm))
        << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":" << f[4] << ":" << f[5];
  }
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string tz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the changed variable. The zone applies to the whole process, so it
  // is put back, with a second tzset, before other tests run.
  tzset();
  EXPECT_EQ(FormatLocalTime(UtcTime(2024, 3, 5, 7, 8, 9).value(), "%Y/%m/%d %H:%M:%S"), "2024/03/05 07:08:09");
  if (tz.empty()) unsetenv("TZ"); else setenv("TZ", tz.c_str(), 1);
  tzset();
}

TEST(TimeFmt, RFC3339RoundTripAndRefusals) {
  using std::chrono::system_clock;
  // A whole second; the cases add fractions to it. Printing drops trailing zeros of the fraction,
  // and the point too when there is none, so half a second is ".5".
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
  // Both directions are checked: parsing the printed text must give the same instant back to the
  // last digit.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // 00:13:20.5 at two hours ahead of UTC is 22:13:20.5 of the day before, so applying the offset
  // also crosses midnight.
  auto zoned = ParseRFC3339("2023-11-15T00:13:20.5+02:00");
  ASSERT_TRUE(zoned.ok());
  EXPECT_EQ(*zoned, base + 500ms);
  // Unlike UtcTime, parsing carries nothing over: month 13 and 29 February 2023 are refused. So
  // are a missing zone, a blank in place of the T, a point without digits, an offset without its
  // colon and anything after the end.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0200",
                          "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// The clock holds 64-bit nanoseconds: a date beyond either end is an error,
// never another instant, and the ends themselves read and write exactly.
TEST(TimeFmt, DatesAtAndPastTheClocksEnds) {
  using std::chrono::system_clock;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    // Range is judged on the instant, not on the date as written. "1677-09-20T23:59:59-00:13" is
    // 00:12:59 UTC of the next day, 16 seconds after the second that holds the lower end, and is
    // accepted. "2262-04-11T23:30:00-00:30" looks early enough but means midnight UTC, past the
    // upper end.
    std::optional<int64_t> nanos;  // since 1970; none: refused
  };
  const Case cases[] = {
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-20T23:59:59-00:13", -9223372021000000000},  // in range once the offset is applied
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T00:17:16+00:30", 9223372036000000000},
      {"2262-04-11T23:30:00-00:30", std::nullopt},  // 2262-04-12T00:00:00Z
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (!c.nanos) {
      ASSERT_FALSE(t.ok()) << c.text << " read as " << FormatRFC3339Nano(*t);
      // The error quotes the input as given and tells a date out of range from one that is
      // malformed.
      EXPECT_EQ(t.err()->Error(), std::string("parsing time \"") + c.text +
                                      "\": outside the range of times (1677-09-21 to 2262-04-11)");
      // A refused result holds no time, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.err()->Error();
    // Compares raw clock ticks with nanoseconds, which needs a system clock that counts in
    // nanoseconds.
    EXPECT_EQ(t->time_since_epoch().count(), *c.nanos) << c.text;
  }
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point::max()), "2262-04-11T23:47:16.854775807Z");
  // Times before 1970 have negative counts, and seconds must be rounded down, not towards zero,
  // for the fraction to come out positive: .145224192 plus .854775807 is .999999999 of the same
  // second.
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point::min() + 854775807ns), "1677-09-21T00:12:43.999999999Z");

  // Fields and nanoseconds carry over into the ends, and never overflow on
  // the way there.
  constexpr int kIntMax = std::numeric_limits<int>::max(), kIntMin = std::numeric_limits<int>::min();
  // Second 44 is -9223372036 seconds from 1970, and 854775808 nanoseconds less is exactly the
  // smallest 64-bit count. One more nanosecond down has to be refused. The second alone is in
  // range, so only the sum can decide.
  EXPECT_EQ(UtcTime(1677, 9, 21, 0, 12, 44, -854775808), system_clock::time_point::min());
  EXPECT_EQ(UtcTime(1677, 9, 21, 0, 12, 44, -854775809), std::nullopt);
  // The nanoseconds may exceed one second: 15 seconds and 1854775807 nanoseconds carry into second
  // 16 and end on the largest count.
  EXPECT_EQ(UtcTime(2262, 4, 11, 23, 47, 15, 1854775807), system_clock::time_point::max());
  EXPECT_EQ(UtcTime(2262, 4, 11, 23, 47, 15, 1854775808), std::nullopt);
  EXPECT_EQ(UtcTime(1970, 1, 1, 0, 0, 0, kMin), system_clock::time_point::min());
  // Each part is representable alone but their sum lies one second below the lower end, where a
  // plain 64-bit addition would wrap round.
  EXPECT_EQ(UtcTime(1970, 1, 1, 0, 0, -1, kMin), std::nullopt);
  EXPECT_EQ(UtcTime(1970, 1, 1, 0, 0, 0, kMax), system_clock::time_point::max());
  EXPECT_EQ(UtcTime(1970, 1, 1, 0, 0, kIntMax).value(), system_clock::from_time_t(kIntMax));
  EXPECT_EQ(UtcTime(1970, 1, kIntMax, 0, 0, 0), std::nullopt);
  // All fields at their limits at once, so month, day and time carries add up. The answer must be
  // a refusal and not some instant reached by a wrapped sum.
  EXPECT_EQ(UtcTime(kIntMax, kIntMax, kIntMax, kIntMax, kIntMax, kIntMax, kMax), std::nullopt);
  EXPECT_EQ(UtcTime(kIntMin, kIntMin, kIntMin, kIntMin, kIntMin, kIntMin, kMin), std::nullopt);
}

TEST(Encoding, Table) {
  // The length is given because the data begins with a zero byte.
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
  // Each row is read both ways. Only letters, digits and "-._~" stay as they are; other bytes are
  // escaped one at a time, so é takes two escapes. With keep_slash a path keeps its separators,
  // and decoding gives the same input either way.
  for (const auto& c : pct) {
    EXPECT_EQ(PercentEncode(c.in, c.keep_slash), c.want) << c.in;
    EXPECT_EQ(PercentDecode(c.want), c.in) << c.want;
  }
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");  // malformed escapes stay as written
  // Decoding takes hex digits of either case, though encoding writes capitals only.
  EXPECT_EQ(PercentDecode("%4a%4A"), "JJ");
  // The url form differs in two ways: it uses "-" and "_" for "+" and "/", and it leaves off the
  // "=" padding. The bytes FB FF split into the six-bit values 62, 63 and 60, which gives "+/8="
  // in one and "-_8" in the other.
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
  // The digest is written as 64 lower-case hex digits, so comparisons with text from elsewhere
  // depend on the case.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Encoding, ParseUUID) {
  const std::string want = "6ba7b8109dad11d180b400c04fd430c8";
  // With or without hyphens, in braces, after "urn:uuid:", and in either case, all spell the same
  // 16 bytes. Callers can therefore compare the parsed values, not the texts.
  for (std::string_view ok : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                              "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                              "{6ba7b8109dad11d180b400c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "URN:UUID:6ba7b8109dad11d180b400c04fd430c8"}) {
    auto id = ParseUUID(ok);
    ASSERT_TRUE(id.has_value()) << ok;
    EXPECT_EQ(HexEncode(std::string(id->begin(), id->end())), want) << ok;
  }
  // The whole text must match one form: a digit short, an unclosed brace, a suffix such as ".obj"
  // or the prefix without "urn:" is refused. The last one has the right total length of 36 and is
  // refused for its missing hyphen, so checking the length isn't enough.
  for (std::string_view bad : {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                               "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               "urn:uuid:", "uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               "6ba7b8109dad11d180b400c04fd430c8.obj", "6ba7b810-9dad11d1-80b4-00c04fd430c8a"}) {
    EXPECT_FALSE(ParseUUID(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform
