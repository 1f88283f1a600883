// The kernel's two field-encryption hooks and their installation.

#include <fmt/format.h>

#include "kernel/kernel.h"

namespace zelkor::kernel {

using model::KError;

namespace {
// Names the data key used for objects that come without a tenant. Fields already sealed under this
// name stop decrypting if it changes.
constexpr std::string_view kDefaultTenant = "default";

// The installed encryptor and the type's policy, when both exist; taken
// under the slot's read lock, which is not held while encrypting.
std::optional<std::pair<std::shared_ptr<FieldCrypto>, EncryptionPolicy>> installed_policy(const EncryptionSlot& slot,
                                                                                          std::string_view type_name) {
  std::shared_lock lock(slot.mu);
  if (!slot.crypto) return std::nullopt;
  auto it = slot.policies.find(type_name);
  if (it == slot.policies.end()) return std::nullopt;
  // Copies both, so a swap by install_field_crypto or set_encryption_policy cannot disturb a call
  // already running.
  return std::pair{slot.crypto, it->second};
}
}  // namespace

// A null `crypto` turns both hooks off, since installed_policy then finds nothing.
void Kernel::install_field_crypto(std::shared_ptr<FieldCrypto> crypto) const {
  std::unique_lock lock(c_->encryption->mu);
  c_->encryption->crypto = std::move(crypto);
}

// Replaces the type's whole policy. A property dropped from it is no longer decrypted on read, so
// values sealed earlier come back as ciphertext.
void Kernel::set_encryption_policy(std::string type_name, EncryptionPolicy policy) const {
  std::unique_lock lock(c_->encryption->mu);
  c_->encryption->policies.insert_or_assign(std::move(type_name), std::move(policy));
}

// Seals the policy's properties inside `ko` itself. An error can leave some of them already
// sealed.
Result<void> Kernel::encrypt_for_commit(const std::optional<std::string>& key_tenant,
                                        model::KnowledgeObject& ko) const {
  auto found = installed_policy(*c_->encryption, ko.metadata.type_name);
  if (!found) return {};
  auto& [crypto, policy] = *found;
  const std::string_view tenant = key_tenant ? std::string_view(*key_tenant) : kDefaultTenant;
  auto count = crypto->encrypt_fields(tenant, ko.metadata.type_name, ko.properties, policy);
  if (!count) return std::unexpected(KError::store(fmt::format("field encrypt: {}", count.error())));
  // Nothing was sealed, so no value depends on a key that is not yet saved.
  if (*count == 0) return {};
  // The wrapped keys go to the store before any value encrypted under them.
  auto row = Envelope::encode_wrapped_deks(crypto->envelope()->wrapped_deks());
  if (!row) return std::unexpected(KError::store(fmt::format("DEK persist: {}", row.error())));
  storage::WriteBatch batch;
  // One row holds the wrapped keys of every tenant and is rewritten whole.
  batch.put(Bytes(kDeksKey), std::move(*row));
  if (auto r = c_->store->write_batch(batch); !r) {
    return std::unexpected(KError::store(fmt::format("DEK persist: {}", r.error().to_string())));
  }
  return {};
}

// `key_tenant` must be the one given at commit: another tenant's key fails authentication, and one
// failing field fails the read.
Result<void> Kernel::decrypt_for_read(const std::optional<std::string>& key_tenant, model::KnowledgeObject& ko) const {
  auto found = installed_policy(*c_->encryption, ko.metadata.type_name);
  if (!found) return {};
  auto& [crypto, policy] = *found;
  const std::string_view tenant = key_tenant ? std::string_view(*key_tenant) : kDefaultTenant;
  auto count = crypto->decrypt_fields(tenant, ko.metadata.type_name, ko.properties, policy);
  if (!count) return std::unexpected(KError::store(fmt::format("field decrypt: {}", count.error())));
  return {};
}

}  // namespace zelkor::kernel
