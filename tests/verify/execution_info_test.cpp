// SPDX-License-Identifier: MIT
// Execution-information entries, their duplicate rule, and the authenticated append to "db".
#include "driver/verify/execution_info.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_path_builder.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/text/device_path.hpp"
#include "driver_fixture.hpp"

namespace imagegate::testing {
namespace {

// An entry copied out of the table, so it stays valid after a later append frees the table it came
// from.
struct DecodedEntry {
  UINT32 action;
  std::u16string name;
  Bytes devicePath;
  Bytes signatureList;
};

// Copies the bytes instead of casting the pointer, because entries are packed and one that follows
// a list of odd length starts at an unaligned address.
uint32_t U32At(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

class ExecutionInfo : public PlatformTest {
 protected:
  void SetUp() override { ASSERT_FALSE(EFI_ERROR(StartDriver())); }

  // Null until something has been published. An append that adds an entry replaces the table and
  // frees the old one, so fetch the address again afterwards.
  const uint8_t* Table() {
    void* table = nullptr;
    FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, &table);
    return static_cast<const uint8_t*>(table);
  }

  // Decodes the published table entry by entry, from the bytes alone.
  std::vector<DecodedEntry> Entries() {
    std::vector<DecodedEntry> entries;
    const uint8_t* table = Table();
    if (table == nullptr) return entries;
    // The table opens with an 8-byte entry count. Each entry is a 4-byte action, a 4-byte
    // InfoSize, a zero-terminated UTF-16 name, a device path and an optional signature list.
    uint64_t count;
    std::memcpy(&count, table, 8);
    const uint8_t* entry = table + 8;
    for (uint64_t i = 0; i < count; ++i) {
      DecodedEntry decoded;
      decoded.action = U32At(entry);
      const uint32_t infoSize = U32At(entry + 4);
      const uint8_t* at = entry + 8;
      for (;; at += 2) {
        // Joins two little-endian bytes by hand, as the name need not be aligned for char16_t.
        const char16_t c = static_cast<char16_t>(at[0] | (at[1] << 8));
        if (c == 0) break;
        decoded.name.push_back(c);
      }
      at += 2;
      const uint64_t pathSize = DevicePathByteSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(at));
      decoded.devicePath.assign(at, at + pathSize);
      at += pathSize;
      // The list is whatever remains of InfoSize after the path, so an entry without one yields an
      // empty vector.
      decoded.signatureList.assign(at, entry + infoSize);
      entries.push_back(decoded);
      // InfoSize counts from the start of the entry, its 8 fixed bytes included, so adding it
      // lands on the next action.
      entry += infoSize;
    }
    return entries;
  }

  // Copies the list and frees the pool buffer at once, so that these helper allocations do not
  // remain in the outstanding-bytes counts the tests compare.
  Bytes ListOf(const Bytes& data, const EFI_GUID& type = EFI_CERT_X509_GUID) {
    EFI_SIGNATURE_LIST* list = nullptr;
    UINT64 size = 0;
    EXPECT_EQ(BuildSignatureList(data.data(), data.size(), &type, &list, &size), EFI_SUCCESS);
    Bytes bytes(reinterpret_cast<uint8_t*>(list), reinterpret_cast<uint8_t*>(list) + size);
    FreePool(list);
    return bytes;
  }

  // An empty vector stands for "no list" and is passed as a null pointer with size 0.
  void Append(UINT32 action, const CHAR16* name, const Bytes& path, const Bytes& list) {
    AppendExecutionInfo(action, name, AsPath(path), list.empty() ? nullptr : reinterpret_cast<const EFI_SIGNATURE_LIST*>(list.data()),
                        list.size());
  }

  // The two paths differ only in one PciNode argument and have the same length, so comparing sizes
  // alone cannot tell them apart.
  const Bytes usbPath = Path({PciNode(0, 0x14), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"), EndNode()});
  const Bytes diskPath = Path({PciNode(0, 0x17), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"), EndNode()});
};

TEST_F(ExecutionInfo, OneEntryListHasTheFixedLayout) {
  const Bytes data = {0xDE, 0xAD, 0xBE};
  const Bytes list = ListOf(data);
  // The 44 bytes before the data are a 28-byte list header and a 16-byte owner GUID. With 3 data
  // bytes the list size is 47, and the signature size, which covers owner and data, is 16 + 3 =
  // 19.
  ASSERT_EQ(list.size(), 3u + 44);
  EXPECT_EQ(std::memcmp(list.data(), &EFI_CERT_X509_GUID, 16), 0);
  EXPECT_EQ(U32At(&list[16]), 47u);
  EXPECT_EQ(U32At(&list[20]), 0u);
  EXPECT_EQ(U32At(&list[24]), 19u);
  EXPECT_EQ(Bytes(list.begin() + 28, list.begin() + 44), Bytes(16, 0));
  EXPECT_EQ(Bytes(list.begin() + 44, list.end()), data);
}

TEST_F(ExecutionInfo, EntriesRecordActionNamePathAndListInOrder) {
  const Bytes certificate = ListOf({1, 2, 3, 4});
  Append(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"Usb", usbPath, certificate);
  // Taken before the second append so that the old address can be checked for release; it must not
  // be read after that.
  const uint8_t* first = Table();
  Append(EFI_IMAGE_EXECUTION_AUTH_UNTESTED, nullptr, diskPath, {});
  EXPECT_FALSE(firmware->PoolServices().Owns(first)) << "the old table is freed when replaced";

  const std::vector<DecodedEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].action, 4u);
  EXPECT_EQ(entries[0].name, u"Usb");
  EXPECT_EQ(entries[0].devicePath, usbPath);
  EXPECT_EQ(entries[0].signatureList, certificate);
  EXPECT_EQ(entries[1].action, 0u);
  EXPECT_EQ(entries[1].name, u"");  // a missing name takes 2 bytes
  EXPECT_EQ(entries[1].devicePath, diskPath);
  EXPECT_TRUE(entries[1].signatureList.empty());
  // InfoSize = 8 + (3 + 1) * 2 + path + list.
  EXPECT_EQ(U32At(Table() + 8 + 4), 8 + 8 + usbPath.size() + certificate.size());
  EXPECT_GT(firmware->PoolServices().OutstandingBytes(EfiRuntimeServicesData), 0u);
}

// The count goes 1, still 1 for the other path, 2 for another name, 3 for another certificate,
// then 5 after two identical entries without a list.
TEST_F(ExecutionInfo, DuplicateIsSameNameAndSameFirstEntryWhateverThePath) {
  const Bytes certificate = ListOf({9, 9, 9});
  Append(1, u"Image", usbPath, certificate);
  Append(1, u"Image", diskPath, certificate);  // same size path, other bytes: still a duplicate
  EXPECT_EQ(Entries().size(), 1u);
  Append(1, u"Other", usbPath, certificate);
  Append(1, u"Image", usbPath, ListOf({9, 9, 8}));
  Append(1, u"Image", usbPath, {});  // without a list nothing is a duplicate
  Append(1, u"Image", usbPath, {});
  EXPECT_EQ(Entries().size(), 5u);
}

// Stands in for the boot service so that the install step fails after the larger table has been
// built.
EFI_STATUS EFIAPI RefuseConfigurationTable(const EFI_GUID*, VOID*) { return EFI_OUT_OF_RESOURCES; }

TEST_F(ExecutionInfo, NothingIsRecordedWithoutADevicePathOrWhenThePoolOrTheInstallFails) {
  AppendExecutionInfo(1, u"x", nullptr, nullptr, 0);
  EXPECT_EQ(Table(), nullptr);
  Append(1, u"x", usbPath, {});
  const uint8_t* before = Table();
  // The armed fault makes the append of "y" fail; the published address and the count must both
  // stay as they were.
  firmware->Faults().Arm(1, FaultMode::Transient);
  Append(2, u"y", usbPath, {});
  EXPECT_EQ(Table(), before);
  EXPECT_EQ(Entries().size(), 1u);

  // The grown copy is not installed: the old table, still published, stays allocated, and the
  // copy is released.
  const uint64_t runtimeBytes = firmware->PoolServices().OutstandingBytes(EfiRuntimeServicesData);
  EFI_BOOT_SERVICES* boot = FirmwareContext.BootServices;
  const auto install = boot->InstallConfigurationTable;
  // Swapped for a single append and put back before the checks, so later calls reach the real
  // service again.
  boot->InstallConfigurationTable = RefuseConfigurationTable;
  Append(3, u"z", usbPath, {});
  boot->InstallConfigurationTable = install;
  EXPECT_EQ(firmware->PoolServices().OutstandingBytes(EfiRuntimeServicesData), runtimeBytes);
  // Asserted, not merely expected, because Entries() below reads this memory.
  ASSERT_TRUE(firmware->PoolServices().Owns(before));
  EXPECT_EQ(Table(), before);
  EXPECT_EQ(Entries().size(), 1u);
  EXPECT_TRUE(firmware->Misuse().empty());
}

// A CertificateList as the crypto service hands it out: a count, then (length, address) pairs.
Bytes CertificateListOf(const std::vector<Bytes>& certificates) {
  // The count is a single byte, so this helper can describe at most 255 certificates.
  Bytes list = {static_cast<uint8_t>(certificates.size())};
  for (const Bytes& certificate : certificates) {
    const uint32_t length = static_cast<uint32_t>(certificate.size());
    // Only the address is stored. The certificates passed in must outlive the list and must not be
    // reallocated while it is in use.
    const uint64_t address = reinterpret_cast<uintptr_t>(certificate.data());
    list.insert(list.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
    list.insert(list.end(), reinterpret_cast<const uint8_t*>(&address), reinterpret_cast<const uint8_t*>(&address) + 8);
  }
  return list;
}

TEST_F(ExecutionInfo, RecordsOneEntryPerCertificateAndStopsAtAReferencePastTheList) {
  const std::vector<Bytes> certificates = {{0x30, 1}, {0x30, 2}, {0x30, 3}};
  const Bytes list = CertificateListOf(certificates);
  RecordCertificates(list.data(), list.size(), 9, u"Img", AsPath(usbPath));
  std::vector<DecodedEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].signatureList, ListOf(certificates[2]));
  EXPECT_EQ(entries[2].action, 9u);

  // The count says 3 but the third reference is cut short: only two are read.
  const Bytes cut(list.begin(), list.end() - 1);
  RecordCertificates(cut.data(), cut.size(), 10, u"Cut", AsPath(usbPath));
  EXPECT_EQ(Entries().size(), 5u);
}

TEST_F(ExecutionInfo, EnrolmentAppendsEachCertificateToDbWithAnAuthenticationHeader) {
  const std::vector<Bytes> certificates = {Bytes(100, 0x42)};
  const Bytes& certificate = certificates[0];
  const Bytes list = CertificateListOf(certificates);
  // Pad bytes, nanosecond, zone and daylight are all set to nonzero values, so enrolment runs with
  // a clock whose extra fields are filled.
  firmware->SetClock({2031, 7, 8, 9, 10, 11, 0x55, 123, -60, 1, 0x66});
  EnrolCertificates(list.data(), list.size());
  // The store strips the 40-byte header and keeps the list: 84 + n bytes were written.
  auto db = firmware->Variables().Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  ASSERT_TRUE(db.has_value());
  // For this 100-byte certificate, 184 bytes are written and the 144-byte list is what remains in
  // the variable.
  EXPECT_EQ(*db, ListOf(certificate));
}

TEST_F(ExecutionInfo, AuthenticationHeaderCarriesTheClockWithoutItsExtras) {
  uint8_t header[40];
  firmware->SetClock({2031, 7, 8, 9, 10, 11, 0x55, 123, -60, 1, 0x66});
  FillAuthenticationHeader(header);
  const EFI_TIME expected = {2031, 7, 8, 9, 10, 11, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(header, &expected, 16), 0);
  // This length covers itself (4), revision (2), type (2) and the GUID (16), but not the 16-byte
  // time before it; together they fill the 40 bytes.
  EXPECT_EQ(U32At(header + 16), 24u);
  EXPECT_EQ(header[20] | (header[21] << 8), 0x0200);
  EXPECT_EQ(header[22] | (header[23] << 8), 0x0EF1);
  EXPECT_EQ(std::memcmp(header + 24, &EFI_CERT_TYPE_PKCS7_GUID, 16), 0);

  // A failing clock leaves the default time in place.
  firmware->FailGetTime(EFI_DEVICE_ERROR);
  // The buffer still holds the 2031 time from the first call, so the match below proves that the
  // default was written afresh.
  FillAuthenticationHeader(header);
  const EFI_TIME fallback = {2025, 8, 14, 10, 0, 32, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(header, &fallback, 16), 0);
}

}  // namespace
}  // namespace imagegate::testing
