#include "index/quarlen_text_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_set>

#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/indexer/merge_policy.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::index {

namespace {

using quarlen::indexer::IndexWriter;

model::KError store_error(std::string_view step, const quarlen::QuarlenError& e) {
  return model::KError::store(fmt::format("{}: {}", step, e.to_string()));
}

// The live index's writer. Its commits are mostly of a few documents, each
// a segment of a block or two of stored text and a few hundred terms:
// compressed where it is written rather than on a thread started and joined
// for it, and indexed into a term table sized to the segment.
model::Result<IndexWriter> open_writer(const quarlen::Index& index, std::string_view step) {
  auto w = quarlen::indexer::writer_with_options(
      index, quarlen::indexer::WriterOptions{.compress_in_place = true, .small_term_table = true});
  if (!w) return std::unexpected(store_error(step, w.error()));
  return std::move(*w);
}

// Merges nothing. A checkpoint is written once and read back whole: a merge
// that its commit started would only hold up the end of the writer, which
// waits for it (seconds for a large index) and then does not record it.
class NoMerges final : public quarlen::indexer::MergePolicy {
 public:
  std::string debug() const override { return "NoMerges"; }
  std::vector<quarlen::indexer::MergeCandidate> compute_merge_candidates(
      const std::vector<quarlen::SegmentMeta>&) const override {
    return {};
  }
};

// The merges the writer's own policy chooses, each taking its segments in
// the order of their smallest KOIDs (those the searcher has not seen yet
// last, in the order chosen). Objects are mostly made, and so indexed, in
// KOID order, and a merged segment keeps its documents in the order of its
// segments: merged in KOID order it stays in that order, where in the order
// of the segments' random ids it falls into as many stretches as it merged
// segments, each costing a search's collection by KOID a scorer.
class MergesInKoidOrder final : public quarlen::indexer::MergePolicy {
 public:
  MergesInKoidOrder(std::shared_ptr<const quarlen::indexer::MergePolicy> chooser,
                    std::shared_ptr<const KeptTextSearcher::SegmentLeast> least)
      : chooser_(std::move(chooser)), least_(std::move(least)) {}
  std::string debug() const override { return "MergesInKoidOrder(" + chooser_->debug() + ")"; }
  std::vector<quarlen::indexer::MergeCandidate> compute_merge_candidates(
      const std::vector<quarlen::SegmentMeta>& segments) const override {
    auto candidates = chooser_->compute_merge_candidates(segments);
    const auto least = least_->snapshot();
    for (auto& candidate : candidates) {
      std::ranges::stable_sort(candidate.segment_ids, [&](const quarlen::SegmentId& a, const quarlen::SegmentId& b) {
        const auto la = least.find(a);
        const auto lb = least.find(b);
        if (la == least.end() || lb == least.end()) return la != least.end() && lb == least.end();
        return la->second < lb->second;
      });
    }
    return candidates;
  }

 private:
  std::shared_ptr<const quarlen::indexer::MergePolicy> chooser_;
  std::shared_ptr<const KeptTextSearcher::SegmentLeast> least_;
};

// Opens the writer, then the searcher, of a new index.
model::Result<std::shared_ptr<QuarlenTextIndex>> assemble(quarlen::Index index) {
  auto writer = ZK_TRY(open_writer(index, "quarlen writer"));
  auto searcher = ZK_TRY(KeptTextSearcher::open(index));
  return std::make_shared<QuarlenTextIndex>(std::move(index), std::move(writer), std::move(searcher),
                                            std::set<model::KOID>{});
}

}  // namespace

QuarlenTextIndex::QuarlenTextIndex(quarlen::Index index, IndexWriter writer, std::unique_ptr<KeptTextSearcher> searcher,
                                   std::set<model::KOID> koids)
    : index_(std::move(index)), koids_(std::move(koids)), searcher_(std::move(searcher)) {
  take_writer(std::move(writer));
}

void QuarlenTextIndex::take_writer(IndexWriter writer) {
  writer_.emplace(std::move(writer));
  const auto& updater = writer_->segment_updater();
  updater.set_merge_policy(std::make_shared<MergesInKoidOrder>(updater.get_merge_policy(), searcher_->segment_least()));
}

model::Result<std::shared_ptr<QuarlenTextIndex>> QuarlenTextIndex::make() {
  return create_in(quarlen::RamDirectory().box_clone());
}

model::Result<std::shared_ptr<QuarlenTextIndex>> QuarlenTextIndex::create_in(
    std::unique_ptr<quarlen::Directory> directory) {
  auto index = quarlen::IndexBuilder().schema(text_schema()).create(std::move(directory));
  if (!index) return std::unexpected(store_error("quarlen writer", index.error()));
  return assemble(std::move(*index));
}

model::Result<std::shared_ptr<QuarlenTextIndex>> QuarlenTextIndex::load(const std::filesystem::path& dir) {
  bool this_version = false;
  quarlen::Index index = ZK_TRY(open_checkpoint_copy(dir, &this_version));
  // Searches assume the two fields as this index writes them; another
  // schema would load and then fail every search.
  if (!(index.schema() == text_schema())) {
    return std::unexpected(model::KError::store("open quarlen index: meta.json holds another schema than the text index's"));
  }
  auto writer = ZK_TRY(open_writer(index, "quarlen writer"));
  auto searcher = ZK_TRY(KeptTextSearcher::open(index));
  // Segment files open lazily, field by field: a missing or unreadable one
  // would only show at the first search. Everything a search reads is
  // opened now, so that such a checkpoint fails its load and is replayed.
  const quarlen::Schema schema = text_schema();
  uint64_t live_docs = 0;
  for (const auto& segment : searcher->searcher().segment_readers()) {
    live_docs += segment.num_docs();
    for (uint32_t f = 0; f < schema.num_fields(); ++f) {
      const quarlen::Field field(f);
      if (auto postings = segment.inverted_index(field); !postings) {
        return std::unexpected(store_error("quarlen reader", postings.error()));
      }
      if (auto norms = segment.get_fieldnorms_reader(field); !norms) {
        return std::unexpected(store_error("quarlen reader", norms.error()));
      }
    }
  }
  // A live document without a readable KOID fails the load, as reading it
  // would fail every search that finds it.
  auto koids = ZK_TRY(searcher->live_koids());
  auto loaded = std::make_shared<QuarlenTextIndex>(std::move(index), std::move(writer), std::move(searcher),
                                                   std::move(koids));
  loaded->loaded_from_ = dir;
  loaded->loaded_documents_ = live_docs;
  // Files of an older engine are read, but a checkpoint writes them anew.
  loaded->as_loaded_.store(this_version);
  return loaded;
}

bool QuarlenTextIndex::holds_checkpoint(const std::filesystem::path& dir) const {
  return as_loaded_.load() && dir == loaded_from_;
}

model::Result<void> QuarlenTextIndex::write(
    const std::unique_lock<std::mutex>& lock, std::string_view add_text, std::string_view commit_text,
    const std::function<quarlen::Result<void>(IndexWriter&)>& ops,
    const std::function<void(std::set<model::KOID>&)>& update) {
  (void)lock;
  as_loaded_.store(false);
  if (!writer_) take_writer(ZK_TRY(open_writer(index_, "quarlen writer")));
  const auto failed = [&](std::string_view step, const quarlen::QuarlenError& e) -> model::Result<void> {
    // The failed writer and what it queued go; its successor starts from
    // the last commit, which the KOID set matches.
    writer_.reset();
    if (auto w = open_writer(index_, "quarlen writer")) take_writer(std::move(*w));
    return std::unexpected(store_error(step, e));
  };
  if (auto ok = ops(*writer_); !ok) return failed(add_text, ok.error());
  if (auto ok = writer_->commit(); !ok) return failed(commit_text, ok.error());
  {
    std::unique_lock map_lock(map_mu_);
    update(koids_);
  }
  return searcher_->refresh();
}

model::Result<void> QuarlenTextIndex::upsert(const model::KOID& koid, const model::TokenSet& tokens) {
  std::unique_lock lock(writer_mu_);
  return write(
      lock, "quarlen add_document", "quarlen commit",
      [&](IndexWriter& w) -> quarlen::Result<void> {
        quarlen::CompactDoc doc = ZK_TRY(text_document(koid, tokens));
        ZK_TRY(w.delete_term(koid_term(koid)));
        ZK_TRY(w.add_document(std::move(doc)));
        return {};
      },
      [&](auto& koids) { koids.insert(koid); });
}

namespace {

// A batch of upserts, the last occurrence of a KOID winning.
using UpsertBatch = std::map<model::KOID, const model::TokenSet*>;

UpsertBatch upsert_batch(std::span<const std::pair<model::KOID, model::TokenSet>> docs) {
  UpsertBatch batch;
  for (const auto& [koid, tokens] : docs) batch.insert_or_assign(koid, &tokens);
  return batch;
}

quarlen::Result<void> queue_upserts(IndexWriter& w, const UpsertBatch& batch) {
  // Every delete is stamped before every add, so none hits a document of
  // this batch.
  for (const auto& [koid, tokens] : batch) ZK_TRY(w.delete_term(koid_term(koid)));
  for (const auto& [koid, tokens] : batch) {
    quarlen::CompactDoc doc = ZK_TRY(text_document(koid, *tokens));
    ZK_TRY(w.add_document(std::move(doc)));
  }
  return {};
}

}  // namespace

model::Result<void> QuarlenTextIndex::upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs) {
  if (docs.empty()) return {};
  const UpsertBatch batch = upsert_batch(docs);
  std::unique_lock lock(writer_mu_);
  return write(
      lock, "quarlen batch add_document", "quarlen batch commit",
      [&](IndexWriter& w) { return queue_upserts(w, batch); },
      [&](auto& koids) {
        for (const auto& [koid, tokens] : batch) koids.insert(koid);
      });
}

model::Result<void> QuarlenTextIndex::upsert_then_remove_many(
    std::span<const std::pair<model::KOID, model::TokenSet>> docs, std::span<const model::KOID> koids) {
  if (docs.empty()) return remove_many(koids);
  if (koids.empty()) return upsert_many(docs);
  const UpsertBatch batch = upsert_batch(docs);
  std::unique_lock lock(writer_mu_);
  return write(
      lock, "quarlen batch add_document", "quarlen batch commit",
      [&](IndexWriter& w) -> quarlen::Result<void> {
        ZK_TRY(queue_upserts(w, batch));
        // Stamped after the adds: a KOID upserted and removed goes.
        for (const auto& koid : koids) ZK_TRY(w.delete_term(koid_term(koid)));
        return {};
      },
      [&](auto& live) {
        for (const auto& [koid, tokens] : batch) live.insert(koid);
        for (const auto& koid : koids) live.erase(koid);
      });
}

model::Result<void> QuarlenTextIndex::remove(const model::KOID& koid) {
  std::unique_lock lock(writer_mu_);
  return write(
      lock, "quarlen commit", "quarlen commit",
      [&](IndexWriter& w) -> quarlen::Result<void> {
        ZK_TRY(w.delete_term(koid_term(koid)));
        return {};
      },
      [&](auto& koids) { koids.erase(koid); });
}

model::Result<void> QuarlenTextIndex::remove_many(std::span<const model::KOID> koids) {
  if (koids.empty()) return {};
  const std::unordered_set<model::KOID> gone(koids.begin(), koids.end());
  std::unique_lock lock(writer_mu_);
  return write(
      lock, "quarlen batch commit", "quarlen batch commit",
      [&](IndexWriter& w) -> quarlen::Result<void> {
        for (const auto& koid : koids) ZK_TRY(w.delete_term(koid_term(koid)));
        return {};
      },
      [&](auto& koids) {
        for (const auto& koid : gone) koids.erase(koid);
      });
}

model::Result<std::vector<TextHit>> QuarlenTextIndex::search(const model::TokenSet& tokens, size_t k) const {
  return searcher_->search(tokens, k);
}

model::Result<std::unique_ptr<TextScan>> QuarlenTextIndex::scan(const model::TokenSet& tokens) const {
  return searcher_->scan(tokens);
}

model::Result<std::unique_ptr<TextScan>> QuarlenTextIndex::scan_reading(const model::TokenSet& tokens,
                                                                       size_t reads) const {
  TextScanBatches batches;
  batches.first = std::max(batches.first, reads > SIZE_MAX / 2 ? SIZE_MAX / 2 : reads + reads / 2);
  return searcher_->scan(tokens, batches);
}

bool QuarlenTextIndex::finds_every_holder(const model::TokenSet& tokens) const {
  // A document's tokens are joined by spaces, at which the analysis splits,
  // so its terms are those of its tokens analysed one by one: a token kept
  // as it is is a term of every document that holds it, and a query term.
  return std::ranges::all_of(tokens, [](const std::string& token) {
    const std::vector<std::string> terms = quarlen::default_terms(token);
    return terms.size() == 1 && terms[0] == token;
  });
}

bool QuarlenTextIndex::indexes_all(std::span<const model::KOID> koids) const {
  std::shared_lock lock(map_mu_);
  return std::includes(koids_.begin(), koids_.end(), koids.begin(), koids.end());
}

uint64_t QuarlenTextIndex::len() const {
  std::shared_lock lock(map_mu_);
  return koids_.size();
}

model::Result<void> QuarlenTextIndex::checkpoint(const std::filesystem::path& dir) {
  return checkpoint_with(dir, CheckpointWriter::kFast);
}

model::Result<void> QuarlenTextIndex::checkpoint_with(const std::filesystem::path& dir, CheckpointWriter how) {
  const bool literal = how == CheckpointWriter::kLiteral;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(model::KError::store(fmt::format("create quarlen checkpoint dir: {}", ec.message())));
  const auto disk_index_error = [](const auto& e) {
    return std::unexpected(store_error("create quarlen disk index", quarlen::QuarlenError(e)));
  };
  auto directory = quarlen::MmapDirectory::open(dir);
  if (!directory) return disk_index_error(directory.error());
  quarlen::IndexBuilder builder;
  builder.schema(text_schema());
  if (literal) {
    quarlen::TokenizerManager tokenizers = quarlen::TokenizerManager::default_manager();
    tokenizers.register_analyzer("default", quarlen::default_analyzer_chain());
    builder.tokenizers(tokenizers);
  }
  auto index = builder.create(directory->box_clone());
  if (!index) return disk_index_error(index.error());
  // This thread analyses the texts and the worker records their terms,
  // while other threads write out the filled segments.
  auto opened = quarlen::indexer::writer_with_options(
      *index, quarlen::indexer::WriterOptions{
                  .finish_behind = !literal, .read_ahead = !literal, .analyse_in_caller = !literal});
  if (!opened) return std::unexpected(store_error("quarlen disk writer", opened.error()));
  IndexWriter writer = std::move(*opened);
  writer.segment_updater().set_merge_policy(std::make_shared<NoMerges>());
  {
    // No write runs meanwhile, so the kept generation, made current here,
    // holds one live document for each KOID of the set.
    std::unique_lock write_lock(writer_mu_);
    ZK_CHECK(searcher_->refresh());
    std::shared_lock lock(map_mu_);
    std::optional<model::KError> add_failed;
    auto added = searcher_->stored_texts(koids_, [&](const model::KOID& koid, std::string_view tokens) -> model::Result<void> {
      auto doc = text_document(koid, tokens);
      if (doc) {
        auto ok = writer.add_document(std::move(*doc));
        if (ok) return {};
        add_failed = store_error("quarlen checkpoint add", ok.error());
      } else {
        add_failed = store_error("quarlen checkpoint add", doc.error());
      }
      return std::unexpected(*add_failed);
    });
    if (!added) {
      if (add_failed) return std::unexpected(*add_failed);
      return std::unexpected(model::KError::store(fmt::format("quarlen checkpoint add: {}", added.error().message())));
    }
  }
  if (auto ok = writer.commit(); !ok) return std::unexpected(store_error("quarlen checkpoint commit", ok.error()));
  return {};
}

}  // namespace zelkor::index
