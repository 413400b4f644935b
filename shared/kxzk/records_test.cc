// Byte form of the stored records, and how stored JSON is read back.
#include <gtest/gtest.h>

#include "shared/jorverr/jorverr.h"
#include "shared/kxzk/kxzk.h"

namespace {

using kxzk::AgtGlobalInfo;
using kxzk::AgtScanInfo;
using kxzk::AgtSpecInfo;
using kxzk::DataserverInfo;

// Compares whole strings, so a renamed key, another field order or an added space fails the test.
// Fields left at their defaults must still be written.
TEST(RecordJSON, WrittenCompactInFieldOrderWithEveryField) {
  EXPECT_EQ(*kxzk::Marshal(AgtGlobalInfo{2, "", "no"}), R"({"version":2,"fdn":"","useinsecure":"no"})");

  AgtSpecInfo spec;
  spec.Version = 2;
  spec.Fdn = "corp<1>&co";
  // A list that is set but empty is written as [], while GatewayServers, left unset, is written as
  // null. Readers can tell the two apart.
  spec.DataServers = std::vector<std::string>{};
  spec.Throttleduration = -7;
  // The value is 2^53 + 1. Passing through a double would round it to 9007199254740992, so the
  // digits show that integers are written directly.
  spec.Throttlefilelimit = 9007199254740993;  // beyond double precision
  spec.IsOfflineModeActive = "no";
  EXPECT_EQ(*kxzk::Marshal(spec),
            R"({"version":2,"fdn":"corp\u003c1\u003e\u0026co","id":"","gatewayservers":null,)"
            R"("dataservers":[],"agentisenabled":"","agtport":"","rcagtport":"","scanport":"",)"
            R"("loglvl":"","throttleenabled":"","throttleduration":-7,)"
            R"("Throttlefilelimit":9007199254740993,"IsOfflineModeActive":"no"})");

  AgtScanInfo scan;
  scan.Version = 1;
  scan.IncrementalScan = "no";
  // The frequency is stored by its name, "none", not as a number.
  scan.Schedule.Type = schedule::FrequencyNone;
  EXPECT_EQ(*kxzk::Marshal(scan),
            R"({"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"none",)"
            R"("startdate":"","starttime":"","duration":""}})");

  DataserverInfo ds{"10.0.0.5:8347", "ok", "10.0.0.1:8346", std::nullopt};
  EXPECT_EQ(*kxzk::Marshal(ds),
            R"({"server_uri":"10.0.0.5:8347","health":"ok","gateway_uri":"10.0.0.1:8346","agents":null})");
}

// Keys match whatever their case: "VERSION" fills Version and "throttlefilelimit" fills the field
// written as "Throttlefilelimit". A key must match in full, so "isoffline" does not reach
// IsOfflineModeActive; like "unknown", it is skipped without an error.
TEST(RecordJSON, ReadBackMatchesKeysIgnoringCase) {
  AgtSpecInfo spec;
  ASSERT_EQ(kxzk::Unmarshal(R"({"VERSION":3,"gatewayservers":["g1:8343","g2"],"dataservers":null,)"
                            R"("throttlefilelimit":12,"isoffline":"yes","unknown":{"x":1}})",
                            spec),
            nullptr);
  EXPECT_EQ(spec.Version, 3);
  ASSERT_TRUE(spec.GatewayServers.has_value());
  EXPECT_EQ(*spec.GatewayServers, (std::vector<std::string>{"g1:8343", "g2"}));
  // A stored null leaves the list unset rather than empty, which is what lets it be written as
  // null again below.
  EXPECT_FALSE(spec.DataServers.has_value());
  EXPECT_EQ(spec.Throttlefilelimit, 12);
  EXPECT_EQ(spec.IsOfflineModeActive, "");

  // Written and read back: the same bytes again.
  AgtSpecInfo again;
  ASSERT_EQ(kxzk::Unmarshal(*kxzk::Marshal(spec), again), nullptr);
  EXPECT_EQ(*kxzk::Marshal(again), *kxzk::Marshal(spec));
}

// The full messages are compared. A wrong value for the list itself names []string, but a wrong
// element names string, the element's type. The fraction 1.5 is refused for an integer field, not
// rounded. Empty and cut-off input give the same error.
TEST(RecordJSON, WrongTypesFailTheRead) {
  const struct {
    const char* data;
    const char* error;
  } cases[] = {
      {R"({"version":"2"})", "json: cannot unmarshal string into field version of type int64"},
      {R"({"version":1.5})", "json: cannot unmarshal number 1.5 into field version of type int64"},
      {R"({"gatewayservers":"g1"})", "json: cannot unmarshal string into field gatewayservers of type []string"},
      {R"({"gatewayservers":[1]})", "json: cannot unmarshal number into field gatewayservers of type string"},
      {R"([{"version":2}])", "json: cannot unmarshal array into value of type kxzk.AgtSpecInfo"},
      {R"("text")", "json: cannot unmarshal string into value of type kxzk.AgtSpecInfo"},
      {"", "unexpected end of JSON input"},
      {R"({"version":2)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps values of one read out of the next.
    AgtSpecInfo spec;
    platform::Error err = kxzk::Unmarshal(c.data, spec);
    ASSERT_NE(err, nullptr) << c.data;
    EXPECT_EQ(err->Error(), c.error) << c.data;
  }
  AgtGlobalInfo g;
  // A bare false is not turned into text: the field holds words such as "no", and a JSON bool is a
  // type error.
  platform::Error err = kxzk::Unmarshal(R"({"useinsecure":false})", g);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "json: cannot unmarshal bool into field useinsecure of type string");
  DataserverInfo d;
  err = kxzk::Unmarshal(R"({"agents":{"a":1}})", d);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "json: cannot unmarshal object into field agents of type []string");
}

// Only the key ignores case: "Schedule" is found, yet the value "Daily" is refused. The failure
// carries a code of its own, so callers can tell a bad frequency from malformed JSON.
TEST(RecordJSON, ScheduleTypeMustBeOneOfTheFrequencies) {
  AgtScanInfo ok;
  ASSERT_EQ(kxzk::Unmarshal(R"({"version":1,"Schedule":{"type":"weekly","startdate":"2024-01-01"}})", ok),
            nullptr);
  EXPECT_EQ(ok.Schedule.Type.String(), "weekly");
  EXPECT_EQ(ok.Schedule.StartDate, "2024-01-01");

  AgtScanInfo bad;
  platform::Error err = kxzk::Unmarshal(R"({"schedule":{"type":"Daily"}})", bad);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(jorverr::HasCode(err, jorverr::ErrInvalidScheduleFrequency)) << err->Error();
}

}  // namespace
