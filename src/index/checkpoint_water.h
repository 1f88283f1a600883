#pragma once
// The water mark of an index checkpoint directory: the journal sequence up
// to which every index saved there includes the committed changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "model/error.h"
#include "model/event.h"

namespace zelkor::kernel {
class KnowledgeRepository;
}

namespace zelkor::index {

// The text of a water mark as `water.txt` holds it: decimal digits only.
std::string format_water(uint64_t water);

// Reads `water.txt` the way a start does. White space around the number and
// one leading "+" are accepted. nullopt for anything that is not an unsigned
// 64-bit decimal number.
std::optional<uint64_t> parse_water(std::string_view text);

// The directory's water mark, or nullopt when it has none: no `COMPLETE`,
// or a `water.txt` that is missing, empty or unparsable. The checkpoint is a
// cache, and a crash part-way through replacing it can leave exactly those;
// the start then replays the whole journal rather than refusing to open.
// Any other failure to read `water.txt` is STORE
// "read checkpoint water: {os text}".
model::Result<std::optional<uint64_t>> checkpoint_water(const std::filesystem::path& dir);

// What binds a checkpoint to its store: `chain.txt`, beside `water.txt`,
// holds the audit-chain hash of the journal entry at the water mark as 64
// lower-case hex digits. Another store at the same path (the directory
// removed, its checkpoint left) has no entry there, or a different one.
std::string format_chain(const model::Hash256& chain);
// 64 hex digits of either case, white space around accepted; else nullopt.
std::optional<model::Hash256> parse_chain(std::string_view text);

// The chain hash after the journal entry at `seq` (32 zero bytes at 0,
// before any commit); nullopt when the journal holds no entry at `seq`.
model::Result<std::optional<model::Hash256>> journal_chain_at(kernel::KnowledgeRepository& repo, uint64_t seq);

// The water mark of `dir` when the checkpoint belongs to the store whose
// journal `repo` reads: its recorded chain hash must be that of the journal
// entry at the water mark. A checkpoint without `chain.txt` (written before
// it was kept), or with an unreadable one, or one naming an entry this
// journal does not hold, has no usable water mark: nullopt, and the start
// replays the whole journal. Errors as checkpoint_water, and the store's.
model::Result<std::optional<uint64_t>> bound_checkpoint_water(const std::filesystem::path& dir,
                                                              kernel::KnowledgeRepository& repo);

}  // namespace zelkor::index
