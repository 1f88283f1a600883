#pragma once
// The read side of the full-text index over the text engine: the engine
// schema and documents of one KOID, query analysis, the opening of a
// checkpoint's copy, the scan that rebuilds the KOID map, and the kept
// searcher that answers BM25 searches with KOIDs.
//
// Every failure is a STORE error whose text names the failed step.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/shared_slot.h"
#include "index_api/index.h"
#include "model/koid.h"
#include "model/scoring.h"
#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_by_key.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/reader/segment_reader.h"
#include "quarlen/schema/schema.h"
#include "quarlen/schema/term.h"

namespace zelkor::index {

// The STORE error of a failed step of the text engine, naming the step.
model::KError search_store_error(std::string_view step, const quarlen::QuarlenError& e);

// "koid": the KOID's 32 lower-case hex digits as one term; "tokens": the
// token set joined by single spaces, analysed by "default".
inline const quarlen::Field kKoidField(0);
inline const quarlen::Field kTokensField(1);

quarlen::Schema text_schema();

// The set's strings in set order, one space between each pair.
std::string joined_tokens(const model::TokenSet& tokens);

// The engine document of one KOID. Fails only when the texts do not fit a
// document, with the engine's error.
quarlen::Result<quarlen::CompactDoc> text_document(const model::KOID& koid, const model::TokenSet& tokens);
// The same with the tokens already joined.
quarlen::Result<quarlen::CompactDoc> text_document(const model::KOID& koid, std::string_view tokens);

// The delete term of a KOID's documents.
quarlen::Term koid_term(const model::KOID& koid);

// The terms a search looks for: each token analysed like the indexed text
// ("default": split at non-alphanumeric characters, tokens of 40 bytes or
// more dropped, lower-cased), each term once, in order of first appearance.
// A token that yields no term adds none.
std::vector<quarlen::Term> query_terms(const model::TokenSet& tokens);

// The whitespace-separated words of a stored "tokens" text (Unicode white
// space), as a set.
model::TokenSet split_tokens(std::string_view text);

// Opens the engine index saved in `dir` as an in-memory copy: every file is
// copied, and every file that ends with a footer has its CRC checked on the
// way, so a damaged checkpoint fails here ("open quarlen index: {}") and the
// live index never writes into the checkpoint directory. With
// `this_version`, tells whether every footer names this engine's version.
model::Result<quarlen::Index> open_checkpoint_copy(const std::filesystem::path& dir, bool* this_version = nullptr);

// How a text scan grows its batches of hits (tests make them small).
struct TextScanBatches {
  size_t first = 32;  // the first batch's size; each next one is 4 times larger
  // After this many batches the next reads every match left at once.
  size_t pruned = 3;
  // So does a batch of at least 1/whole_share of the matches (estimated
  // from the terms' document counts); 0: never.
  uint64_t whole_share = 8;
};

// One reader kept over the index and refreshed by its owner after each
// commit, with the KOID of every live document of each segment decoded once
// (segments never change). Searches run concurrently with each other and
// with refresh; each sees the generation current when it starts.
class KeptTextSearcher {
 public:
  // Opens the reader and reads the current segments' KOIDs from the "koid"
  // field's terms ("quarlen reader: {}"). A live document whose KOID cannot
  // be read fails only the searches that hit it.
  static model::Result<std::unique_ptr<KeptTextSearcher>> open(const quarlen::Index& index);

  // The kept searcher and the token set of every live document by KOID,
  // from one read of each stored document: what a load once rebuilt, kept
  // as the reference that the term-based read is tested against. Documents are
  // read in ascending (segment, doc) order, so of two live documents of one
  // KOID the later one wins. Any unreadable document fails the read:
  // "quarlen doc: {}", "quarlen doc koid", "quarlen koid parse: {}",
  // "quarlen doc tokens".
  struct WithDocuments;
  static model::Result<WithDocuments> open_with_documents(const quarlen::Index& index);
  // `open` with each live document's KOID read from its stored document,
  // as `open` once did (the reference its term-based read is tested
  // against).
  static model::Result<std::unique_ptr<KeptTextSearcher>> open_reading_documents(const quarlen::Index& index);

  // Makes the last commit current. On failure the previous generation stays.
  // REQUIRES: one caller at a time (the index's writer lock).
  model::Result<void> refresh();

  // The best `k` live documents for the analysed tokens, best first (equal
  // scores by ascending segment and doc), at most as many as the
  // generation's live documents. A hit whose stored KOID could not be read
  // fails the search with that error.
  model::Result<std::vector<TextHit>> search(const model::TokenSet& tokens, size_t k) const;

  // The hits `search` with the largest count gives over the current
  // generation, handed out best first (score descending, KOID ascending
  // among equal scores, each score bit for bit `search`'s) in growing
  // batches of the best remaining: a caller that stops early never pays for
  // ranking every match. The scan keeps its generation, so the index may
  // change meanwhile. A hit whose stored KOID could not be read fails the
  // `next` call that reaches its batch, and every later one. The scan's
  // `place` reads no stored document and ranks no hit: it counts in one
  // pass over the query's postings, or over the hits the scan holds once it
  // holds every hit left. It cannot tell (nullopt) when a live document's
  // KOID cannot be read and matches are left to read, when two hits share a
  // target's KOID, or when a target scores NaN.
  model::Result<std::unique_ptr<TextScan>> scan(const model::TokenSet& tokens, TextScanBatches batches = {}) const;

  // The current generation's searcher.
  quarlen::collector::Searcher searcher() const;

  // The smallest readable KOID of each segment of the current generation
  // that holds one, kept by every refresh; shared, so that the writer's
  // merge policy may outlive the searcher.
  class SegmentLeast {
   public:
    std::map<quarlen::SegmentId, model::KOID> snapshot() const;

   private:
    friend class KeptTextSearcher;
    mutable std::mutex mu_;
    std::map<quarlen::SegmentId, model::KOID> least_;  // guarded by mu_
  };
  std::shared_ptr<const SegmentLeast> segment_least() const { return least_; }

  // The KOIDs of the current generation's live documents, or the first
  // (segment, doc) whose KOID could not be read, with its error.
  model::Result<std::set<model::KOID>> live_koids() const;

  // Hands each KOID of `koids` in order, with the stored token text of its
  // live document in the current generation (of two, the later (segment,
  // doc)), to `each`. A KOID without a live document fails with "quarlen
  // doc missing {hex}"; unreadable documents as `open_with_documents` does.
  // `each`'s first error ends the walk and is returned.
  model::Result<void> stored_texts(const std::set<model::KOID>& koids,
                                   const std::function<model::Result<void>(const model::KOID&, std::string_view)>& each) const;

  // Runs after a search has taken its generation and before it collects:
  // tests commit there to show the generation's own count sets the limit.
  void set_before_collect_hook(std::function<void()> hook) { before_collect_ = std::move(hook); }

 private:
  // One segment's KOIDs by doc id. A live document whose KOID could not be
  // read holds its error instead.
  struct SegmentKoids {
    std::vector<model::KOID> koids;
    std::map<quarlen::DocId, model::KError> errors;
    // The documents live when decoded whose KOID was read, by KOID then
    // doc: where a scan finds the documents of given KOIDs. Beside them
    // their KOIDs' first 8 bytes (big-endian), which a search compares.
    std::vector<quarlen::DocId> by_koid;
    std::vector<uint64_t> by_koid_prefix;
    // Per document its place in the scan's order of equal scores: the
    // documents whose KOID could not be read first (a batch that holds one
    // fails), by doc, then by_koid's order; kNoKey for the documents not
    // live when decoded. Cut into runs for the collection by key.
    std::vector<uint32_t> keys;
    std::vector<quarlen::collector::KeyRun> runs;
    std::vector<uint32_t> runs_by_min_key;

    // Puts by_koid in its order, unless it is already, and fills
    // by_koid_prefix and the keys.
    void order_by_koid();
    quarlen::collector::SegmentKeys segment_keys() const { return {keys, runs, runs_by_min_key}; }
    // The documents of by_koid holding `koid`.
    std::span<const quarlen::DocId> docs_of(const model::KOID& koid) const;
  };
  struct Generation {
    quarlen::collector::Searcher searcher;
    std::vector<std::shared_ptr<const SegmentKoids>> segments;  // by segment ordinal
    uint64_t live_docs = 0;

    // The KOID stored with a hit's document, or its read error.
    model::Result<model::KOID> koid(quarlen::DocAddress address) const;
  };
  class Scan;

  // One segment's KOIDs from its "koid" terms.
  static model::Result<std::shared_ptr<const SegmentKoids>> indexed_koids(const quarlen::reader::SegmentReader& segment);

  KeptTextSearcher(quarlen::collector::IndexReader reader, std::shared_ptr<const Generation> current)
      : reader_(std::move(reader)), current_(std::move(current)) {
    note_least(*current_.load());
  }
  // Records `gen`'s segments in least_.
  void note_least(const Generation& gen);

  // Opens the reader and builds its first generation, filling `documents`
  // when given (which reads the stored documents).
  static model::Result<std::unique_ptr<KeptTextSearcher>> open_with(
      const quarlen::Index& index, std::map<model::KOID, model::TokenSet>* documents, bool read_documents);

  // The generation of the reader's current searcher, reusing the decoded
  // segments of `previous`. New segments' KOIDs come from their terms, or
  // with `read_documents` from their stored documents; with `documents`,
  // every live document's tokens go there too, and a document that cannot
  // be read fails the build.
  static model::Result<std::shared_ptr<const Generation>> build(
      const quarlen::collector::Searcher& searcher, const Generation* previous,
      std::map<model::KOID, model::TokenSet>* documents = nullptr, bool read_documents = false);

  quarlen::collector::IndexReader reader_;
  common::SharedSlot<const Generation> current_;
  std::shared_ptr<SegmentLeast> least_ = std::make_shared<SegmentLeast>();
  std::function<void()> before_collect_;
};

struct KeptTextSearcher::WithDocuments {
  std::unique_ptr<KeptTextSearcher> searcher;
  std::map<model::KOID, model::TokenSet> documents;
};

}  // namespace zelkor::index
