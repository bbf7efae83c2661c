// SPDX-License-Identifier: MIT
// The variable store's GetVariable and SetVariable semantics, append write on the signature
// databases, and the authentication header that is stripped before a value is stored.
#include "platform/dxe/variable_store.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <string>

#include "driver/include/guids.hpp"
#include "driver/include/uefi_tables.hpp"

namespace imagegate {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {0x3F2C6A10, 0x1B7E, 0x4C55, {0x9A, 0x01, 0x6E, 0x2D, 0x8B, 0x44, 0x10, 0x7C}};
// Signature types: the store compares them as bytes, so any two distinct GUIDs do.
constexpr EFI_GUID kTypeA = {0x0A0A0A0A, 0x0A0A, 0x0A0A, {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A}};
constexpr EFI_GUID kTypeB = {0x0B0B0B0B, 0x0B0B, 0x0B0B, {0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B}};

constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAuthenticated = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

void PutU32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes GuidBytes(const EFI_GUID& guid) {
  Bytes out(sizeof guid);
  std::memcpy(out.data(), &guid, sizeof guid);
  return out;
}

// An EFI_SIGNATURE_LIST header with the given fields, nothing after it.
Bytes ListHeader(const EFI_GUID& type, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize) {
  Bytes out = GuidBytes(type);
  PutU32(out, listSize);
  PutU32(out, headerSize);
  PutU32(out, signatureSize);
  return out;
}

// A well-formed list; every entry must be signatureSize bytes.
Bytes List(const EFI_GUID& type, uint32_t signatureSize, std::initializer_list<Bytes> entries,
           const Bytes& header = {}) {
  const auto listSize = static_cast<uint32_t>(28 + header.size() + entries.size() * signatureSize);
  Bytes out = Concat({ListHeader(type, listSize, static_cast<uint32_t>(header.size()), signatureSize), header});
  for (const Bytes& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

// An EFI_SIGNATURE_DATA of size bytes (owner GUID and data), its bytes derived from seed.
Bytes Signature(uint8_t seed, size_t size = 48) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i);
  return out;
}

// EFI_VARIABLE_AUTHENTICATION_2 with a certificate of the given dwLength, then total bytes in all
// (zero-filled), for headers that do not fit.
Bytes AuthenticationHeader(uint32_t certificateLength, size_t total) {
  Bytes out(16, 0x20);  // EFI_TIME
  PutU32(out, certificateLength);
  out.resize(total, 0);
  return out;
}

// A well-formed EFI_VARIABLE_AUTHENTICATION_2 with certDataSize bytes of certificate, then payload.
Bytes Authenticated(const Bytes& payload, uint32_t certDataSize = 8) {
  Bytes out(16, 0x20);  // EFI_TIME
  PutU32(out, 24 + certDataSize);
  out.insert(out.end(), {0x00, 0x02, 0xF1, 0x0E});  // wRevision 0x0200, WIN_CERT_TYPE_EFI_GUID
  out.insert(out.end(), 16, 0x9D);                   // CertType
  out.insert(out.end(), certDataSize, 0xC5);
  return Concat({out, payload});
}

class VariableStoreTest : public ::testing::Test {
 protected:
  EFI_STATUS Write(const CHAR16* name, const EFI_GUID& vendor, UINT32 attributes, const Bytes& data) {
    return store.SetVariable(name, vendor, attributes, data.size(), data.data());
  }

  UINT32 AttributesOf(const CHAR16* name, const EFI_GUID& vendor) {
    UINT32 attributes = 0xFFFFFFFF;
    UINTN size = 0;
    EXPECT_EQ(store.GetVariable(name, vendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    return attributes;
  }

  VariableStore store;
};

TEST_F(VariableStoreTest, ReadsBackTheValueAndAttributesWritten) {
  ASSERT_EQ(Write(u"Boot", kVendor, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);

  Bytes buffer(8, 0xEE);
  UINTN size = buffer.size();
  UINT32 attributes = 0;
  ASSERT_EQ(store.GetVariable(u"Boot", kVendor, &attributes, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(attributes, kNvBsRt);

  size = buffer.size();
  EXPECT_EQ(store.GetVariable(u"Boot", kVendor, nullptr, &size, buffer.data()), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, ReportsTheNeededSizeWhenTheBufferIsTooSmall) {
  store.Set(u"Order", kVendor, kNvBs, {1, 2, 3, 4, 5});

  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(store.GetVariable(u"Order", kVendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(attributes, kNvBs);

  Bytes buffer(4, 0xEE);
  size = buffer.size();
  EXPECT_EQ(store.GetVariable(u"Order", kVendor, nullptr, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer, Bytes(4, 0xEE));
}

TEST_F(VariableStoreTest, RejectsMissingArgumentsAndANullBufferThatWouldFit) {
  store.Set(u"Order", kVendor, kNvBs, {1, 2, 3, 4, 5});
  Bytes buffer(8);
  UINTN size = buffer.size();
  EXPECT_EQ(store.GetVariable(nullptr, kVendor, nullptr, &size, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Order", kVendor, nullptr, nullptr, buffer.data()), EFI_INVALID_PARAMETER);
  for (UINTN fitting : {UINTN{5}, UINTN{100}}) {
    size = fitting;
    EXPECT_EQ(store.GetVariable(u"Order", kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER) << fitting;
    EXPECT_EQ(size, fitting);
  }

  // An empty value fits a zero-sized request, which needs no buffer.
  store.Set(u"Empty", kVendor, kNvBs, {});
  size = 0;
  EXPECT_EQ(store.GetVariable(u"Empty", kVendor, nullptr, &size, nullptr), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, FindsAVariableOnlyByItsExactNameAndVendor) {
  ASSERT_EQ(Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBs, {7}), EFI_SUCCESS);
  Bytes buffer(4);
  for (const CHAR16* name : {u"d", u"dbx", u"DB", u""}) {
    UINTN size = buffer.size();
    EXPECT_EQ(store.GetVariable(name, EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr, &size, buffer.data()),
              EFI_NOT_FOUND);
  }
  UINTN size = buffer.size();
  EXPECT_EQ(store.GetVariable(u"db", EFI_GLOBAL_VARIABLE, nullptr, &size, buffer.data()), EFI_NOT_FOUND);
  EXPECT_EQ(store.Get(u"db", EFI_GLOBAL_VARIABLE), std::nullopt);
  EXPECT_EQ(store.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), Bytes{7});
}

TEST_F(VariableStoreTest, FailedReadsReturnTheGivenStatusForThatVariableOnly) {
  store.Set(u"AuditMode", EFI_GLOBAL_VARIABLE, kNvBs, {1});
  store.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, kNvBs, {1});
  store.FailReads(u"AuditMode", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
  store.FailReads(u"Missing", EFI_GLOBAL_VARIABLE, EFI_SECURITY_VIOLATION);

  Bytes buffer(4);
  for (UINTN requested : {UINTN{0}, UINTN{4}}) {
    UINTN size = requested;
    EXPECT_EQ(store.GetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, nullptr, &size, buffer.data()), EFI_DEVICE_ERROR);
  }
  UINTN size = buffer.size();
  EXPECT_EQ(store.GetVariable(u"Missing", EFI_GLOBAL_VARIABLE, nullptr, &size, buffer.data()), EFI_SECURITY_VIOLATION);
  size = buffer.size();
  EXPECT_EQ(store.GetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"AuditMode", EFI_GLOBAL_VARIABLE), Bytes{1});
}

TEST_F(VariableStoreTest, ReplacesTheValueAndAttributes) {
  ASSERT_EQ(Write(u"Var", kVendor, kNvBs, {1, 2, 3, 4}), EFI_SUCCESS);
  ASSERT_EQ(Write(u"Var", kVendor, kNvBsRt, {9}), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"Var", kVendor), Bytes{9});
  EXPECT_EQ(AttributesOf(u"Var", kVendor), kNvBsRt);
}

TEST_F(VariableStoreTest, RejectsInvalidWritesAndKeepsTheValue) {
  store.Set(u"Var", kVendor, kNvBs, {1, 2});
  const Bytes data{5, 6, 7, 8};
  EXPECT_EQ(store.SetVariable(nullptr, kVendor, kNvBs, data.size(), data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.SetVariable(u"", kVendor, kNvBs, data.size(), data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.SetVariable(u"Var", kVendor, kNvBs, data.size(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Write(u"Var", kVendor, EFI_VARIABLE_RUNTIME_ACCESS, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.Get(u"Var", kVendor), (Bytes{1, 2}));
  EXPECT_EQ(AttributesOf(u"Var", kVendor), kNvBs);
}

struct DeleteCase {
  const char* label;
  UINT32 attributes;
  Bytes data;
};

class VariableStoreDeleteTest : public VariableStoreTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(VariableStoreDeleteTest, DeletesTheVariableAndThenReportsItMissing) {
  store.Set(u"Var", kVendor, kNvBsRt, {1, 2});
  EXPECT_EQ(Write(u"Var", kVendor, GetParam().attributes, GetParam().data), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"Var", kVendor), std::nullopt);
  EXPECT_EQ(Write(u"Var", kVendor, GetParam().attributes, GetParam().data), EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(
    VariableStore, VariableStoreDeleteTest,
    ::testing::Values(DeleteCase{"ZeroSize", kNvBsRt, {}}, DeleteCase{"NoAttributes", 0, {3}},
                      DeleteCase{"NoAccessAttributes", EFI_VARIABLE_NON_VOLATILE, {3}},
                      DeleteCase{"AuthenticatedEmptyPayload", kAuthenticated, Authenticated({})}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(VariableStoreTest, AppendConcatenatesAndCreatesAndIsNotStoredAsAnAttribute) {
  store.Set(u"Log", kVendor, kNvBs, {1, 2});
  EXPECT_EQ(Write(u"Log", kVendor, kNvBs | kAppend, {3}), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"Log", kVendor), (Bytes{1, 2, 3}));
  EXPECT_EQ(AttributesOf(u"Log", kVendor), kNvBs);

  EXPECT_EQ(Write(u"Log", kVendor, kNvBs | kAppend, {}), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"Log", kVendor), (Bytes{1, 2, 3}));

  EXPECT_EQ(Write(u"New", kVendor, kNvBsRt | kAppend, {7}), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"New", kVendor), Bytes{7});
  EXPECT_EQ(AttributesOf(u"New", kVendor), kNvBsRt);

  EXPECT_EQ(Write(u"Nothing", kVendor, kNvBs | kAppend, {}), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"Nothing", kVendor), std::nullopt);
}

TEST_F(VariableStoreTest, StoresAuthenticatedWritesWithoutTheirHeader) {
  ASSERT_EQ(Write(u"Var", kVendor, kAuthenticated, Authenticated({1, 2, 3})), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"Var", kVendor), (Bytes{1, 2, 3}));
  EXPECT_EQ(AttributesOf(u"Var", kVendor), kAuthenticated);

  ASSERT_EQ(Write(u"Var", kVendor, kAuthenticated | kAppend, Authenticated({4}, 0)), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"Var", kVendor), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(AttributesOf(u"Var", kVendor), kAuthenticated);
}

// A signed "db" append as sign-efi-sig-list writes it: the intermediate's list goes in behind the
// current value, and the same update applied again adds nothing.
TEST_F(VariableStoreTest, AppliesASignedDbAppendFromEfitools) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/pki/db-append.auth", std::ios::binary);
  const Bytes update(std::istreambuf_iterator<char>(file), {});
  ASSERT_GT(update.size(), 16u + 24u);
  const Bytes root = List(EFI_CERT_X509_GUID, 20, {Bytes(20, 7)});
  store.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated, root);
  ASSERT_EQ(Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated | kAppend, update), EFI_SUCCESS);
  uint32_t certificateLength;
  std::memcpy(&certificateLength, update.data() + 16, 4);
  const Bytes list(update.begin() + 16 + certificateLength, update.end());
  EXPECT_EQ(store.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), Concat({root, list}));
  ASSERT_EQ(Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated | kAppend, update), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), Concat({root, list}));
}

struct BadHeaderCase {
  const char* label;
  Bytes data;
};

class VariableStoreBadHeaderTest : public VariableStoreTest, public ::testing::WithParamInterface<BadHeaderCase> {};

TEST_P(VariableStoreBadHeaderTest, RejectsAHeaderThatDoesNotFit) {
  store.Set(u"Var", kVendor, kAuthenticated, {1, 2});
  EXPECT_EQ(Write(u"Var", kVendor, kAuthenticated, GetParam().data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Write(u"Var", kVendor, kAuthenticated | kAppend, GetParam().data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Write(u"New", kVendor, kAuthenticated, GetParam().data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.Get(u"Var", kVendor), (Bytes{1, 2}));
  EXPECT_EQ(store.Get(u"New", kVendor), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    VariableStore, VariableStoreBadHeaderTest,
    ::testing::Values(BadHeaderCase{"Empty", {}}, BadHeaderCase{"TimeStampOnly", Bytes(16, 0x20)},
                      BadHeaderCase{"LengthFieldCut", AuthenticationHeader(24, 19)},
                      BadHeaderCase{"LengthZero", AuthenticationHeader(0, 64)},
                      BadHeaderCase{"LengthBelowCertificateHeader", AuthenticationHeader(23, 64)},
                      BadHeaderCase{"CertificatePastData", AuthenticationHeader(32, 16 + 31)},
                      BadHeaderCase{"LengthWrapsAround", AuthenticationHeader(0xFFFFFFFF, 64)}),
    [](const auto& info) { return std::string(info.param.label); });

// Appends to "db" as the driver's audit-mode enrolment does: authenticated, with append write.
class VariableStoreDatabaseTest : public VariableStoreTest {
 protected:
  EFI_STATUS AppendToDb(const Bytes& lists) {
    return Write(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated | kAppend, Authenticated(lists));
  }
  void SetDb(const Bytes& value) { store.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated, value); }
  std::optional<Bytes> Db() { return store.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID); }
};

TEST_F(VariableStoreDatabaseTest, AppendsOnlyTheEntriesNotYetPresent) {
  SetDb(List(kTypeA, 48, {Signature(1), Signature(2)}));
  ASSERT_EQ(AppendToDb(List(kTypeA, 48, {Signature(2), Signature(3)})), EFI_SUCCESS);
  EXPECT_EQ(Db(), Concat({List(kTypeA, 48, {Signature(1), Signature(2)}), List(kTypeA, 48, {Signature(3)})}));
  EXPECT_EQ(AttributesOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), kAuthenticated);
}

TEST_F(VariableStoreDatabaseTest, DropsListsLeftWithNoEntry) {
  const Bytes held = List(kTypeA, 48, {Signature(1)});
  SetDb(held);
  ASSERT_EQ(AppendToDb(Concat({List(kTypeA, 48, {Signature(1)}), List(kTypeB, 48, {})})), EFI_SUCCESS);
  EXPECT_EQ(Db(), held);
}

TEST_F(VariableStoreDatabaseTest, AnEntryMatchesOnlyWithTheSameTypeAndSize) {
  SetDb(List(kTypeA, 48, {Signature(1)}));
  // The same bytes under another type, and the same first 48 bytes in a 64-byte entry.
  const Bytes others = Concat({List(kTypeB, 48, {Signature(1)}), List(kTypeA, 64, {Signature(1, 64)})});
  ASSERT_EQ(AppendToDb(others), EFI_SUCCESS);
  EXPECT_EQ(Db(), Concat({List(kTypeA, 48, {Signature(1)}), others}));
}

TEST_F(VariableStoreDatabaseTest, KeepsTheSignatureHeaderAndCountsOnlyTheKeptEntries) {
  SetDb(List(kTypeA, 48, {Signature(1)}));
  const Bytes header{0xAA, 0xBB, 0xCC};
  ASSERT_EQ(AppendToDb(List(kTypeA, 48, {Signature(1), Signature(2), Signature(2)}, header)), EFI_SUCCESS);
  EXPECT_EQ(Db(), Concat({List(kTypeA, 48, {Signature(1)}), List(kTypeA, 48, {Signature(2)}, header)}));
}

TEST_F(VariableStoreDatabaseTest, AppendToAMissingDatabaseCreatesItFromTheNewEntries) {
  ASSERT_EQ(AppendToDb(Concat({List(kTypeB, 48, {}), List(kTypeA, 48, {Signature(1), Signature(1)})})), EFI_SUCCESS);
  EXPECT_EQ(Db(), List(kTypeA, 48, {Signature(1)}));

  EXPECT_EQ(Write(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, kNvBsRt | kAppend, List(kTypeA, 48, {})), EFI_SUCCESS);
  EXPECT_EQ(store.Get(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID), std::nullopt);
}

TEST_F(VariableStoreDatabaseTest, ComparesAgainstTheWellFormedListsOfAMalformedValue) {
  const Bytes held = Concat({List(kTypeA, 48, {Signature(1)}), Bytes{1, 2, 3}});
  SetDb(held);
  ASSERT_EQ(AppendToDb(List(kTypeA, 48, {Signature(1), Signature(2)})), EFI_SUCCESS);
  EXPECT_EQ(Db(), Concat({held, List(kTypeA, 48, {Signature(2)})}));
}

struct DatabaseNameCase {
  const char* label;
  const CHAR16* name;
  EFI_GUID vendor;
  bool signatureDatabase;
};

class VariableStoreDatabaseNameTest : public VariableStoreTest, public ::testing::WithParamInterface<DatabaseNameCase> {};

TEST_P(VariableStoreDatabaseNameTest, MergesOnlyTheSignatureDatabases) {
  const DatabaseNameCase& variable = GetParam();
  const Bytes list = List(kTypeA, 48, {Signature(1)});
  store.Set(variable.name, variable.vendor, kNvBsRt, list);
  ASSERT_EQ(Write(variable.name, variable.vendor, kNvBsRt | kAppend, list), EFI_SUCCESS);
  EXPECT_EQ(store.Get(variable.name, variable.vendor), variable.signatureDatabase ? list : Concat({list, list}));
}

INSTANTIATE_TEST_SUITE_P(
    VariableStore, VariableStoreDatabaseNameTest,
    ::testing::Values(DatabaseNameCase{"db", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, true},
                      DatabaseNameCase{"dbx", u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, true},
                      DatabaseNameCase{"dbt", u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, true},
                      DatabaseNameCase{"dbr", u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID, true},
                      DatabaseNameCase{"KEK", u"KEK", EFI_GLOBAL_VARIABLE, true},
                      DatabaseNameCase{"dbUnderGlobal", u"db", EFI_GLOBAL_VARIABLE, false},
                      DatabaseNameCase{"KEKUnderSecurity", u"KEK", EFI_IMAGE_SECURITY_DATABASE_GUID, false},
                      DatabaseNameCase{"OtherUnderSecurity", u"dbxUpdate", EFI_IMAGE_SECURITY_DATABASE_GUID, false},
                      DatabaseNameCase{"dbxUnderOtherVendor", u"dbx", kVendor, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct MalformedListCase {
  const char* label;
  Bytes payload;
};

class VariableStoreDatabaseMalformedTest : public VariableStoreDatabaseTest,
                                       public ::testing::WithParamInterface<MalformedListCase> {};

TEST_P(VariableStoreDatabaseMalformedTest, RejectsThePayloadAndChangesNothing) {
  const Bytes held = List(kTypeA, 48, {Signature(1)});
  SetDb(held);
  EXPECT_EQ(AppendToDb(GetParam().payload), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db(), held);
  EXPECT_EQ(Write(u"KEK", EFI_GLOBAL_VARIABLE, kNvBsRt | kAppend, GetParam().payload), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.Get(u"KEK", EFI_GLOBAL_VARIABLE), std::nullopt);
}

Bytes Truncated(Bytes bytes, size_t dropped) {
  bytes.resize(bytes.size() - dropped);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    VariableStore, VariableStoreDatabaseMalformedTest,
    ::testing::Values(
        MalformedListCase{"ListSizeZero", ListHeader(kTypeA, 0, 0, 48)},
        MalformedListCase{"ListSizeBelowItsHeaders", Concat({ListHeader(kTypeA, 31, 4, 48), Bytes(4)})},
        MalformedListCase{"HeaderSizeWrapsAround", Concat({ListHeader(kTypeA, 75, 0xFFFFFFFF, 48), Signature(1, 47)})},
        MalformedListCase{"SignatureSizeZero", ListHeader(kTypeA, 28, 0, 0)},
        MalformedListCase{"SignatureSizeBelowOwner", Concat({ListHeader(kTypeA, 43, 0, 15), Bytes(15)})},
        MalformedListCase{"EntriesNotAMultiple", Concat({ListHeader(kTypeA, 77, 0, 48), Signature(2, 49)})},
        MalformedListCase{"ListPastPayload", Truncated(List(kTypeA, 48, {Signature(2)}), 1)},
        MalformedListCase{"TrailingBytes", Concat({List(kTypeA, 48, {Signature(2)}), Bytes(10)})},
        MalformedListCase{"SecondListMalformed",
                          Concat({List(kTypeA, 48, {Signature(2)}), Truncated(List(kTypeB, 48, {Signature(3)}), 20)})}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace imagegate
