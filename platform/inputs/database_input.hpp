// SPDX-License-Identifier: MIT
// Reads what a user gives for a signature database ("db", "dbx", "dbt") into the bytes of the
// variable's value: signature lists as efitools writes them, a signed update, an efivarfs file,
// X.509 certificates in DER or PEM, or a literal digest. The format is told from the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

enum class DatabaseInputFormat {
  SignatureLists,   // a raw sequence of EFI_SIGNATURE_LISTs (an .esl file)
  Authenticated,    // EFI_VARIABLE_AUTHENTICATION_2, then the lists (an .auth file)
  EfivarfsFile,     // 4 attribute bytes, then the lists
  DerCertificate,   // one X.509 certificate in DER
  PemCertificates,  // one or more PEM certificate blocks
  DigestLiteral,    // sha256:HEX, sha384:HEX or sha512:HEX
};

// A short name for the format, as the command line prints it.
const char* DatabaseInputFormatName(DatabaseInputFormat format);

struct DatabaseInput {
  DatabaseInputFormat format = DatabaseInputFormat::SignatureLists;
  std::vector<uint8_t> value;  // the signature lists, back to back
  uint32_t attributes = 0;     // of an efivarfs file; 0 for the other formats
  std::vector<uint8_t> file;   // the file's bytes as they were read; empty for a digest literal
};

// Where signature lists come from. A file of lists is held to entries of exactly their type's
// size; a machine's variable (an efivarfs file) is taken as the firmware holds it, and a list
// whose SignatureSize is not its type's is left to the driver, which judges it by its own rule
// (driver/verify/fixed_size_entries.hpp).
enum class SignatureListsSource { File, MachineVariable };

// Checks that bytes are a sequence of well formed signature lists that adds up exactly to size
// (an empty sequence is well formed). Returns "" or what is wrong, with the offset of the list
// counted from base (where the bytes start in their file).
std::string SignatureListsProblem(const uint8_t* bytes, size_t size, size_t base = 0,
                                  SignatureListsSource source = SignatureListsSource::File);

// Reads one command-line argument: a digest literal, or a file in any of the formats above.
// Lists built from certificates and literals carry DEFAULT_SIGNATURE_OWNER. Returns false with a message that names the argument and what is wrong in it.
// With allowStandardInput, "-" is standard input.
bool ReadDatabaseInput(const std::string& argument, DatabaseInput* input, std::string* error,
                       bool allowStandardInput = false);

// The same detection over bytes already read; name is used in the messages.
bool ParseDatabaseInput(const std::string& name, const std::vector<uint8_t>& bytes, DatabaseInput* input,
                        std::string* error);

// What bytes given where an EFI image belongs are when they are a whole database input ("an X.509
// certificate", "signature lists", ...), or nullptr: an image, or anything else, is judged as an
// image. Bytes over the ceiling of a database file are never one.
const char* DatabaseInputGivenAsImage(const uint8_t* bytes, size_t size);

// Reads each argument in turn and concatenates their lists in order, as several --db (or --dbx,
// --dbt) options give one variable. Stops at the first argument that cannot be read. With each,
// every input read is kept there too, in order.
bool ReadDatabaseInputs(const std::vector<std::string>& arguments, std::vector<uint8_t>* value, std::string* error,
                        std::vector<DatabaseInput>* each = nullptr);

}  // namespace imagegate
