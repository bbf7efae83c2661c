// SPDX-License-Identifier: MIT
// Reads each input with the same detection as the verification options, walks its lists with
// the driver's checked walk, and decodes every entry into one JSON record; the text output is
// written from those records, so the two forms cannot disagree.
#include "db_command.hpp"

#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/inputs/database_input.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/signature_list.hpp"
#include "driver/verify/fixed_size_entries.hpp"
#include "driver/verify/revocation_time.hpp"
#include "driver/verify/signature_list_walk.hpp"
#include "tool/text/guid_names.hpp"
#include "platform/inputs/hex_text.hpp"
#include "tool/text/output_text.hpp"
#include "tool/text/report_text.hpp"

namespace imagegate {
namespace {

using json = nlohmann::ordered_json;  // keys in the order written, path first



std::string TimeText(const EFI_TIME& time) {
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", time.Year, time.Month, time.Day, time.Hour,
                time.Minute, time.Second);
  return text;
}

void DecodeCertificate(const uint8_t* data, size_t size, json& entry) {
  entry["kind"] = "x509";
  const unsigned char* at = data;
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
  if (certificate == nullptr) {
    ERR_clear_error();
    entry["error"] = "not a DER X.509 certificate";
    entry["data"] = HexBytes(data, size);
    return;
  }
  const size_t used = static_cast<size_t>(at - data);
  unsigned char fingerprint[EVP_MAX_MD_SIZE];
  unsigned int fingerprintSize = 0;
  EVP_Digest(data, used, fingerprint, &fingerprintSize, EVP_sha256(), nullptr);
  entry["subject"] = CertificateNameText(X509_get_subject_name(certificate));
  entry["issuer"] = CertificateNameText(X509_get_issuer_name(certificate));
  entry["sha256_fingerprint"] = HexBytes(fingerprint, fingerprintSize);
  if (used != size) entry["trailing_bytes"] = size - used;
  X509_free(certificate);
}

// The names of the fixed-size types; their sizes are the driver's (fixed_size_entries.hpp).
struct EntryKind {
  const EFI_GUID* type;
  const char* kind;  // "hash" or "tbs_hash"
  const char* algorithm;
};
constexpr EntryKind HASH_KINDS[] = {
    {&EFI_CERT_SHA1_GUID, "hash", "sha1"},
    {&EFI_CERT_SHA256_GUID, "hash", "sha256"},
    {&EFI_CERT_SHA384_GUID, "hash", "sha384"},
    {&EFI_CERT_SHA512_GUID, "hash", "sha512"},
    {&EFI_CERT_X509_SHA256_GUID, "tbs_hash", "sha256"},
    {&EFI_CERT_X509_SHA384_GUID, "tbs_hash", "sha384"},
    {&EFI_CERT_X509_SHA512_GUID, "tbs_hash", "sha512"},
};

void DecodeEntry(const EFI_GUID& type, const uint8_t* data, size_t size, json& entry) {
  if (CompareGuid(type, EFI_CERT_X509_GUID)) {
    DecodeCertificate(data, size, entry);
    return;
  }
  for (const EntryKind& kind : HASH_KINDS) {
    // A file of lists holds entries of exactly their type's size, but a machine's variable may
    // not: an entry too small for its type is shown as bytes, a larger one by the leading bytes
    // that "dbx" matches.
    if (!CompareGuid(type, *kind.type) || size < FixedSignatureDataSize(type)) continue;
    const UINT64 hashSize = ToBeSignedHashSize(type) != 0 ? ToBeSignedHashSize(type) : FixedSignatureDataSize(type);
    entry["kind"] = kind.kind;
    entry["algorithm"] = kind.algorithm;
    entry["hash"] = HexBytes(data, hashSize);
    if (std::string(kind.kind) == "tbs_hash") {
      EFI_TIME time;
      CopyBytes(&time, data + hashSize, sizeof time);
      UINT64 seconds = 0;
      entry["revocation_time"] = TimeText(time);
      entry["revoked_regardless_of_timestamp"] = !EntryRevocationTime(type, data, size, &seconds);
    }
    return;
  }
  entry["kind"] = "other";
  entry["data"] = HexBytes(data, size);
}

json DecodeValue(const std::string& path, const DatabaseInput& input) {
  json file;
  PutName(file, "path", path);
  file["format"] = DatabaseInputFormatName(input.format);
  file["size"] = input.value.size();
  if (input.format == DatabaseInputFormat::EfivarfsFile) file["attributes"] = input.attributes;
  json lists = json::array();
  SignatureListWalk walk(input.value.data(), input.value.size());
  SignatureListView view;
  UINT64 listOffset = 0;
  while (walk.Next(&view)) {
    const UINT64 headerSize = view.FirstEntryOffset - listOffset - sizeof(EFI_SIGNATURE_LIST);
    json list = {{"offset", listOffset},
                 {"type", GuidName(view.SignatureType)},
                 {"type_guid", GuidText(view.SignatureType)},
                 {"header_size", headerSize},
                 {"signature_size", view.SignatureSize},
                 {"entry_count", view.Count}};
    json entries = json::array();
    json owner;  // null until the first entry, and again when entries differ
    for (UINT64 index = 0; index < view.Count; ++index) {
      const UINT64 at = view.FirstEntryOffset + index * view.SignatureSize;
      EFI_GUID entryOwner;
      CopyBytes(&entryOwner, input.value.data() + at, sizeof entryOwner);
      json entry = {{"offset", at}, {"owner", GuidText(entryOwner)}};
      DecodeEntry(view.SignatureType, input.value.data() + at + sizeof(EFI_SIGNATURE_DATA),
                  view.SignatureSize - sizeof(EFI_SIGNATURE_DATA), entry);
      if (index == 0) owner = entry["owner"];
      if (owner != entry["owner"]) owner = "mixed";
      entries.push_back(std::move(entry));
    }
    list["owner"] = owner;
    list["entries"] = std::move(entries);
    listOffset = view.FirstEntryOffset + view.Count * view.SignatureSize;
    lists.push_back(std::move(list));
  }
  file["lists"] = std::move(lists);
  return file;
}

std::string Count(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One entry's lines, indented under its list; the owner is printed when the list has no one owner.
void PrintEntry(const json& entry, bool oneOwner, std::ostream& out) {
  out << "    " << HexText(entry["offset"].get<uint64_t>());
  if (!oneOwner) out << " owner " << entry["owner"].get<std::string>();
  const std::string kind = entry["kind"];
  if (kind == "x509" && entry.contains("error")) {
    out << " " << entry["error"].get<std::string>() << ": " << entry["data"].get<std::string>() << "\n";
  } else if (kind == "x509") {
    out << " certificate";
    if (entry.contains("trailing_bytes")) out << ", then " << entry["trailing_bytes"].get<uint64_t>() << " more bytes";
    out << "\n";
    out << "      subject: " << entry["subject"].get<std::string>() << "\n";
    out << "      issuer:  " << entry["issuer"].get<std::string>() << "\n";
    out << "      sha256 fingerprint: " << entry["sha256_fingerprint"].get<std::string>() << "\n";
  } else if (kind == "hash") {
    out << " " << entry["algorithm"].get<std::string>() << " " << entry["hash"].get<std::string>() << "\n";
  } else if (kind == "tbs_hash") {
    out << " certificate tbs " << entry["algorithm"].get<std::string>() << " " << entry["hash"].get<std::string>()
        << "\n      ";
    if (entry["revoked_regardless_of_timestamp"].get<bool>()) {
      out << "revoked whatever its timestamp (TimeOfRevocation " << entry["revocation_time"].get<std::string>()
          << ")\n";
    } else {
      out << "revoked from " << entry["revocation_time"].get<std::string>()
          << "; signatures timestamped earlier by a dbt authority still count\n";
    }
  } else {
    out << " data " << entry["data"].get<std::string>() << "\n";
  }
}

void PrintText(const json& file, std::ostream& out) {
  out << TerminalText(file["path"].get<std::string>()) << ": " << file["format"].get<std::string>();
  if (file.contains("attributes")) out << " (attributes " << HexText(file["attributes"].get<uint32_t>()) << ")";
  out << ", " << Count(file["lists"].size(), "list", "lists") << ", "
      << Count(file["size"].get<uint64_t>(), "byte", "bytes") << "\n";
  for (const json& list : file["lists"]) {
    out << "  list at " << HexText(list["offset"].get<uint64_t>()) << ": " << list["type"].get<std::string>() << ", "
        << Count(list["entry_count"].get<uint64_t>(), "entry", "entries") << " of "
        << list["signature_size"].get<uint32_t>() << " bytes";
    const bool oneOwner = list["owner"].is_string() && list["owner"] != "mixed";
    if (oneOwner) out << ", owner " << list["owner"].get<std::string>();
    if (list["header_size"].get<uint64_t>() != 0) out << ", " << list["header_size"].get<uint64_t>() << "-byte header";
    out << "\n";
    for (const json& entry : list["entries"]) PrintEntry(entry, oneOwner, out);
  }
}

// Each entry of a value with the key an append write compares it by: its list's SignatureType,
// then the entry's bytes (owner and data).
struct KeyedEntry {
  std::string key;
  json entry;
};

std::vector<KeyedEntry> KeyedEntries(const DatabaseInput& input, const json& decoded) {
  std::vector<KeyedEntry> keyed;
  SignatureListWalk walk(input.value.data(), input.value.size());
  SignatureListView view;
  size_t list = 0;
  while (walk.Next(&view)) {
    for (UINT64 index = 0; index < view.Count; ++index) {
      const uint8_t* at = input.value.data() + view.FirstEntryOffset + index * view.SignatureSize;
      json entry = decoded["lists"][list]["entries"][index];
      entry["type"] = decoded["lists"][list]["type"];
      keyed.push_back({HexBytes(reinterpret_cast<const uint8_t*>(&view.SignatureType), sizeof(EFI_GUID)) + HexBytes(at, view.SignatureSize),
                       std::move(entry)});
    }
    ++list;
  }
  return keyed;
}

json OnlyIn(const std::vector<KeyedEntry>& from, const std::vector<KeyedEntry>& other) {
  std::set<std::string> held;
  for (const KeyedEntry& entry : other) held.insert(entry.key);
  json only = json::array();
  for (const KeyedEntry& entry : from) {
    // An entry a value holds twice is reported once.
    if (held.insert(entry.key).second) only.push_back(entry.entry);
  }
  return only;
}

void PrintOnly(const std::string& title, const json& entries, std::ostream& out) {
  out << title << ": " << Count(entries.size(), "entry", "entries") << "\n";
  for (const json& entry : entries) {
    out << "  " << entry["type"].get<std::string>() << "\n";
    PrintEntry(entry, false, out);
  }
}

}  // namespace

int RunDbDiff(const DbOptions& options, std::ostream& out, std::ostream& err) {
  if (options.files.size() != 2) {
    err << "imagegate db: --diff compares two inputs, A and B; " << options.files.size() << " given\n";
    return 2;
  }
  DatabaseInput inputs[2];
  std::vector<KeyedEntry> keyed[2];
  RunRecord run;
  for (size_t side = 0; side < 2; ++side) {
    std::string error;
    if (!ReadDatabaseInput(options.files[side], &inputs[side], &error, true)) {
      err << "imagegate db: " << TerminalText(error) << "\n";
      return 2;
    }
    run.Database("database", options.files[side], inputs[side]);
    keyed[side] = KeyedEntries(inputs[side], DecodeValue(options.files[side], inputs[side]));
  }
  const json added = OnlyIn(keyed[1], keyed[0]);
  const json removed = OnlyIn(keyed[0], keyed[1]);
  const bool same = added.empty() && removed.empty();
  if (options.json) {
    json document;
    PutName(document, "a", options.files[0]);
    PutName(document, "b", options.files[1]);
    document["only_in_b"] = added;
    document["only_in_a"] = removed;
    out << JsonDocumentText(run, document) << "\n";
    return same ? 0 : 1;
  }
  std::ostringstream text;
  const std::string a = TerminalText(options.files[0]), b = TerminalText(options.files[1]);
  PrintOnly("In " + b + ", not in " + a, added, text);
  PrintOnly("In " + a + ", not in " + b, removed, text);
  out << text.str();
  return same ? 0 : 1;
}

int RunDb(const DbOptions& options, std::ostream& out, std::ostream& err) {
  json files = json::array();
  RunRecord run;
  for (const std::string& path : options.files) {
    DatabaseInput input;
    std::string error;
    if (!ReadDatabaseInput(path, &input, &error, true)) {
      err << "imagegate db: " << TerminalText(error) << "\n";
      return 2;
    }
    run.Database("database", path, input);
    files.push_back(DecodeValue(path, input));
  }
  if (options.json) {
    out << JsonDocumentText(run, json{{"files", files}}) << "\n";
    return 0;
  }
  std::ostringstream text;
  for (const json& file : files) PrintText(file, text);
  out << text.str();
  return 0;
}

}  // namespace imagegate
