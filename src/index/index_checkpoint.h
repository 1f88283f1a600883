#pragma once
// Writing the index checkpoint directory D, beside the database:
//
//   vectors/     the vector index's own checkpoint
//   text/        the text index's own checkpoint
//   properties/  one file per property index
//   water.txt    the water mark, decimal digits only
//   chain.txt    the audit-chain hash of the journal entry at the water
//                mark, 64 hex digits: binds the checkpoint to its store
//   digests.txt  the SHA-256 of every file above: a start serves only
//                files this checkpoint wrote (see checkpoint_digests.h)
//   COMPLETE     "1"; without it the directory has no water mark
//
// It is assembled in "{D}.tmp" and moved into place by one rename. Nothing
// is synced: the directory is a cache, and a start without a usable one
// replays the whole journal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "index_api/index.h"
#include "model/event.h"

namespace zelkor::index {

// Writes a checkpoint of `vectors`, `text` and `properties` at water mark
// `water`, whose journal entry has the chain hash `chain`, into D and
// replaces the old one. The caller has stopped whatever
// applies changes to the indexes, so they hold exactly the changes up to
// `water`. A failure is STORE with the failing step's text; it leaves
// "{D}.tmp" as it was, and D untouched unless removing or replacing D
// itself failed. Park points "water", "vectors", "text", "properties" (once
// per property index), "finalize" and "publish" let crash tests stop it.
[[nodiscard]] model::Result<void> write_checkpoint(const std::filesystem::path& dir, uint64_t water,
                                                   const model::Hash256& chain, VectorIndex& vectors, TextIndex& text,
                                                   std::span<const std::shared_ptr<Index>> properties);

// True when D already is the checkpoint that write_checkpoint would write
// now, but for the vector index's generation: complete, at water mark
// `water` with chain hash `chain`, in this build's form (the marker, the
// water mark and the chain hash as they are written, the digest list
// present), its properties/ holding a file for each of `properties` and
// nothing else, and both the vector and the text index holding what they
// were loaded from there (their holds_checkpoint). Reads only the small
// files; the caller vouches for the property indexes' contents.
bool checkpoint_holds(const std::filesystem::path& dir, uint64_t water, const model::Hash256& chain,
                      const VectorIndex& vectors, const TextIndex& text,
                      std::span<const std::shared_ptr<Index>> properties);

}  // namespace zelkor::index
