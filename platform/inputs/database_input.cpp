// SPDX-License-Identifier: MIT
// Format detection for signature-database inputs. Each format is tried in turn; when none fits,
// the message describes the one the bytes look most like, so the user learns what is wrong
// rather than only that the file was refused.
#include "database_input.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "driver/include/bytes.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "driver/include/pe_image.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/include/uefi_tables.hpp"
#include "driver/verify/fixed_size_entries.hpp"
#include "driver/verify/image_headers.hpp"
#include "hex_text.hpp"
#include "input_file.hpp"
#include "option_rom.hpp"
#include "signature_list_builder.hpp"

namespace imagegate {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t LIST_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
constexpr size_t OWNER_SIZE = sizeof(EFI_SIGNATURE_DATA);
constexpr size_t ATTRIBUTES_SIZE = 4;
// The attribute bits a variable can carry (UEFI Specification, GetVariable); efivarfs shows them
// as stored.
constexpr uint32_t KNOWN_ATTRIBUTES = 0xFF;

EFI_GUID TypeAt(const uint8_t* at) {
  EFI_GUID type;
  CopyBytes(&type, at, sizeof type);
  return type;
}

// A type of the UEFI Specification's signature lists: certificates, or a fixed-size type.
bool IsKnownType(const uint8_t* at) {
  const EFI_GUID type = TypeAt(at);
  return CompareGuid(type, EFI_CERT_X509_GUID) || FixedSignatureDataSize(type) != 0;
}

// What the driver does with a list whose SignatureSize is not its type's, by the rule it reads
// such lists with.
std::string WhatFirmwareDoesWith(const EFI_GUID& type, uint32_t signatureSize) {
  const std::string elsewhere = "in db or dbt it would match none of its entries";
  if (EntriesTooSmallForType(type, signatureSize)) {
    return "in dbx firmware would take the list as malformed and refuse every image; " + elsewhere;
  }
  return "in dbx firmware would match each entry by its first " +
         std::to_string(MatchedSignatureDataSize(type, signatureSize, true)) + " bytes after the owner GUID; " +
         elsewhere;
}

// base is where bytes start in the file, so that offsets in the message are the file's own.
std::string ListsProblemAt(const uint8_t* bytes, size_t size, size_t base, SignatureListsSource source) {
  size_t offset = 0;
  while (offset < size) {
    const size_t remaining = size - offset;
    const std::string where = "the signature list at offset " + HexText(base + offset);
    if (remaining < LIST_HEADER_SIZE) {
      return std::to_string(remaining) + " bytes at offset " + HexText(base + offset) +
             " are too few for a signature list header (28 bytes)";
    }
    const uint8_t* list = bytes + offset;
    const uint32_t listSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
    const uint32_t headerSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize));
    const uint32_t signatureSize = ReadU32(list + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
    if (listSize > remaining) {
      return where + " is " + std::to_string(listSize) + " bytes long (SignatureListSize), but only " +
             std::to_string(remaining) + " bytes remain";
    }
    if (listSize < LIST_HEADER_SIZE || headerSize > listSize - LIST_HEADER_SIZE) {
      return where + " has SignatureListSize " + std::to_string(listSize) + ", too small for its header and " +
             std::to_string(headerSize) + " bytes of SignatureHeaderSize";
    }
    if (signatureSize < OWNER_SIZE) {
      return where + " has SignatureSize " + std::to_string(signatureSize) + ", smaller than an owner GUID";
    }
    const size_t entryBytes = listSize - LIST_HEADER_SIZE - headerSize;
    if (entryBytes % signatureSize != 0) {
      return where + " holds " + std::to_string(entryBytes) + " bytes of entries, not a whole number of " +
             std::to_string(signatureSize) + "-byte entries (SignatureSize)";
    }
    const EFI_GUID type = TypeAt(list);
    const UINT64 fixed = FixedSignatureDataSize(type);
    if (source == SignatureListsSource::File && fixed != 0 && fixed + OWNER_SIZE != signatureSize) {
      return where + " has SignatureSize " + std::to_string(signatureSize) + ", but entries of its type are " +
             std::to_string(fixed + OWNER_SIZE) + " bytes (" + WhatFirmwareDoesWith(type, signatureSize) + ")";
    }
    offset += listSize;
  }
  return "";
}

// An image given where a database belongs is named as one: read as lists, its fault would only
// puzzle the user.
const char* ImageKind(const uint8_t* bytes, size_t size) {
  if (FindPeHeader(bytes, size) != nullptr) return "PE";
  if (size >= TE_HEADER_SIZE && ReadU16(bytes) == TE_SIGNATURE) return "TE";
  return nullptr;
}

bool PlausibleAttributes(uint32_t attributes) {
  return (attributes & ~KNOWN_ATTRIBUTES) == 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
}

// The DER length of the SEQUENCE at bytes, header included, or 0 when it is not one.
size_t DerSequenceSize(const uint8_t* bytes, size_t size) {
  if (size < 2 || bytes[0] != 0x30) return 0;
  if (bytes[1] < 0x80) return 2 + size_t{bytes[1]};
  const size_t count = bytes[1] & 0x7F;
  if (count == 0 || count > 4 || size < 2 + count) return 0;
  size_t length = 0;
  for (size_t index = 0; index < count; ++index) length = (length << 8) | bytes[2 + index];
  return 2 + count + length;
}

struct AuthenticationHeader {
  bool present = false;  // the WIN_CERTIFICATE_UEFI_GUID fields say this is an update
  std::string problem;   // "" when the header and the lists after it are sound
  size_t listsOffset = 0;
};

AuthenticationHeader ReadAuthenticationHeader(const Bytes& bytes) {
  AuthenticationHeader header;
  constexpr size_t certificate = offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo);
  if (bytes.size() < sizeof(EFI_VARIABLE_AUTHENTICATION_2)) return header;
  const uint8_t* at = bytes.data() + certificate;
  EFI_GUID certType;
  CopyBytes(&certType, at + offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType), sizeof certType);
  if (ReadU16(at + offsetof(WIN_CERTIFICATE, wRevision)) != WIN_CERT_REVISION_2_0 ||
      ReadU16(at + offsetof(WIN_CERTIFICATE, wCertificateType)) != WIN_CERT_TYPE_EFI_GUID ||
      !CompareGuid(certType, EFI_CERT_TYPE_PKCS7_GUID)) {
    return header;
  }
  header.present = true;
  const uint32_t length = ReadU32(at + offsetof(WIN_CERTIFICATE, dwLength));
  if (length < sizeof(WIN_CERTIFICATE_UEFI_GUID) || !RangeWithin(certificate, length, bytes.size())) {
    header.problem = "its WIN_CERTIFICATE_UEFI_GUID has dwLength " + std::to_string(length) +
                     ", which does not fit between its 24-byte header and the end of the file";
    return header;
  }
  const size_t pkcs7 = certificate + sizeof(WIN_CERTIFICATE_UEFI_GUID);
  const size_t pkcs7Size = length - sizeof(WIN_CERTIFICATE_UEFI_GUID);
  const size_t sequence = DerSequenceSize(bytes.data() + pkcs7, pkcs7Size);
  if (sequence == 0 || sequence > pkcs7Size) {
    header.problem = "the " + std::to_string(pkcs7Size) +
                     " PKCS#7 bytes of its WIN_CERTIFICATE_UEFI_GUID are not a DER SEQUENCE that fits in dwLength";
    return header;
  }
  header.listsOffset = certificate + length;
  header.problem = ListsProblemAt(bytes.data() + header.listsOffset, bytes.size() - header.listsOffset,
                                  header.listsOffset, SignatureListsSource::File);
  return header;
}

std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(" (") + reason + ")" : "";
}

// One certificate's DER as the file holds it; false when the bytes are not exactly one.
bool ReadDerCertificate(const uint8_t* bytes, size_t size, size_t* used) {
  const unsigned char* at = bytes;
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
  if (certificate == nullptr) return false;
  X509_free(certificate);
  *used = static_cast<size_t>(at - bytes);
  return true;
}

bool ReadPemCertificates(const Bytes& bytes, std::vector<Bytes>* certificates, std::string* problem) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    *problem = "is too large for a PEM file";
    return false;
  }
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) {
    *problem = "could not be read by OpenSSL" + OpenSslReason();
    return false;
  }
  ERR_clear_error();
  for (int block = 1;; ++block) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      const bool ended = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE && block > 1;
      if (!ended) *problem = "PEM block " + std::to_string(block) + " cannot be decoded" + OpenSslReason();
      ERR_clear_error();
      break;
    }
    const std::string label = name;
    size_t used = 0;
    bool sound = false;
    if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
      // A trusted certificate carries OpenSSL's trust settings after the certificate itself.
      sound = ReadDerCertificate(data, static_cast<size_t>(length), &used) &&
              (used == static_cast<size_t>(length) || label == "TRUSTED CERTIFICATE");
      if (sound) {
        certificates->emplace_back(data, data + used);
      } else {
        *problem = "PEM block " + std::to_string(block) + " (" + label + ") is not an X.509 certificate" +
                   OpenSslReason();
      }
    } else {
      *problem = "PEM block " + std::to_string(block) + " is " + label + ", not a CERTIFICATE";
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!sound) break;
  }
  BIO_free(bio);
  return problem->empty();
}

bool ContainsPemStart(const Bytes& bytes) {
  static constexpr char START[] = "-----BEGIN ";
  return std::search(bytes.begin(), bytes.end(), START, START + sizeof START - 1) != bytes.end();
}

bool Refuse(const std::string& name, const std::string& problem, std::string* error) {
  *error = name + ": " + problem;
  return false;
}

struct DigestLiteral {
  const char* prefix;
  const EFI_GUID* type;
  size_t size;
};
constexpr DigestLiteral DIGEST_LITERALS[] = {
    {"sha256:", &EFI_CERT_SHA256_GUID, 32},
    {"sha384:", &EFI_CERT_SHA384_GUID, 48},
    {"sha512:", &EFI_CERT_SHA512_GUID, 64},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseDigestLiteral(const std::string& argument, const DigestLiteral& literal, DatabaseInput* input,
                        std::string* error) {
  const std::string hex = argument.substr(std::strlen(literal.prefix));
  const std::string algorithm(literal.prefix, std::strlen(literal.prefix) - 1);
  Bytes digest;
  for (size_t index = 0; index < hex.size(); ++index) {
    if (HexDigit(hex[index]) < 0) {
      return Refuse(argument, "'" + hex.substr(index, 1) + "' at position " + std::to_string(index + 1) +
                                  " of the digest is not a hex digit",
                    error);
    }
  }
  if (hex.size() != literal.size * 2) {
    return Refuse(argument, "a " + algorithm + " digest is " + std::to_string(literal.size) + " bytes (" +
                                std::to_string(literal.size * 2) + " hex digits), this one has " +
                                std::to_string(hex.size()) + " hex digits",
                  error);
  }
  for (size_t index = 0; index < hex.size(); index += 2) {
    digest.push_back(static_cast<uint8_t>(HexDigit(hex[index]) * 16 + HexDigit(hex[index + 1])));
  }
  input->format = DatabaseInputFormat::DigestLiteral;
  input->value = BuildSignatureListBytes(*literal.type, {digest}, static_cast<uint32_t>(literal.size));
  input->attributes = 0;
  return true;
}

}  // namespace

const char* DatabaseInputFormatName(DatabaseInputFormat format) {
  switch (format) {
    case DatabaseInputFormat::SignatureLists:
      return "signature lists";
    case DatabaseInputFormat::Authenticated:
      return "EFI_VARIABLE_AUTHENTICATION_2 update";
    case DatabaseInputFormat::EfivarfsFile:
      return "efivarfs variable";
    case DatabaseInputFormat::DerCertificate:
      return "X.509 certificate (DER)";
    case DatabaseInputFormat::PemCertificates:
      return "X.509 certificates (PEM)";
    case DatabaseInputFormat::DigestLiteral:
      return "digest";
  }
  return "unknown";
}

std::string SignatureListsProblem(const uint8_t* bytes, size_t size, size_t base, SignatureListsSource source) {
  return ListsProblemAt(bytes, size, base, source);
}

bool ParseDatabaseInput(const std::string& name, const std::vector<uint8_t>& bytes, DatabaseInput* input,
                        std::string* error) {
  *input = DatabaseInput{};
  if (bytes.empty()) return Refuse(name, "is empty (0 bytes)", error);

  const std::string listsProblem = SignatureListsProblem(bytes.data(), bytes.size());
  if (listsProblem.empty()) {
    input->format = DatabaseInputFormat::SignatureLists;
    input->value = bytes;
    return true;
  }
  if (const char* kind = ImageKind(bytes.data(), bytes.size())) {
    return Refuse(name, std::string("is an EFI (") + kind + ") image, not a signature database", error);
  }
  if (IsPciExpansionRom(bytes.data(), bytes.size())) {
    return Refuse(name, "is a PCI expansion ROM, not a signature database", error);
  }

  const AuthenticationHeader authentication = ReadAuthenticationHeader(bytes);
  if (authentication.present) {
    if (!authentication.problem.empty()) {
      return Refuse(name, "as an EFI_VARIABLE_AUTHENTICATION_2 update: " + authentication.problem, error);
    }
    input->format = DatabaseInputFormat::Authenticated;
    input->value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(authentication.listsOffset), bytes.end());
    return true;
  }

  if (ContainsPemStart(bytes)) {
    std::vector<Bytes> certificates;
    std::string problem;
    if (!ReadPemCertificates(bytes, &certificates, &problem)) return Refuse(name, problem, error);
    input->format = DatabaseInputFormat::PemCertificates;
    for (const Bytes& certificate : certificates) {
      const Bytes list = BuildCertificateListBytes(certificate);
      input->value.insert(input->value.end(), list.begin(), list.end());
    }
    return true;
  }

  const size_t derSize = DerSequenceSize(bytes.data(), bytes.size());
  size_t used = 0;
  if (ReadDerCertificate(bytes.data(), bytes.size(), &used)) {
    if (used != bytes.size()) {
      return Refuse(name, "holds an X.509 certificate of " + std::to_string(used) + " bytes, then " +
                              std::to_string(bytes.size() - used) + " bytes more",
                    error);
    }
    input->format = DatabaseInputFormat::DerCertificate;
    input->value = BuildCertificateListBytes(bytes);
    return true;
  }
  const std::string derReason = OpenSslReason();
  if (derSize == bytes.size()) {
    return Refuse(name, "is one DER object, but not an X.509 certificate" + derReason, error);
  }

  const bool efivarfsShaped = bytes.size() >= ATTRIBUTES_SIZE && PlausibleAttributes(ReadU32(bytes.data()));
  if (efivarfsShaped) {
    const std::string problem = ListsProblemAt(bytes.data() + ATTRIBUTES_SIZE, bytes.size() - ATTRIBUTES_SIZE,
                                               ATTRIBUTES_SIZE, SignatureListsSource::MachineVariable);
    if (problem.empty()) {
      input->format = DatabaseInputFormat::EfivarfsFile;
      input->attributes = ReadU32(bytes.data());
      input->value.assign(bytes.begin() + ATTRIBUTES_SIZE, bytes.end());
      return true;
    }
    if (bytes.size() >= ATTRIBUTES_SIZE + sizeof(EFI_GUID) && IsKnownType(bytes.data() + ATTRIBUTES_SIZE)) {
      return Refuse(name, "as an efivarfs variable: " + problem, error);
    }
  }
  if (bytes.size() >= sizeof(EFI_GUID) && IsKnownType(bytes.data())) return Refuse(name, listsProblem, error);
  if (derSize > bytes.size()) {
    return Refuse(name, "is cut short: its DER SEQUENCE is " + std::to_string(derSize) + " bytes, the file " +
                            std::to_string(bytes.size()),
                  error);
  }
  if (derSize != 0) return Refuse(name, "is not an X.509 certificate in DER" + derReason, error);
  return Refuse(name,
                "is not signature lists, an EFI_VARIABLE_AUTHENTICATION_2 update, an efivarfs variable or an "
                "X.509 certificate (read as signature lists, " +
                    listsProblem + ")",
                error);
}

const char* DatabaseInputGivenAsImage(const uint8_t* bytes, size_t size) {
  if (size > InputCeiling(InputKind::Database) || ImageKind(bytes, size) != nullptr) return nullptr;
  const Bytes copy(bytes, bytes + size);
  DatabaseInput input;
  std::string error;
  if (!ParseDatabaseInput("", copy, &input, &error)) return nullptr;
  switch (input.format) {
    case DatabaseInputFormat::SignatureLists:
      return "signature lists";
    case DatabaseInputFormat::Authenticated:
      return "a signed EFI_VARIABLE_AUTHENTICATION_2 update";
    case DatabaseInputFormat::EfivarfsFile:
      return "an efivarfs variable";
    case DatabaseInputFormat::DerCertificate:
    case DatabaseInputFormat::PemCertificates:
      return "an X.509 certificate";
    case DatabaseInputFormat::DigestLiteral:
      break;
  }
  return nullptr;
}

bool ReadDatabaseInput(const std::string& argument, DatabaseInput* input, std::string* error,
                       bool allowStandardInput) {
  for (const DigestLiteral& literal : DIGEST_LITERALS) {
    if (argument.rfind(literal.prefix, 0) == 0) return ParseDigestLiteral(argument, literal, input, error);
  }
  Bytes bytes;
  std::string reason;
  if (!ReadInputFile(argument, InputKind::Database, &bytes, &reason, allowStandardInput)) {
    return Refuse(argument, reason, error);
  }
  if (!ParseDatabaseInput(argument, bytes, input, error)) return false;
  input->file = std::move(bytes);
  return true;
}

bool ReadDatabaseInputs(const std::vector<std::string>& arguments, std::vector<uint8_t>* value, std::string* error,
                        std::vector<DatabaseInput>* each) {
  value->clear();
  for (const std::string& argument : arguments) {
    DatabaseInput input;
    if (!ReadDatabaseInput(argument, &input, error)) return false;
    value->insert(value->end(), input.value.begin(), input.value.end());
    if (each != nullptr) each->push_back(std::move(input));
  }
  return true;
}

}  // namespace imagegate
