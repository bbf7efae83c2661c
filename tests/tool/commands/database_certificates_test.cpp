// SPDX-License-Identifier: MIT
// The certificates of a machine's databases are read into the crypto service's caches before
// workers start, from lists walked as the driver walks them: a malformed list ends the walk, and
// only whole X.509 entries are read.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/include/guids.hpp"
#include "tool/judging/image_judgement.hpp"
#include "platform/inputs/signature_list_builder.hpp"
#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

void PutU32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }

TEST(DatabaseCertificates, ReadsEveryWholeX509EntryWithinItsList) {
  const Bytes root = ReadFixture("pki/root.der");
  const Bytes inter = ReadFixture("pki/inter.der");
  const Bytes two = BuildSignatureListBytes(EFI_CERT_X509_GUID, {root, root}, static_cast<uint32_t>(root.size()));
  const Bytes digests = BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Bytes(32, 1)}, 32);
  Bytes overrunning = BuildCertificateListBytes(inter);
  PutU32(overrunning, 16, static_cast<uint32_t>(overrunning.size() + 1));
  Bytes headerTooLong = BuildCertificateListBytes(inter);
  PutU32(headerTooLong, 20, static_cast<uint32_t>(headerTooLong.size()));
  Bytes ownerOnly = BuildCertificateListBytes(inter);
  PutU32(ownerOnly, 24, 16);
  Bytes partEntry = two;  // the second entry cut short by its list's size
  PutU32(partEntry, 16, static_cast<uint32_t>(partEntry.size() - 1));
  partEntry.pop_back();
  struct Case {
    const char* what;
    Bytes db;
    size_t read;
  };
  const Case cases[] = {
      {"two certificates and a digest list", Concatenated({two, digests}), 2},
      {"a list past the end of the value, after one that fits", Concatenated({digests, overrunning}), 0},
      {"a signature header longer than its list, then a good list", Concatenated({headerTooLong, two}), 0},
      {"entries of nothing but an owner", ownerOnly, 0},
      {"the last entry cut short", partEntry, 1},
      {"a value shorter than a list header", Bytes(27, 0), 0},
  };
  for (const Case& c : cases) {
    MachineVariables variables;
    variables.db = MachineVariable{SIGNATURE_DATABASE_ATTRIBUTES, c.db};
    variables.dbx = MachineVariable{SIGNATURE_DATABASE_ATTRIBUTES, BuildCertificateListBytes(inter)};
    EXPECT_EQ(KeepDatabaseCertificates(variables), c.read + 1) << c.what;
  }
}

TEST(DatabaseCertificates, DigestEntriesTooSmallForTheirTypeEndTheWalkOfDbxOnly) {
  const Bytes lists = Concatenated({BuildSignatureListBytes(EFI_CERT_SHA256_GUID, {Bytes(16, 1)}, 16),
                                    BuildCertificateListBytes(ReadFixture("pki/inter.der"))});
  MachineVariables variables;
  variables.dbx = MachineVariable{SIGNATURE_DATABASE_ATTRIBUTES, lists};
  EXPECT_EQ(KeepDatabaseCertificates(variables), 0u);
  variables.db = variables.dbx;
  variables.dbx.reset();
  EXPECT_EQ(KeepDatabaseCertificates(variables), 1u);
}

}  // namespace
}  // namespace imagegate::testing
