// SPDX-License-Identifier: MIT
// `imagegate verify -j N`: a directory of allowed and refused images judged in worker processes
// prints, byte for byte, what one job prints, in text and JSON, with --explain and the progress
// line; input errors and the ask-user question are decided in input order as with one job. The
// workers judge with the chosen driver, so the suite runs against imagegate.efi too.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../tool_test_support.hpp"
#include "tool/commands/verify_command.hpp"

namespace imagegate::testing {
namespace {

VerifyRun Verify(VerifyOptions options, unsigned jobs) {
  options.jobs = jobs;
  return RunVerifyHere(options);
}

void ExpectSameRun(const VerifyRun& one, const VerifyRun& many, const std::string& what) {
  EXPECT_EQ(many.status, one.status) << what;
  EXPECT_EQ(many.out, one.out) << what;
  EXPECT_EQ(many.err, one.err) << what;
}

// Ten images: allowed by the root in db, refused for another signer, unsigned, a TE image, one
// whose headers are there and the rest cut, and an odd-sized one.
std::filesystem::path MixedDirectory() {
  const std::filesystem::path top = ScratchDirectory() / "mixed";
  std::filesystem::create_directories(top / "EFI" / "vendor");
  const std::pair<const char*, const char*> copies[] = {
      {"signed/leaf-sha256.efi", "EFI/BOOTX64.EFI"},
      {"signed/other-sha256.efi", "EFI/vendor/other.efi"},
      {"signed/other-then-leaf.efi", "EFI/vendor/both.efi"},
      {"signed/leaf-timestamped.efi", "EFI/vendor/stamped.efi"},
      {"signed/ec-leaf-sha256.efi", "EFI/vendor/ec.efi"},
      {"signed/leaf-sha384.efi", "EFI/vendor/sha384.efi"},
      {"images/tiny-x64.efi", "EFI/vendor/tiny.efi"},
      {"images/trailing-odd-x64.efi", "EFI/vendor/odd.efi"},
      {"te/no-debug-x64.te", "EFI/vendor/image.te"},
  };
  for (const auto& [fixture, name] : copies) std::filesystem::copy_file(FixturePath(fixture), top / name);
  Bytes cut = ReadFixture("signed/leaf-sha256.efi");
  cut.resize(300);
  WriteScratchFile("mixed/EFI/vendor/cut.efi", cut);
  return top;
}

class VerifyCommandScenarioJobs : public ScratchFiles {};

TEST_F(VerifyCommandScenarioJobs, EveryJobCountPrintsWhatOneJobPrints) {
  VerifyOptions options;
  // The empty file is given by name: the directory search passes it over.
  options.paths = {MixedDirectory().string(), WriteScratchFile("empty.efi", {})};
  options.db = {FixturePath("pki/root.der")};
  options.dbx = {FixturePath("pki/leaf-revoked-after-timestamp.esl")};
  options.dbt = {FixturePath("pki/tsa.der")};
  struct Form {
    const char* what;
    bool json, explain, progress;
  };
  const Form forms[] = {
      {"text", false, false, false},
      {"JSON", true, false, false},
      {"text --explain", false, true, false},
      {"JSON --explain", true, true, false},
      {"text with the progress line", false, false, true},
  };
  for (const Form& form : forms) {
    options.json = form.json;
    options.explain = form.explain;
    options.progress = form.progress;
    const VerifyRun one = Verify(options, 1);
    ASSERT_EQ(one.status, 1) << form.what << one.err;
    if (form.json) {
      const nlohmann::json summary = nlohmann::json::parse(one.out)["summary"];
      EXPECT_EQ(summary["images"], 11) << form.what;
      EXPECT_GE(summary["allowed"], 2) << form.what;
      EXPECT_GE(summary["refused"], 3) << form.what;
    }
    if (form.progress) {
      EXPECT_NE(one.err.find("\r\033[Kimagegate verify: 11/11 files, "), std::string::npos) << one.err;
      EXPECT_EQ(one.err.substr(one.err.size() - 4), "\r\033[K") << "cleared at the end";
    } else {
      EXPECT_EQ(one.err, "") << form.what;
    }
    // More jobs than images included: no more workers are started than there are images.
    for (unsigned jobs : {2u, 3u, 4u, 64u}) {
      ExpectSameRun(one, Verify(options, jobs), form.what + (" -j " + std::to_string(jobs)));
    }
  }
}

// An image that cannot be read is named in its place and the others are still judged, the same
// whichever worker finishes first: a FIFO (which opening would wait on for ever) fails as
// reliably for root as for anyone.
TEST_F(VerifyCommandScenarioJobs, AnUnreadableImageIsNamedInItsPlaceAndTheRestAreJudged) {
  const std::filesystem::path top = MixedDirectory();
  const std::string early = (ScratchDirectory() / "early.fifo").string();
  const std::string late = (ScratchDirectory() / "late.fifo").string();
  ASSERT_EQ(mkfifo(early.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(late.c_str(), 0600), 0);
  VerifyOptions options;
  options.db = {FixturePath("pki/root.der")};
  const std::string tiny = FixturePath("images/tiny-x64.efi");
  const std::string leaf = FixturePath("signed/leaf-sha256.efi");
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> failing;
    size_t judged;
  };
  const Case cases[] = {
      {"after a directory", {top.string(), late, tiny}, {late}, 11},
      {"two among others", {tiny, leaf, early, top.string(), late, leaf}, {early, late}, 13},
      {"the first image", {early, top.string()}, {early}, 10},
  };
  for (const Case& c : cases) {
    options.paths = c.paths;
    for (bool json : {false, true}) {
      options.json = json;
      const VerifyRun one = Verify(options, 1);
      EXPECT_EQ(one.status, 2) << c.what;
      std::string expected;
      for (const std::string& path : c.failing) expected += "imagegate verify: " + path + ": is a FIFO, not a regular file\n";
      EXPECT_EQ(one.err, expected) << c.what;
      if (json) {
        const auto document = nlohmann::json::parse(one.out);
        EXPECT_EQ(document["summary"]["images"], c.judged) << c.what;
        EXPECT_EQ(document["unreadable"].size(), c.failing.size()) << c.what;
      } else {
        EXPECT_NE(one.out.find(std::to_string(c.judged) + " images: "), std::string::npos) << one.out;
      }
      for (unsigned jobs : {3u, 8u}) ExpectSameRun(one, Verify(options, jobs), c.what);
    }
  }
}

// The question is put here, one image at a time in input order, and a yes judges that image
// again: which image each answer goes to shows in the output.
TEST_F(VerifyCommandScenarioJobs, TheAskUserQuestionIsPutInInputOrder) {
  const std::filesystem::path top = ScratchDirectory() / "ask";
  std::filesystem::create_directories(top);
  for (const char* name : {"a.efi", "c.efi", "e.efi", "g.efi"}) {
    std::filesystem::copy_file(FixturePath("images/tiny-x64.efi"), top / name);
  }
  for (const char* name : {"b.efi", "d.efi", "f.efi"}) {
    std::filesystem::copy_file(FixturePath("signed/leaf-sha256.efi"), top / name);
  }
  VerifyOptions options;
  options.paths = {top.string()};
  options.db = {FixturePath("pki/root.der")};
  options.origin = "removable";
  options.policy = "removable=5";
  options.json = true;
  for (const std::vector<bool>& answers :
       {std::vector<bool>{true, false, false, true}, std::vector<bool>{false, true, true, false}}) {
    size_t asked = 0;
    options.ask = [&](const std::string& path, const std::string& console) {
      EXPECT_NE(console.find("Launch this image anyway? (Y/N)"), std::string::npos);
      const char* unsignedNames[] = {"a.efi", "c.efi", "e.efi", "g.efi"};
      if (asked < 4) {
        EXPECT_EQ(path, (top / unsignedNames[asked]).string()) << "the question names its image";
      }
      return asked < answers.size() && answers[asked++];
    };
    const VerifyRun one = Verify(options, 1);
    EXPECT_EQ(asked, 4u) << "one question per unsigned image";
    const nlohmann::json images = nlohmann::json::parse(one.out)["images"];
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(images[2 * i]["allowed"], answers[i]) << i;
    asked = 0;
    ExpectSameRun(one, Verify(options, 4), "-j 4");
    EXPECT_EQ(asked, 4u);
  }
}

// Each verdict is written as soon as it and every verdict before it are known: when the question
// for an image is put, the verdicts of the images before it are already on standard output.
TEST_F(VerifyCommandScenarioJobs, EachVerdictIsWrittenBeforeTheNextImageIsSettled) {
  const std::string signedImage = FixturePath("signed/leaf-sha256.efi");
  const std::string unsignedImage = FixturePath("images/tiny-x64.efi");
  VerifyOptions options;
  options.paths = {signedImage, unsignedImage, signedImage, unsignedImage};
  options.db = {FixturePath("pki/root.der")};
  options.origin = "removable";
  options.policy = "removable=5";
  for (unsigned jobs : {1u, 4u}) {
    options.jobs = jobs;
    std::ostringstream out;
    std::ostringstream err;
    std::vector<size_t> verdictsWhenAsked;
    options.ask = [&](const std::string&, const std::string&) {
      std::istringstream text(out.str());
      size_t verdicts = 0;
      // The console lines under a verdict are indented.
      for (std::string line; std::getline(text, line);) verdicts += !line.empty() && line[0] != ' ' ? 1 : 0;
      verdictsWhenAsked.push_back(verdicts);
      return false;
    };
    EXPECT_EQ(RunVerify(options, DriverUnderTest(), out, err), 1) << err.str();
    EXPECT_EQ(verdictsWhenAsked, (std::vector<size_t>{1, 3})) << "-j " << jobs << ":\n" << out.str();
  }
}

}  // namespace
}  // namespace imagegate::testing
