#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdlib>

#include "common/bytes.h"

namespace zelkor::common {

namespace {

// OpenSSL 3 looks the algorithm up again on every one-shot call and on every
// init with EVP_sha256() (a global lock and a table search), which costs
// several times the hash of a short key. Fetch it once for the process; the
// pointer is never freed.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) std::abort();
    return m;
  }();
  return md;
}

// One reusable digest context per thread for the one-shot hash.
struct ThreadDigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadDigestCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Digest sha256(std::string_view data) {
  thread_local ThreadDigestCtx t;
  Digest d;
  unsigned int len = 0;
  if (!t.ctx || EVP_DigestInit_ex(t.ctx, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(t.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(t.ctx, d.data(), &len) != 1) {
    std::abort();
  }
  return d;
}

uint64_t checksum64(std::string_view data) {
  Digest d = sha256(data);
  return get_u64_le(reinterpret_cast<const char*>(d.data()));
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest d;
  unsigned int len = 0;
  // A failure here (no memory, an unusable provider) would leave the digest
  // unset; like sha256, stop rather than return bytes that are not the MAC.
  if (key.size() > static_cast<size_t>(INT_MAX) ||
      HMAC(sha256_md(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len) == nullptr ||
      len != d.size()) {
    std::abort();
  }
  return d;
}

// The low-level SHA256_* calls are deprecated in OpenSSL 3; the EVP digest
// context is the supported incremental interface.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

Digest Sha256::finish() {
  Digest d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr);
  return d;
}

}  // namespace zelkor::common
