// SPDX-License-Identifier: MIT
// CheckDeferredImage and GetImageInfo on their own: matching rows, rejected paths, null
// arguments and pool exhaustion while queueing.
#include "driver/dispatch/deferred_queue.hpp"

#include <gtest/gtest.h>

#include "device_path_builder.hpp"
#include "driver/dispatch/security_protocols.hpp"
#include "driver_fixture.hpp"

namespace imagegate::testing {
namespace {

class DeferredQueue : public PlatformTest {
 protected:
  void SetUp() override { ASSERT_EQ(StartDriver(), EFI_SUCCESS); }

  EFI_STATUS Info(UINTN index, EFI_DEVICE_PATH_PROTOCOL** path = nullptr, BOOLEAN* boot = nullptr) {
    EFI_DEVICE_PATH_PROTOCOL* localPath = nullptr;
    VOID* image = nullptr;
    UINTN size = 0;
    BOOLEAN localBoot = FALSE;
    return GetImageInfo(const_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(&DeferredImageLoadInstance), index,
                        path != nullptr ? path : &localPath, &image, &size, boot != nullptr ? boot : &localBoot);
  }

  void EndDxe() { firmware->SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID); }

  const Bytes first = Path({PciNode(0, 1), FileNode(u"ab"), EndNode()});
  // Starts with the same bytes as `first` and goes on: a longer path, not the same one.
  const Bytes longer = Path({PciNode(0, 1), FileNode(u"ab"), EndInstanceNode(), FileNode(u"c"), EndNode()});
  const Bytes rejected = Path({NodeWithLength(HARDWARE_DEVICE_PATH, 1, 2, {}), EndNode()});
};

TEST_F(DeferredQueue, NullPathPassesInEveryPhaseAndIsNeverQueued) {
  EXPECT_EQ(CheckDeferredImage(nullptr, true), EFI_SUCCESS);
  EndDxe();
  EXPECT_EQ(CheckDeferredImage(nullptr, true), EFI_SUCCESS);
  EXPECT_EQ(DeferredImageQueue.Count, 0u);
  EXPECT_FALSE(DeferredImageQueue.ExternalImageAfterEndOfDxe);
}

TEST_F(DeferredQueue, OnlyAnImageLetThroughAfterEndOfDxeCounts) {
  CheckDeferredImage(AsPath(first), false);
  // Before end of DXE nothing an image does counts for the ready-to-lock check.
  NoteExternalImageRan(AsPath(first));
  EXPECT_FALSE(DeferredImageQueue.ExternalImageAfterEndOfDxe);
  EXPECT_FALSE(DeferredImageQueue.Entries[0].LoadedAfterEndOfDxe);
  EndDxe();
  // Passing the check is not running: the handlers have not decided yet.
  EXPECT_EQ(CheckDeferredImage(AsPath(first), false), EFI_SUCCESS);
  EXPECT_FALSE(DeferredImageQueue.ExternalImageAfterEndOfDxe);
  EXPECT_FALSE(DeferredImageQueue.Entries[0].LoadedAfterEndOfDxe);
  NoteExternalImageRan(nullptr);
  EXPECT_TRUE(DeferredImageQueue.ExternalImageAfterEndOfDxe);
  EXPECT_FALSE(DeferredImageQueue.Entries[0].LoadedAfterEndOfDxe);
  NoteExternalImageRan(AsPath(first));
  EXPECT_TRUE(DeferredImageQueue.Entries[0].LoadedAfterEndOfDxe);
}

TEST_F(DeferredQueue, RowsMatchOnlyPathsOfTheSameSizeAndBytes) {
  // The shorter path first: comparing its row over the longer path's size would read past the
  // row's copy (AddressSanitizer sees it).
  EXPECT_EQ(CheckDeferredImage(AsPath(first), true), EFI_ACCESS_DENIED);
  EXPECT_EQ(CheckDeferredImage(AsPath(longer), false), EFI_ACCESS_DENIED);
  ASSERT_EQ(DeferredImageQueue.Count, 2u);
  // The queue's own copy is the very same path.
  EXPECT_EQ(CheckDeferredImage(DeferredImageQueue.Entries[0].DevicePath, false), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImageQueue.Count, 2u);
  EXPECT_TRUE(DeferredImageQueue.Entries[0].BootOption);
  EXPECT_FALSE(DeferredImageQueue.Entries[1].BootOption);
  // The copies are boot-services pool: the queue lives only as long as the boot services.
  EXPECT_EQ(firmware->PoolServices().BlockType(DeferredImageQueue.Entries[0].DevicePath), EfiBootServicesData);
  EXPECT_EQ(firmware->PoolServices().BlockType(DeferredImageQueue.Entries), EfiBootServicesData);
}

TEST_F(DeferredQueue, RejectedPathIsRefusedUnqueuedAndMarksNoRow) {
  CheckDeferredImage(AsPath(first), false);
  EXPECT_EQ(CheckDeferredImage(AsPath(rejected), false), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImageQueue.Count, 1u);
  EndDxe();
  EXPECT_EQ(CheckDeferredImage(AsPath(rejected), false), EFI_SUCCESS);
  NoteExternalImageRan(AsPath(rejected));
  EXPECT_TRUE(DeferredImageQueue.ExternalImageAfterEndOfDxe);
  // The queued image is unrelated to the rejected path and stays listed.
  EXPECT_EQ(Info(0), EFI_SUCCESS);
  EXPECT_EQ(DeferredImageQueue.Count, 1u);
}

TEST_F(DeferredQueue, GetImageInfoRefusesNullArgumentsWithoutCompacting) {
  CheckDeferredImage(AsPath(first), false);
  EndDxe();
  NoteExternalImageRan(AsPath(first));
  ASSERT_TRUE(DeferredImageQueue.Entries[0].LoadedAfterEndOfDxe);
  auto* self = const_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(&DeferredImageLoadInstance);
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  VOID* image = nullptr;
  UINTN size = 0;
  BOOLEAN boot = FALSE;
  EXPECT_EQ(GetImageInfo(nullptr, 0, &path, &image, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetImageInfo(self, 0, nullptr, &image, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetImageInfo(self, 0, &path, nullptr, &size, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetImageInfo(self, 0, &path, &image, nullptr, &boot), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetImageInfo(self, 0, &path, &image, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DeferredImageQueue.Count, 1u);
  EXPECT_EQ(Info(0), EFI_NOT_FOUND);
  EXPECT_EQ(DeferredImageQueue.Count, 0u);
}

TEST_F(DeferredQueue, PoolExhaustionStillRefusesAndKeepsTheRows) {
  CheckDeferredImage(AsPath(first), true);
  const DeferredImageEntry kept = DeferredImageQueue.Entries[0];
  // The first allocation grows the array, the second copies the path.
  for (uint64_t nth : {1u, 2u}) {
    firmware->Faults().Arm(nth, FaultMode::Transient);
    EXPECT_EQ(CheckDeferredImage(AsPath(longer), false), EFI_ACCESS_DENIED) << nth;
    firmware->Faults().Disarm();
    ASSERT_EQ(DeferredImageQueue.Count, 1u) << nth;
    EXPECT_EQ(DeferredImageQueue.Entries[0].DevicePath, kept.DevicePath);
    EXPECT_TRUE(DeferredImageQueue.Entries[0].BootOption);
  }
  EXPECT_EQ(CheckDeferredImage(AsPath(longer), false), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImageQueue.Count, 2u);
}

TEST_F(DeferredQueue, FileAuthenticationWithoutBufferNeverConsultsTheQueue) {
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(first), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(DeferredImageQueue.Count, 0u);
  UINT8 image[2] = {'M', 'Z'};
  EXPECT_EQ(FileAuthentication(nullptr, AsPath(first), image, sizeof image, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(DeferredImageQueue.Count, 1u);
}

}  // namespace
}  // namespace imagegate::testing
