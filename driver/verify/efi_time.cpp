// SPDX-License-Identifier: MIT
// Gregorian arithmetic over whole years, then months, days and the time of day.
#include "efi_time.hpp"

namespace {

constexpr UINT64 SECONDS_PER_DAY = 86400;
constexpr UINT64 SECONDS_COMMON_YEAR = 365 * SECONDS_PER_DAY;
constexpr UINT64 SECONDS_LEAP_YEAR = 366 * SECONDS_PER_DAY;

// Days before each month (1 to 12) in a common and in a leap year.
constexpr INT32 DaysBeforeMonth[2][14] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr bool IsLeapYear(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

EFI_STATUS EfiTimeToSeconds(const EFI_TIME& time, UINT64* seconds) {
  *seconds = 0;
  if (time.Year < 1970 || time.Month < 1 || time.Month > 12 || time.Day < 1 || time.Day > 31 || time.Hour > 23 ||
      time.Minute > 59 || time.Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 total = 0;
  for (UINT32 year = 1970; year < time.Year; ++year) total += IsLeapYear(year) ? SECONDS_LEAP_YEAR : SECONDS_COMMON_YEAR;
  total += SECONDS_PER_DAY * static_cast<UINT64>(DaysBeforeMonth[IsLeapYear(time.Year) ? 1 : 0][time.Month]);
  total += SECONDS_PER_DAY * (time.Day - 1) + 3600ULL * time.Hour + 60ULL * time.Minute + time.Second;
  *seconds = total;
  return EFI_SUCCESS;
}
