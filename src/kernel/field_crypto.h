#pragma once
// Encryption at rest of chosen properties: a pluggable cipher behind
// `Crypto`, one data key per tenant kept wrapped under a key-encryption key
// (`Envelope`), the per-type property encryptor (`FieldCrypto`) with its
// value serialization, HKDF-SHA-256, and the key-audit log. Nothing here is
// active unless an installer hands a `FieldCrypto` and policies to the
// kernel.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "model/object.h"
#include "model/value.h"
#include "storage/engine.h"

namespace zelkor::kernel {

using common::Bytes;
using common::BytesView;
using Key32 = std::array<uint8_t, 32>;
template <typename T>
using CryptoResult = std::expected<T, std::string>;

inline constexpr std::string_view kDeksKey = "__encryption__/deks";
inline constexpr std::string_view kKeyAuditPrefix = "__audit__/keys/";
inline constexpr std::string_view kDekWrapLabel = "zelkor/dek-wrap/v1";
inline constexpr std::string_view kFieldKeyLabel = "zelkor/field/v1";

namespace hkdf {
// HKDF-SHA-256, one 32-byte output block. An absent salt is 32 zero bytes.
Key32 derive(BytesView ikm, std::optional<BytesView> salt, std::string_view info);
}  // namespace hkdf

// Ciphertexts begin with the byte 1: a Bytes property that begins with 1 is
// taken as already encrypted.
class CipherProvider {
 public:
  virtual ~CipherProvider() = default;
  virtual CryptoResult<Bytes> encrypt(const Key32& key, BytesView plaintext, BytesView aad) = 0;
  virtual CryptoResult<Bytes> decrypt(const Key32& key, BytesView ciphertext, BytesView aad) = 0;
  virtual Key32 generate_key() = 0;
};

// AES-256-GCM: 01 | nonce 12 | ciphertext | tag 16, a random nonce each call.
class AesGcmProvider final : public CipherProvider {
 public:
  CryptoResult<Bytes> encrypt(const Key32& key, BytesView plaintext, BytesView aad) override;
  CryptoResult<Bytes> decrypt(const Key32& key, BytesView ciphertext, BytesView aad) override;
  Key32 generate_key() override;
};

class Crypto {
 public:
  explicit Crypto(std::unique_ptr<CipherProvider> provider) : provider_(std::move(provider)) {}
  CryptoResult<Bytes> encrypt(const Key32& key, BytesView plaintext, BytesView aad) const;
  CryptoResult<Bytes> decrypt(const Key32& key, BytesView ciphertext, BytesView aad) const;
  Key32 generate_key() const;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<CipherProvider> provider_;
};

// Tag byte, then the payload; lengths and counts little-endian u16, Int
// big-endian, Float little-endian. A value whose lengths or counts do not
// fit 16 bits is refused.
CryptoResult<Bytes> value_to_bytes(const model::Value& v);
// None for bytes that do not read as a value (see the format above).
std::optional<model::Value> bytes_to_value(BytesView b);

enum class KeyEventKind : uint8_t { DekCreated = 1, DekUsed = 3 };

struct KeyEvent {
  std::string key_id;
  std::string detail;
  uint64_t time = 0;  // Unix milliseconds
  KeyEventKind kind = KeyEventKind::DekUsed;

  static KeyEvent now(KeyEventKind kind, std::string key_id, std::string detail);
};

// Appends one "__audit__/keys/" row per event. Row keys never repeat, even
// when the wall clock steps back: a stamp below the last one recorded is
// written under the last one, with the next sequence.
class KeyAuditLog {
 public:
  explicit KeyAuditLog(std::shared_ptr<storage::StorageEngine> store) : store_(std::move(store)) {}
  // The row key written, or "audit write: {}".
  CryptoResult<Bytes> record(const KeyEvent& ev);

 private:
  std::shared_ptr<storage::StorageEngine> store_;
  std::mutex mu_;
  uint64_t last_ms_ = 0;
  uint64_t next_seq_ = 0;  // of the events recorded under last_ms_
};

Bytes audit_key(uint64_t ms, uint32_t seq);

struct WrappedDek {
  std::string tenant;
  Bytes ciphertext;
  uint64_t kek_id = 0;
  friend bool operator==(const WrappedDek&, const WrappedDek&) = default;
};

class Envelope {
 public:
  Envelope(std::shared_ptr<Crypto> crypto, const Key32& kek, uint64_t kek_id);
  // An envelope holding the data keys that the store's "__encryption__/deks"
  // row keeps, unwrapped with `kek`: values encrypted before a restart stay
  // readable. A row that cannot be read or a key that cannot be unwrapped
  // fails, rather than leaving a new key to be minted over it.
  static CryptoResult<std::shared_ptr<Envelope>> open(std::shared_ptr<Crypto> crypto, const Key32& kek,
                                                      uint64_t kek_id, storage::StorageEngine& store);

  // The tenant's data key, created and wrapped on first use. Two first uses
  // at once both get the one key that was stored.
  CryptoResult<Key32> tenant_key(std::string_view tenant);
  std::vector<WrappedDek> wrapped_deks() const;
  void set_audit_log(std::shared_ptr<KeyAuditLog> log);

  static CryptoResult<Bytes> encode_wrapped_deks(const std::vector<WrappedDek>& deks);
  static CryptoResult<std::vector<WrappedDek>> decode_wrapped_deks(BytesView row);

 private:
  std::shared_ptr<Crypto> crypto_;
  mutable std::shared_mutex kek_mu_;
  Key32 kek_;
  uint64_t kek_id_;
  // Data keys and the wrapped table change together, under keys_mu_ (with
  // wrapped_mu_ inside it), so the table never lacks a key in use.
  mutable std::shared_mutex keys_mu_;
  std::unordered_map<std::string, Key32> keys_;
  mutable std::shared_mutex wrapped_mu_;
  std::unordered_map<std::string, WrappedDek> wrapped_;
  mutable std::shared_mutex audit_mu_;
  std::shared_ptr<KeyAuditLog> audit_;
};

// The property names of one type that are stored encrypted.
using EncryptionPolicy = std::set<std::string>;

class FieldCrypto {
 public:
  FieldCrypto(std::shared_ptr<Crypto> crypto, std::shared_ptr<Envelope> envelope)
      : crypto_(std::move(crypto)), envelope_(std::move(envelope)) {}

  // The number of properties encrypted (decrypted) in place. On a cipher
  // error, properties already replaced stay replaced.
  CryptoResult<size_t> encrypt_fields(std::string_view tenant, std::string_view type_name,
                                      model::PropertyMap& props, const EncryptionPolicy& policy) const;
  CryptoResult<size_t> decrypt_fields(std::string_view tenant, std::string_view type_name,
                                      model::PropertyMap& props, const EncryptionPolicy& policy) const;

  const std::shared_ptr<Envelope>& envelope() const { return envelope_; }
  void set_audit_log(std::shared_ptr<KeyAuditLog> log);

 private:
  void audit(std::string_view tenant, std::string detail) const;
  CryptoResult<Key32> field_key(std::string_view tenant) const;

  std::shared_ptr<Crypto> crypto_;
  std::shared_ptr<Envelope> envelope_;
  mutable std::shared_mutex audit_mu_;
  std::shared_ptr<KeyAuditLog> audit_;
};

// The kernel's slot: absent crypto, or no policy for a type, leaves that
// type's properties as they are.
struct EncryptionSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<FieldCrypto> crypto;
  std::map<std::string, EncryptionPolicy, std::less<>> policies;
};

}  // namespace zelkor::kernel
