// SPDX-License-Identifier: MIT
// `imagegate db --diff A B`: the entries each side holds and the other does not, whatever form
// each side is given in, and the exit status that says whether they differ.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tool/commands/db_command.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

CommandRun Diff(std::vector<std::string> files, bool json) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = RunDbDiff({std::move(files), json, true}, out, err);
  return {status, out.str(), err.str()};
}

TEST(DbDiff, ListsTheEntriesEachSideHoldsAlone) {
  const std::string a = FixturePath("impact/machine/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  const std::string b = FixturePath("efivars/machine/dbx-d719b2cb-3d3a-4596-a3bc-dad00e67656f");
  const CommandRun run = Diff({a, b}, true);
  ASSERT_EQ(run.status, 1) << run.err;
  const nlohmann::json document = nlohmann::json::parse(run.out);
  const nlohmann::json& onlyB = document["only_in_b"];
  ASSERT_EQ(onlyB.size(), 3u);
  EXPECT_EQ(onlyB[0]["type"], "EFI_CERT_SHA256_GUID");
  EXPECT_EQ(onlyB[0]["hash"], "a38f95af663bf1d136a2a92a88f8cebb5ce2ce3dde8607c1d967046bbd2d4696");
  EXPECT_EQ(onlyB[2]["type"], "EFI_CERT_X509_SHA256_GUID");
  EXPECT_EQ(onlyB[2]["kind"], "tbs_hash");
  EXPECT_EQ(onlyB[2]["revocation_time"], "2027-01-01 00:00:00");
  ASSERT_EQ(document["only_in_a"].size(), 1u);
  EXPECT_EQ(document["only_in_a"][0]["hash"], "4313e4a73addd258993dcf28f76ca58c8ee0bb7ce965b3456230affb6cc9b2ab");

  const CommandRun text = Diff({a, b}, false);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out.rfind("In " + b + ", not in " + a + ": 3 entries\n  EFI_CERT_SHA256_GUID\n    0x1C owner "
                           "605DAB50-E046-4300-ABB6-3DD810DD8B23 sha256 a38f95af",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.out.find("In " + a + ", not in " + b + ": 1 entry\n"), std::string::npos) << text.out;
}

TEST(DbDiff, TheSameEntriesInAnotherFormAreNoDifference) {
  // The update carries exactly the lists of the .esl; a certificate is its own one-entry list.
  const CommandRun same = Diff({FixturePath("efivars/dbx-digests.esl"), FixturePath("efivars/dbx-update.auth")}, false);
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find(": 0 entries\n"), std::string::npos);
  EXPECT_EQ(Diff({FixturePath("pki/root.der"), FixturePath("efivars/root.esl")}, true).status, 0);
}

TEST(DbDiff, NeedsExactlyTwoReadableInputs) {
  const CommandRun one = Diff({FixturePath("efivars/root.esl")}, false);
  EXPECT_EQ(one.status, 2);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err, "imagegate db: --diff compares two inputs, A and B; 1 given\n");
  const CommandRun missing = Diff({FixturePath("efivars/root.esl"), FixturePath("no-such.esl")}, false);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("no-such.esl"), std::string::npos);
}

}  // namespace
}  // namespace imagegate::testing
