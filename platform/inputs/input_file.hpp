// SPDX-License-Identifier: MIT
// Every file the host side reads comes through here: only regular files are opened for their
// bytes, each kind of input is held to a size ceiling that fits it, and every refusal gives the
// real reason (errno's words, or what the path is instead of a file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagegate {

enum class InputKind {
  Image,             // an EFI image judged or digested: read whole when small, otherwise mapped
  Database,          // signature lists, a signed update, a certificate or an efivarfs database file
  Variable,          // any other efivarfs variable file
  Scenario,          // a boot scenario (JSON)
  ScenarioFile,      // a file a scenario names: held in memory by the simulated device it feeds
  DriverImage,       // an imagegate.efi given to --driver
  StandardInputImage,  // an image read from standard input ("-"), which cannot be mapped
  PciRom,            // a PCI device's expansion ROM, as sysfs shows it, or a copy of one
  SysfsAttribute,    // a sysfs attribute file such as a PCI device's "vendor"
  HostFile,          // a small file of a machine's tree: /etc/hostname, /proc/mounts
  EspFile,           // a file of an EFI system partition, copied as it is
};

// The largest input of the kind, in bytes, and its name in a refusal.
uint64_t InputCeiling(InputKind kind);
const char* InputKindName(InputKind kind);

// "1 MiB", "64 GiB": a ceiling in words.
std::string ByteSizeText(uint64_t bytes);

// A regular file opened for reading, closed when the object goes.
class InputFile {
 public:
  // Nothing, with reason ("is a directory", "Permission denied", "is 40 MiB, over the ..."), when
  // the path cannot be opened, is not a regular file or is over the kind's ceiling. A FIFO is
  // refused without waiting for a writer.
  static std::optional<InputFile> Open(const std::string& path, InputKind kind, std::string* reason);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int Descriptor() const { return descriptor_; }
  uint64_t Size() const { return size_; }

 private:
  InputFile(int descriptor, uint64_t size) : descriptor_(descriptor), size_(size) {}
  int descriptor_ = -1;
  uint64_t size_ = 0;
};

// The whole file, for the kinds held in memory. "-" is standard input when allowStandardInput is
// set, read to its end within the same ceiling. False with the reason alone (the caller names the
// path): the open's refusal, a read error, or more bytes than the ceiling.
bool ReadInputFile(const std::string& path, InputKind kind, std::vector<uint8_t>* bytes, std::string* reason,
                   bool allowStandardInput = false);

// Whether the path exists at all (a dangling symbolic link counts as missing), for the inputs
// that are optional, such as a variable the machine does not have. Other failures, such as a
// folder that cannot be searched, are not "missing": they come back from Open with their reason.
bool InputMissing(const std::string& path);

// The standard-input name.
inline constexpr const char* STANDARD_INPUT_NAME = "-";

// Writes a whole output file (created, or emptied first). False with the reason alone.
bool WriteOutputFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* reason);

}  // namespace imagegate
