// SPDX-License-Identifier: MIT
// The firmware volume double: sections from a table, allocated from the platform's pool as a
// real volume allocates them, and a header mapped into the host's simulated physical memory,
// standing for the volume in flash.
#include "firmware_volume_double.hpp"

#include <cstring>

#include "driver/include/guids.hpp"
#include "platform/dxe/host_machine.hpp"

namespace imagegate {

namespace {

// The addresses doubles choose for themselves: above 4 GiB, where no ROM area of a test lies,
// one apart from the next.
constexpr EFI_PHYSICAL_ADDRESS OWN_ADDRESS_BASE = 0x100000000ULL;
constexpr EFI_PHYSICAL_ADDRESS OWN_ADDRESS_STEP = 0x100000;
EFI_PHYSICAL_ADDRESS nextOwnAddress = OWN_ADDRESS_BASE;

std::vector<uint8_t> GuidBytes(const EFI_GUID& guid) {
  std::vector<uint8_t> bytes(sizeof guid);
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

}  // namespace

FirmwareVolumeDouble::FirmwareVolumeDouble(FirmwareVolumeSpec spec)
    : spec_(std::move(spec)),
      devicePath_(spec_.devicePath),
      header_(std::make_unique<EFI_FIRMWARE_VOLUME_HEADER>()),
      address_(spec_.physicalAddress) {
  if (address_ == 0) {
    address_ = nextOwnAddress;
    nextOwnAddress += OWN_ADDRESS_STEP;
  }
  std::memset(header_.get(), 0, sizeof *header_);
  header_->FvLength = spec_.fvLength;
  header_->Signature = EFI_FVH_SIGNATURE;
  header_->HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  header_->Revision = 2;
  std::memset(&volume2_, 0, sizeof volume2_);
  volume2_.protocol.ReadSection = ReadSectionThunk;
  volume2_.protocol.KeySize = 16;
  volume2_.protocol.ParentHandle = spec_.parent;
  volume2_.owner = this;
  std::memset(&block_, 0, sizeof block_);
  block_.protocol.GetPhysicalAddress = GetPhysicalAddressThunk;
  block_.protocol.ParentHandle = spec_.parent;
  block_.owner = this;
  if (spec_.headerInMemory) MapPhysicalRange(address_, header_.get(), sizeof *header_);
}

FirmwareVolumeDouble::~FirmwareVolumeDouble() {
  if (spec_.headerInMemory) UnmapPhysicalRange(address_, header_.get());
}

void FirmwareVolumeDouble::AddSection(const EFI_GUID& file, EFI_SECTION_TYPE type, std::vector<uint8_t> data,
                                      UINTN instance) {
  sections_[SectionKey{GuidBytes(file), type, instance}] = std::move(data);
}

EFI_HANDLE FirmwareVolumeDouble::Install(Firmware& firmware) {
  std::vector<ProtocolInstance> instances;
  if (!devicePath_.empty()) instances.push_back({EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data()});
  if (spec_.blockProtocol) instances.push_back({EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &block_.protocol});
  // The volume protocol goes last, so that a notification on it finds the others in place.
  firmware.InstallProtocols(&handle_, instances);
  firmware.InstallProtocols(&handle_, {{EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume2_.protocol}});
  return handle_;
}

EFI_STATUS EFIAPI FirmwareVolumeDouble::ReadSectionThunk(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                         const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType,
                                                         UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                                         UINT32* AuthenticationStatus) {
  auto* self = reinterpret_cast<const Volume2*>(This)->owner;
  ++self->readSectionCalls_;
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A counted fault-injection call: flash that cannot be read.
  if (Firmware::Current().Faults().NextCallFails()) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(self->readStatus_)) return self->readStatus_;
  const auto found = self->sections_.find(SectionKey{GuidBytes(*NameGuid), SectionType, SectionInstance});
  if (found == self->sections_.end()) return EFI_NOT_FOUND;
  const std::vector<uint8_t>& data = found->second;
  if (*Buffer == nullptr) {
    // The caller asked the volume to allocate: the buffer is pool memory the caller frees.
    if (EFI_ERROR(Firmware::Current().PoolServices().Allocate(EfiBootServicesData, data.size(), Buffer))) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else if (*BufferSize < data.size()) {
    *BufferSize = data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!data.empty()) std::memcpy(*Buffer, data.data(), data.size());
  *BufferSize = data.size();
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumeDouble::GetPhysicalAddressThunk(const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This,
                                                                EFI_PHYSICAL_ADDRESS* Address) {
  auto* self = reinterpret_cast<const Block*>(This)->owner;
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(self->spec_.physicalAddressStatus)) return self->spec_.physicalAddressStatus;
  *Address = self->Address();
  return EFI_SUCCESS;
}

}  // namespace imagegate
