/*
 * Encrypts chosen properties of an object under per-tenant keys and reads them back. FieldCrypto
 * turns a value into tagged bytes, seals them with AES-256-GCM under a key derived from the
 * tenant's data key, and puts the result back as a byte value. Envelope makes and holds the data
 * keys, each wrapped under a key derived from the KEK. The caller must save the wrapped list,
 * which open reads at the next start. Key creation and use are recorded when an audit log is set,
 * and a failed record does not fail the operation.
 */
#include "kernel/field_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/bytes.h"
#include "kernel/clock.h"
#include "model/utf8.h"

namespace zelkor::kernel {

using common::ByteReader;
using model::Value;

namespace {

constexpr size_t kMax16 = std::numeric_limits<uint16_t>::max();
// 12 bytes is the default GCM nonce length in OpenSSL, so no call sets it.
constexpr size_t kNonceSize = 12;
// With the leading byte and the nonce, a sealed value is 1 + 12 + 16 = 29 bytes longer than its
// plaintext.
constexpr size_t kTagSize = 16;
// Deeper plaintexts are never written (values nest at most 128 deep); the
// bound keeps a hostile plaintext from exhausting the stack.
constexpr int kMaxDepth = 256;

// The length HMAC reports is not read: SHA-256 gives 32 bytes, which fill the Key32.
Key32 hmac_sha256(BytesView key, BytesView data) {
  Key32 out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr) {
    std::abort();  // a failing HMAC means a broken libcrypto
  }
  return out;
}

// Borrows the key's bytes, so the key must outlive the view.
BytesView view(const Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// Frees the context on every return path. Allocation can fail, so users test `ctx` before the
// first EVP call. Do not copy it: both copies would free one context.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* uc(BytesView b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// UTF-8 with each byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8(BytesView b) {
  if (model::valid_utf8(b)) return std::string(b);
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    const auto lead = static_cast<uint8_t>(b[i]);
    // The length the lead byte claims, 0 for a continuation byte. In 61 FF 62 the FF claims 4
    // bytes that are not there, so it alone is replaced and reading resumes at 62.
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len != 0 && i + len <= b.size() && model::valid_utf8(b.substr(i, len))) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Refuses a length instead of cutting it: 70000 would be stored as 4464, and the reader would lose
// its place in all that follows.
CryptoResult<void> put_len16(Bytes& out, size_t n, std::string_view what) {
  if (n > kMax16) return std::unexpected(fmt::format("{} of {} does not fit 65535", what, n));
  common::put_u16_le(out, static_cast<uint16_t>(n));
  return {};
}

// Writes a tag byte, then the body. Text and bytes carry no length of their own because they run
// to the end of the buffer, which is why nested values are encoded apart and prefixed with one.
// The tags and layouts end up in stored ciphertext, so changing them makes old values unreadable,
// and deserialize must match each case.
CryptoResult<void> serialize(const Value& v, Bytes& out) {
  switch (v.kind()) {
    case model::ValueKind::Text:
      out.push_back(0);
      out += v.as_text();
      return {};
    case model::ValueKind::Int:
      out.push_back(1);
      common::put_u64_be(out, static_cast<uint64_t>(v.as_int()));
      return {};
    case model::ValueKind::Float:
      out.push_back(2);
      // Floats are little-endian while integers are big-endian; deserialize reads each the same
      // way.
      common::put_u64_le(out, std::bit_cast<uint64_t>(v.as_float()));
      return {};
    case model::ValueKind::Bool:
      out.push_back(3);
      out.push_back(v.as_bool() ? 1 : 0);
      return {};
    case model::ValueKind::Bytes:
      out.push_back(4);
      out += v.as_bytes();
      return {};
    case model::ValueKind::Null:
      out.push_back(5);
      return {};
    case model::ValueKind::List: {
      out.push_back(7);
      if (auto r = put_len16(out, v.as_list().size(), "list count"); !r) return r;
      for (const auto& e : v.as_list()) {
        auto body = value_to_bytes(e);
        if (!body) return std::unexpected(body.error());
        // The limit covers the element's whole encoding, tag included, so a text inside a list can
        // hold at most 65534 bytes. A text at the top level is not bound by it.
        if (auto r = put_len16(out, body->size(), "list element length"); !r) return r;
        out += *body;
      }
      return {};
    }
    case model::ValueKind::Map: {
      out.push_back(8);
      if (auto r = put_len16(out, v.as_map().size(), "map count"); !r) return r;
      // A map of "a" to true is written 08, 01 00 (count), 01 00 61 (key), 02 00 (value length),
      // 03 01 (value).
      for (const auto& [k, e] : v.as_map()) {
        if (auto r = put_len16(out, k.size(), "map key length"); !r) return r;
        out += k;
        auto body = value_to_bytes(e);
        if (!body) return std::unexpected(body.error());
        if (auto r = put_len16(out, body->size(), "map value length"); !r) return r;
        out += *body;
      }
      return {};
    }
  }
  return std::unexpected(std::string("unknown value kind"));
}

// A 2-byte length and that many bytes, or none when they do not fit.
std::optional<BytesView> sized(ByteReader& r) {
  auto n = r.u16_le();
  if (!n) return std::nullopt;
  return r.bytes(*n);
}

// Reads what serialize wrote. An unknown tag, a wrong size for a fixed-size kind, invalid UTF-8 in
// a text or too deep a nesting gives none.
std::optional<Value> deserialize(BytesView b, int depth) {
  if (b.empty() || depth > kMaxDepth) return std::nullopt;
  const auto tag = static_cast<uint8_t>(b[0]);
  const BytesView rest = b.substr(1);
  switch (tag) {
    case 0:
      if (!model::valid_utf8(rest)) return std::nullopt;
      return Value::text(std::string(rest));
    case 1:
      // The tag and 8 bytes of value; get_u64_be is given no length, so the size must be settled
      // here.
      if (b.size() != 9) return std::nullopt;
      return Value::integer(static_cast<int64_t>(common::get_u64_be(rest.data())));
    case 2:
      if (b.size() != 9) return std::nullopt;
      return Value::floating(std::bit_cast<double>(common::get_u64_le(rest.data())));
    case 3:
      if (b.size() != 2) return std::nullopt;
      return Value::boolean(rest[0] != 0);
    case 4:
      return Value::bytes(std::string(rest));
    case 5:
      return Value::null();
    case 7: {
      // The tag and the 2-byte count must be there, or the dereference of u16_le below would have
      // no value.
      if (b.size() < 3) return std::nullopt;
      ByteReader r(rest);
      const uint16_t count = *r.u16_le();
      Value::List list;
      for (uint32_t i = 0; i < count; ++i) {
        auto body = sized(r);
        // A body that is cut short ends the list with the elements read so far, while one that
        // does not decode is left out and reading goes on.
        if (!body) break;
        if (auto e = deserialize(*body, depth + 1)) list.push_back(std::move(*e));
      }
      return Value::list(std::move(list));
    }
    case 8: {
      if (b.size() < 3) return std::nullopt;
      ByteReader r(rest);
      const uint16_t count = *r.u16_le();
      Value::Map map;
      for (uint32_t i = 0; i < count; ++i) {
        auto key = sized(r);
        if (!key) break;
        auto body = sized(r);
        if (!body) break;
        // Keys that become equal once repaired, such as the single bytes FE and FF, share one
        // entry and the later value wins.
        if (auto e = deserialize(*body, depth + 1)) map.insert_or_assign(lossy_utf8(*key), std::move(*e));
      }
      return Value::map(std::move(map));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Extracts a key with HMAC, then expands it by one block. One block already gives the 32 bytes
// wanted, so the counter byte is 1 and no loop is needed. Different `info` labels give independent
// keys from the same input.
Key32 hkdf::derive(BytesView ikm, std::optional<BytesView> salt, std::string_view info) {
  static constexpr char kZeroSalt[32] = {};
  const Key32 prk = hmac_sha256(salt ? *salt : BytesView(kZeroSalt, sizeof kZeroSalt), ikm);
  std::string block(info);
  block.push_back(1);
  return hmac_sha256(view(prk), block);
}

// The output is a byte 1, the nonce, the ciphertext and the tag: 10 bytes of plaintext give 39.
// `aad` is authenticated but not stored, so decrypt must be given the same bytes again.
CryptoResult<Bytes> AesGcmProvider::encrypt(const Key32& key, BytesView plaintext, BytesView aad) {
  // EVP takes lengths as int, so a longer input would turn negative in the casts below.
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("plaintext too long"));
  }
  Bytes out(1 + kNonceSize + plaintext.size() + kTagSize, '\0');
  out[0] = 1;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // GCM loses both secrecy and authenticity when a nonce repeats under one key, so each call draws
  // a new one.
  if (RAND_bytes(o + 1, kNonceSize) != 1) return std::unexpected(std::string("nonce generation failed"));
  CipherCtx c;
  int len = 0;
  // The order is fixed: the additional data, passed with a null output, goes in before the
  // plaintext, and the tag can be read only after the final call.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), o + 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, uc(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, o + 1 + kNonceSize, &len, uc(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, o + 1 + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, o + out.size() - kTagSize) != 1) {
    return std::unexpected(std::string("AES-256-GCM encryption failed"));
  }
  return out;
}

CryptoResult<Bytes> AesGcmProvider::decrypt(const Key32& key, BytesView ciphertext, BytesView aad) {
  // Anything under 29 bytes cannot hold the frame, and the body length computed below would wrap
  // around.
  if (ciphertext.size() < 1 + kNonceSize + kTagSize || ciphertext[0] != 1) {
    return std::unexpected(std::string("ciphertext malformed"));
  }
  if (ciphertext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("ciphertext too long"));
  }
  const BytesView body = ciphertext.substr(1 + kNonceSize, ciphertext.size() - 1 - kNonceSize - kTagSize);
  // Copied because the OpenSSL control call takes a pointer to non-const data.
  Bytes tag(ciphertext.substr(ciphertext.size() - kTagSize));
  Bytes out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  // The tag is compared in the final call. Until that succeeds the bytes in `out` are
  // unauthenticated, so they are dropped on failure.
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), uc(ciphertext) + 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, uc(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, o, &len, uc(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, o + len, &len) != 1) {
    return std::unexpected(std::string("AES-256-GCM authentication failed"));
  }
  return out;
}

Key32 AesGcmProvider::generate_key() {
  Key32 k{};
  if (RAND_bytes(k.data(), k.size()) != 1) std::abort();  // no entropy: nothing safe to hand out
  return k;
}

CryptoResult<Bytes> Crypto::encrypt(const Key32& key, BytesView plaintext, BytesView aad) const {
  // Shared, so calls run side by side, while a holder of the exclusive lock waits until the
  // provider is no longer in use.
  std::shared_lock lock(mu_);
  return provider_->encrypt(key, plaintext, aad);
}

CryptoResult<Bytes> Crypto::decrypt(const Key32& key, BytesView ciphertext, BytesView aad) const {
  std::shared_lock lock(mu_);
  return provider_->decrypt(key, ciphertext, aad);
}

Key32 Crypto::generate_key() const {
  std::shared_lock lock(mu_);
  return provider_->generate_key();
}

// The buffer is local, so a value that fails halfway leaves no partial encoding behind.
CryptoResult<Bytes> value_to_bytes(const Value& v) {
  Bytes out;
  if (auto r = serialize(v, out); !r) return std::unexpected(r.error());
  return out;
}

std::optional<Value> bytes_to_value(BytesView b) { return deserialize(b, 0); }

KeyEvent KeyEvent::now(KeyEventKind kind, std::string key_id, std::string detail) {
  return KeyEvent{std::move(key_id), std::move(detail), unix_millis(std::chrono::system_clock::now()), kind};
}

// Big-endian numbers make the byte order of keys follow time, then sequence. In little-endian,
// sequence 256 (00 01 00 00) would sort before 255 (FF 00 00 00).
Bytes audit_key(uint64_t ms, uint32_t seq) {
  Bytes key(kKeyAuditPrefix);
  common::put_u64_be(key, ms);
  key.push_back('/');
  common::put_u32_be(key, seq);
  return key;
}

// The row's value is the kind byte, then the key id and the detail, each after a 2-byte big-endian
// length. Returns the key of the row written.
CryptoResult<Bytes> KeyAuditLog::record(const KeyEvent& ev) {
  if (ev.key_id.size() > kMax16 || ev.detail.size() > kMax16) {
    return std::unexpected(std::string("audit write: key id or detail longer than 65535 bytes"));
  }
  Bytes value;
  value.push_back(static_cast<char>(ev.kind));
  common::put_u16_be(value, static_cast<uint16_t>(ev.key_id.size()));
  value += ev.key_id;
  common::put_u16_be(value, static_cast<uint16_t>(ev.detail.size()));
  value += ev.detail;

  // Held across the store write, so concurrent records choose their keys one at a time.
  std::lock_guard lock(mu_);
  // A clock that steps back writes under the last stamp, so no row is
  // overwritten; a full sequence moves on to the next millisecond.
  uint64_t ms = std::max(ev.time, last_ms_);
  if (ms != last_ms_) next_seq_ = 0;
  if (next_seq_ > std::numeric_limits<uint32_t>::max()) {
    ++ms;
    next_seq_ = 0;
  }
  Bytes key = audit_key(ms, static_cast<uint32_t>(next_seq_));
  storage::WriteBatch batch;
  batch.put(key, value);
  if (auto r = store_->write_batch(batch); !r) return std::unexpected("audit write: " + r.error().to_string());
  last_ms_ = ms;
  ++next_seq_;
  return key;
}

Envelope::Envelope(std::shared_ptr<Crypto> crypto, const Key32& kek, uint64_t kek_id)
    : crypto_(std::move(crypto)), kek_(kek), kek_id_(kek_id) {}

// Unwraps every saved data key or fails as a whole: a wrong KEK id, a failed unwrap or a bad
// length refuses the open. No lock is taken because no other thread has `env` yet.
CryptoResult<std::shared_ptr<Envelope>> Envelope::open(std::shared_ptr<Crypto> crypto, const Key32& kek,
                                                       uint64_t kek_id, storage::StorageEngine& store) {
  auto env = std::make_shared<Envelope>(std::move(crypto), kek, kek_id);
  auto row = store.get(kDeksKey);
  if (!row) return std::unexpected("reading data keys: " + row.error().to_string());
  // No row means no data key was ever saved, so the envelope starts empty.
  if (!*row) return env;
  auto deks = decode_wrapped_deks(**row);
  if (!deks) return std::unexpected("reading data keys: " + deks.error());
  const Key32 wrap = hkdf::derive(view(kek), std::nullopt, kDekWrapLabel);
  for (auto& dek : *deks) {
    // Checked before decrypting, so a KEK mismatch is reported by its ids and not as a failed
    // authentication.
    if (dek.kek_id != kek_id) {
      return std::unexpected(fmt::format("data key of tenant '{}' is wrapped with KEK id {}, not {}", dek.tenant,
                                         dek.kek_id, kek_id));
    }
    // The tenant name is the additional data, as in tenant_key, so a wrapped key placed in another
    // tenant's entry does not open.
    auto plain = env->crypto_->decrypt(wrap, dek.ciphertext, dek.tenant);
    if (!plain) return std::unexpected(fmt::format("unwrapping data key of tenant '{}': {}", dek.tenant, plain.error()));
    if (plain->size() != 32) return std::unexpected(fmt::format("data key of tenant '{}' is not 32 bytes", dek.tenant));
    Key32 key{};
    std::memcpy(key.data(), plain->data(), key.size());
    env->keys_[dek.tenant] = key;
    env->wrapped_[dek.tenant] = std::move(dek);
  }
  return env;
}

// Returns the tenant's data key, making one on first use. A new key exists only in memory until
// the caller stores wrapped_deks, as encrypt_for_commit does before the sealed object is written;
// values sealed under an unsaved key cannot be read after a restart.
CryptoResult<Key32> Envelope::tenant_key(std::string_view tenant) {
  {
    std::shared_lock lock(keys_mu_);
    if (auto it = keys_.find(std::string(tenant)); it != keys_.end()) return it->second;
  }
  const Key32 dek = crypto_->generate_key();
  Key32 kek;
  uint64_t kek_id;
  {
    // The KEK and its id are copied under one lock, so the id recorded is that of the KEK that did
    // the wrapping.
    std::shared_lock lock(kek_mu_);
    kek = kek_;
    kek_id = kek_id_;
  }
  const Key32 wrap = hkdf::derive(view(kek), std::nullopt, kDekWrapLabel);
  auto wrapped = crypto_->encrypt(wrap, view(dek), tenant);
  // Wrapping comes before the insert, so a failure leaves no key in use that could not be saved.
  if (!wrapped) return std::unexpected(wrapped.error());
  {
    // Insert only if absent: a caller that lost the race uses the winner's
    // key, so every value encrypted for the tenant stays readable.
    std::unique_lock lock(keys_mu_);
    auto [it, inserted] = keys_.try_emplace(std::string(tenant), dek);
    if (!inserted) return it->second;
    // Taken while keys_mu_ is held, so a thread that finds the key in keys_ also finds its wrapped
    // copy in wrapped_deks. Code that needs both locks must take them in this order to avoid a
    // deadlock.
    std::unique_lock wlock(wrapped_mu_);
    wrapped_[std::string(tenant)] = WrappedDek{std::string(tenant), std::move(*wrapped), kek_id};
  }
  // Both key locks are released by now, so the store write of the audit row does not hold up other
  // lookups.
  std::shared_lock lock(audit_mu_);
  if (audit_) {
    (void)audit_->record(KeyEvent::now(KeyEventKind::DekCreated, fmt::format("tenant-dek:{}", tenant),
                                       fmt::format("DEK created, wrapped with KEK id {}", kek_id)));
  }
  return dek;
}

// Returns copies, so the caller can encode and store them without the lock.
std::vector<WrappedDek> Envelope::wrapped_deks() const {
  std::shared_lock lock(wrapped_mu_);
  std::vector<WrappedDek> out;
  out.reserve(wrapped_.size());
  for (const auto& [_, dek] : wrapped_) out.push_back(dek);
  return out;
}

// A null log turns recording off.
void Envelope::set_audit_log(std::shared_ptr<KeyAuditLog> log) {
  std::unique_lock lock(audit_mu_);
  audit_ = std::move(log);
}

// The row is a 4-byte count, then for each key the tenant length (2), tenant, KEK id (8),
// ciphertext length (4) and ciphertext, all little-endian. A 32-byte key sealed by AesGcmProvider
// takes 61 bytes, so an entry with a 4-byte tenant name takes 14 + 4 + 61 = 79.
CryptoResult<Bytes> Envelope::encode_wrapped_deks(const std::vector<WrappedDek>& deks) {
  if (deks.size() > std::numeric_limits<uint32_t>::max()) return std::unexpected(std::string("too many data keys"));
  Bytes out;
  common::put_u32_le(out, static_cast<uint32_t>(deks.size()));
  for (const auto& d : deks) {
    if (d.tenant.size() > kMax16) {
      return std::unexpected(fmt::format("tenant name of {} bytes does not fit 65535", d.tenant.size()));
    }
    if (d.ciphertext.size() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(std::string("wrapped data key too long"));
    }
    common::put_u16_le(out, static_cast<uint16_t>(d.tenant.size()));
    out += d.tenant;
    common::put_u64_le(out, d.kek_id);
    common::put_u32_le(out, static_cast<uint32_t>(d.ciphertext.size()));
    out += d.ciphertext;
  }
  return out;
}

CryptoResult<std::vector<WrappedDek>> Envelope::decode_wrapped_deks(BytesView row) {
  // Each entry takes at least 2 + 8 + 4 bytes: a count claiming more than
  // the row can hold is refused before anything is reserved.
  constexpr size_t kMinEntry = 14;
  ByteReader r(row);
  auto count = r.u32_le();
  if (!count) return std::unexpected(std::string("truncated data-key count"));
  // With 20 bytes left, 20 / 14 allows one entry, so a count of 2 is refused.
  if (*count > r.remaining() / kMinEntry) {
    return std::unexpected(fmt::format("truncated data-key list: {} entries cannot fit in {} bytes", *count,
                                       r.remaining()));
  }
  std::vector<WrappedDek> out;
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    WrappedDek d;
    auto tlen = r.u16_le();
    // Each read happens only if the one before it succeeded, so the single test of `ct` covers all
    // five.
    auto tenant = tlen ? r.bytes(*tlen) : std::nullopt;
    auto kek_id = tenant ? r.u64_le() : std::nullopt;
    auto clen = kek_id ? r.u32_le() : std::nullopt;
    auto ct = clen ? r.bytes(*clen) : std::nullopt;
    if (!ct) return std::unexpected(fmt::format("truncated data-key entry {}", i));
    if (!model::valid_utf8(*tenant)) return std::unexpected(fmt::format("data-key entry {}: tenant not UTF-8", i));
    out.push_back(WrappedDek{std::string(*tenant), Bytes(*ct), *kek_id});
  }
  // Leftover bytes mean the count and the contents disagree, so the row is refused.
  if (!r.at_end()) return std::unexpected(fmt::format("trailing {} bytes after data keys", r.remaining()));
  return out;
}

void FieldCrypto::set_audit_log(std::shared_ptr<KeyAuditLog> log) {
  std::unique_lock lock(audit_mu_);
  audit_ = std::move(log);
}

void FieldCrypto::audit(std::string_view tenant, std::string detail) const {
  std::shared_lock lock(audit_mu_);
  if (audit_) (void)audit_->record(KeyEvent::now(KeyEventKind::DekUsed, fmt::format("tenant-dek:{}", tenant), std::move(detail)));
}

// The key that seals a tenant's fields, derived from its data key.
CryptoResult<Key32> FieldCrypto::field_key(std::string_view tenant) const {
  auto dek = envelope_->tenant_key(tenant);
  if (!dek) return std::unexpected(dek.error());
  return hkdf::derive(view(*dek), std::nullopt, kFieldKeyLabel);
}

namespace {
bool sealed(const Value& v) {
  const std::string* b = v.if_bytes();
  return b != nullptr && !b->empty() && (*b)[0] == 1;
}
}  // namespace

// Replaces the policy's properties in `props` by their ciphertext and returns how many changed. On
// an error those already replaced stay sealed.
CryptoResult<size_t> FieldCrypto::encrypt_fields(std::string_view tenant, std::string_view type_name,
                                                 model::PropertyMap& props, const EncryptionPolicy& policy) const {
  // Returning before field_key keeps a tenant with nothing to encrypt from getting a data key.
  if (policy.empty()) return 0;
  auto key = field_key(tenant);
  if (!key) return std::unexpected(key.error());
  size_t count = 0;
  for (const auto& name : policy) {
    auto it = props.find(name);
    // Values that are sealed already are passed over, so a second run does not wrap ciphertext in
    // ciphertext.
    if (it == props.end() || sealed(it->second)) continue;
    auto plain = value_to_bytes(it->second);
    if (!plain) return std::unexpected(fmt::format("property '{}': {}", name, plain.error()));
    // The property name is authenticated with the value: ciphertext copied to another property, or
    // kept through a rename, no longer decrypts.
    auto ct = crypto_->encrypt(*key, *plain, name);
    if (!ct) return std::unexpected(ct.error());
    it->second = Value::bytes(std::move(*ct));
    ++count;
  }
  if (count > 0) audit(tenant, fmt::format("encrypted {} fields for type {}", count, type_name));
  return count;
}

// Values that are not sealed stay as they are, so objects stored before their type had a policy
// still read.
CryptoResult<size_t> FieldCrypto::decrypt_fields(std::string_view tenant, std::string_view type_name,
                                                 model::PropertyMap& props, const EncryptionPolicy& policy) const {
  if (policy.empty()) return 0;
  auto key = field_key(tenant);
  if (!key) return std::unexpected(key.error());
  size_t count = 0;
  for (const auto& name : policy) {
    auto it = props.find(name);
    if (it == props.end() || !sealed(it->second)) continue;
    auto plain = crypto_->decrypt(*key, it->second.as_bytes(), name);
    if (!plain) return std::unexpected(plain.error());
    // Plaintext that does not decode leaves the sealed bytes in place and is not counted.
    if (auto v = bytes_to_value(*plain)) {
      it->second = std::move(*v);
      ++count;
    }
  }
  if (count > 0) audit(tenant, fmt::format("decrypted {} fields for type {}", count, type_name));
  return count;
}

}  // namespace zelkor::kernel
