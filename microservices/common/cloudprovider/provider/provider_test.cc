/*
 * Calls the download checks, the checksum, the credentials text and the delete-key rules directly,
 * with literal heads, bodies and keys in place of a store. Most tests walk a table whose rows hold
 * the input and the exact error text, so a changed message fails here too. The download tests also
 * watch who holds the pool buffer, through the receiver or the pool's count of buffers that are
 * out.
 */
#include "microservices/common/cloudprovider/provider/provider.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(Checksum, IsBase64OfTheRawMd5Digest) {
  EXPECT_EQ(provider::ChecksumOf(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(provider::ChecksumOf("hello"), "XUFAKrxLKna5cZ2REBfFkg==");
  std::string big(1 << 20, 'a');
  std::string sum = provider::ChecksumOf(big);
  // The length doesn't depend on the input: 16 digest bytes make five groups of three (20
  // characters), and the byte left over makes two characters and "==", 24 in all.
  EXPECT_EQ(sum.size(), 24u);
  EXPECT_EQ(sum.substr(22), "==");
}

TEST(CloudCredentials, TextMasksTheSecrets) {
  provider::CloudCredentials c{"AKIDEXAMPLE", "very-secret-key", "token-secret"};
  // Formats the record itself rather than calling String(), since that is how a secret would slip
  // into a log line.
  std::string s = platform::Sprintf("%v", c);
  EXPECT_NE(s.find("AKIDEXAMPLE"), std::string::npos);
  EXPECT_EQ(s.find("very-secret-key"), std::string::npos);
  EXPECT_EQ(s.find("token-secret"), std::string::npos);
}

const kxlog::LogFields kLog{"DATA", "TEST", nullptr};

TEST(Download, ReportedSizeBelowRequestedFailsBeforeAnyBuffer) {
  // Covers both sides of the limit: above and equal pass, and one byte less fails below.
  EXPECT_EQ(provider::CheckReportedSize(kLog, 120, 100, "k", "c"), nullptr);
  EXPECT_EQ(provider::CheckReportedSize(kLog, 100, 100, "k", "c"), nullptr);
  platform::Error err = provider::CheckReportedSize(kLog, 99, 100, "key1", "chunk1");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "Size of Object in cloud store does not match for chunkid chunk1, key key1 with requested 100 and "
            "received 99");
}

// The head is checked before any buffer is taken: the size first, then the
// checksum metadata, which must be there.
TEST(Download, AcceptHeadChecksSizeThenChecksum) {
  struct Case {
    const char* name;
    uint64_t reported;
    std::map<std::string, std::string> metadata;
    const char* want_error;  // nullptr: accepted with the checksum "sum"
  };
  // The first row breaks both rules, so its error text proves that the size is checked first. The
  // second has metadata under another name, so it is the missing checksum entry that fails, not an
  // empty map.
  const Case cases[] = {
      {"too small, no checksum either", 99, {},
       "Size of Object in cloud store does not match for chunkid c1, key k1 with requested 100 and received 99"},
      {"no checksum", 120, {{"other", "x"}}, "Error fetching the object with key [ k1 ] from cloud store"},
      {"accepted", 120, {{"md5chksum", "sum"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider::BodyReceiver body;
    auto got = provider::AcceptHead(kLog, c.reported, 100, c.metadata, "k1", "c1", body);
    if (c.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err()->Error(), c.want_error);
      // A refused head must leave the receiver without a buffer.
      EXPECT_FALSE(body.holds_buffer());
    } else {
      ASSERT_TRUE(got.ok()) << got.err()->Error();
      EXPECT_EQ(*got, "sum");
      EXPECT_TRUE(body.holds_buffer());
    }
  }
}

// Each failing end gives the buffer back to the pool; only success hands
// it over.
TEST(Download, FinishBodyCases) {
  struct Case {
    const char* name;
    size_t body_bytes;
    uint64_t reported;
    bool read_ok;
    const char* want_error;  // nullptr: success
  };
  // Each failing row isolates one rule. "broken read" has the full count, so only read_ok can fail
  // it; "empty body" has 0 equal to 0 and passes the size comparison first. In "longer than a
  // buffer" the received 5242880 is kBufSize, where Write stopped one byte short of the reported
  // size.
  const Case cases[] = {
      {"exact", 120, 120, true, nullptr},
      {"full buffer", pool::kBufSize, pool::kBufSize, true, nullptr},
      {"longer than a buffer", pool::kBufSize + 1, pool::kBufSize + 1, true,
       "Size does not match for chunkid c1 with requested 100 and received 5242880"},
      {"short body", 90, 120, true, "Size does not match for chunkid c1 with requested 100 and received 90"},
      {"empty body", 0, 0, true,
       "Error fetching the object with key [ k1 ] from cloud store. Read response from cloud store failed."},
      {"broken read", 120, 120, false,
       "Error fetching the object with key [ k1 ] from cloud store. Read response from cloud store failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is compared with its value before the case, not with zero, so buffers held
    // elsewhere don't disturb the test.
    const size_t out_before = pool::GetStats().out;
    {
      // The inner block ends the receiver's life before the last count is taken; its destructor is
      // what returns the buffer of a failed case.
      provider::BodyReceiver body;
      body.Begin();
      std::string chunk(c.body_bytes, 'z');
      bool more = body.Write(chunk);
      // A body of exactly kBufSize still answers true; false needs a byte that found no room.
      EXPECT_EQ(more, c.body_bytes <= pool::kBufSize);
      auto got = provider::FinishBody(kLog, body, c.reported, c.read_ok, "k1", "c1", 100, "sum");
      if (c.want_error) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.err()->Error(), c.want_error);
      } else {
        ASSERT_TRUE(got.ok()) << got.err()->Error();
        EXPECT_EQ(got->buf->size(), c.body_bytes);
        EXPECT_EQ(got->checksum, "sum");
        // After success the buffer is still out, now owned by the result. The test, as the caller,
        // must give it back itself or the final count would be one too high.
        EXPECT_EQ(pool::GetStats().out, out_before + 1);
        pool::PutBufBackInPool(std::move(got->buf));
      }
    }
    EXPECT_EQ(pool::GetStats().out, out_before);
  }
}

// The keys a delete request may name: only those every writer and reader
// on the way keeps byte for byte.
TEST(DeleteKeys, OnlyKeysCarriedByteForByteAreSent) {
  using provider::KeyPlace;
  // The id is 36 characters long, so a bad byte appended to it is reported at byte 36.
  const std::string id = "00000001-0000-4000-8000-000000000001";
  struct Case {
    std::string key;
    const char* body_refusal;  // "" when an XML body carries it
    const char* path_refusal;  // "" when a URL path carries it
  };
  // Undecodable bytes and control characters are refused in both places, white space at an end
  // only in a body, and dot segments only in a path. Keys with a NUL are built with an explicit
  // length, because a plain literal would stop at it. The bytes ED A0 80 would encode a surrogate,
  // which UTF-8 forbids, and C2 85 is U+0085 in its two-byte form. "x/.../..a/a.." holds segments
  // that only resemble the refused ones.
  const Case cases[] = {
      {id, "", ""},
      {"dir/sub dir/x y.tmp", "", ""},
      {"a&b<c>d\"e'f]]>g", "", ""},
      {"caf\xc3\xa9/\xe2\x82\xac", "", ""},
      {"x/.../..a/a..", "", ""},
      {"", "it is empty", "it is empty"},
      {id + std::string(1, '\0'), "it holds the control character U+0000 at byte 36",
       "it holds the control character U+0000 at byte 36"},
      {id + std::string("\0junk", 5), "it holds the control character U+0000 at byte 36",
       "it holds the control character U+0000 at byte 36"},
      {id + "\n", "it holds the control character U+000A at byte 36",
       "it holds the control character U+000A at byte 36"},
      {id + "\r", "it holds the control character U+000D at byte 36",
       "it holds the control character U+000D at byte 36"},
      {"\tx", "it holds the control character U+0009 at byte 0", "it holds the control character U+0009 at byte 0"},
      {"x\x7f", "it holds the control character U+007F at byte 1", "it holds the control character U+007F at byte 1"},
      {"x\xc2\x85", "it holds the control character U+0085 at byte 1",
       "it holds the control character U+0085 at byte 1"},
      {id + "\xff", "it is not UTF-8 (byte 36)", "it is not UTF-8 (byte 36)"},
      {"x\xed\xa0\x80", "it is not UTF-8 (byte 1)", "it is not UTF-8 (byte 1)"},
      {id + " ", "it begins or ends with the white space U+0020", ""},
      {" " + id, "it begins or ends with the white space U+0020", ""},
      {id + "\xc2\xa0", "it begins or ends with the white space U+00A0", ""},
      {"\xef\xbb\xbf" + id, "it begins or ends with the white space U+FEFF", ""},
      {id + "\xe3\x80\x80", "it begins or ends with the white space U+3000", ""},
      {"x/../" + id, "", "it holds the path segment \"..\""},
      {"./" + id, "", "it holds the path segment \".\""},
      {"x/..", "", "it holds the path segment \"..\""},
      {".", "", "it holds the path segment \".\""},
  };
  for (const Case& c : cases) {
    // Quoted, so that a failing key with control characters can be read in the trace.
    SCOPED_TRACE(platform::Sprintf("%q", c.key));
    // Every key goes through both places, which also shows that a rule meant for one is not
    // applied in the other.
    EXPECT_EQ(provider::UncarriedKey(c.key, KeyPlace::Body), c.body_refusal);
    EXPECT_EQ(provider::UncarriedKey(c.key, KeyPlace::UrlPath), c.path_refusal);
  }
  EXPECT_EQ(provider::UncarriedKeyError("a", ""), nullptr);
  // The reason is passed on as given, and the key's line feed appears as a backslash and an n.
  EXPECT_EQ(platform::ErrorText(provider::UncarriedKeyError(id + "\n", "why")),
            "object key \"" + id + "\\n\" cannot be named exactly: why");
}

}  // namespace
