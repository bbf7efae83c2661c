// Starts the linked driver, lists the handles and protocols it installed and its handler table,
// and makes one request through each security protocol as the DXE core would.
#include "demo_command.hpp"

#include <cstdio>
#include <iostream>
#include <set>

#include "driver/dispatch/handler_table.hpp"
#include "driver/include/guids.hpp"
#include "firmware.hpp"
#include "guid_names.hpp"
#include "status_names.hpp"

namespace imagegate {

namespace {

std::string Hex32(UINT32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// PciRoot(0x0)/Pci(0x1F,0x2)/HD(...) is beyond the point here: a one-node path with a file name.
struct SamplePath {
  EFI_DEVICE_PATH_PROTOCOL file;
  char16_t name[14];
  EFI_DEVICE_PATH_PROTOCOL end;
};

}  // namespace

int RunDemo(std::ostream& out, const DriverChoice& driver) {
  Firmware firmware;
  std::set<EFI_HANDLE> before;
  for (EFI_HANDLE handle : firmware.Protocols().Handles()) before.insert(handle);

  std::string error;
  const std::optional<StartedDriver> run = StartChosenDriver(firmware, driver, error);
  if (!run) {
    std::cerr << "imagegate: " << error << "\n";
    return 2;
  }
  const EFI_STATUS started = run->status;
  out << "driver: " << DriverIdentityText(run->identity) << "\n";
  out << "imagegate driver started in the simulated DXE platform: " << StatusName(started) << "\n";

  int number = 0;
  for (EFI_HANDLE handle : firmware.Protocols().Handles()) {
    if (before.count(handle) != 0) continue;
    out << "installed on new handle " << ++number << ":";
    for (const ProtocolInstance& instance : firmware.Protocols().ProtocolsOn(handle)) {
      out << " " << GuidName(instance.protocol);
    }
    out << "\n";
  }

  // A loaded image keeps its handler table inside it; only the built-in driver's can be shown.
  if (driver.file.empty()) {
    out << "security handler table: " << SecurityHandlerTable.Count << " rows, " << SecurityHandlerTable.MeasureCount
        << " for measurement\n";
    for (UINT32 row = 0; row < SecurityHandlerTable.Count; ++row) {
      out << "  row " << row << ": mask " << Hex32(SecurityHandlerTable.Entries[row].OperationMask) << "\n";
    }
  }

  SamplePath path = {{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(char16_t[14]), 0}},
                     u"\\EFI\\BOOTX64",
                     {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  const auto* file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(&path);
  static_assert(sizeof(SamplePath) == 4 + 28 + 4);

  void* interface = nullptr;
  firmware.BootServices()->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface);
  if (auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(interface)) {
    UINT8 image[2] = {'M', 'Z'};
    out << "FileAuthentication(\\EFI\\BOOTX64, 2-byte buffer): "
        << StatusName(security2->FileAuthentication(security2, file, image, sizeof image, FALSE)) << "\n";
    out << "FileAuthentication(no path, no buffer): "
        << StatusName(security2->FileAuthentication(security2, nullptr, nullptr, 0, FALSE)) << "\n";
  }
  firmware.BootServices()->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &interface);
  if (auto* security = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(interface)) {
    out << "FileAuthenticationState(0, \\EFI\\BOOTX64): "
        << StatusName(security->FileAuthenticationState(security, 0, file)) << "\n";
  }
  return EFI_ERROR(started) ? 1 : 0;
}

}  // namespace imagegate
