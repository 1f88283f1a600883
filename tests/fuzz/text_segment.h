#pragma once
// A small text segment written once by the segment writer into a memory
// directory, for the targets that damage one of its component files: the
// input replaces the component's body (written through the index's
// directory, so its footer and CRC are made for it, as the writer's own would
// be), and the segment is opened and read through again.
//
// 300 documents: "body" with positions and fieldnorms, stored; "tags" with
// frequencies; "ids" documents only. Common words have blocks of 128
// documents with skip data, one document repeats a word 300 times (several
// position blocks), and every tenth document is deleted.
//
// Only what the replaced file can change is read again: the other files are
// the written ones, so reading them would repeat the intact read.

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/common/bitset.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/index/index.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/query/term_query.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::fuzz {

namespace text_segment_detail {
using namespace zelkor::quarlen;

inline const Field kBody(0), kTags(1), kIds(2);
inline constexpr uint32_t kDocs = 300;

// A check that holds for the fixture itself: its failure is the target's.
template <class R>
decltype(auto) must(R&& r) {
  FUZZ_CHECK(r.has_value());
  return *std::forward<R>(r);
}

inline Schema schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  must(b.add_field({"body", FieldType::str(body)}));
  TextOptions tags;
  tags.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, false, "default"};
  must(b.add_field({"tags", FieldType::str(tags)}));
  TextOptions ids;
  ids.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "default"};
  must(b.add_field({"ids", FieldType::str(ids)}));
  return b.build();
}

struct Statistics final : fieldnorm::Bm25StatisticsProvider {
  Result<uint64_t> total_num_tokens(Field) const override { return 3000; }
  Result<uint64_t> total_num_docs() const override { return kDocs; }
  Result<uint64_t> doc_freq(const Term&) const override { return 100; }
};

// What a read-through of an opened segment met: every count and checksum
// of what was read, so an intact segment is compared with the original.
struct Digest {
  uint64_t value = 0;
  void add(uint64_t v) { value = (value ^ v) * 0x100000001B3ULL + 1; }
  bool operator==(const Digest&) const = default;
};

class TextSegment {
 public:
  TextSegment() : index_(must(IndexBuilder().schema(schema()).create(ram_.box_clone()))) {
    Segment fresh = index_.segment(index_.inventory().track(InnerSegmentMeta{SegmentId::from_bytes({9}), 0, {}}));
    auto w = must(indexer::SegmentWriter::for_segment(20'000'000, fresh));
    for (uint32_t d = 0; d < kDocs; ++d) {
      std::string body = "every w" + std::to_string(d % 7) + " x" + std::to_string(d % 40);
      if (d % 3 == 0) body += " third every";
      if (d == 150) {
        for (int i = 0; i < 300; ++i) body += " heavy";
      }
      CompactDoc doc;
      for (Field f : {kBody, kTags, kIds}) must(doc.append_field_value(f, ReferenceValueLeaf(std::string_view(body))));
      must(w.add_document(d + 1, doc));
    }
    must(std::move(w).finalize());
    meta_.emplace(fresh.meta().with_max_doc(kDocs).with_delete_meta(kDocs / 10, kDocs + 1));
    BitSet alive = BitSet::with_max_value_and_full(kDocs);
    for (uint32_t d = 0; d < kDocs; d += 10) alive.remove(d);
    auto out = must(segment().open_write(SegmentComponent::Delete));
    must(alive.serialize(*out));
    must(terminate(std::move(out)));
    for (auto c : kComponents) originals_.push_back(body(c));

    const Schema s = index_.schema();
    auto term = [](Field f, std::string_view w) { return Term::from_field_text(f, w); };
    std::vector<std::pair<query::Occur, query::BoxedQuery>> clauses;
    clauses.emplace_back(query::Occur::Required,
                         std::make_unique<query::TermQuery>(term(kBody, "every"), IndexRecordOption::WithFreqs));
    clauses.emplace_back(query::Occur::Optional,
                         std::make_unique<query::TermQuery>(term(kBody, "third"), IndexRecordOption::WithFreqs));
    clauses.emplace_back(query::Occur::Optional,
                         std::make_unique<query::TermQuery>(term(kTags, "heavy"), IndexRecordOption::WithFreqs));
    clauses.emplace_back(query::Occur::Excluded,
                         std::make_unique<query::TermQuery>(term(kIds, "w3"), IndexRecordOption::Basic));
    weights_.push_back(must(query::TermQuery(term(kBody, "every"), IndexRecordOption::WithFreqs)
                                .weight(query::ScoringMode::enabled(index_.schema(), statistics_))));
    weights_.push_back(must(query::BooleanQuery(std::move(clauses)).weight(query::ScoringMode::enabled(index_.schema(), statistics_))));
    const reader::SegmentReader intact = must(reader::SegmentReader::open(segment()));
    for (bool search : {false, true})
      for (size_t c = 0; c < std::size(kComponents); ++c) intact_[search][c] = read_through(intact, parts(c, search));
  }

  // The components an input may replace, in the order of the selector byte.
  static constexpr SegmentComponent kComponents[] = {SegmentComponent::Terms,      SegmentComponent::Postings,
                                                     SegmentComponent::Positions,  SegmentComponent::FieldNorms,
                                                     SegmentComponent::Store,      SegmentComponent::Delete};

  Segment segment() const { return index_.segment(*meta_); }

  // The body of component `c` as the segment reads it (without the footer).
  std::string body(SegmentComponent c) const {
    auto slice = must(segment().open_read(c));
    return std::string(must(slice.read_all_bytes()).as_string_view());
  }

  // Replaces component `c` by `bytes`, opens the segment and reads it
  // through (with the searches when `search`); puts the original back.
  // An intact replacement must read as the original did.
  void check(size_t which, std::string_view bytes, bool search) const {
    const SegmentComponent c = kComponents[which];
    replace(c, bytes);
    auto opened = reader::SegmentReader::open(segment());
    if (!opened) {
      FUZZ_CHECK(!opened.error().to_string().empty());
      FUZZ_CHECK(bytes != originals_[which]);
    } else {
      const std::optional<Digest> got = read_through(*opened, parts(which, search));
      if (bytes == originals_[which]) FUZZ_CHECK(got.has_value() && got == intact_[search][which]);
    }
    replace(c, originals_[which]);
  }

  const std::string& original(size_t which) const { return originals_[which]; }

 private:
  void replace(SegmentComponent c, std::string_view bytes) const {
    must(ram_.delete_file(segment().relative_path(c)));
    auto out = must(segment().open_write(c));
    must(out->write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    must(terminate(std::move(out)));
  }

  // What a read-through covers.
  enum Part : unsigned { kNorms = 1, kPostings = 2, kStore = 4, kSearch = 8 };

  // The parts that read component `which` (the searches only when `search`):
  // postings (with their positions) are read through the term dictionary;
  // the searches read terms, postings, fieldnorms and deletes, not positions.
  static unsigned parts(size_t which, bool search) {
    static constexpr unsigned kReadBy[] = {kPostings | kSearch, kPostings | kSearch, kPostings,
                                           kNorms | kSearch,    kStore,              kSearch};
    static_assert(std::size(kReadBy) == std::size(kComponents));
    return search ? kReadBy[which] : kReadBy[which] & ~unsigned{kSearch};
  }

  // The chosen parts of what the segment holds, read through; nullopt at the
  // first error (each error must have a text).
  std::optional<Digest> read_through(const reader::SegmentReader& r, unsigned parts) const {
    Digest dg;
    bool failed = false;
    auto ok = [&](const auto& result) {
      if (result) return true;
      FUZZ_CHECK(!result.error().to_string().empty());
      failed = true;
      return false;
    };
    dg.add(r.max_doc());
    dg.add(r.num_docs());
    for (Field f : {kBody, kTags, kIds}) {
      if ((parts & kNorms) == 0) break;
      if (auto norms = r.get_fieldnorms_reader(f)) {
        for (DocId d = 0; d < r.max_doc() && d < kDocs; ++d) dg.add(norms->fieldnorm_id(d));
      }
    }
    for (Field f : {kBody, kTags, kIds}) {
      if ((parts & kPostings) == 0) break;
      auto inv = r.inverted_index(f);
      if (!ok(inv)) continue;
      const auto& terms = (*inv)->terms();
      auto stream = terms.stream();
      for (int t = 0; t < 200; ++t) {
        auto more = stream.advance();
        if (!ok(more) || !*more) break;
        dg.add(std::hash<std::string_view>{}(stream.key()));
        auto info = stream.value();
        if (!ok(info)) continue;
        dg.add(info->doc_freq);
        auto p = (*inv)->read_postings_from_terminfo(*info, IndexRecordOption::WithFreqsAndPositions);
        if (!ok(p)) continue;
        std::vector<uint32_t> positions;
        DocId last = 0;
        for (int n = 0; n < 400 && p->doc() != TERMINATED; ++n) {
          FUZZ_CHECK(n == 0 || p->doc() > last);  // strictly increasing, as the decoder checks
          last = p->doc();
          dg.add(last);
          dg.add(p->term_freq());
          if (p->term_freq() < 10'000) {
            positions.clear();
            if (!ok(p->append_positions_with_offset(0, positions))) break;
            for (uint32_t pos : positions) dg.add(pos);
          }
          if (!ok(p->advance())) break;
        }
        auto s = (*inv)->read_postings_from_terminfo(*info, IndexRecordOption::Basic);
        if (!ok(s)) continue;
        for (DocId target : {DocId{5}, DocId{140}, DocId{151}, DocId{299}, DocId{1000}}) {
          auto got = s->seek(target);
          if (!ok(got)) break;
          FUZZ_CHECK(*got >= target);
          dg.add(*got);
          if (*got == TERMINATED) break;
        }
      }
    }
    if (parts & kStore) {
      if (auto store = r.get_store_reader(2); ok(store)) {
        for (DocId d = 0; d < r.max_doc() && d < kDocs; d += 7) {
          if (auto bytes = store->get_document_bytes(d); ok(bytes)) dg.add(bytes->len());
        }
      }
    }
    if (parts & kSearch) {
      for (const auto& w : weights_) {
        if (auto n = w->count(r); ok(n)) dg.add(*n);
        DocId last = 0;
        bool first = true;
        ok(w->for_each(r, [&](DocId d, auto s) {
          FUZZ_CHECK(first || d > last);
          first = false;
          last = d;
          dg.add(d);
          dg.add(std::bit_cast<uint32_t>(s));
        }));
        ok(w->for_each_pruning(1.0f, r, [&](DocId d, auto s) {
          dg.add(d);
          return s;
        }));
      }
    }
    if (failed) return std::nullopt;
    return dg;
  }

  RamDirectory ram_;
  Index index_;
  std::optional<SegmentMeta> meta_;
  std::vector<std::string> originals_;
  Statistics statistics_;
  std::vector<query::BoxedWeight> weights_;
  std::optional<Digest> intact_[2][std::size(kComponents)];  // without, with the searches; by component
};

}  // namespace text_segment_detail

using text_segment_detail::TextSegment;

}  // namespace zelkor::fuzz
