#include "commands/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/test_support.h"

namespace kiv {
namespace {

TEST(FormatLocalTime, FollowsTheZoneAndFallsBackToTheNumber) {
  test::EnvGuard tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(format_local_time(0), "1970-01-01 00:00:00");
  EXPECT_EQ(format_local_time(1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(format_local_time(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
}  // namespace kiv
