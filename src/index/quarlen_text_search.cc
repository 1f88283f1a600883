#include "index/quarlen_text_search.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "index/checkpoint_files.h"
#include "model/utf8.h"
#include "quarlen/collector/score_order.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/common/footer.h"
#include "quarlen/common/meta_filepath.h"
#include "quarlen/directory/managed_directory.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::index {

namespace {

using quarlen::collector::Searcher;

model::KError search_store_error(std::string_view step, const quarlen::QuarlenError& e) {
  return model::KError::store(fmt::format("{}: {}", step, e.to_string()));
}

// A searcher's statistics as a scan's weight is built from them: each
// field's figures are read once rather than once per term, and the terms'
// document frequencies, which the weight looks up anyway, are summed as
// they pass (at least the number of matches), and the segments holding
// any of the terms are noted.
class ScanStatistics final : public quarlen::fieldnorm::Bm25StatisticsProvider {
 public:
  explicit ScanStatistics(const Searcher& searcher)
      : searcher_(searcher), holds_(searcher.segment_readers().size(), false) {}

  quarlen::Result<uint64_t> total_num_tokens(quarlen::Field field) const override {
    if (!tokens_ || tokens_->first != field.id) tokens_.emplace(field.id, ZK_TRY(searcher_.total_num_tokens(field)));
    return tokens_->second;
  }
  quarlen::Result<uint64_t> total_num_docs() const override {
    if (!docs_) docs_ = ZK_TRY(searcher_.total_num_docs());
    return *docs_;
  }
  quarlen::Result<uint64_t> doc_freq(const quarlen::Term& term) const override {
    const uint64_t n = ZK_TRY(searcher_.doc_freq(term));
    doc_freqs_ += n;
    return n;
  }
  quarlen::Result<std::optional<std::vector<quarlen::fieldnorm::SegmentTermInfo>>> term_infos(
      const quarlen::Term& term) const override {
    auto infos = ZK_TRY(searcher_.term_infos(term));
    ++asked_;
    if (!infos) {
      summed_ = false;
      placed_ = false;
    } else {
      if (infos->size() != holds_.size()) placed_ = false;
      for (size_t i = 0; i < infos->size(); ++i) {
        const auto& s = (*infos)[i];
        doc_freqs_ += s.info ? s.info->doc_freq : 0;
        if (placed_ && s.segment != searcher_.segment_reader(static_cast<uint32_t>(i)).segment_id()) placed_ = false;
        if (placed_ && s.info) holds_[i] = true;
      }
    }
    return infos;
  }

  // The document frequencies of the terms looked up, when each was.
  std::optional<uint64_t> doc_freqs() const { return summed_ ? std::optional(doc_freqs_) : std::nullopt; }

  // The ordinals of the segments where one of `terms` has an entry,
  // ascending, when each of them was looked up once and its entries came
  // by segment: only there can a document match. None where that cannot be
  // told.
  std::optional<std::vector<uint32_t>> holders(std::span<const quarlen::Term> terms) const {
    if (!placed_ || asked_ != terms.size()) return std::nullopt;
    std::vector<uint32_t> out;
    for (size_t i = 0; i < holds_.size(); ++i) {
      if (holds_[i]) out.push_back(static_cast<uint32_t>(i));
    }
    return out;
  }

 private:
  const Searcher& searcher_;
  mutable std::optional<std::pair<uint32_t, uint64_t>> tokens_;  // field id, its token count
  mutable std::optional<uint64_t> docs_;
  mutable uint64_t doc_freqs_ = 0;
  mutable bool summed_ = true;
  mutable std::vector<bool> holds_;  // by segment ordinal
  mutable bool placed_ = true;  // every answer's entries matched the searcher's segments
  mutable size_t asked_ = 0;  // term_infos calls
};

// The first value of `field` when it is a string.
std::optional<std::string_view> first_text(const quarlen::CompactDoc& doc, quarlen::Field field) {
  for (const auto& [f, value] : doc.field_values()) {
    if (f != field) continue;
    const quarlen::ValueView view = quarlen::Value(value).as_value();
    const auto* leaf = std::get_if<quarlen::ReferenceValueLeaf>(&view);
    if (leaf == nullptr) return std::nullopt;
    const auto* text = std::get_if<std::string_view>(leaf);
    if (text == nullptr) return std::nullopt;
    return *text;
  }
  return std::nullopt;
}

model::Result<model::KOID> stored_koid(const quarlen::CompactDoc& doc) {
  const auto hex = first_text(doc, kKoidField);
  if (!hex) return std::unexpected(model::KError::store("quarlen doc koid"));
  auto koid = model::KOID::from_hex(*hex);
  if (!koid) return std::unexpected(model::KError::store(fmt::format("quarlen koid parse: {}", koid.error().message())));
  return *koid;
}

model::Result<quarlen::CompactDoc> fetch(const Searcher& searcher, uint32_t ord, quarlen::DocId doc) {
  auto fetched = searcher.doc(quarlen::DocAddress{ord, doc});
  if (!fetched) return std::unexpected(search_store_error("quarlen doc", fetched.error()));
  return std::move(*fetched);
}

// Files the engine writes through its managed directory end with a footer;
// the two metadata files are written whole and have none.
bool has_footer(const std::string& name) {
  return name != quarlen::META_FILEPATH && name != quarlen::MANAGED_FILEPATH;
}

}  // namespace

quarlen::Schema text_schema() {
  quarlen::SchemaBuilder b;
  quarlen::TextOptions koid;
  koid.indexing = quarlen::TextFieldIndexing{quarlen::IndexRecordOption::Basic, true, "raw"};
  koid.stored = true;
  quarlen::TextOptions tokens;
  tokens.indexing = quarlen::TextFieldIndexing{quarlen::IndexRecordOption::WithFreqsAndPositions, true, "default"};
  tokens.stored = true;
  // Two fixed fields of a fresh builder: adding them cannot fail.
  (void)b.add_field({"koid", quarlen::FieldType::str(koid)});
  (void)b.add_field({"tokens", quarlen::FieldType::str(tokens)});
  return b.build();
}

std::string joined_tokens(const model::TokenSet& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

quarlen::Result<quarlen::CompactDoc> text_document(const model::KOID& koid, const model::TokenSet& tokens) {
  return text_document(koid, std::string_view(joined_tokens(tokens)));
}

quarlen::Result<quarlen::CompactDoc> text_document(const model::KOID& koid, std::string_view text) {
  const std::string hex = koid.to_hex();
  quarlen::CompactDoc doc;
  ZK_TRY(doc.append_field_value(kKoidField, quarlen::ReferenceValueLeaf(std::string_view(hex))));
  ZK_TRY(doc.append_field_value(kTokensField, quarlen::ReferenceValueLeaf(std::string_view(text))));
  return doc;
}

quarlen::Term koid_term(const model::KOID& koid) { return quarlen::Term::from_field_text(kKoidField, koid.to_hex()); }

std::vector<quarlen::Term> query_terms(const model::TokenSet& tokens) {
  std::vector<quarlen::Term> out;
  std::set<std::string> seen;
  for (const auto& token : tokens) {
    for (auto& term : quarlen::default_terms(token)) {
      if (seen.insert(term).second) out.push_back(quarlen::Term::from_field_text(kTokensField, term));
    }
  }
  return out;
}

model::TokenSet split_tokens(std::string_view text) {
  // A stored text holds its set in order, so each word goes in at the end:
  // the hint saves the tree search that dominates a load.
  model::TokenSet out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t start = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && model::is_unicode_whitespace(static_cast<char32_t>(c))) {
      if (at > start) {
        out.emplace_hint(out.end(), text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      }
      start = i;
    }
  }
  if (n > start) out.emplace_hint(out.end(), text.substr(static_cast<size_t>(start)));
  return out;
}

model::Result<quarlen::Index> open_checkpoint_copy(const std::filesystem::path& dir, bool* this_version) {
  const auto fail = [](const auto& e) {
    return std::unexpected(model::KError::store(fmt::format("open quarlen index: {}", quarlen::QuarlenError(e).to_string())));
  };
  auto disk = quarlen::MmapDirectory::open(dir);
  if (!disk) return fail(disk.error());
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Lock files and temporaries are the writer's, not the index's.
    if (name.starts_with('.') && name != quarlen::MANAGED_FILEPATH) continue;
    if (!std::filesystem::is_regular_file(entry.symlink_status(ec))) continue;
    names.push_back(name);
  }
  if (ec) {
    return std::unexpected(model::KError::store(fmt::format("open quarlen index: {}: {}", dir.string(), ec.message())));
  }
  quarlen::RamDirectory ram;
  if (this_version) *this_version = true;
  for (const auto& name : names) {
    // Read as every checkpoint file is: a link, a FIFO or a device put in
    // its place since the listing is refused, not followed or waited on.
    auto read = read_file(dir / name, checkpoint_read_limit("text/" + name));
    if (!read) {
      return std::unexpected(model::KError::store(
          fmt::format("open quarlen index: {}: {}", (dir / name).string(), os_text(read.error()))));
    }
    const auto* data = reinterpret_cast<const uint8_t*>(read->data());
    if (auto ok = ram.atomic_write(name, std::span<const uint8_t>(data, read->size())); !ok) return fail(ok.error());
    if (has_footer(name)) {
      auto file = ram.open_read(name);
      if (!file) return fail(file.error());
      if (auto ok = quarlen::verify_footer_crc(name, *file); !ok) return fail(ok.error());
      auto footer = quarlen::extract_footer(*file);
      if (this_version && (!footer || footer->first.version != quarlen::VERSION)) *this_version = false;
    }
  }
  auto index = quarlen::Index::open(ram.box_clone());
  if (!index) return fail(index.error());
  return std::move(*index);
}

model::Result<std::unique_ptr<KeptTextSearcher>> KeptTextSearcher::open(const quarlen::Index& index) {
  return open_with(index, nullptr, false);
}

model::Result<std::unique_ptr<KeptTextSearcher>> KeptTextSearcher::open_reading_documents(const quarlen::Index& index) {
  return open_with(index, nullptr, true);
}

model::Result<KeptTextSearcher::WithDocuments> KeptTextSearcher::open_with_documents(const quarlen::Index& index) {
  WithDocuments out;
  out.searcher = ZK_TRY(open_with(index, &out.documents, true));
  return out;
}

model::Result<std::unique_ptr<KeptTextSearcher>> KeptTextSearcher::open_with(
    const quarlen::Index& index, std::map<model::KOID, model::TokenSet>* documents, bool read_documents) {
  // The owner refreshes after its commits; nothing else changes the index.
  auto reader = quarlen::collector::reader_builder(index)
                    .reload_policy(quarlen::collector::ReloadPolicy::Manual)
                    .try_into();
  if (!reader) return std::unexpected(search_store_error("quarlen reader", reader.error()));
  auto current = ZK_TRY(build(reader->searcher(), nullptr, documents, read_documents));
  return std::unique_ptr<KeptTextSearcher>(new KeptTextSearcher(std::move(*reader), std::move(current)));
}

model::Result<void> KeptTextSearcher::refresh() {
  if (auto ok = reader_.reload(); !ok) return std::unexpected(search_store_error("quarlen reader", ok.error()));
  const auto previous = current_.load();
  current_.store(ZK_TRY(build(reader_.searcher(), previous.get())));
  return {};
}

quarlen::collector::Searcher KeptTextSearcher::searcher() const { return current_.load()->searcher; }

model::Result<std::shared_ptr<const KeptTextSearcher::Generation>> KeptTextSearcher::build(
    const Searcher& searcher, const Generation* previous, std::map<model::KOID, model::TokenSet>* documents,
    bool read_documents) {
  std::map<quarlen::SegmentId, std::shared_ptr<const SegmentKoids>> known;
  if (previous != nullptr) {
    for (uint32_t ord = 0; ord < previous->segments.size(); ++ord) {
      known.emplace(previous->searcher.segment_reader(ord).segment_id(), previous->segments[ord]);
    }
  }
  auto gen = std::make_shared<Generation>(Generation{searcher, {}, 0});
  // The KOIDs of segments not decoded before, from their terms: when there
  // are several (a load), all but the first on threads of their own. The
  // loop below takes them in segment order, so the first error in that
  // order is the one returned.
  std::map<uint32_t, std::future<model::Result<std::shared_ptr<const SegmentKoids>>>> ahead;
  if (!read_documents) {
    bool first = true;
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const auto& segment = searcher.segment_reader(ord);
      if (known.contains(segment.segment_id())) continue;
      if (std::exchange(first, false)) continue;
      try {
        ahead.emplace(ord, std::async(std::launch::async, [&segment] { return indexed_koids(segment); }));
      } catch (const std::system_error&) {
        break;  // the rest here, one after the other
      }
    }
  }
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const auto& segment = searcher.segment_reader(ord);
    gen->live_docs += segment.num_docs();
    // Deletes only grow, so a segment decoded before covers every document
    // alive now.
    if (auto it = known.find(segment.segment_id()); it != known.end()) {
      gen->segments.push_back(it->second);
      continue;
    }
    if (!read_documents) {
      auto read = ahead.find(ord);
      gen->segments.push_back(ZK_TRY(read != ahead.end() ? read->second.get() : indexed_koids(segment)));
      continue;
    }
    auto koids = std::make_shared<SegmentKoids>();
    koids->koids.resize(segment.max_doc());
    for (quarlen::DocId doc = 0; doc < segment.max_doc(); ++doc) {
      if (segment.is_deleted(doc)) continue;
      auto stored = fetch(searcher, ord, doc);
      auto koid = stored ? stored_koid(*stored) : model::Result<model::KOID>(std::unexpected(stored.error()));
      if (!koid) {
        if (documents != nullptr) return std::unexpected(koid.error());
        koids->errors.emplace(doc, koid.error());
        continue;
      }
      koids->koids[doc] = *koid;
      koids->by_koid.push_back(doc);
      if (documents != nullptr) {
        const auto tokens = first_text(*stored, kTokensField);
        if (!tokens) return std::unexpected(model::KError::store("quarlen doc tokens"));
        documents->insert_or_assign(*koid, split_tokens(*tokens));
      }
    }
    koids->order_by_koid();
    gen->segments.push_back(std::move(koids));
  }
  return gen;
}

// The KOID of every live document of `segment`, read from the "koid"
// field's terms and postings (the raw analyser indexes the stored text as
// one term), which costs a fraction of reading every stored document. A
// live document without a term holds "quarlen doc koid", one whose term is
// no KOID the parse error, as a read of its stored value would.
model::Result<std::shared_ptr<const KeptTextSearcher::SegmentKoids>> KeptTextSearcher::indexed_koids(
    const quarlen::reader::SegmentReader& segment) {
  const auto fail = [](const quarlen::QuarlenError& e) {
    return std::unexpected(search_store_error("quarlen reader", e));
  };
  auto out = std::make_shared<SegmentKoids>();
  const quarlen::DocId max_doc = segment.max_doc();
  out->koids.resize(max_doc);
  std::vector<bool> seen(max_doc, false);
  auto inverted = segment.inverted_index(kKoidField);
  if (!inverted) return fail(inverted.error());
  auto terms = (*inverted)->terms().stream();
  while (true) {
    auto more = terms.advance();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto info = terms.value();
    if (!info) return fail(info.error());
    auto postings = (*inverted)->read_postings_from_terminfo(*info, quarlen::IndexRecordOption::Basic);
    if (!postings) return fail(postings.error());
    // Parsed once, at the term's first live document.
    std::optional<model::Result<model::KOID>> koid;
    for (quarlen::DocId doc = postings->doc(); doc != quarlen::TERMINATED;) {
      if (doc >= max_doc) return fail(quarlen::QuarlenError::data_corruption("koid posting past max_doc"));
      if (!seen[doc] && !segment.is_deleted(doc)) {
        seen[doc] = true;
        if (!koid) {
          auto parsed = model::KOID::from_hex(terms.key());
          koid = parsed ? model::Result<model::KOID>(*parsed)
                        : std::unexpected(model::KError::store(
                              fmt::format("quarlen koid parse: {}", parsed.error().message())));
        }
        if (*koid) {
          out->koids[doc] = **koid;
          out->by_koid.push_back(doc);
        } else {
          out->errors.emplace(doc, koid->error());
        }
      }
      auto next = postings->advance();
      if (!next) return fail(quarlen::QuarlenError(next.error()));
      doc = *next;
    }
  }
  for (quarlen::DocId doc = 0; doc < max_doc; ++doc) {
    if (!seen[doc] && !segment.is_deleted(doc)) out->errors.emplace(doc, model::KError::store("quarlen doc koid"));
  }
  // The terms come in the order of their text, which for KOIDs in hex is
  // the KOIDs' order.
  out->order_by_koid();
  return out;
}

void KeptTextSearcher::SegmentKoids::order_by_koid() {
  const auto before = [this](quarlen::DocId a, quarlen::DocId b) {
    return koids[a] != koids[b] ? koids[a] < koids[b] : a < b;
  };
  if (!std::ranges::is_sorted(by_koid, before)) std::ranges::sort(by_koid, before);
  by_koid_prefix.clear();
  by_koid_prefix.reserve(by_koid.size());
  for (const quarlen::DocId doc : by_koid) by_koid_prefix.push_back(koids[doc].high());
}

std::span<const quarlen::DocId> KeptTextSearcher::SegmentKoids::docs_of(const model::KOID& koid) const {
  const auto [from, to] = std::ranges::equal_range(by_koid_prefix, koid.high());
  auto first = by_koid.begin() + (from - by_koid_prefix.begin());
  auto last = by_koid.begin() + (to - by_koid_prefix.begin());
  // Within one prefix the last 8 bytes order them.
  const uint64_t suffix = koid.low();
  first = std::ranges::partition_point(first, last, [&](quarlen::DocId d) { return koids[d].low() < suffix; });
  last = std::ranges::partition_point(first, last, [&](quarlen::DocId d) { return koids[d].low() == suffix; });
  return {first, last};
}

model::Result<std::set<model::KOID>> KeptTextSearcher::live_koids() const {
  const auto gen = current_.load();
  std::vector<model::KOID> all;
  all.reserve(gen->live_docs);
  for (uint32_t ord = 0; ord < gen->segments.size(); ++ord) {
    const auto& segment = gen->searcher.segment_reader(ord);
    const SegmentKoids& seg = *gen->segments[ord];
    for (quarlen::DocId doc = 0; doc < seg.koids.size(); ++doc) {
      if (segment.is_deleted(doc)) continue;
      if (auto err = seg.errors.find(doc); err != seg.errors.end()) return std::unexpected(err->second);
      all.push_back(seg.koids[doc]);
    }
  }
  // Sorted first, so that the set is built in linear time. Documents added
  // in the order their KOIDs were minted come sorted already.
  if (!std::is_sorted(all.begin(), all.end())) std::sort(all.begin(), all.end());
  return std::set<model::KOID>(all.begin(), all.end());
}

model::Result<void> KeptTextSearcher::stored_texts(
    const std::set<model::KOID>& koids,
    const std::function<model::Result<void>(const model::KOID&, std::string_view)>& each) const {
  const auto gen = current_.load();
  struct Live {
    model::KOID koid;
    quarlen::DocAddress address;
  };
  std::vector<Live> live;
  live.reserve(gen->live_docs);
  for (uint32_t ord = 0; ord < gen->segments.size(); ++ord) {
    const auto& segment = gen->searcher.segment_reader(ord);
    const SegmentKoids& seg = *gen->segments[ord];
    for (quarlen::DocId doc = 0; doc < seg.koids.size(); ++doc) {
      if (segment.is_deleted(doc) || seg.errors.contains(doc)) continue;
      live.push_back(Live{seg.koids[doc], quarlen::DocAddress{ord, doc}});
    }
  }
  std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) {
    return a.koid != b.koid ? a.koid < b.koid : a.address < b.address;
  });
  auto at = live.begin();
  for (const model::KOID& koid : koids) {
    at = std::lower_bound(at, live.end(), koid, [](const Live& l, const model::KOID& k) { return l.koid < k; });
    auto last = at;
    while (at != live.end() && at->koid == koid) last = at++;
    if (last == live.end() || last->koid != koid) {
      return std::unexpected(model::KError::store(fmt::format("quarlen doc missing {}", koid.to_hex())));
    }
    auto stored = ZK_TRY(fetch(gen->searcher, last->address.segment_ord, last->address.doc_id));
    const auto tokens = first_text(stored, kTokensField);
    if (!tokens) return std::unexpected(model::KError::store("quarlen doc tokens"));
    ZK_CHECK(each(koid, *tokens));
  }
  return {};
}

model::Result<model::KOID> KeptTextSearcher::Generation::koid(quarlen::DocAddress address) const {
  const SegmentKoids& seg = *segments[address.segment_ord];
  // Nearly every segment has no error: no search of the map per hit.
  if (!seg.errors.empty()) {
    if (auto err = seg.errors.find(address.doc_id); err != seg.errors.end()) return std::unexpected(err->second);
  }
  return seg.koids[address.doc_id];
}

model::Result<std::vector<TextHit>> KeptTextSearcher::search(const model::TokenSet& tokens, size_t k) const {
  if (k == 0 || tokens.empty()) return std::vector<TextHit>{};
  const std::vector<quarlen::Term> terms = query_terms(tokens);
  if (terms.empty()) return std::vector<TextHit>{};
  const auto gen = current_.load();
  if (before_collect_) before_collect_();
  // The generation's own count: a commit after it was taken cannot cut
  // its matches short.
  const size_t limit = std::min<uint64_t>(std::max<uint64_t>(gen->live_docs, 1), k);
  const auto query = quarlen::query::BooleanQuery::new_multiterms_query(terms);
  auto hits = gen->searcher.search(query, quarlen::collector::TopBySortKeyCollector(0, limit));
  if (!hits) return std::unexpected(search_store_error("quarlen search", hits.error()));
  std::vector<TextHit> out;
  out.reserve(hits->size());
  for (const auto& hit : *hits) out.push_back(TextHit{ZK_TRY(gen->koid(hit.doc)), hit.score});
  return out;
}

// Each batch asks the engine for the best `batch_` matches not above the
// ceiling (every match above it was handed out before). The batch's lowest
// score m splits it: the matches above m are all the matches left above m,
// so they go out, ordered by KOID among equal scores; those at m may have
// equals outside the batch, which the engine orders by document rather than
// by KOID, so they wait for the next batch, whose ceiling is m. A batch of
// one score alone is asked again, larger. A batch smaller than asked holds
// every match left. Scores do not depend on the batch size, so batches
// never disagree about a match.
//
// Batches grow fourfold. After a few, or once a batch would be a sizeable
// share of the matches (the first one too, where the terms' document
// frequencies came with the weight), pruning saves little over reading them
// all, so the next batch takes every match left in one pass.
class KeptTextSearcher::Scan final : public TextScan {
 public:
  // Without a weight (no query terms) nothing matches.
  // `doc_freqs`: the terms' document frequencies summed, when known;
  // `holders`: the segments where a term has an entry, when known.
  Scan(std::shared_ptr<const Generation> gen, std::vector<quarlen::Term> terms, quarlen::query::BoxedWeight weight,
       TextScanBatches batches, std::optional<uint64_t> doc_freqs, std::optional<std::vector<uint32_t>> holders)
      : gen_(std::move(gen)),
        terms_(std::move(terms)),
        weight_(std::move(weight)),
        holders_(std::move(holders)),
        pruned_left_(std::max<size_t>(batches.pruned, 1)),
        whole_share_(batches.whole_share),
        batch_(std::max<size_t>(batches.first, 1)),
        done_(weight_ == nullptr) {
    if (doc_freqs) matches_bound_ = std::min(*doc_freqs, gen_->live_docs);
  }

  model::Result<std::optional<TextHit>> next() override {
    if (failure_) return std::unexpected(*failure_);
    if (next_ == ready_.size()) {
      if (done_) return std::optional<TextHit>();
      if (auto ok = fetch(); !ok) {
        failure_ = ok.error();
        return std::unexpected(*failure_);
      }
      if (next_ == ready_.size()) return std::optional<TextHit>();
    }
    if (next_ == sorted_) sort_more();
    const Hit& h = ready_[next_++];
    ++handed_;
    last_ = h;
    return std::optional<TextHit>(TextHit{h.koid(), h.score});
  }

  model::Result<std::optional<std::vector<Placed>>> place(std::span<const model::KOID> targets) override;

 private:
  struct Hit;
  model::Result<std::optional<std::vector<std::optional<Hit>>>> scored(std::span<const model::KOID> wanted) const;
  std::optional<std::vector<std::optional<Hit>>> hits_left(std::span<const model::KOID> wanted) const;

  // A KOID as two big-endian words, which compare as its bytes do.
  static std::pair<uint64_t, uint64_t> koid_words(const model::KOID& k) { return {k.high(), k.low()}; }

  // A hit with its KOID as two big-endian words, which compare as the
  // KOID's bytes do but without a byte-wise compare in every sort step.
  struct Hit {
    quarlen::Score score;
    quarlen::DocAddress address;  // orders two live documents of one KOID
    uint64_t koid_high;
    uint64_t koid_low;

    Hit(quarlen::Score s, quarlen::DocAddress a, const model::KOID& k) : score(s), address(a) {
      std::tie(koid_high, koid_low) = koid_words(k);
    }
    model::KOID koid() const { return model::KOID::from_words(koid_high, koid_low); }
  };
  // Score descending (a NaN last), then KOID, then address.
  struct Before {
    bool operator()(const Hit& a, const Hit& b) const {
      if (a.score > b.score) return true;
      if (a.score < b.score) return false;
      const bool a_nan = std::isnan(a.score);
      const bool b_nan = std::isnan(b.score);
      if (a_nan != b_nan) return b_nan;
      if (a.koid_high != b.koid_high) return a.koid_high < b.koid_high;
      if (a.koid_low != b.koid_low) return a.koid_low < b.koid_low;
      return a.address < b.address;
    }
  };

  // The number of leading indexes of [0, n) for which `holds` is true (it
  // holds for a prefix), without branches: the indexes sought are random to
  // the branch predictor. A few are counted, with no chain of dependent
  // steps; more are searched.
  template <class Holds>
  static size_t leading(size_t n, Holds holds) {
    if (n <= 8) {
      size_t count = 0;
      for (size_t i = 0; i < n; ++i) count += holds(i) ? 1 : 0;
      return count;
    }
    size_t base = 0;
    for (size_t len = n; len > 1;) {
      const size_t half = len / 2;
      base = holds(base + half) ? base + half : base;
      len -= half;
    }
    return base + (holds(base) ? 1 : 0);
  }

  // Counts, for targets that are hits (in the order of next(), each KOID
  // once and no NaN among them), the hits given to `add` that come before
  // each and after every target before it; starts.back() counts those after
  // every target. A hit equal to a target comes after it.
  //
  // A hit's score picks one of kBuckets buckets spread evenly from the
  // lowest target score to the highest; the bucket is monotone in the score
  // (each step of its computation is), so the target scores of higher
  // buckets all lie above the hit's and those of lower ones below it, and
  // only the scores in its own bucket, rarely more than one, are compared.
  // A hit that ties a target score is placed among that score's targets by
  // KOID. Hits of one score mostly come in KOID order (documents are added
  // as their objects are written), so each score keeps where its last tied
  // hit fell and moves on from there, starting over for a KOID below it.
  struct Ahead {
    static constexpr size_t kBuckets = 256;
    std::vector<quarlen::Score> values;  // the targets' scores, each once, descending
    std::vector<uint32_t> first;         // per value, its first target; then the count of targets
    std::vector<uint64_t> high;          // the targets' KOIDs' words
    std::vector<uint64_t> low;
    std::vector<uint64_t> starts;
    // Per value: the targets of that score at or before the KOID of its last
    // tied hit, and that KOID's words (zero before the first).
    std::vector<uint32_t> tied_at;
    std::vector<std::pair<uint64_t, uint64_t>> tied_last;
    quarlen::Score lowest;
    quarlen::Score scale;  // buckets per score unit; 0 puts every hit in the first
    std::array<uint32_t, kBuckets + 1> from{};  // per bucket, the values in it or higher ones
    // Passes every hit that may come before a target: strictly above the
    // float below the lowest target score.
    quarlen::Score threshold;

    explicit Ahead(std::span<const Hit> targets)
        : starts(targets.size() + 1, 0),
          lowest(targets.back().score),
          scale(static_cast<quarlen::Score>(kBuckets) / (targets.front().score - lowest)),
          threshold(std::nextafter(lowest, -std::numeric_limits<quarlen::Score>::infinity())) {
      if (!std::isfinite(scale)) scale = 0.0f;
      for (size_t j = 0; j < targets.size(); ++j) {
        if (values.empty() || values.back() != targets[j].score) {
          values.push_back(targets[j].score);
          first.push_back(static_cast<uint32_t>(j));
        }
        high.push_back(targets[j].koid_high);
        low.push_back(targets[j].koid_low);
      }
      first.push_back(static_cast<uint32_t>(targets.size()));
      tied_at.assign(values.size(), 0);
      tied_last.assign(values.size(), {0, 0});
      // Values descend, and so do their buckets.
      for (size_t b = 0; b <= kBuckets; ++b) {
        from[b] = static_cast<uint32_t>(
            std::ranges::partition_point(values, [&](quarlen::Score v) { return bucket(v) >= b; }) - values.begin());
      }
    }

    // (An infinite score times a scale of 0 gives NaN: the last bucket.)
    size_t bucket(quarlen::Score s) const {
      const quarlen::Score x = (s - lowest) * scale;
      return x < static_cast<quarlen::Score>(kBuckets - 1) ? static_cast<size_t>(x) : kBuckets - 1;
    }

    // A hit of score `s`; `words()` gives its KOID's words, asked only when
    // a target has the same score.
    template <class Words>
    void add(quarlen::Score s, Words words) {
      if (!(s >= lowest)) {  // a NaN too
        ++starts.back();
        return;
      }
      const size_t b = bucket(s);
      const size_t above = from[b + 1];
      const size_t v = above + leading(from[b] - above, [&](size_t i) { return values[above + i] > s; });
      size_t j = first[v];
      if (v < values.size() && values[v] == s) {
        const auto [h, l] = words();
        const size_t at = j;
        const auto not_after = [&](size_t i) { return high[i] < h || (high[i] == h && low[i] <= l); };
        uint32_t& n = tied_at[v];
        if (std::pair{h, l} < tied_last[v]) {
          n = static_cast<uint32_t>(leading(first[v + 1] - at, [&](size_t i) { return not_after(at + i); }));
        } else {
          while (at + n < first[v + 1] && not_after(at + n)) ++n;
        }
        tied_last[v] = {h, l};
        j += n;
      }
      ++starts[j];
    }
  };

  static constexpr size_t kGrowth = 4;
  static constexpr size_t kFirstSort = 16;
  static constexpr size_t kRankAllFrom = 1024;

  // At least the number of matches: the terms' document counts (deleted
  // documents included), at most the live documents.
  model::Result<uint64_t> matches_bound() {
    if (!matches_bound_) {
      uint64_t sum = 0;
      for (const auto& term : terms_) {
        auto n = gen_->searcher.doc_freq(term);
        if (!n) return std::unexpected(search_store_error("quarlen search", n.error()));
        sum += *n;
      }
      matches_bound_ = std::min(sum, gen_->live_docs);
    }
    return *matches_bound_;
  }

  // Fills ready_ with the next hits to hand out, or none when every match
  // was handed out.
  model::Result<void> fetch() {
    ready_.clear();
    next_ = sorted_ = 0;
    while (true) {
      // The first batch is pruned unless the bound on the matches came
      // with the weight: no lookups for a caller that reads a few hits.
      if (pruned_left_ == 0 ||
          (whole_share_ != 0 && (asked_ || matches_bound_) && batch_ >= ZK_TRY(matches_bound()) / whole_share_)) {
        batch_ = SIZE_MAX;
      } else {
        --pruned_left_;
      }
      asked_ = true;
      const auto collector = ceiling_ ? quarlen::collector::TopBySortKeyCollector(0, batch_, *ceiling_)
                                      : quarlen::collector::TopBySortKeyCollector(0, batch_);
      auto fruits = collect(collector);
      if (!fruits) return std::unexpected(search_store_error("quarlen search", fruits.error()));
      auto kept = collector.merge_fruits_unsorted(std::move(*fruits));
      const size_t asked = batch_;
      batch_ = batch_ > SIZE_MAX / kGrowth ? SIZE_MAX : batch_ * kGrowth;
      if (kept.size() < asked) {
        done_ = true;
        ZK_TRY(take(kept, std::nullopt));
        // Every match left is here, most likely to be read to the end:
        // rank them all at once, in linear time.
        if (ready_.size() >= kRankAllFrom) {
          quarlen::collector::sort_by_score(
              ready_, [](const Hit& h) { return h.score; },
              [](const Hit& a, const Hit& b) {
                if (a.koid_high != b.koid_high) return a.koid_high < b.koid_high;
                if (a.koid_low != b.koid_low) return a.koid_low < b.koid_low;
                return a.address < b.address;
              });
          sorted_ = ready_.size();
        }
        return {};
      }
      quarlen::Score lowest = kept[0].score;
      for (const auto& v : kept) {
        if (quarlen::collector::score_above(lowest, v.score)) lowest = v.score;
      }
      const bool any_above = std::any_of(kept.begin(), kept.end(), [&](const auto& v) {
        return quarlen::collector::score_above(v.score, lowest);
      });
      if (!any_above) continue;
      ceiling_ = lowest;
      return take(kept, lowest);
    }
  }

  // The collector's per-segment results, as the searcher collects them
  // one segment after another, over the segments where a term has an
  // entry when they are known: no other segment holds a match, and each
  // costs a scorer per term to find none (a store written a few objects
  // at a time has many small segments).
  quarlen::Result<std::vector<quarlen::collector::TopBySortKeyCollector::Fruit>> collect(
      const quarlen::collector::TopBySortKeyCollector& collector) const {
    if (!holders_) return gen_->searcher.collect_segments(*weight_, collector);
    quarlen::collector::TopBySortKeyCollector::Carry carry;
    std::vector<quarlen::collector::TopBySortKeyCollector::Fruit> fruits;
    fruits.reserve(holders_->size());
    for (const uint32_t ord : *holders_) {
      fruits.push_back(ZK_TRY(collector.collect_segment(*weight_, ord, gen_->searcher.segment_reader(ord), carry)));
    }
    return fruits;
  }

  // The values of `kept` above `floor` (all without one) into ready_.
  model::Result<void> take(const quarlen::collector::TopBySortKeyCollector::Fruit& kept,
                           std::optional<quarlen::Score> floor) {
    ready_.reserve(kept.size());
    for (const auto& v : kept) {
      if (floor && !quarlen::collector::score_above(v.score, *floor)) continue;
      ready_.emplace_back(v.score, v.doc, ZK_TRY(gen_->koid(v.doc)));
    }
    return {};
  }

  // Orders the next stretch of ready_, making the sorted part four times
  // as long: a caller that stops early leaves the rest unsorted.
  void sort_more() {
    const size_t left = ready_.size() - sorted_;
    const size_t n = std::min(left, std::max(kFirstSort, 3 * sorted_));
    const auto from = ready_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    const auto to = from + static_cast<std::ptrdiff_t>(n);
    if (n < left) std::nth_element(from, to, ready_.end(), Before{});
    std::sort(from, to, Before{});
    sorted_ += n;
  }

  std::shared_ptr<const Generation> gen_;
  std::vector<quarlen::Term> terms_;
  quarlen::query::BoxedWeight weight_;
  std::optional<std::vector<uint32_t>> holders_;  // the segments that can match, when known
  std::optional<uint64_t> matches_bound_;  // once known
  std::optional<quarlen::Score> ceiling_;  // every match above it was handed out
  size_t pruned_left_;  // batches left before one reads every match left
  uint64_t whole_share_;
  size_t batch_;
  bool asked_ = false;  // a batch was read
  std::vector<Hit> ready_;
  size_t next_ = 0;    // the next hit of ready_ to hand out
  size_t sorted_ = 0;  // ready_ is in order up to here
  bool done_;          // ready_ holds every match left (none without terms)
  uint64_t handed_ = 0;  // hits next() handed out
  Hit last_{0.0f, {}, {}};  // the last of them
  std::optional<model::KError> failure_;
};

// The hits of `wanted` (ascending KOIDs), found among each segment's live
// documents by KOID and scored by the query's scorer sought to them. None
// when a KOID has two hits or a hit scores NaN (ranked by KOID among
// NaNs): the caller reads on then.
model::Result<std::optional<std::vector<std::optional<KeptTextSearcher::Scan::Hit>>>> KeptTextSearcher::Scan::scored(
    std::span<const model::KOID> wanted) const {
  using Out = std::optional<std::vector<std::optional<Hit>>>;
  const auto fail = [](const quarlen::QuarlenError& e) {
    return std::unexpected(search_store_error("quarlen search", e));
  };
  std::vector<std::optional<Hit>> hit_of(wanted.size());
  for (uint32_t ord = 0; ord < gen_->segments.size(); ++ord) {
    const auto& segment = gen_->searcher.segment_reader(ord);
    const SegmentKoids& seg = *gen_->segments[ord];
    std::vector<std::pair<quarlen::DocId, size_t>> docs;  // live documents of a target, and which
    for (size_t i = 0; i < wanted.size(); ++i) {
      for (const quarlen::DocId doc : seg.docs_of(wanted[i])) {
        if (!segment.is_deleted(doc)) docs.emplace_back(doc, i);
      }
    }
    if (docs.empty()) continue;
    std::ranges::sort(docs);
    auto scorer = weight_->scorer(segment, 1.0f);
    if (!scorer) return fail(scorer.error());
    for (const auto& [doc, i] : docs) {
      if ((*scorer)->seek(doc) != doc) continue;
      const quarlen::Score s = (*scorer)->score();
      if (hit_of[i] || std::isnan(s)) return Out();
      hit_of[i].emplace(s, quarlen::DocAddress{ord, doc}, wanted[i]);
    }
    if (auto st = (*scorer)->status(); !st) return fail(st.error());
  }
  return Out(std::move(hit_of));
}

// As `scored`, from ready_ when it holds every hit left: one pass, where a
// filter of the targets' KOIDs passes over most hits with one test.
std::optional<std::vector<std::optional<KeptTextSearcher::Scan::Hit>>> KeptTextSearcher::Scan::hits_left(
    std::span<const model::KOID> wanted) const {
  std::vector<std::pair<uint64_t, uint64_t>> words;  // ascending, as the KOIDs
  for (const model::KOID& k : wanted) words.push_back(koid_words(k));
  constexpr int kFilterBits = 12;
  const auto slot = [](uint64_t high, uint64_t low) {
    return static_cast<size_t>(((high * 0x9E3779B97F4A7C15ULL) ^ low) * 0xC2B2AE3D27D4EB4FULL >> (64 - kFilterBits));
  };
  std::array<uint64_t, (size_t{1} << kFilterBits) / 64> filter{};
  for (const auto& [high, low] : words) filter[slot(high, low) / 64] |= uint64_t{1} << (slot(high, low) % 64);
  std::vector<std::optional<Hit>> hit_of(wanted.size());
  for (size_t at = next_; at < ready_.size(); ++at) {
    const Hit& h = ready_[at];
    const size_t bit = slot(h.koid_high, h.koid_low);
    if ((filter[bit / 64] >> (bit % 64) & 1) == 0) continue;
    const auto it = std::ranges::lower_bound(words, std::pair{h.koid_high, h.koid_low});
    if (it == words.end() || *it != std::pair{h.koid_high, h.koid_low}) continue;
    auto& hit = hit_of[static_cast<size_t>(it - words.begin())];
    if (hit || std::isnan(h.score)) return std::nullopt;
    hit = h;
  }
  return hit_of;
}

// The targets' hits come from ready_ when it holds every hit left (done_)
// and they are not many, else from `scored`. Hits are handed out in order,
// so a target is handed out when it does not come after the last hit handed
// out. When ready_ holds every hit left it answers, by a binary search per
// target when in order, else by one pass. Otherwise one pass of the query's
// weight per segment passes every match that scores at least the lowest
// target's score and counts the hits before each target among all of them,
// the first `handed_` being those handed out. Either pass compares a hit
// with the targets by score, reading its KOID only when it ties one: no hit
// is collected, ranked or looked up.
model::Result<std::optional<std::vector<TextScan::Placed>>> KeptTextSearcher::Scan::place(
    std::span<const model::KOID> targets) {
  using Out = std::optional<std::vector<Placed>>;
  const auto fail = [](const quarlen::QuarlenError& e) {
    return std::unexpected(search_store_error("quarlen search", e));
  };
  if (failure_) return std::unexpected(*failure_);
  std::vector<Placed> out(targets.size());
  if (targets.empty() || weight_ == nullptr) return Out(std::move(out));
  std::vector<model::KOID> wanted(targets.begin(), targets.end());
  std::ranges::sort(wanted);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Per wanted KOID its hit, when it is one; nullopt when the caller must
  // read on.
  std::optional<std::vector<std::optional<Hit>>> hit_of;
  if (done_ && ready_.size() - next_ <= wanted.size() * (64 * gen_->segments.size() + 256)) {
    // Fewer hits left than it takes to look the targets up in every
    // segment.
    hit_of = hits_left(wanted);
  } else {
    // A hit whose KOID cannot be read fails next() once it is reached:
    // only reading on tells where.
    for (const auto& seg : gen_->segments) {
      if (!done_ && !seg->errors.empty()) return Out();
    }
    hit_of = ZK_TRY(scored(wanted));
  }
  if (!hit_of) return Out();

  // The targets that are hits and not handed out, in the order of next().
  std::vector<Hit> left;
  for (auto& hit : *hit_of) {
    if (hit && handed_ > 0 && !Before{}(last_, *hit)) hit.reset();
    if (hit) left.push_back(*hit);
  }
  if (left.empty()) return Out(std::move(out));
  std::ranges::sort(left, Before{});
  std::vector<uint64_t> before(left.size());
  if (done_ && sorted_ == ready_.size()) {
    const auto rest = std::span(ready_).subspan(next_);
    for (size_t j = 0; j < left.size(); ++j) {
      before[j] = static_cast<uint64_t>(std::ranges::lower_bound(rest, left[j], Before{}) - rest.begin());
    }
  } else {
    Ahead ahead(left);
    if (done_) {
      for (size_t at = next_; at < ready_.size(); ++at) {
        const Hit& h = ready_[at];
        ahead.add(h.score, [&] { return std::pair{h.koid_high, h.koid_low}; });
      }
    } else {
      for (uint32_t ord = 0; ord < gen_->segments.size(); ++ord) {
        const auto& segment = gen_->searcher.segment_reader(ord);
        struct Pass {
          Ahead* ahead;
          const SegmentKoids* seg;
          const quarlen::reader::AliveBitSet* alive;
        } pass{&ahead, gen_->segments[ord].get(), segment.alive_bitset() ? &*segment.alive_bitset() : nullptr};
        const auto each = [p = &pass](quarlen::DocId doc, quarlen::Score s) {
          if (p->alive == nullptr || p->alive->is_alive(doc)) {
            p->ahead->add(s, [&] { return koid_words(p->seg->koids[doc]); });
          }
        };
        // One term skips the blocks whose bound lies below every target at
        // little cost. Over several, block-max WAND costs more per match
        // than their union, and most matches pass where a target lies deep.
        auto done = terms_.size() == 1
                        ? weight_->for_each_pruning(ahead.threshold, segment,
                                                    [&](quarlen::DocId doc, quarlen::Score s) {
                                                      each(doc, s);
                                                      return ahead.threshold;
                                                    })
                        : weight_->for_each(segment, each);
        if (!done) return fail(done.error());
      }
      // Counted among every hit: the first `handed_` were handed out.
      ahead.starts[0] -= handed_;
    }
    uint64_t sum = 0;
    for (size_t j = 0; j < left.size(); ++j) before[j] = sum += ahead.starts[j];
  }
  for (size_t t = 0; t < targets.size(); ++t) {
    const size_t i = static_cast<size_t>(std::ranges::lower_bound(wanted, targets[t]) - wanted.begin());
    const std::optional<Hit>& hit = (*hit_of)[i];
    if (!hit) continue;
    const size_t j = static_cast<size_t>(std::ranges::lower_bound(left, *hit, Before{}) - left.begin());
    out[t].score = hit->score;
    out[t].before = before[j];
  }
  return Out(std::move(out));
}

model::Result<std::unique_ptr<TextScan>> KeptTextSearcher::scan(const model::TokenSet& tokens,
                                                                TextScanBatches batches) const {
  const auto gen = current_.load();
  std::vector<quarlen::Term> terms;
  if (!tokens.empty()) terms = query_terms(tokens);
  quarlen::query::BoxedWeight weight;
  std::optional<uint64_t> doc_freqs;
  std::optional<std::vector<uint32_t>> holders;
  if (!terms.empty()) {
    const auto query = quarlen::query::BooleanQuery::new_multiterms_query(terms);
    const ScanStatistics statistics(gen->searcher);
    auto built = query.weight(quarlen::query::ScoringMode::enabled(gen->searcher.schema(), statistics));
    if (!built) return std::unexpected(search_store_error("quarlen search", built.error()));
    weight = std::move(*built);
    doc_freqs = statistics.doc_freqs();
    holders = statistics.holders(terms);
  }
  auto scan = std::make_unique<Scan>(gen, std::move(terms), std::move(weight), batches, doc_freqs, std::move(holders));
  return std::unique_ptr<TextScan>(std::move(scan));
}

}  // namespace zelkor::index
