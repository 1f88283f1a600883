#pragma once
// An in-memory equality index over the objects of one type: the key of an
// object is the debug text of its key property values, so Int 1 and
// Float 1.0 are different keys. The catalog creates and builds it, the
// maintainer keeps it current and checkpoints it as one "ZLPI" file.
//
// Every KOID is filed under at most one key, found through a KOID -> key
// map, and a key whose list empties is erased: upserts and removals cost one
// lookup, not a walk over every key.
//
// Each filed KOID keeps the version it was filed from, and an upsert of an
// older version of it changes nothing: a rebuild reads the store as it is
// now, while the maintainer may still be applying events it had in hand
// from before, and those must not take the index back past what the
// rebuild read. An object once forgotten stays forgotten, so a late removal
// never drops a live object.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index_api/index.h"

namespace zelkor::index {

// "[" + the values' debug texts joined by ", " + "]".
std::string render_key(std::span<const model::Value> values);

// The checkpoint file of an index: its name's UTF-8 bytes as lower-case hex.
std::filesystem::path checkpoint_file(const std::filesystem::path& dir, std::string_view index_name);

class PropertyIndex final : public Index {
 public:
  // Empty, Declared, applied sequence 0.
  PropertyIndex(std::string name, std::string type_name, std::vector<std::string> key_properties);

  // The key of an object with these properties; none when a key property
  // is missing (an index without key properties files everything under
  // "[]").
  std::optional<std::string> key_of(const model::PropertyMap& properties) const;

  std::string_view name() const override { return name_; }
  const std::string& type_name() const { return type_name_; }
  const std::vector<std::string>& key_properties() const { return key_properties_; }

  IndexState state() const override;
  void set_state(IndexState state) override;
  model::Result<void> upsert(const model::KOID& koid, const model::KnowledgeObject& ko) override;
  model::Result<void> remove(const model::KOID& koid) override;
  model::Result<void> commit_batch() override { return {}; }
  model::Result<std::vector<model::KOID>> scan_eq(std::span<const model::Value> key) const override;
  std::optional<uint64_t> count_eq(std::span<const model::Value> key) const override;
  bool covers(std::string_view type_name, std::string_view property) const override;
  IndexConsistency consistency() const override { return 1; }
  uint64_t len() const override;
  void set_applied_seq(uint64_t seq) override { applied_seq_.store(seq); }
  uint64_t applied_seq() const override { return applied_seq_.load(); }
  // Clean at once when the applied sequence is the journal head; otherwise
  // the answer of `compare_with_store`, kept for the journal head and the
  // generation of the keys it was computed at and reused until either
  // moves. Every change to the store moves the head and every change to the
  // keys moves the generation, so a kept answer is the one a new comparison
  // would give.
  model::Result<VerifyReport> verify(const kernel::Kernel& kernel) const override;
  // The comparison with the store's current versions under the read lock,
  // never kept. A KOID filed from another version than the current one is
  // missing, even under the right key: the maintainer still has that
  // object's later events to apply, which may move it to another key and
  // back, so only an index holding every current version stays exact while
  // it catches up.
  model::Result<VerifyReport> compare_with_store(const kernel::Kernel& kernel) const;
  // How many comparisons `verify` has run (not answered from what it kept).
  uint64_t verify_comparisons() const { return comparisons_.load(); }
  // Refills the keys from the store under the write lock, up to the
  // journal head read first, and records that head as applied: however far
  // behind the maintainer is, what it still brings of those commits is
  // older than what the rebuild read and changes nothing. The state is the
  // caller's to move.
  model::Result<void> rebuild(const kernel::Kernel& kernel) override;
  model::Result<void> checkpoint(const std::filesystem::path& dir) override;
  // Any failure leaves the index as it was.
  model::Result<bool> restore(const std::filesystem::path& dir, uint64_t water) override;

  // Number of keys held (no key is ever held with an empty list).
  size_t key_count() const;

 private:
  struct Filed {
    std::string key;
    // The version filed; 0 when restored from a checkpoint, which does not
    // record it: then the version current at the checkpoint's water mark.
    uint64_t version = 0;
  };
  struct Keys {
    std::unordered_map<std::string, std::vector<model::KOID>> lists;  // insertion order per list
    std::unordered_map<model::KOID, Filed> filed;
    // The water mark of the checkpoint the keys were restored from, at
    // which every entry filed with version 0 stands.
    std::optional<uint64_t> restored_at;

    // Files `koid` under `key`, dropping it from its previous key first.
    void put(const model::KOID& koid, const std::string& key, uint64_t version);
    void drop(const model::KOID& koid);
    // Whether `version` of `koid` is older than the one filed.
    bool older(const model::KOID& koid, uint64_t version) const;
  };

  // The checkpoint image of `keys`, ZLPI layout.
  std::string image() const;
  model::Result<Keys> parse(std::string_view file) const;
  // The comparison itself; the caller holds mu_, shared at least.
  model::Result<VerifyReport> compare_keys(const kernel::Kernel& kernel) const;

  const std::string name_;
  const std::string type_name_;
  const std::vector<std::string> key_properties_;

  mutable std::shared_mutex mu_;
  Keys keys_;  // GUARDED_BY(mu_)
  // Moves on every write of keys_, under the write lock.
  uint64_t generation_ = 0;  // GUARDED_BY(mu_)

  struct KeptVerify {
    uint64_t head = 0;
    uint64_t generation = 0;
    VerifyReport report;
  };
  mutable std::mutex kept_mu_;
  mutable std::optional<KeptVerify> kept_;  // GUARDED_BY(kept_mu_)
  mutable std::atomic<uint64_t> comparisons_{0};

  std::atomic<uint64_t> applied_seq_{0};
  mutable std::shared_mutex state_mu_;
  IndexState state_ = IndexState::Declared;  // GUARDED_BY(state_mu_)
};

}  // namespace zelkor::index
