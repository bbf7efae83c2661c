// SPDX-License-Identifier: MIT
// The firmware's SetVariable for the Secure Boot key databases, as the UEFI Specification (8.2,
// time-based authenticated variables) has it: an update written to KEK must be signed by a PK
// certificate, one written to db, dbx or dbt by a KEK certificate; an append write adds only the
// entries the variable does not hold yet. In setup mode no signature is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efivars_directory.hpp"

namespace imagegate {

enum class KeyDatabase { KEK, db, dbx, dbt };

// "KEK", "db", "dbx" or "dbt".
const char* KeyDatabaseName(KeyDatabase target);
std::optional<KeyDatabase> KeyDatabaseNamed(const std::string& name);

// A machine's Secure Boot variables, each empty when the machine has none.
struct SecureBootState {
  std::optional<EfivarsVariable> pk;
  std::optional<EfivarsVariable> kek;
  std::optional<EfivarsVariable> db;
  std::optional<EfivarsVariable> dbx;
  std::optional<EfivarsVariable> dbt;
  std::optional<EfivarsVariable> setupMode;
};

std::optional<EfivarsVariable>& StateVariable(SecureBootState& state, KeyDatabase target);
const std::optional<EfivarsVariable>& StateVariable(const SecureBootState& state, KeyDatabase target);

// An update as a file brings it: for a signed one the EFI_VARIABLE_AUTHENTICATION_2 (its EFI_TIME
// and its whole WIN_CERTIFICATE_UEFI_GUID), empty for bare signature lists; then the payload.
struct AuthenticatedUpdate {
  std::vector<uint8_t> authentication;
  std::vector<uint8_t> payload;
};

// What the firmware did with a write, in words a person reads.
struct AuthenticatedWriteRecord {
  bool accepted = false;
  std::string reason;                  // why it was accepted or refused
  const char* key = "";                // "PK" or "KEK": whose certificate verified the signature
  std::vector<uint8_t> signer;         // the DER of that certificate; empty when none was checked
  bool setupMode = false;              // accepted without a signature check
  bool append = true;                  // an append write; false: the value is replaced
  std::string timestampCheck;          // for a replacing write, that the stored time was not compared
  std::vector<uint8_t> added;          // the signature lists the write added (all of them on a replace)
  uint64_t entries = 0;                // entries in the payload
  uint64_t alreadyPresent = 0;         // of those, entries the variable held already
};

struct AuthenticatedWrite {
  SecureBootState after;  // the state before, with the target's new value when accepted
  AuthenticatedWriteRecord record;
};

// Whether the machine is in setup mode, where no write is checked (no PK, or SetupMode 1), and why.
bool InSetupMode(const SecureBootState& state, std::string* why);

// The write of update to target on the machine whose variables are state.
AuthenticatedWrite WriteAuthenticated(const SecureBootState& state, const AuthenticatedUpdate& update, KeyDatabase target);

// The DER of the certificate among the X.509 entries of keyLists under which the update's
// signature verifies as a write to name (vendor and attributes as the firmware puts them in the
// signed data), or nothing.
std::optional<std::vector<uint8_t>> SignerFor(const std::vector<uint8_t>& keyLists, const AuthenticatedUpdate& update,
                                              KeyDatabase target, uint32_t attributes);

// Whether a certificate of keyLists signed the update as a write to target, appending or not.
bool SignedFor(const std::vector<uint8_t>& keyLists, const AuthenticatedUpdate& update, KeyDatabase target);

// The databases whose key (PK for KEK, KEK for the others) on this machine verifies the update's
// signature as a write to them, in the order KEK, db, dbx, dbt.
std::vector<KeyDatabase> TargetsSignedFor(const SecureBootState& state, const AuthenticatedUpdate& update);

// The subject and issuer of the update's signer, as its PKCS#7 carries it, for a person to learn
// which key it needs; nothing when the update carries no signer certificate.
std::optional<std::vector<uint8_t>> UpdateSignerCertificate(const AuthenticatedUpdate& update);

}  // namespace imagegate
