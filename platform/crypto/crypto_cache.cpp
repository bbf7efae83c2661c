// SPDX-License-Identifier: MIT
// Two maps from bytes to OpenSSL objects, each holding one reference to what it keeps, a map of
// verify contexts by key, and the verdicts of chain checks by their inputs. Each is emptied
// whenever it would pass its bound, so that a corpus of many distinct certificates cannot grow
// the process without limit; the entries are cheap to make again.
#include "crypto_cache.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace imagegate {
namespace {

constexpr size_t MAX_ENTRIES = 4096;
constexpr size_t MAX_KEY_BYTES = size_t{16} << 20;
// A corpus has few signer keys; each kept context holds its key alive.
constexpr size_t MAX_VERIFY_CONTEXTS = 256;

X509* ParseExactCertificate(const uint8_t* der, size_t size) {
  if (size == 0 || size > LONG_MAX) return nullptr;
  const unsigned char* at = der;
  X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
  if (certificate != nullptr && at != der + size) {
    X509_free(certificate);
    return nullptr;
  }
  // A refusal is an answer here, not an error for a later caller to trip over.
  ERR_clear_error();
  return certificate;
}

X509_STORE* NewAnchorStore(X509* anchor) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_add_cert(store, anchor) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  return store;
}

// Entries by their bytes. Only what was made is kept: a parse that failed for want of memory
// must not be remembered as bytes that are no certificate.
template <typename T, void (*Free)(T*)>
class ByteKeyedCache {
 public:
  ~ByteKeyedCache() { Clear(); }

  T* Find(const uint8_t* bytes, size_t size) const {
    const auto found = entries_.find(std::string_view(reinterpret_cast<const char*>(bytes), size));
    return found == entries_.end() ? nullptr : found->second;
  }

  // Takes over one reference to the entry.
  void Keep(const uint8_t* bytes, size_t size, T* entry) {
    if (entries_.size() >= MAX_ENTRIES || size > MAX_KEY_BYTES - keyBytes_) Clear();
    if (size > MAX_KEY_BYTES) {
      Free(entry);
      return;
    }
    entries_.emplace(std::string(reinterpret_cast<const char*>(bytes), size), entry);
    keyBytes_ += size;
  }

  void Clear() {
    for (auto& [bytes, entry] : entries_) Free(entry);
    entries_.clear();
    keyBytes_ = 0;
  }

 private:
  // Looked up by a view of the bytes, so that a look-up copies nothing.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
  };
  std::unordered_map<std::string, T*, Hash, std::equal_to<>> entries_;
  size_t keyBytes_ = 0;
};

struct Caches {
  // OpenSSL is set up first, so that its clean-up at exit runs after this object is destroyed.
  Caches() { OPENSSL_init_crypto(0, nullptr); }
  ~Caches() {
    ClearVerifyContexts();
    for (EVP_MD*& digest : digests) EVP_MD_free(digest);
  }

  void ClearVerifyContexts() {
    for (auto& [key, context] : verifyContexts) EVP_PKEY_CTX_free(context);
    verifyContexts.clear();
  }

  EVP_MD* digests[4] = {};
  bool fetched[4] = {};
  ByteKeyedCache<X509, X509_free> certificates;
  ByteKeyedCache<X509_STORE, X509_STORE_free> anchorStores;
  std::map<std::pair<const EVP_PKEY*, DigestName>, EVP_PKEY_CTX*> verifyContexts;
  std::unordered_map<std::string, bool> chainVerdicts;
  size_t chainVerdictBytes = 0;
  bool on = true;
};

Caches& Shared() {
  static Caches caches;
  return caches;
}

EVP_PKEY_CTX* NewVerifyContext(EVP_PKEY* key, const EVP_MD* digest) {
  EVP_PKEY_CTX* context = digest != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  if (context != nullptr && (EVP_PKEY_verify_init(context) <= 0 || EVP_PKEY_CTX_set_signature_md(context, digest) <= 0)) {
    EVP_PKEY_CTX_free(context);
    context = nullptr;
  }
  return context;
}

}  // namespace

const EVP_MD* FetchedDigest(DigestName name) {
  static const char* const NAMES[] = {"SHA1", "SHA256", "SHA384", "SHA512"};
  Caches& caches = Shared();
  const auto index = static_cast<size_t>(name);
  if (!caches.fetched[index]) {
    caches.digests[index] = EVP_MD_fetch(nullptr, NAMES[index], nullptr);
    caches.fetched[index] = true;
    ERR_clear_error();
  }
  return caches.digests[index];
}

X509* CachedCertificate(const uint8_t* der, size_t size) {
  Caches& caches = Shared();
  if (!caches.on) return ParseExactCertificate(der, size);
  if (X509* kept = caches.certificates.Find(der, size)) {
    X509_up_ref(kept);
    return kept;
  }
  X509* certificate = ParseExactCertificate(der, size);
  if (certificate != nullptr && X509_up_ref(certificate) == 1) caches.certificates.Keep(der, size, certificate);
  return certificate;
}

X509_STORE* CachedAnchorStore(const uint8_t* der, size_t size) {
  Caches& caches = Shared();
  if (X509_STORE* kept = caches.on ? caches.anchorStores.Find(der, size) : nullptr) {
    X509_STORE_up_ref(kept);
    return kept;
  }
  X509* anchor = CachedCertificate(der, size);
  X509_STORE* store = anchor != nullptr ? NewAnchorStore(anchor) : nullptr;
  X509_free(anchor);
  ERR_clear_error();
  if (caches.on && store != nullptr && X509_STORE_up_ref(store) == 1) caches.anchorStores.Keep(der, size, store);
  return store;
}

bool VerifyWithKey(EVP_PKEY* key, DigestName digest, const uint8_t* signature, size_t signatureSize,
                   const uint8_t* hash, size_t hashSize) {
  Caches& caches = Shared();
  EVP_PKEY_CTX* context = nullptr;
  const auto keyed = std::make_pair(static_cast<const EVP_PKEY*>(key), digest);
  if (caches.on) {
    if (auto found = caches.verifyContexts.find(keyed); found != caches.verifyContexts.end()) context = found->second;
  }
  const bool kept = context != nullptr;
  if (!kept) context = NewVerifyContext(key, FetchedDigest(digest));
  const bool verified = context != nullptr && EVP_PKEY_verify(context, signature, signatureSize, hash, hashSize) == 1;
  ERR_clear_error();
  if (kept || context == nullptr) return verified;
  if (caches.on) {
    if (caches.verifyContexts.size() >= MAX_VERIFY_CONTEXTS) caches.ClearVerifyContexts();
    caches.verifyContexts.emplace(keyed, context);
  } else {
    EVP_PKEY_CTX_free(context);
  }
  return verified;
}

std::optional<bool> KeptChainVerdict(const std::string& inputs) {
  const Caches& caches = Shared();
  if (!caches.on) return std::nullopt;
  const auto found = caches.chainVerdicts.find(inputs);
  return found == caches.chainVerdicts.end() ? std::nullopt : std::optional<bool>(found->second);
}

void KeepChainVerdict(const std::string& inputs, bool verified) {
  Caches& caches = Shared();
  if (!caches.on || inputs.size() > MAX_KEY_BYTES) return;
  if (caches.chainVerdicts.size() >= MAX_ENTRIES || inputs.size() > MAX_KEY_BYTES - caches.chainVerdictBytes) {
    caches.chainVerdicts.clear();
    caches.chainVerdictBytes = 0;
  }
  if (caches.chainVerdicts.emplace(inputs, verified).second) caches.chainVerdictBytes += inputs.size();
}

void SetCryptoCaches(bool on) { Shared().on = on; }

bool CryptoCachesOn() { return Shared().on; }

}  // namespace imagegate
