// SPDX-License-Identifier: MIT
// The command line's signature-database inputs over arbitrary bytes: format detection through
// ParseDatabaseInput (signature lists, an EFI_VARIABLE_AUTHENTICATION_2 update, an efivarfs
// file, DER and PEM certificates) and digest literals through ReadDatabaseInput. Whatever is
// accepted must be well formed signature lists, since it becomes a variable's value as it stands;
// whatever is refused must say why, naming the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/inputs/database_input.hpp"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsDigestLiteral(const std::string& text) {
  for (const char* prefix : {"sha256:", "sha384:", "sha512:"}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  // Both callers' checks agree: the lists check of the bytes themselves never reads outside them.
  const std::string problem = imagegate::SignatureListsProblem(bytes.data(), bytes.size());

  imagegate::DatabaseInput input;
  std::string error;
  const std::string text(bytes.begin(), bytes.end());
  // Only literals go through ReadDatabaseInput: any other argument would be opened as a file.
  const bool accepted = IsDigestLiteral(text) ? imagegate::ReadDatabaseInput(text, &input, &error)
                                              : imagegate::ParseDatabaseInput("input", bytes, &input, &error);
  if (accepted) {
    Require(error.empty());
    // A machine's variable may hold lists whose SignatureSize is not their type's: the driver judges them.
    const imagegate::SignatureListsSource source = input.format == imagegate::DatabaseInputFormat::EfivarfsFile
                                                       ? imagegate::SignatureListsSource::MachineVariable
                                                       : imagegate::SignatureListsSource::File;
    Require(imagegate::SignatureListsProblem(input.value.data(), input.value.size(), 0, source).empty());
    if (input.format == imagegate::DatabaseInputFormat::SignatureLists) Require(problem.empty() && input.value == bytes);
  } else {
    Require(!error.empty());
  }
  return 0;
}
