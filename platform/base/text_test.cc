#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace platform {
namespace {

// A settings file of KEY=value lines: blanks around the name and the value
// are not part of them, the last line naming the key counts.
TEST(SettingValue, LinesOfASettingsFile) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"ZK_PASSWORD=secret\n", "secret"},
      {"ZK_PASSWORD = secret \r\n", "secret"},
      {"\tZK_PASSWORD\t=\tse cret\t", "se cret"},
      {"ZK_PASSWORD=a=b\n", "a=b"},
      {"ZK_PASSWORD=one\nOTHER=x\nZK_PASSWORD=two\n", "two"},
      {"ZK_PASSWORD=one\nZK_PASSWORD=\n", ""},
      {"ZK_PASSWORD_OLD=x\n# ZK_PASSWORD=y\nexport ZK_PASSWORD=z\nZK_PASSWORD\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SettingValue(c.text, "ZK_PASSWORD"), c.want) << c.text;
  }
}

}  // namespace
}  // namespace platform
