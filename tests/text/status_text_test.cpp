// SPDX-License-Identifier: MIT
// Conversion "r": the name of every known status code, and the hexadecimal form of the rest.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "print_test_support.hpp"

namespace {

// Prints status codes with "%r" and compares the result with a name or with eight hexadecimal
// digits. ExpectStatusTexts puts each code into a single slot and runs it through FormatEveryWay,
// so a code is checked in each format and output width. The tests cover the named warnings and
// errors, then codes just outside those ranges, then padding and cutting.
struct StatusCase {
  EFI_STATUS Status;
  const char* Expected;
};

void ExpectStatusTexts(const std::vector<StatusCase>& cases) {
  for (const StatusCase& entry : cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << entry.Status);
    EXPECT_EQ(FormatEveryWay("%r", {entry.Status}), entry.Expected);
  }
}

TEST(PrintStatusText, NamesEveryWarningCode) {
  ExpectStatusTexts({
      {EFI_SUCCESS, "Success"},
      {EncodeWarning(1), "Warning Unknown Glyph"},
      {EncodeWarning(2), "Warning Delete Failure"},
      {EncodeWarning(3), "Warning Write Failure"},
      {EncodeWarning(4), "Warning Buffer Too Small"},
      {EncodeWarning(5), "Warning Stale Data"},
  });
}

TEST(PrintStatusText, NamesEveryErrorCode) {
  // The order is the rule here: the name of error code n stands at index n - 1.
  const char* const names[] = {
      "Load Error",         "Invalid Parameter", "Unsupported",     "Bad Buffer Size",  "Buffer Too Small",
      "Not Ready",          "Device Error",      "Write Protected", "Out of Resources", "Volume Corrupt",
      "Volume Full",        "No Media",          "Media changed",   "Not Found",        "Access Denied",
      "No Response",        "No mapping",        "Time out",        "Not started",      "Already started",
      "Aborted",            "ICMP Error",        "TFTP Error",      "Protocol Error",   "Incompatible Version",
      "Security Violation", "CRC Error",         "End of Media",    "Reserved (29)",    "Reserved (30)",
      "End of File",        "Invalid Language",  "Compromised Data",
  };
  std::vector<StatusCase> cases;
  for (UINT64 code = 1; code <= 33; ++code) cases.push_back({EncodeError(code), names[code - 1]});
  ExpectStatusTexts(cases);
  // Ties two named constants to the numbered list, so a shift of the whole table would be noticed.
  ExpectStatusTexts({{EFI_INVALID_PARAMETER, "Invalid Parameter"}, {EFI_SECURITY_VIOLATION, "Security Violation"}});
}

// The whole code decides whether it has a name, but the low half is what gets printed.
// EncodeError(0x100000001) must not become "Load Error", and 34 prints as 22 hexadecimal without
// its error bit.
TEST(PrintStatusText, PrintsOtherCodesAsTheirLowThirtyTwoBitsInHexadecimal) {
  ExpectStatusTexts({
      {EncodeWarning(6), "00000006"},
      {EncodeError(34), "00000022"},
      {EncodeError(0), "00000000"},
      {0x123456789ULL, "23456789"},
      {EncodeError(0x100000001ULL), "00000001"},
  });
}

// Names and digits are padded and cut like strings: the eight digits get two spaces under width
// 10.
TEST(PrintStatusText, NamesObeyWidthAndPrecision) {
  EXPECT_EQ(FormatEveryWay("%-10r|", {EFI_SUCCESS}), "Success   |");
  EXPECT_EQ(FormatEveryWay("%10r", {EncodeError(34)}), "  00000022");
  EXPECT_EQ(FormatEveryWay("%.4r", {EFI_NOT_FOUND}), "Not ");
}

}  // namespace
