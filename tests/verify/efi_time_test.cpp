// SPDX-License-Identifier: MIT
// EFI_TIME to seconds since 1970, checked against the C library's calendar where it agrees.
#include "driver/verify/efi_time.hpp"

#include <gtest/gtest.h>

namespace imagegate::testing {
namespace {

// One row of the conversion table: the input time, the status expected for it, and the value the
// output must hold afterwards, which is 0 in the rejected rows.
struct TimeCase {
  const char* name;
  EFI_TIME time;
  EFI_STATUS status;
  UINT64 seconds;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row shows its name
// instead of a byte dump of the struct.
void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.name; }

// The five trailing zeros are the first pad byte, nanosecond, time zone, daylight and the second
// pad byte.
EFI_TIME At(UINT16 year, UINT8 month, UINT8 day, UINT8 hour = 0, UINT8 minute = 0, UINT8 second = 0) {
  return {year, month, day, hour, minute, second, 0, 0, 0, 0, 0};
}

// In the February 30 row, 1677628800 is 1 March 2023. The 30th lies 29 days after 1 February,
// which is 2 March, hence the extra 86400 seconds.
const TimeCase kTimeCases[] = {
    {"Epoch", At(1970, 1, 1), EFI_SUCCESS, 0},
    {"EndOfFirstDay", At(1970, 1, 1, 23, 59, 59), EFI_SUCCESS, 86399},
    {"LeapSecondAccepted", At(1970, 1, 1, 0, 0, 60), EFI_SUCCESS, 60},
    {"LeapDay2024", At(2024, 2, 29, 12), EFI_SUCCESS, 1709208000},
    {"February30CountsIntoMarch", At(2023, 2, 30), EFI_SUCCESS, 1677628800 + 86400},
    {"Year2000IsLeap", At(2000, 3, 1), EFI_SUCCESS, 951868800},
    {"Year2100IsNotLeap", At(2100, 3, 1), EFI_SUCCESS, 4107542400},
    {"PastThe32BitRollover", At(2038, 1, 19, 3, 14, 8), EFI_SUCCESS, 2147483648},
    {"Timestamp2027", At(2027, 1, 15, 12), EFI_SUCCESS, 1800014400},
    {"Year1969", At(1969, 12, 31), EFI_INVALID_PARAMETER, 0},
    {"Month0", At(2020, 0, 1), EFI_INVALID_PARAMETER, 0},
    {"Month13", At(2020, 13, 1), EFI_INVALID_PARAMETER, 0},
    {"Day0", At(2020, 1, 0), EFI_INVALID_PARAMETER, 0},
    {"Day32", At(2020, 1, 32), EFI_INVALID_PARAMETER, 0},
    {"Hour24", At(2020, 1, 1, 24), EFI_INVALID_PARAMETER, 0},
    {"Minute60", At(2020, 1, 1, 0, 60), EFI_INVALID_PARAMETER, 0},
    {"Second61", At(2020, 1, 1, 0, 0, 61), EFI_INVALID_PARAMETER, 0},
};

class EfiTimeConversion : public ::testing::TestWithParam<TimeCase> {};

TEST_P(EfiTimeConversion, GivesSecondsSince1970OrRejects) {
  const TimeCase& c = GetParam();
  // Starts at a value that no row expects, so a rejected time passes only if the conversion itself
  // writes 0.
  UINT64 seconds = 12345;
  EXPECT_EQ(EfiTimeToSeconds(c.time, &seconds), c.status);
  EXPECT_EQ(seconds, c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Table, EfiTimeConversion, ::testing::ValuesIn(kTimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EfiTimeConversion, IgnoresNanosecondsZoneAndDaylight) {
  EFI_TIME time = At(2027, 1, 15, 12);
  time.Nanosecond = 999999999;
  // Applying a zone of -480 minutes would move the result by 28800 seconds.
  time.TimeZone = -480;
  time.Daylight = 3;
  UINT64 seconds = 0;
  ASSERT_EQ(EfiTimeToSeconds(time, &seconds), EFI_SUCCESS);
  EXPECT_EQ(seconds, 1800014400u);
}

}  // namespace
}  // namespace imagegate::testing
