// SPDX-License-Identifier: MIT
// The variables of a scenario's platform: the signature databases from inputs in any format
// `--db` reads, and the Secure Boot state.
#include <cstdio>

#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "driver/verify/verification_settings.hpp"
#include "platform/inputs/database_input.hpp"
#include "tool/judging/image_judgement.hpp"
#include "scenario_platform.hpp"

namespace imagegate::scenario {

namespace {

// Sets the time of revocation in every entry of the certificate-hash lists (the lists are
// rebuilt with entries of digest plus EFI_TIME).
Bytes WithRevocationTime(const Bytes& lists, const std::string& when, const std::string& name) {
  EFI_TIME time{};
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(when.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u", &year, &month, &day, &hour, &minute, &second) < 3 &&
      std::sscanf(when.c_str(), "%4u-%2u-%2u", &year, &month, &day) != 3) {
    Fail("\"revoked_at\" must be a date such as 2026-01-01 or 2026-01-01T00:00:00, not " + when);
  }
  time.Year = static_cast<UINT16>(year);
  time.Month = static_cast<UINT8>(month);
  time.Day = static_cast<UINT8>(day);
  time.Hour = static_cast<UINT8>(hour);
  time.Minute = static_cast<UINT8>(minute);
  time.Second = static_cast<UINT8>(second);
  struct Kind {
    const EFI_GUID* type;
    uint32_t digest;
  };
  const Kind kinds[] = {{&EFI_CERT_X509_SHA256_GUID, 32}, {&EFI_CERT_X509_SHA384_GUID, 48}, {&EFI_CERT_X509_SHA512_GUID, 64}};
  Bytes out;
  SignatureListWalk walk(lists.data(), lists.size());
  SignatureListView list;
  while (walk.Next(&list)) {
    const Kind* kind = nullptr;
    for (const Kind& k : kinds) kind = CompareGuid(*k.type, list.SignatureType) ? &k : kind;
    if (kind == nullptr || list.SignatureSize < sizeof(EFI_GUID) + kind->digest) {
      Fail("\"revoked_at\" applies to certificate-hash lists only, and " + name + " holds another list");
    }
    const uint32_t entrySize = sizeof(EFI_GUID) + kind->digest + sizeof(EFI_TIME);
    EFI_SIGNATURE_LIST rebuilt = {list.SignatureType, static_cast<UINT32>(sizeof rebuilt + list.Count * entrySize), 0,
                                  entrySize};
    const auto* header = reinterpret_cast<const uint8_t*>(&rebuilt);
    out.insert(out.end(), header, header + sizeof rebuilt);
    for (uint64_t i = 0; i < list.Count; ++i) {
      const uint8_t* entry = lists.data() + list.FirstEntryOffset + i * list.SignatureSize;
      out.insert(out.end(), entry, entry + sizeof(EFI_GUID) + kind->digest);
      const auto* stamp = reinterpret_cast<const uint8_t*>(&time);
      out.insert(out.end(), stamp, stamp + sizeof time);
    }
  }
  return out;
}

// A database value: inputs in any format `--db` reads, concatenated; an object entry gives a
// revocation time to certificate-hash lists.
Bytes DatabaseValue(const json& inputs, const std::string& name, const ScenarioFileSource& files) {
  if (!inputs.is_array()) Fail("variable \"" + name + "\" takes an array of inputs");
  Bytes value;
  for (const json& input : inputs) {
    std::string argument;
    std::string revoked;
    if (input.is_string()) {
      argument = input.get<std::string>();
    } else if (input.is_object()) {
      argument = Text(input, "file", "a \"" + name + "\" input");
      revoked = OptionalText(input, "revoked_at");
    } else {
      Fail("a \"" + name + "\" input is a file name, a digest literal or an object with \"file\"");
    }
    DatabaseInput parsed;
    std::string error;
    const bool literal = argument.rfind("sha256:", 0) == 0 || argument.rfind("sha384:", 0) == 0 ||
                         argument.rfind("sha512:", 0) == 0;
    const bool ok = literal ? ReadDatabaseInput(argument, &parsed, &error)
                            : ParseDatabaseInput(argument, ReadScenarioFile(files, argument), &parsed, &error);
    if (!ok) Fail("\"" + name + "\": " + error);
    if (!revoked.empty()) parsed.value = WithRevocationTime(parsed.value, revoked, argument);
    value.insert(value.end(), parsed.value.begin(), parsed.value.end());
  }
  return value;
}

}  // namespace

void SetVariables(ScenarioPlatform& platform, const json& variables, bool initial, const ScenarioFileSource& files) {
  if (!variables.is_object()) Fail("\"variables\" must be an object");
  VariableStore& store = platform.firmware.Variables();
  for (const auto& [name, value] : variables.items()) {
    if (name == "db" || name == "dbx" || name == "dbt") {
      store.Set(Utf16Text(name), EFI_IMAGE_SECURITY_DATABASE_GUID, SIGNATURE_DATABASE_ATTRIBUTES, DatabaseValue(value, name, files));
    } else if (name == "SecureBoot" || name == "AuditMode") {
      store.Set(Utf16Text(name), EFI_GLOBAL_VARIABLE, FIRMWARE_STATE_VARIABLE_ATTRIBUTES,
                {static_cast<UINT8>(SizedNumber(value, "\"" + name + "\"", 8))});
    } else if (name == "SecureBootSetup") {
      OnlyMembers(value, {"option_rom", "removable", "fixed", "setup_control"}, "\"SecureBootSetup\"");
      SecureBootSetupData setup = INITIAL_SECURE_BOOT_SETUP;
      const json& members = value;  // a lambda may not capture a structured binding
      const auto byte = [&members](const char* member, UINT8 initial) {
        return static_cast<UINT8>(SizedNumber(members.value(member, json(initial)), "\"" + std::string(member) + "\"", 8));
      };
      setup.SetupControl = byte("setup_control", INITIAL_SECURE_BOOT_SETUP.SetupControl);
      setup.OptionRomPolicy = byte("option_rom", INITIAL_SECURE_BOOT_SETUP.OptionRomPolicy);
      setup.RemovableMediaPolicy = byte("removable", INITIAL_SECURE_BOOT_SETUP.RemovableMediaPolicy);
      setup.FixedMediaPolicy = byte("fixed", INITIAL_SECURE_BOOT_SETUP.FixedMediaPolicy);
      const auto* bytes = reinterpret_cast<const UINT8*>(&setup);
      store.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, SECURE_BOOT_SETUP_ATTRIBUTES, Bytes(bytes, bytes + sizeof setup));
    } else {
      Fail("unknown variable \"" + name + "\" (db, dbx, dbt, SecureBoot, AuditMode, SecureBootSetup)");
    }
  }
  // Secure Boot is on unless the scenario says otherwise.
  if (initial && !variables.contains("SecureBoot")) store.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, FIRMWARE_STATE_VARIABLE_ATTRIBUTES, {1});
}

}  // namespace imagegate::scenario
