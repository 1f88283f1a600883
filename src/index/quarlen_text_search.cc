#include "index/quarlen_text_search.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <future>
#include <set>
#include <system_error>
#include <utility>

#include "index/checkpoint_files.h"
#include "model/utf8.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/common/footer.h"
#include "quarlen/common/meta_filepath.h"
#include "quarlen/directory/managed_directory.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::index {

model::KError search_store_error(std::string_view step, const quarlen::QuarlenError& e) {
  return model::KError::store(fmt::format("{}: {}", step, e.to_string()));
}

namespace {

using quarlen::collector::Searcher;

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
    // Mapped, so that the only copy made is the in-memory index's own.
    auto mapped = MappedFile::open(dir / name, checkpoint_read_limit("text/" + name));
    if (!mapped) {
      return std::unexpected(model::KError::store(
          fmt::format("open quarlen index: {}: {}", (dir / name).string(), os_text(mapped.error()))));
    }
    if (auto ok = ram.atomic_write(name, mapped->bytes()); !ok) return fail(ok.error());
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
  auto next = ZK_TRY(build(reader_.searcher(), previous.get()));
  current_.store(next);
  note_least(*next);
  return {};
}

void KeptTextSearcher::note_least(const Generation& gen) {
  std::map<quarlen::SegmentId, model::KOID> least;
  for (uint32_t ord = 0; ord < gen.segments.size(); ++ord) {
    const SegmentKoids& seg = *gen.segments[ord];
    if (!seg.by_koid.empty()) least.emplace(gen.searcher.segment_reader(ord).segment_id(), seg.koids[seg.by_koid.front()]);
  }
  std::lock_guard lock(least_->mu_);
  least_->least_ = std::move(least);
}

std::map<quarlen::SegmentId, model::KOID> KeptTextSearcher::SegmentLeast::snapshot() const {
  std::lock_guard lock(mu_);
  return least_;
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
  // Each segment reader of a new generation opens its text field's terms
  // and postings at the first search that reads it: opened here, on the
  // refreshing thread, no search pays for it. A failure is left for the
  // search to report, as it would have.
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    (void)searcher.segment_reader(ord).inverted_index(kTokensField);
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
  keys.assign(koids.size(), quarlen::collector::kNoKey);
  uint32_t key = 0;
  for (const auto& [doc, error] : errors) keys[doc] = key++;
  for (const quarlen::DocId doc : by_koid) keys[doc] = key++;
  quarlen::collector::key_runs(keys, runs, runs_by_min_key);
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


}  // namespace zelkor::index
