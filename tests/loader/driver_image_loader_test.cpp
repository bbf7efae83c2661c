// SPDX-License-Identifier: MIT
// The host PE32+ loader on the real imagegate.efi: what it maps, relocates, protects and fills in,
// what the platform releases at its end, and the corrupted images it refuses.
#include "platform/loader/driver_image_loader.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/include/guids.hpp"
#include "platform/dxe/firmware.hpp"
#include "firmware/machine_seam.hpp"
#include "platform/dxe/host_machine.hpp"
#include "platform/loader/pe_base_relocations.hpp"

namespace imagegate::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Field offsets of the headers, read from the image itself, and checked edits of them.
class PeEditor {
 public:
  // Each offset depends on the one before: 0x3C holds the offset of the PE signature, 24 skips
  // that 4-byte signature and the 20-byte file header, and the field at pe_ + 20 is the size of
  // the optional header, after which the section table begins. They are computed once, so later
  // edits of the headers do not move them.
  explicit PeEditor(Bytes bytes) : bytes_(std::move(bytes)) {
    pe_ = U32(0x3C);
    optional_ = pe_ + 24;
    table_ = optional_ + U16(pe_ + 20);
  }
  // The truncation cases resize the image through this reference. The stored offsets stay as they
  // were, while Read and Write check against the current size.
  Bytes& bytes() { return bytes_; }

  // Read copies the field into the low bytes of a zeroed 64-bit value, which gives the right
  // number only on a little-endian host. A read past the end fails the test and gives 0.
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(Read(at, 2)); }
  uint32_t U32(uint64_t at) const { return static_cast<uint32_t>(Read(at, 4)); }
  void Set16(uint64_t at, uint16_t value) { Write(at, value, 2); }
  void Set32(uint64_t at, uint32_t value) { Write(at, value, 4); }

  // These give file offsets, not values, so that one name serves both reading and editing:
  // U16(Machine()) reads the field and Set16(Machine(), value) changes it.
  uint64_t Machine() const { return pe_ + 4; }
  uint64_t SectionCount() const { return pe_ + 6; }
  uint64_t Magic() const { return optional_; }
  uint64_t EntryPoint() const { return optional_ + 16; }
  uint64_t SectionAlignment() const { return optional_ + 32; }
  uint64_t ImageBase() const { return optional_ + 24; }
  uint64_t SizeOfImage() const { return optional_ + 56; }
  uint64_t Subsystem() const { return optional_ + 68; }
  // A directory entry is 8 bytes, the RVA and then the size at + 4. They begin 112 bytes into a
  // PE32+ optional header, so index 5, the base relocations, is at optional_ + 152.
  uint64_t Directory(int index) const { return optional_ + 112 + 8 * index; }

  // The header of the named section, or -1 (test fails) when there is none.
  uint64_t Section(const std::string& name) const {
    for (uint16_t i = 0; i < U16(SectionCount()); ++i) {
      const uint64_t at = table_ + 40ull * i;
      // A section name fills 8 bytes, padded with zeros and without a terminator when it uses them
      // all, hence the bounded compare. Headers are 40 bytes apart.
      if (std::strncmp(reinterpret_cast<const char*>(bytes_.data() + at), name.c_str(), 8) == 0) return at;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // Within a section header the tests use + 8 for the size in memory, + 12 for the RVA, + 16 for
  // the size in the file, + 20 for the file offset and + 36 for the characteristics.
  uint32_t SectionRva(const std::string& name) const { return U32(Section(name) + 12); }
  // The file offset of the first relocation block.
  uint64_t FirstRelocationBlock() const {
    const uint64_t reloc = Section(".reloc");
    // The directory gives an RVA, so its distance from the start of .reloc is added to the
    // section's file offset. With the section at RVA 0x8000 and file offset 0x5000, a directory at
    // RVA 0x8010 gives 0x5010.
    return U32(reloc + 20) + (U32(Directory(5)) - U32(reloc + 12));
  }

 private:
  uint64_t Read(uint64_t at, int size) const {
    uint64_t value = 0;
    if (at + size <= bytes_.size()) {
      std::memcpy(&value, bytes_.data() + at, size);
    } else {
      ADD_FAILURE() << "read past the image at " << at;
    }
    return value;
  }
  void Write(uint64_t at, uint32_t value, int size) {
    if (at + size <= bytes_.size()) {
      std::memcpy(bytes_.data() + at, &value, size);
    } else {
      ADD_FAILURE() << "write past the image at " << at;
    }
  }

  Bytes bytes_;
  uint64_t pe_ = 0;
  uint64_t optional_ = 0;
  uint64_t table_ = 0;
};

// Reads the file anew at each call, so that one test's edits never reach another.
Bytes EfiBytes() {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(ReadImageFile(IMAGEGATE_EFI_PATH, bytes, error)) << error;
  return bytes;
}

// The access of the page at address in this process, as /proc/self/maps shows it ("r-x"), or "".
std::string PageAccessAt(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto wanted = reinterpret_cast<uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, access;
    fields >> range >> access;
    const size_t dash = range.find('-');
    // Both ends are hexadecimal without a prefix and the end is exclusive, so an address equal to
    // it belongs to the next mapping.
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The fourth letter, private or shared, is dropped.
    if (wanted >= start && wanted < end) return access.substr(0, 3);
  }
  return "";
}

// msync fails with ENOMEM for a page that is not mapped; other errors count as mapped. The address
// must be page-aligned, or the call fails with EINVAL and the answer is true whatever is there.
bool Mapped(const void* address) { return msync(const_cast<void*>(address), 4096, MS_ASYNC) == 0 || errno != ENOMEM; }

class DriverImageLoader : public ::testing::Test {
 protected:
  void TearDown() override {
    // Tests may end the platform themselves, and then there is nothing left to ask. The message is
    // evaluated only when the expectation fails, so front() is never called on an empty list.
    if (firmware) {
      EXPECT_TRUE(firmware->Misuse().empty()) << firmware->Misuse().front();
    }
  }

  std::optional<DriverBinding> Load(const Bytes& bytes, std::string& error) {
    return LoadDriverImage(*firmware, bytes, "imagegate.efi", error);
  }

  // Read from the loaded-image protocol at each call, so it has a meaning only after a successful
  // Load and follows a platform that is replaced.
  const uint8_t* Base() { return static_cast<const uint8_t*>(firmware->DriverLoadedImage().ImageBase); }

  // Optional, so that a test can end the platform and look at what it released, or start a new
  // one, before the fixture itself goes.
  std::optional<Firmware> firmware{std::in_place};
  PeEditor file{EfiBytes()};
};

TEST_F(DriverImageLoader, LoadsTheDriverAndStartsItWithTheRealLoadedImageValues) {
  // Where the platform says the driver came from: a handle with a protocol no part of the driver reads.
  constexpr EFI_GUID kMarker = {0x5C7B3E2A, 0x1D4F, 0x4B6E, {0x9A, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  EFI_HANDLE device = nullptr;
  int marker = 0;
  firmware->InstallProtocols(&device, {{kMarker, &marker}});
  // Set before the load, so that the comparison below shows the loader left the handle as it found
  // it.
  firmware->DriverLoadedImage().DeviceHandle = device;
  std::string error;
  const std::optional<DriverBinding> binding = Load(file.bytes(), error);
  ASSERT_TRUE(binding) << error;
  EXPECT_EQ(binding->reset, nullptr);

  const EFI_LOADED_IMAGE_PROTOCOL& loaded = firmware->DriverLoadedImage();
  ASSERT_NE(firmware->DriverImage(), nullptr);
  EXPECT_EQ(loaded.ImageBase, firmware->DriverImage()->Mapping().Base());
  EXPECT_EQ(loaded.ImageSize, file.U32(file.SizeOfImage()));
  EXPECT_EQ(loaded.ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded.ImageDataType, EfiBootServicesData);
  EXPECT_EQ(loaded.DeviceHandle, device);
  // A file-path node naming the file, then the end of the path.
  const auto* path = reinterpret_cast<const uint8_t*>(loaded.FilePath);
  ASSERT_NE(path, nullptr);
  const std::u16string name = u"imagegate.efi";
  // A 4-byte node header and the UTF-16 name with its terminator: 13 characters give 4 + 2 * 14 =
  // 32. That fits in the low length byte, so the high byte is compared with 0.
  const uint16_t length = static_cast<uint16_t>(4 + 2 * (name.size() + 1));
  EXPECT_EQ(Bytes(path, path + 4), (Bytes{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(length), 0}));
  EXPECT_EQ(std::memcmp(path + 4, name.c_str(), 2 * (name.size() + 1)), 0);
  EXPECT_EQ(Bytes(path + length, path + length + 4),
            (Bytes{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}));
  // The headers as they are in the file.
  EXPECT_EQ(std::memcmp(Base(), file.bytes().data(), 0x200), 0);

  // The driver must have run before the look-up below, since it is the driver that installs the
  // protocol.
  ASSERT_EQ(firmware->StartDriver(*binding), EFI_SUCCESS);
  void* interface = nullptr;
  ASSERT_EQ(firmware->BootServices()->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface),
            EFI_SUCCESS);
  // The protocol instance and the function it points at are the image's own: the pointer in the
  // instance was fixed up by a DIR64 relocation, so it lands in the mapped .text.
  const auto* instance = static_cast<const uint8_t*>(interface);
  const uint64_t size = loaded.ImageSize;
  EXPECT_TRUE(instance >= Base() && instance < Base() + size);
  const auto function =
      reinterpret_cast<const uint8_t*>(static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(interface)->FileAuthentication);
  const uint32_t text = file.SectionRva(".text");
  EXPECT_TRUE(function >= Base() + text && function < Base() + text + file.U32(file.Section(".text") + 8));
}

TEST_F(DriverImageLoader, GivesEachSubsystemItsMemoryTypesAndKeepsAPathThePlatformSet) {
  const struct {
    uint16_t subsystem;
    EFI_MEMORY_TYPE code;
    EFI_MEMORY_TYPE data;
  } cases[] = {{IMAGE_SUBSYSTEM_EFI_APPLICATION, EfiLoaderCode, EfiLoaderData},
               {IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, EfiBootServicesCode, EfiBootServicesData},
               {IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, EfiRuntimeServicesCode, EfiRuntimeServicesData}};
  // A file-path node of 8 bytes, the header and u"a" with its terminator, then the 4-byte end
  // node. The test compares the pointer, so even an equal copy of the path would fail.
  Bytes path = {MEDIA_DEVICE_PATH,
                MEDIA_FILEPATH_DP,
                8,
                0,
                'a',
                0,
                0,
                0,
                END_DEVICE_PATH_TYPE,
                END_ENTIRE_DEVICE_PATH_SUBTYPE,
                4,
                0};
  for (const auto& c : cases) {
    // A platform holds one image only, so each case needs a new one.
    firmware.reset();
    firmware.emplace();
    firmware->DriverLoadedImage().FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
    file.Set16(file.Subsystem(), c.subsystem);
    std::string error;
    ASSERT_TRUE(Load(file.bytes(), error)) << error;
    EXPECT_EQ(firmware->DriverLoadedImage().ImageCodeType, c.code) << c.subsystem;
    EXPECT_EQ(firmware->DriverLoadedImage().ImageDataType, c.data) << c.subsystem;
    EXPECT_EQ(firmware->DriverLoadedImage().FilePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()));
  }
}

TEST_F(DriverImageLoader, AppliesEveryDir64FixUpAndCopiesNoMoreThanVirtualSize) {
  // .text shrunk in memory to end 16 bytes past the entry point: the code the file still holds
  // after that is not copied.
  const uint64_t text = file.Section(".text");
  // The entry point has to stay inside .text, or the loader would refuse the image. The page end
  // is rounded up: 4660 bytes kept give (4660 + 4095) / 4096 = 2 pages, 8192 bytes.
  const uint32_t kept = file.U32(file.EntryPoint()) - file.SectionRva(".text") + 16;
  const uint32_t pageEnd = (kept + 4095) / 4096 * 4096;
  file.Set32(text + 8, kept);
  std::string error;
  ASSERT_TRUE(Load(file.bytes(), error)) << error;
  const uint8_t* mappedText = Base() + file.SectionRva(".text");
  EXPECT_EQ(std::memcmp(mappedText, file.bytes().data() + file.U32(text + 20), kept), 0);
  EXPECT_EQ(Bytes(mappedText + kept, mappedText + pageEnd), Bytes(pageEnd - kept, 0));
  // The file has bytes other than zero in this range. Without that, the zeros found in memory
  // would not show that copying stopped at the section's size in memory.
  EXPECT_NE(
      Bytes(file.bytes().data() + file.U32(text + 20) + kept, file.bytes().data() + file.U32(text + 20) + pageEnd),
      Bytes(pageEnd - kept, 0));

  // Each DIR64 target holds its linked value moved by the distance from ImageBase to the mapping.
  uint64_t imageBase = 0;
  std::memcpy(&imageBase, file.bytes().data() + file.ImageBase(), 8);
  // Unsigned, so a mapping below ImageBase wraps round and linked + delta still gives the right
  // address.
  const uint64_t delta = reinterpret_cast<uint64_t>(Base()) - imageBase;
  const uint64_t start = file.FirstRelocationBlock();
  const uint64_t end = start + file.U32(file.Directory(5) + 4);
  int fixUps = 0;
  // Each block is an 8-byte header, page RVA and block size, followed by 2-byte entries. The size
  // is what moves the loop on, so the check below also keeps a size of 0 from looping for ever.
  for (uint64_t block = start; block < end; block += file.U32(block + 4)) {
    ASSERT_GE(file.U32(block + 4), 8u);
    for (uint64_t entry = block + 8; entry < block + file.U32(block + 4); entry += 2) {
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA123 in a block
      // for page 0x3000 is a DIR64 fix-up at RVA 0x3123. Other types, such as the padding entry,
      // are passed over.
      if (file.U16(entry) >> 12 != IMAGE_REL_BASED_DIR64) continue;
      const uint32_t rva = file.U32(block) + (file.U16(entry) & 0x0FFF);
      // The file offset of the target, through the section that holds it.
      uint64_t linked = 0;
      for (const char* name : {".rdata", ".data"}) {
        const uint64_t section = file.Section(name);
        const uint32_t va = file.U32(section + 12);
        // All 8 bytes must lie in the part of the section that the file holds, since the linked
        // value is read from there. A target in neither section is compared as if its linked value
        // were 0.
        if (rva >= va && rva + 8 <= va + file.U32(section + 16)) {
          std::memcpy(&linked, file.bytes().data() + file.U32(section + 20) + (rva - va), 8);
        }
      }
      uint64_t mapped = 0;
      std::memcpy(&mapped, Base() + rva, 8);
      EXPECT_EQ(mapped, linked + delta) << "RVA " << rva;
      ++fixUps;
    }
  }
  // Without this an image with no DIR64 entries would pass, as the loop would have compared
  // nothing.
  EXPECT_GT(fixUps, 0);
}

TEST_F(DriverImageLoader, ProtectsEachSectionAndNoPageIsWritableAndExecutable) {
  std::string error;
  ASSERT_TRUE(Load(file.bytes(), error)) << error;
  EXPECT_EQ(PageAccessAt(Base()), "r--");
  const struct {
    const char* section;
    const char* access;
  } expected[] = {{".text", "r-x"}, {".rdata", "r--"}, {".data", "rw-"}, {".physb", "rw-"}, {".reloc", "r--"}};
  for (const auto& e : expected) EXPECT_EQ(PageAccessAt(Base() + file.SectionRva(e.section)), e.access) << e.section;
  for (uint64_t page = 0; page < firmware->DriverLoadedImage().ImageSize; page += 4096) {
    // The read letter is cut off, so "rwx" and "-wx" are both caught. The walk covers the headers
    // and the space between sections too, which the table above does not name.
    EXPECT_NE(PageAccessAt(Base() + page).substr(1), "wx") << "page " << page;
  }
}

// A global, because the hook is a plain function pointer that carries no context.
int spins;
void CountSpin() { ++spins; }

TEST_F(DriverImageLoader, PointsTheMachineSeamAtTheHostsPageAndSpinHook) {
  std::string error;
  ASSERT_TRUE(Load(file.bytes(), error)) << error;
  MachineSeamRecord seam;
  // Copied from the mapped image and not from the file, so it shows the values the load left
  // there.
  std::memcpy(&seam, Base() + file.SectionRva(MACHINE_SEAM_SECTION), sizeof seam);
  EXPECT_EQ(seam.PhysicalMemoryBase, reinterpret_cast<uint64_t>(HostPhysicalPage()));
  ASSERT_NE(seam.SpinWaitHook, nullptr);
  // The image's spin hint reaches the hook the linked driver's reaches, so a halt is seen alike.
  spins = 0;
  SetSpinHook(CountSpin);
  seam.SpinWaitHook();
  // The hook is set outside the fixture and would otherwise stay in place for the tests that
  // follow.
  SetSpinHook(nullptr);
  EXPECT_EQ(spins, 1);
}

// What RecordUnload saw, kept in globals because an unload function receives only the image
// handle. The test sets them before it ends the platform.
Firmware* unloadPlatform;
const void* unloadBase;
bool unloadSawMappedImage;
EFI_HANDLE unloadHandle;
EFI_STATUS EFIAPI RecordUnload(EFI_HANDLE handle) {
  unloadHandle = handle;
  unloadPlatform = &Firmware::Current();
  // Has to be asked during the call: once the platform is gone, nothing tells whether the pages
  // were released before or after Unload ran.
  unloadSawMappedImage = Mapped(unloadBase);
  return EFI_SUCCESS;
}

TEST_F(DriverImageLoader, UnloadRunsAndThePagesAreReleasedWhenThePlatformEnds) {
  std::string error;
  const std::optional<DriverBinding> binding = Load(file.bytes(), error);
  ASSERT_TRUE(binding) << error;
  ASSERT_EQ(firmware->StartDriver(*binding), EFI_SUCCESS);
  unloadBase = Base();
  unloadHandle = nullptr;
  unloadPlatform = nullptr;
  unloadSawMappedImage = false;
  // As a driver with an unload function sets it in its entry point.
  firmware->DriverLoadedImage().Unload = RecordUnload;
  // Taken while the platform exists. After the reset the pointer is only compared, never followed.
  const EFI_HANDLE handle = firmware->DriverImageHandle();
  const Firmware* platform = &*firmware;
  EXPECT_TRUE(Mapped(unloadBase));
  // Ending the platform must call Unload first and release the pages second, since the unload
  // function is normally code in those pages.
  firmware.reset();
  EXPECT_EQ(unloadHandle, handle);
  EXPECT_EQ(unloadPlatform, platform);  // still there when Unload ran
  EXPECT_TRUE(unloadSawMappedImage);
  EXPECT_FALSE(Mapped(unloadBase));
}

TEST_F(DriverImageLoader, APlatformHoldsOneImageAndAMissingFileIsNamed) {
  std::string error;
  ASSERT_TRUE(Load(file.bytes(), error)) << error;
  EXPECT_FALSE(Load(file.bytes(), error));
  EXPECT_NE(error.find("already holds"), std::string::npos) << error;
  // A new platform, so that the refusal comes from the missing file and not from the image already
  // held.
  firmware.reset();
  firmware.emplace();
  EXPECT_FALSE(LoadDriverImageFile(*firmware, "/nonexistent/driver.efi", error));
  EXPECT_NE(error.find("/nonexistent/driver.efi: No such file or directory"), std::string::npos) << error;
}

struct Corruption {
  const char* name;
  // Changes the fixture's own copy of the image, which each test instance reads anew, so that
  // cases do not add up.
  std::function<void(PeEditor&)> edit;
  const char* message;  // a part of the refusal
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would print the bytes of the struct.
void PrintTo(const Corruption& c, std::ostream* out) { *out << c.name; }

class CorruptedImage : public DriverImageLoader, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptedImage, IsRefusedWithAMessageSayingWhatIsWrong) {
  const Corruption& c = GetParam();
  c.edit(file);
  std::string error;
  EXPECT_FALSE(Load(file.bytes(), error));
  // The text matters as much as the refusal: an edit that trips some other check would also be
  // refused, but with a different message.
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  // Nothing of the refused image stays with the platform.
  EXPECT_EQ(firmware->DriverImage(), nullptr);
  EXPECT_EQ(firmware->DriverLoadedImage().ImageBase, nullptr);
  EXPECT_EQ(firmware->DriverLoadedImage().FilePath, nullptr);
}

// Each case starts from the good image and makes one kind of damage. A new case must leave alone
// whatever the loader checks earlier, or that check answers first and the message does not match.
const Corruption kCorruptions[] = {
    {"TruncatedInTheHeaders", [](PeEditor& pe) { pe.bytes().resize(0x30); }, "no DOS header"},
    {"TruncatedInTheSections", [](PeEditor& pe) { pe.bytes().resize(pe.bytes().size() / 2); },
     "lies past the end of the file"},
    {"NotX64", [](PeEditor& pe) { pe.Set16(pe.Machine(), 0x014C); }, "machine ia32 (0x14C) is not x64"},
    {"NotPe32Plus", [](PeEditor& pe) { pe.Set16(pe.Magic(), 0x010B); }, "is not PE32+"},
    {"NotAnEfiSubsystem", [](PeEditor& pe) { pe.Set16(pe.Subsystem(), 3); }, "subsystem 3 is not an EFI"},
    {"SectionTablePastTheHeaders", [](PeEditor& pe) { pe.Set16(pe.SectionCount(), 200); },
     "does not lie inside SizeOfHeaders"},
    {"SectionPastTheEndOfTheFile",
     [](PeEditor& pe) { pe.Set32(pe.Section(".rdata") + 20, static_cast<uint32_t>(pe.bytes().size())); },
     "section 1 (.rdata) raw data"},
    {"SectionPastSizeOfImage", [](PeEditor& pe) { pe.Set32(pe.Section(".reloc") + 8, 0x100000); },
     "extends past SizeOfImage"},
    {"OverlappingSections", [](PeEditor& pe) { pe.Set32(pe.Section(".rdata") + 12, pe.SectionRva(".text")); },
     "overlaps the headers or the section before it"},
    {"MisalignedSection", [](PeEditor& pe) { pe.Set32(pe.Section(".data") + 12, pe.SectionRva(".data") + 0x10); },
     "is not aligned to SectionAlignment"},
    {"SubPageSectionAlignment", [](PeEditor& pe) { pe.Set32(pe.SectionAlignment(), 0x200); }, "SectionAlignment 0x200"},
    {"WritableCode", [](PeEditor& pe) { pe.Set32(pe.Section(".text") + 36, 0xE0000020); },
     "(.text) is both writable and executable"},
    {"EntryPointOutsideCode", [](PeEditor& pe) { pe.Set32(pe.EntryPoint(), pe.SectionRva(".data")); },
     "is not inside an executable section"},
    {"ImportsAdded",
     [](PeEditor& pe) {
       // The directory gets an RVA inside a real section and a size other than zero, so that it is
       // its presence that is refused and not where it lies.
       pe.Set32(pe.Directory(1), pe.SectionRva(".rdata"));
       pe.Set32(pe.Directory(1) + 4, 40);
     },
     "has an import directory"},
    {"RelocationBlockSizeBelowItsHeader", [](PeEditor& pe) { pe.Set32(pe.FirstRelocationBlock() + 4, 6); },
     "gives SizeOfBlock 0x6"},
    {"RelocationBlockPastTheDirectory", [](PeEditor& pe) { pe.Set32(pe.FirstRelocationBlock() + 4, 0x1000); },
     "past the directory's end"},
    {"RelocationTypeOtherThanDir64",
     [](PeEditor& pe) {
       const uint64_t entry = pe.FirstRelocationBlock() + 8;
       // Only the type changes and the page offset is kept: 0xA123 becomes 0x3123, so the target
       // itself stays valid.
       pe.Set16(entry, static_cast<uint16_t>(0x3000 | (pe.U16(entry) & 0x0FFF)));
     },
     "relocation type 3"},
    {"RelocationTargetOutsideTheImage", [](PeEditor& pe) { pe.Set32(pe.FirstRelocationBlock(), 0x7FFFF000); },
     "outside the image"},
    {"RelocationDirectoryPastSizeOfImage", [](PeEditor& pe) { pe.Set32(pe.Directory(5) + 4, 0x100000); },
     "base relocation directory"},
    {"NoMachineSeam", [](PeEditor& pe) { std::memcpy(pe.bytes().data() + pe.Section(".physb"), ".other\0", 8); },
     "no .physb section"},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique, so a new case's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Images, CorruptedImage, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace imagegate::testing
