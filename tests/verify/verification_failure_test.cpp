// SPDX-License-Identifier: MIT
// The verdict of a failed verification per policy, and the console question of the ask-user policy.
#include "driver/verify/verification_failure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "driver/dispatch/firmware_services.hpp"
#include "driver/verify/verification_policy.hpp"
#include "driver_fixture.hpp"

namespace imagegate::testing {
namespace {

// The reason's message is printed between these two texts, and a line end follows the question
// once the wait for a key is over.
const std::u16string FAILED_LINE = u"\r\nImage verification failed!\r\n";
const std::u16string QUESTION = u"\r\nLaunch this image anyway? (Y/N)";

class VerificationFailure : public PlatformTest {
 protected:
  void SetUp() override { ASSERT_FALSE(EFI_ERROR(StartDriver())); }
};

TEST_F(VerificationFailure, PoliciesOtherThanAskRefuseWithoutAWord) {
  struct Case {
    UINT8 policy;
    EFI_STATUS verdict;
  };
  // Of these, only POLICY_VERIFY_VIOLATION gives a security violation; the bare 9 is refused like
  // the others.
  for (const Case& c : {Case{POLICY_VERIFY_REFUSE, EFI_ACCESS_DENIED}, Case{POLICY_VERIFY_VIOLATION, EFI_SECURITY_VIOLATION},
                        Case{POLICY_VERIFY_DENY, EFI_ACCESS_DENIED}, Case{POLICY_REFUSE, EFI_ACCESS_DENIED},
                        Case{9, EFI_ACCESS_DENIED}}) {
    EXPECT_EQ(ReportVerificationFailure(c.policy, 3), c.verdict) << int(c.policy);
  }
  EXPECT_TRUE(firmware->Terminal().Output().empty());
}

TEST_F(VerificationFailure, AskPolicyShowsTheReasonAndTakesTheAnswer) {
  // keysLeft shows where reading stops: of "Yn" only the Y is taken, while "xy" is used up because
  // x is no answer.
  struct Case {
    const char* what;
    UINT32 reason;
    std::u16string keys;
    EFI_STATUS verdict;
    std::u16string message;
    size_t keysLeft;
  };
  const Case cases[] = {
      {"unsigned, y after an ignored key", 0, u"xy", EFI_SUCCESS, u"Image is unsigned or Certificate is invalid!", 0},
      {"invalid certificate, N", 1, u"N", EFI_ACCESS_DENIED, u"Image is unsigned or Certificate is invalid!", 0},
      {"not in db, Y", 3, u"Yn", EFI_SUCCESS, u"Image Certificate not found in Authorized database(db)!", 1},
      {"in dbx, n", 4, u"n", EFI_ACCESS_DENIED, u"Image Certificate is found in Forbidden database(dbx)!", 0},
  };
  for (const Case& c : cases) {
    // A new platform for each case, so that neither the output nor unread keys of the case before
    // carry over. The driver has to be started again on it.
    Rebuild({});
    ASSERT_FALSE(EFI_ERROR(StartDriver()));
    firmware->Terminal().ScriptKeys(c.keys);
    EXPECT_EQ(ReportVerificationFailure(POLICY_VERIFY_ASK, c.reason), c.verdict) << c.what;
    EXPECT_EQ(firmware->Terminal().Output(), FAILED_LINE + c.message + QUESTION + u"\r\n") << c.what;
    EXPECT_EQ(firmware->Terminal().KeysLeft(), c.keysLeft) << c.what;
  }
}

TEST_F(VerificationFailure, AskPolicyWithAReasonItCannotExplainRefusesAfterTheFirstLine) {
  // The key is a yes, but it must stay unread: without a message for the reason the question is
  // never asked.
  firmware->Terminal().ScriptKeys(u"y");
  EXPECT_EQ(ReportVerificationFailure(POLICY_VERIFY_ASK, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(firmware->Terminal().Output(), FAILED_LINE);
  EXPECT_EQ(firmware->Terminal().KeysLeft(), 1u);
}

TEST_F(VerificationFailure, AskPolicyIgnoresScanCodeKeysAndEndsOnAKeyboardError) {
  // This key has a scan code and no character. It and the q are both passed over, and the read
  // after them finds the script empty and fails, which ends the wait.
  firmware->Terminal().ScriptKey({0x17, 0});  // Escape
  firmware->Terminal().ScriptKeys(u"q");
  const EFI_STATUS verdict = ReportVerificationFailure(POLICY_VERIFY_ASK, 0);
  EXPECT_TRUE(EFI_ERROR(verdict));
  EXPECT_NE(verdict, EFI_ACCESS_DENIED) << "the keyboard's own error is the verdict";
  EXPECT_EQ(firmware->Terminal().Output(),
            FAILED_LINE + u"Image is unsigned or Certificate is invalid!" + QUESTION + u"\r\n");
}

TEST_F(VerificationFailure, AskPolicyWithoutAConsoleRefusesSilently) {
  // Only the input is taken away. The output would still work, so the empty terminal shows that
  // the input is checked before the first line is printed.
  firmware->SystemTable()->ConIn = nullptr;
  EXPECT_EQ(ReportVerificationFailure(POLICY_VERIFY_ASK, 0), EFI_ACCESS_DENIED);
  EXPECT_TRUE(firmware->Terminal().Output().empty());
}

}  // namespace
}  // namespace imagegate::testing
