// Candidates from the indexes: each half's hits as a stream, best first,
// from an index's scan where it has one, else from its whole list ranked
// here.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/similarity_fast.h"

namespace zelkor::kernel::similarity {

using model::KnowledgeObject;
using Mode = SimilarityFusion::Mode;

namespace {

// Hits ranked here from a search's whole list, for an index without scans.
class ListStream final : public HitStream {
 public:
  explicit ListStream(const HitMap& hits) {
    hits_.reserve(hits.size());
    for (const auto& [koid, score] : hits) hits_.push_back({koid, score});
    std::ranges::stable_sort(hits_, [](const Hit& a, const Hit& b) {
      return scored_before(a.score, a.koid, b.score, b.koid);
    });
  }
  Result<std::optional<Hit>> next() override {
    if (at_ == hits_.size()) return std::optional<Hit>();
    return std::optional<Hit>(hits_[at_++]);
  }

 private:
  std::vector<Hit> hits_;
  size_t at_ = 0;
};

class VectorScanStream final : public HitStream {
 public:
  explicit VectorScanStream(std::unique_ptr<index::VectorScan> scan) : scan_(std::move(scan)) {}
  Result<std::optional<Hit>> next() override {
    auto h = scan_->next();
    if (!h) return std::optional<Hit>();
    return std::optional<Hit>(Hit{h->koid, h->similarity});
  }
  Result<std::optional<std::vector<index::VectorScan::Placed>>> place(
      std::span<const KOID> targets, const index::VectorScan::Counted& counted) override {
    return scan_->place(targets, counted);
  }
  Result<std::optional<std::vector<index::VectorScan::Placed>>> place_all(std::span<const KOID> targets,
                                                                          std::span<const uint64_t> enough) override {
    return scan_->place_all(targets, enough);
  }
  Result<std::optional<std::vector<index::VectorScan::Placed>>> place_listed(
      std::span<const KOID> targets, const index::VectorScan::Listed& listed,
      std::span<const uint64_t> enough) override {
    return scan_->place_listed(targets, listed, enough);
  }
  std::optional<std::vector<KOID>> entries() const override { return scan_->entries(); }

 private:
  std::unique_ptr<index::VectorScan> scan_;
};

class TextScanStream final : public HitStream {
 public:
  explicit TextScanStream(std::unique_ptr<index::TextScan> scan) : scan_(std::move(scan)) {}
  Result<std::optional<Hit>> next() override {
    auto h = ZK_TRY(scan_->next());
    if (!h) return std::optional<Hit>();
    return std::optional<Hit>(Hit{h->koid, h->score});
  }
  Result<std::optional<std::vector<index::TextScan::Placed>>> place_text(std::span<const KOID> targets,
                                                                         std::span<const uint64_t> enough) override {
    return scan_->place(targets, enough);
  }

 private:
  std::unique_ptr<index::TextScan> scan_;
};

}  // namespace

// With `proven` set when the scan holds exactly the embeddings as of the
// stamp: the indexes hold exactly the state the stamp shows (`whole`), or
// IndexMaintainerApi::vector_scan_reading_at shows it; `reads`, the hits
// the caller expects to read (VectorIndex::scan_reading).
std::unique_ptr<HitStream> vector_stream(const Kernel& kernel, const index::IndexMaintainerApi& m,
                                         const SimilarityQuery& q, uint64_t stamp, size_t reads, bool whole,
                                         bool& proven) {
  HitMap hits;
  proven = false;
  if (auto vectors = m.vectors()) {
    std::optional<std::string_view> model;
    if (q.embedding_model) model = *q.embedding_model;
    // Indexes that hold the state the stamp shows need no proof of it,
    // which costs a read of the journal behind them.
    if (auto scan = whole ? vectors->scan_reading(*q.vector, model, reads) : nullptr) {
      proven = true;
      return std::make_unique<VectorScanStream>(std::move(scan));
    }
    if (auto scan = m.vector_scan_reading_at(kernel, stamp, *q.vector, model, reads)) {
      proven = true;
      return std::make_unique<VectorScanStream>(std::move(scan));
    }
    if (auto scan = vectors->scan_reading(*q.vector, model, reads)) {
      return std::make_unique<VectorScanStream>(std::move(scan));
    }
    for (const auto& h : vectors->search(*q.vector, kAll, model)) hits.insert_or_assign(h.koid, h.similarity);
  }
  return std::make_unique<ListStream>(hits);
}

Result<std::unique_ptr<HitStream>> text_stream(const index::IndexMaintainerApi& m, const SimilarityQuery& q,
                                              size_t reads) {
  HitMap hits;
  if (auto text = m.text()) {
    const model::TokenSet tokens = model::tokenize(*q.text);
    if (auto scan = ZK_TRY(text->scan_reading(tokens, reads))) {
      return std::unique_ptr<HitStream>(std::make_unique<TextScanStream>(std::move(scan)));
    }
    for (const auto& h : ZK_TRY(text->search(tokens, kAll))) hits.insert_or_assign(h.koid, h.score);
  }
  return std::unique_ptr<HitStream>(std::make_unique<ListStream>(hits));
}

}  // namespace zelkor::kernel::similarity
