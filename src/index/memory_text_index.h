#pragma once
// An in-memory text index over token sets, with BM25 ranking. It stands in
// for the full-text engine: it keeps whole documents in memory and writes
// them, at a checkpoint, as one file.

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "index/index.h"

namespace zelkor::index {

class MemoryTextIndex final : public TextIndex {
 public:
  // The file a checkpoint writes into its directory.
  static constexpr std::string_view kFileName = "memory-text-index.v1";

  // A new, empty index.
  static std::shared_ptr<MemoryTextIndex> make();
  // The index saved by `checkpoint` into `dir`. Fails with STORE when the
  // file is missing or its bytes are not such an index, for instance when
  // `dir` holds another engine's index.
  static model::Result<std::shared_ptr<MemoryTextIndex>> load(const std::filesystem::path& dir);

  model::Result<void> upsert(const model::KOID& koid, const model::TokenSet& tokens) override;
  model::Result<void> remove(const model::KOID& koid) override;
  // BM25 over token sets (each token counts once per document), best first;
  // equal scores in ascending KOID order. Only documents holding at least
  // one of `tokens` are returned.
  model::Result<std::vector<TextHit>> search(const model::TokenSet& tokens, size_t k) const override;
  uint64_t len() const override;
  // Creates `dir` (and its parents) and writes kFileName into it.
  model::Result<void> checkpoint(const std::filesystem::path& dir) override;
  // A KOID given twice keeps its last token set.
  model::Result<void> upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs) override;
  model::Result<void> remove_many(std::span<const model::KOID> koids) override;

  // The file's bytes, and their decoding; exposed for the decoder's tests.
  std::string encode() const;
  static model::Result<std::map<model::KOID, model::TokenSet>> decode(std::string_view bytes);

 private:
  void put(const model::KOID& koid, const model::TokenSet& tokens);  // REQUIRES: mu_ held exclusively
  void drop(const model::KOID& koid);                                 // REQUIRES: mu_ held exclusively

  mutable std::shared_mutex mu_;
  std::map<model::KOID, model::TokenSet> docs_;
  std::map<std::string, std::set<model::KOID>, std::less<>> postings_;
  uint64_t total_tokens_ = 0;  // sum of the documents' token counts
};

}  // namespace zelkor::index
