// SPDX-License-Identifier: MIT
// IsTrustedVolume and the tracking around it: areas by device path node, the block protocol's
// parent, the volume HOBs of extracted volumes, bounded parent chains, list growth and the
// freeze at ready-to-boot.
#include <gtest/gtest.h>

#include "driver/origin/trusted_volumes.hpp"
#include "origin_platform.hpp"

namespace imagegate::testing {
namespace {

using namespace paths;

// Tests create volume doubles first and install them when they choose, so a volume can be met by
// the driver's start or by the later notification. The fixture owns the doubles for the whole
// test, because the firmware and the driver's list go on referring to their handles.
class TrustedVolumes : public PlatformTest {
 protected:
  // The returned reference stays valid across later calls: the vector may move its pointers as it
  // grows, but the doubles they own stay where they are. Tests rely on this when they hold several
  // volumes at once.
  FirmwareVolumeDouble& Make(FirmwareVolumeSpec spec) {
    volumes.push_back(std::make_unique<FirmwareVolumeDouble>(std::move(spec)));
    return *volumes.back();
  }
  // With the address left at 0 the volume lies in no area, so even a path naming the trusted area
  // does not make it trusted.
  FirmwareVolumeDouble& MakeAt(const PathBytes& path, EFI_PHYSICAL_ADDRESS address = 0) {
    return Make({.devicePath = path, .physicalAddress = address});
  }

  // Starts with the standard layout and the given extra HOBs; volumes installed before are judged then.
  void Start(HobListBuilder list = StandardLayoutHobs()) {
    firmware->SetHobList(list);
    // A failed ASSERT leaves only this helper, not the test that called it, so the test would go
    // on with a driver that did not start.
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  }

  // Copies the first Count handles in list order, since Capacity can be larger. Comparing the copy
  // with an exact vector catches a missing, repeated or misplaced handle alike.
  std::vector<EFI_HANDLE> Listed() {
    return std::vector<EFI_HANDLE>(TrustedVolumeList.Handles, TrustedVolumeList.Handles + TrustedVolumeList.Count);
  }

  std::vector<std::unique_ptr<FirmwareVolumeDouble>> volumes;
};

PathBytes FvPath(const EFI_GUID& name) { return Join({FirmwareVolume(name), End()}); }

PathBytes MappedPath(UINT64 start) { return Join({MemoryMapped(start, start + 0xFFFF), End()}); }

constexpr UINT64 kTrustedEnd = kTrustedBase + kTrustedLength;
constexpr UINT64 kPlainEnd = kPlainBase + kPlainLength;  // in no area
constexpr UINT64 kVolumeLength = FirmwareVolumeSpec{}.fvLength;

// The volume's start comes from a memory-mapped node itself, for a firmware volume node from the
// block protocol; its length is the FvLength of the header found there. The whole volume must lie
// in the area, [base, base + length).
TEST_F(TrustedVolumes, DevicePathNodesDecideByTheirArea) {
  Start();
  struct Case {
    const char* name;
    PathBytes path;
    EFI_PHYSICAL_ADDRESS address;  // where the volume's header lies; 0: in no area
    bool trusted;
    UINT64 fvLength = kVolumeLength;
    bool headerInMemory = true;
  };
  const Case cases[] = {
      {"VolumeNodeAtAreaBase", FvPath(kTrustedArea), kTrustedBase, true},
      {"VolumeNodeEndingAtAreaEnd", FvPath(kTrustedArea), kTrustedEnd - kVolumeLength, true},
      {"VolumeNodeOnLastByteOfArea", FvPath(kTrustedArea), kTrustedEnd - 1, true, 1},
      {"VolumeNodeRunningPastAreaEnd", FvPath(kTrustedArea), kTrustedEnd - kVolumeLength + 1, false},
      {"VolumeNodeAtAreaEnd", FvPath(kTrustedArea), kTrustedEnd, false, 1},
      {"VolumeNodeLongerThanArea", FvPath(kTrustedArea), kTrustedBase, false, UINT64{kTrustedLength} + 1},
      {"VolumeNodeHeaderUnreadable", FvPath(kTrustedArea), kTrustedBase + 0x2000, false, kVolumeLength, false},
      // A volume node only names an area: the volume must lie in it.
      {"VolumeNodeNamingTrustedAreaLyingInPlainArea", FvPath(kTrustedArea), kPlainBase, false},
      {"VolumeNodeNamingTrustedAreaLyingInNone", FvPath(kTrustedArea), 0, false},
      {"VolumeNodeInPlainArea", FvPath(kPlainArea), kPlainBase, false},
      {"MemoryMappedAtAreaBase", MappedPath(kTrustedBase), kTrustedBase, true},
      {"MemoryMappedOnLastByteOfArea", MappedPath(kTrustedEnd - 1), kTrustedEnd - 1, true, 1},
      {"MemoryMappedAtAreaEnd", MappedPath(kTrustedEnd), kTrustedEnd, false, 1},
      {"MemoryMappedRunningPastAreaEnd", MappedPath(kTrustedEnd - 0x8000), kTrustedEnd - 0x8000, false},
      {"MemoryMappedHeaderUnreadable", MappedPath(kTrustedBase + 0x2000), kTrustedBase + 0x2000, false, kVolumeLength,
       false},
      // The header the block protocol points at is not the one at the node's address.
      {"MemoryMappedHeaderElsewhere", MappedPath(kTrustedBase + 0x1000), 0, false},
      {"MemoryMappedInPlainArea", MappedPath(kPlainBase + 0x100), kPlainBase + 0x100, false},
      {"LaterNodeInTrustedArea", Join({FirmwareVolume(kPlainArea), FirmwareVolume(kTrustedArea), End()}),
       kTrustedBase, true},
      {"NoAreaAndNoBlockProtocolAnswer", FvPath(kNoArea), 0, false},
      {"EndOnlyPath", End(), 0, false},
  };
  for (const Case& c : cases) {
    FirmwareVolumeDouble& volume = Make(
        {.devicePath = c.path, .fvLength = c.fvLength, .physicalAddress = c.address, .headerInMemory = c.headerInMemory});
    volume.Install(*firmware);
    EXPECT_EQ(IsTrustedVolume(volume.Handle()), c.trusted) << c.name;
  }
  FirmwareVolumeDouble& pathless = Make({});
  pathless.Install(*firmware);
  EXPECT_FALSE(IsTrustedVolume(pathless.Handle()));
  FirmwareVolumeDouble& unlocated =
      Make({.devicePath = FvPath(kTrustedArea),
            .physicalAddressStatus = EFI_DEVICE_ERROR,
            .physicalAddress = kTrustedBase});
  unlocated.Install(*firmware);
  EXPECT_FALSE(IsTrustedVolume(unlocated.Handle()));
}

// base + length of an area at the top of the address space does not fit in 64 bits.
TEST_F(TrustedVolumes, AreaWhoseEndDoesNotFitHoldsNothing) {
  constexpr UINT64 kTopBase = 0xFFFFFFFFFFF00000;
  Start(HobListBuilder().AddGuidHob(RomLayoutGuid,
                                    RomLayoutHobData({{kTrustedArea, kTopBase, 0x200000, ROM_AREA_TRUSTED}})));
  for (const PathBytes& path : {FvPath(kTrustedArea), MappedPath(kTopBase + 0x1000)}) {
    FirmwareVolumeDouble& volume = MakeAt(path, kTopBase + 0x1000);
    volume.Install(*firmware);
    EXPECT_FALSE(IsTrustedVolume(volume.Handle()));
  }
}

// A volume with a parent is judged by its parent, unless the last node of its own path places it
// in an untrusted area: then it is untrusted whatever the parent says.
TEST_F(TrustedVolumes, ParentDecidesUnlessTheVolumesOwnPlaceIsUntrusted) {
  Start();
  FirmwareVolumeDouble& trustedParent = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  trustedParent.Install(*firmware);
  FirmwareVolumeDouble& plainParent = MakeAt(FvPath(kPlainArea), kPlainBase);
  plainParent.Install(*firmware);
  struct Case {
    const char* name;
    PathBytes path;
    EFI_HANDLE parent;
    EFI_PHYSICAL_ADDRESS address;  // 0: in no area
    bool trusted;
  };
  const Case cases[] = {
      {"NoAreaTrustedParent", FvPath(kNoArea), trustedParent.Handle(), 0, true},
      {"NoAreaPlainParent", FvPath(kChildVolume), plainParent.Handle(), 0, false},
      // Named after the trusted area, and even lying there, but made from the untrusted volume.
      {"TrustedPlacePlainParent", FvPath(kTrustedArea), plainParent.Handle(), kTrustedBase + 0x20000, false},
      {"VolumeNodeInPlainAreaTrustedParent", FvPath(kPlainArea), trustedParent.Handle(), kPlainBase, false},
      // Naming an untrusted area is enough, wherever the volume says it lies.
      {"VolumeNodeNamingPlainAreaTrustedParent", FvPath(kPlainArea), trustedParent.Handle(), 0, false},
      {"MemoryMappedInPlainAreaTrustedParent", MappedPath(kPlainBase + 0x1000), trustedParent.Handle(),
       kPlainBase + 0x1000, false},
      {"MemoryMappedAtPlainAreaEndTrustedParent", MappedPath(kPlainEnd), trustedParent.Handle(), kPlainEnd, true},
      // Only the last node places the volume.
      {"EarlierNodeInPlainAreaTrustedParent", Join({FirmwareVolume(kPlainArea), FirmwareVolume(kNoArea), End()}),
       trustedParent.Handle(), kPlainBase, true},
  };
  std::vector<EFI_HANDLE> listed = {trustedParent.Handle()};
  for (const Case& c : cases) {
    FirmwareVolumeDouble& volume = Make({.devicePath = c.path, .parent = c.parent, .physicalAddress = c.address});
    volume.Install(*firmware);
    EXPECT_EQ(IsTrustedVolume(volume.Handle()), c.trusted) << c.name;
    if (c.trusted) listed.push_back(volume.Handle());
  }
  EXPECT_EQ(Listed(), listed);
}

TEST_F(TrustedVolumes, ExtractedVolumeTakesTheTrustOfTheVolumeItsHobNames) {
  FirmwareVolumeDouble& parent = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  FirmwareVolumeDouble& plain = MakeAt(FvPath(kPlainArea), kPlainBase);
  FirmwareVolumeDouble& fromTrusted = Make({.devicePath = FvPath(kChildVolume), .fvLength = 0x3000});
  FirmwareVolumeDouble& notExtracted = Make({.devicePath = FvPath(kChildVolume), .fvLength = 0x4000});
  FirmwareVolumeDouble& wrongLength = Make({.devicePath = FvPath(kChildVolume), .fvLength = 0x5000});
  FirmwareVolumeDouble& threeBeforeTwo = Make({.devicePath = FvPath(kChildVolume), .fvLength = 0x6000});
  FirmwareVolumeDouble& twoOnly = Make({.devicePath = FvPath(kChildVolume), .fvLength = 0x7000});
  FirmwareVolumeDouble& addressFails =
      Make({.devicePath = FvPath(kChildVolume), .physicalAddressStatus = EFI_DEVICE_ERROR});
  // Extracted from the untrusted volume: the trusted area its own path names does not count.
  FirmwareVolumeDouble& posing = Make({.devicePath = FvPath(kTrustedArea), .fvLength = 0x8000});
  // Extracted from the trusted volume, but its own path places it in the untrusted area.
  FirmwareVolumeDouble& placedInPlain = Make({.devicePath = FvPath(kPlainArea), .fvLength = 0x9000});
  Start(StandardLayoutHobs()
            .AddFirmwareVolume3(fromTrusted.Address(), 0x3000, 0, true, kTrustedArea, kImageFile)
            .AddFirmwareVolume3(notExtracted.Address(), 0x4000, 0, false, kTrustedArea, kImageFile)
            .AddFirmwareVolume3(wrongLength.Address(), 0x5001, 0, true, kTrustedArea, kImageFile)
            // The FV3 HOB is consulted first and names the untrusted volume.
            .AddFirmwareVolume2(threeBeforeTwo.Address(), 0x6000, kTrustedArea, kImageFile)
            .AddFirmwareVolume3(threeBeforeTwo.Address(), 0x6000, 0, true, kPlainArea, kImageFile)
            // A HOB naming no installed volume is passed over.
            .AddFirmwareVolume2(twoOnly.Address(), 0x7000, kNoArea, kImageFile)
            .AddFirmwareVolume2(twoOnly.Address(), 0x7000, kTrustedArea, kImageFile)
            .AddFirmwareVolume2(addressFails.Address(), 0x10000, kTrustedArea, kImageFile)
            .AddFirmwareVolume3(posing.Address(), 0x8000, 0, true, kPlainArea, kImageFile)
            .AddFirmwareVolume3(placedInPlain.Address(), 0x9000, 0, true, kTrustedArea, kImageFile));
  parent.Install(*firmware);
  plain.Install(*firmware);
  for (FirmwareVolumeDouble* volume :
       {&fromTrusted, &notExtracted, &wrongLength, &threeBeforeTwo, &twoOnly, &addressFails, &posing, &placedInPlain}) {
    volume->Install(*firmware);
  }
  EXPECT_TRUE(IsTrustedVolume(fromTrusted.Handle()));
  EXPECT_FALSE(IsTrustedVolume(notExtracted.Handle()));
  EXPECT_FALSE(IsTrustedVolume(wrongLength.Handle()));
  EXPECT_FALSE(IsTrustedVolume(threeBeforeTwo.Handle()));
  EXPECT_TRUE(IsTrustedVolume(twoOnly.Handle()));
  EXPECT_FALSE(IsTrustedVolume(addressFails.Handle()));
  EXPECT_FALSE(IsTrustedVolume(posing.Handle()));
  EXPECT_FALSE(IsTrustedVolume(placedInPlain.Handle()));
}

TEST_F(TrustedVolumes, ShortHobEndsTheVolumeHobWalk) {
  FirmwareVolumeDouble& parent = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  FirmwareVolumeDouble& child = Make({.devicePath = FvPath(kChildVolume), .fvLength = 0x3000});
  // A HobLength of 4 would never advance past its own header.
  Start(StandardLayoutHobs()
            .AddRaw(EFI_HOB_TYPE_FV, 4, {0, 0, 0, 0})
            .AddFirmwareVolume3(child.Address(), 0x3000, 0, true, kTrustedArea, kImageFile));
  parent.Install(*firmware);
  child.Install(*firmware);
  // The HOB behind the short one has the matching address and length that earn trust in the test
  // above. The answer is no only because the walk stops before reaching it.
  EXPECT_FALSE(IsTrustedVolume(child.Handle()));
}

TEST_F(TrustedVolumes, ParentChainsAreFollowedSixteenDeepAndLoopsEnd) {
  Start();
  // A chain of block-protocol parents above a trusted root; volume i has i parents above it.
  FirmwareVolumeDouble& root = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  root.Install(*firmware);
  // The root is entry 0, so an entry's index is also the number of steps from it up to the root.
  std::vector<EFI_HANDLE> chain = {root.Handle()};
  for (int i = 1; i <= 17; ++i) {
    FirmwareVolumeDouble& volume = Make({.devicePath = FvPath(kNoArea), .parent = chain.back()});
    volume.Install(*firmware);
    chain.push_back(volume.Handle());
  }
  // Judge only the ones not listed by the notification, which walked the chain as it grew.
  TrustedVolumeList.Count = 0;
  // Sixteen steps lead from chain[16] to the root, while chain[17] would need a seventeenth. The
  // list was emptied first so that no ancestor could be accepted merely for being listed, which
  // would hide the limit.
  EXPECT_TRUE(IsTrustedVolume(chain[16]));
  EXPECT_FALSE(IsTrustedVolume(chain[17]));

  // Two extracted volumes whose HOBs name each other: the chain loops and is not trusted.
  TrustedVolumeList.Count = 0;
  const EFI_GUID nameA = {0xD0000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  const EFI_GUID nameB = {0xD0000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
  FirmwareVolumeDouble& a = Make({.devicePath = FvPath(nameA), .fvLength = 0x1000});
  FirmwareVolumeDouble& b = Make({.devicePath = FvPath(nameB), .fvLength = 0x2000});
  // The loop needs other HOBs, and these must be in place before the driver starts, so the
  // platform is built anew. The two volumes already exist because the HOBs need their addresses.
  firmware.reset();
  firmware.emplace();
  firmware->SetHobList(StandardLayoutHobs()
                           .AddFirmwareVolume3(a.Address(), 0x1000, 0, true, nameB, kImageFile)
                           .AddFirmwareVolume3(b.Address(), 0x2000, 0, true, nameA, kImageFile));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  a.Install(*firmware);
  // The loop closes only now, since the first volume's HOB named a volume that was not yet
  // installed. The notification's own walk has to end here too, before the test asks anything.
  b.Install(*firmware);
  EXPECT_FALSE(IsTrustedVolume(a.Handle()));
  EXPECT_TRUE(Listed().empty());
}

TEST_F(TrustedVolumes, VolumesInstalledBeforeStartAreJudgedOnce) {
  FirmwareVolumeDouble& early = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  early.Install(*firmware);
  FirmwareVolumeDouble& plain = MakeAt(FvPath(kPlainArea), kPlainBase);
  plain.Install(*firmware);
  Start();
  FirmwareVolumeDouble& later = MakeAt(FvPath(kSecondTrustedArea), 0xFFE00000);
  later.Install(*firmware);
  // Exact equality also shows that the early volume was not listed a second time when the later
  // one was announced.
  EXPECT_EQ(Listed(), (std::vector<EFI_HANDLE>{early.Handle(), later.Handle()}));
}

TEST_F(TrustedVolumes, EleventhTrustedVolumeGrowsTheListToTwenty) {
  Start();
  std::vector<EFI_HANDLE> installed;
  for (int i = 0; i < 11; ++i) {
    // Path and address are the same in every round, so the volumes differ only by handle, and each
    // handle must get its own entry.
    FirmwareVolumeDouble& volume = MakeAt(FvPath(kTrustedArea), kTrustedBase);
    installed.push_back(volume.Install(*firmware));
    // Rounds 0 to 9 fill the first ten places; round 10 adds the eleventh volume and doubles the
    // capacity.
    EXPECT_EQ(TrustedVolumeList.Capacity, i < 10 ? 10u : 20u);
  }
  // Growing must carry the ten earlier handles over in their order.
  EXPECT_EQ(Listed(), installed);
}

TEST_F(TrustedVolumes, ListThatCannotGrowLeavesOnlyThatVolumeOut) {
  Start();
  std::vector<EFI_HANDLE> listed;
  for (int i = 0; i < 10; ++i) listed.push_back(MakeAt(FvPath(kTrustedArea), kTrustedBase).Install(*firmware));
  FirmwareVolumeDouble& eleventh = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  // The fault is armed only after the first ten volumes are listed and the eleventh double is
  // made, so it strikes nothing but the eleventh installation.
  firmware->Faults().Arm(1, FaultMode::Persistent);
  eleventh.Install(*firmware);
  firmware->Faults().Disarm();
  EXPECT_EQ(Listed(), listed);
  EXPECT_EQ(TrustedVolumeList.Capacity, 10u);
  // With the fault gone, the next trusted volume takes the place after the tenth. The eleventh
  // stays out, as nothing judges it for the list again.
  listed.push_back(MakeAt(FvPath(kTrustedArea), kTrustedBase).Install(*firmware));
  EXPECT_EQ(Listed(), listed);
}

TEST_F(TrustedVolumes, ReadyToBootFreezesTheList) {
  Start();
  FirmwareVolumeDouble& before = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  before.Install(*firmware);
  // Both events are read before the signal, because the checks need the values they had while
  // tracking was still on.
  EFI_EVENT notification = VolumeTracking.FirmwareVolumeEvent;
  EFI_EVENT readyToBoot = VolumeTracking.ReadyToBootEvent;
  firmware->SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_FALSE(firmware->Events().IsOpen(notification));
  EXPECT_FALSE(firmware->Events().IsOpen(readyToBoot));
  FirmwareVolumeDouble& after = MakeAt(FvPath(kTrustedArea), kTrustedBase);
  after.Install(*firmware);
  EXPECT_EQ(Listed(), (std::vector<EFI_HANDLE>{before.Handle()}));
  // Arming again does nothing: tracking happens once.
  EXPECT_EQ(ArmVolumeTracking(), EFI_SUCCESS);
  // A success status alone would not show that nothing was armed, so another trusted volume is
  // installed and must stay out of the list.
  MakeAt(FvPath(kTrustedArea), kTrustedBase).Install(*firmware);
  EXPECT_EQ(Listed(), (std::vector<EFI_HANDLE>{before.Handle()}));
}

TEST_F(TrustedVolumes, FindVolumeByNameLooksAtTheLastNodeOfEachVolume) {
  Start();
  // This volume carries the wanted name in its first node only and is installed ahead of the right
  // one, so a search through all nodes would return it.
  MakeAt(Join({FirmwareVolume(kChildVolume), FirmwareVolume(kTrustedArea), End()})).Install(*firmware);
  FirmwareVolumeDouble& named = MakeAt(Join({FirmwareVolume(kTrustedArea), FirmwareVolume(kChildVolume), End()}));
  named.Install(*firmware);
  // A volume with nothing set and one whose path is just the end node have no last volume node to
  // compare. The search for an absent name has to pass over them and still end in null.
  Make({}).Install(*firmware);
  MakeAt(End()).Install(*firmware);
  EXPECT_EQ(FindVolumeByName(kChildVolume), named.Handle());
  EXPECT_EQ(FindVolumeByName(kNoArea), nullptr);
}

}  // namespace
}  // namespace imagegate::testing
