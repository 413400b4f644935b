/*
 * Checks host validation and resolution, going from the plain rules to real lookups. The first two
 * tests work on fixed tables: ValidateHostForLookup must give an exact error text or none, and
 * literals must come back in their standard form. The last test asks the system resolver for
 * localhost, then feeds address lists straight to PreferIPv4, so that the choice among several
 * answers does not depend on the machine's name service.
 */
#include "microservices/deploy/gateway-control-plane/scalefeed/internal/hostlookup/hostlookup.h"

#include <gtest/gtest.h>

namespace {

std::string Text(const platform::Error& e) { return platform::ErrorText(e); }

TEST(Hostlookup, Validation) {
  // 253 bytes is the longest name accepted; the table tries it as it is and with one more byte.
  const std::string longest(253, 'a');
  const struct {
    std::string host;
    std::string err;  // "<nil>" for valid
  } cases[] = {
      {"data1.example.com", "<nil>"},
      {"  Data-1.Example  ", "<nil>"},
      {"a", "<nil>"},
      {"10.0.0.7", "<nil>"},
      {"::ffff:10.0.0.7", "<nil>"},
      {"fe80::1", "<nil>"},
      {longest, "<nil>"},
      {"", "empty host"},
      {" \t\n", "empty host"},
      {longest + "a", "host too long"},
      {"-data1", "invalid hostname: \"-data1\""},
      {"data1-", "invalid hostname: \"data1-\""},
      {"data_1", "invalid hostname: \"data_1\""},
      {"h5\nX=1", "invalid hostname: \"h5\\nX=1\""},
      {"a,b", "invalid hostname: \"a,b\""},
      {"a b", "invalid hostname: \"a b\""},
      {"a:8347", "invalid hostname: \"a:8347\""},
      {"1.2.3.4.5", "<nil>"},  // not an address, but a valid name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(hostlookup::ValidateHostForLookup(c.host)), c.err) << c.host;
  }
}

TEST(Hostlookup, LiteralsNeedNoLookup) {
  const struct {
    const char* host;
    const char* ip;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {" 10.1.2.4 ", "10.1.2.4"},
  };
  for (const auto& c : cases) {
    auto r = hostlookup::ResolveToIPv4Prefer(c.host);
    ASSERT_TRUE(r.ok()) << c.host << ": " << Text(r.err());
    EXPECT_EQ(*r, c.ip);
  }
  // The underscore fails validation, so the error is the validation's and not a resolver's.
  auto bad = hostlookup::ResolveToIPv4Prefer("bad_host");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Text(bad.err()), "invalid hostname: \"bad_host\"");
}

TEST(Hostlookup, ResolverAnswers) {
  auto local = hostlookup::ResolveToIPv4Prefer("localhost");
  ASSERT_TRUE(local.ok()) << Text(local.err());
  EXPECT_EQ(*local, "127.0.0.1");

  using V = std::vector<std::string>;
  EXPECT_EQ(*hostlookup::PreferIPv4(V{"::1", "fe80::2", "10.0.0.9", "10.0.0.8"}, "h"), "10.0.0.9");
  EXPECT_EQ(*hostlookup::PreferIPv4(V{"fe80::2", "::ffff:10.0.0.5"}, "h"), "10.0.0.5");
  EXPECT_EQ(*hostlookup::PreferIPv4(V{"fe80::2", "::1"}, "h"), "fe80::2");
  EXPECT_EQ(Text(hostlookup::PreferIPv4(V{}, "h").err()), "no addresses for host \"h\"");
}

}  // namespace
