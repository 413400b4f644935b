// The comparison lines of --compare-size: the difference as a plain number
// and the two sizes in units.
#include <gtest/gtest.h>

#include "shared/kxlog/kxlog.h"
#include "tools/kexointegrity/processor/compare.h"

namespace kexointegrity::processor {
namespace {

const bool kLogSetUp = [] {
  kxlog::KxlogInit({stderr, "error", "kexointegrity_compare_test"});
  return true;
}();

TEST(PrintOutput, MatchAndMismatchLines) {
  const std::string match = "Successfully matched total size of file and corresponding object ids, and size of file is ";
  const std::string mismatch = "There is mismatch in total size of file and corresponding object ids ";
  struct Case {
    int64_t volume, cloud;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, match + "0.00 Bytes\n"},
      {2048, 2048, match + "2.00 KB\n"},
      {4096, 0, mismatch + "4096 \nSize of file on cloud is 0.00 Bytes \nSize of file on volume is 4.00 KB \n"},
      // The difference is absolute; from a million on it is written with an exponent.
      {0, 1000000, mismatch + "1e+06 \nSize of file on cloud is 976.56 KB \nSize of file on volume is 0.00 Bytes \n"},
      {1502048, 2048, mismatch + "1.5e+06 \nSize of file on cloud is 2.00 KB \nSize of file on volume is 1.43 MB \n"},
      {1234567, 0, mismatch + "1.234567e+06 \nSize of file on cloud is 0.00 Bytes \nSize of file on volume is 1.18 MB \n"},
      {999999, 0, mismatch + "999999 \nSize of file on cloud is 0.00 Bytes \nSize of file on volume is 976.56 KB \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintOutput(c.volume, c.cloud), c.want) << c.volume << " " << c.cloud;
  }
}

}  // namespace
}  // namespace kexointegrity::processor
