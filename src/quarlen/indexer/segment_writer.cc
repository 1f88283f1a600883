/*
 * Builds a segment in memory, one document at a time, and writes it out at the end. add_document
 * checks a document and encodes its stored record, then passes its values to the fast-field writer
 * and, grouped by field, to index_field, and last pushes the record to the doc store. All of these
 * steps use max_doc_ as the current document's id, so it moves on only once they have succeeded.
 * finalize runs once after the last document and writes fieldnorms before postings, because the
 * postings are serialized with fieldnorm readers opened on the finished file.
 */
#include "quarlen/indexer/segment_writer.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "quarlen/common/log.h"
#include "quarlen/document/codec.h"
#include "quarlen/fieldnorm/reader.h"
#include "quarlen/tokenizer/facet_token_stream.h"
#include "quarlen/tokenizer/pre_tokenized.h"

namespace zelkor::quarlen::indexer {

namespace {

constexpr std::string_view kSegmentWriterLogTarget = "quarlen::indexer::segment_writer";
constexpr int64_t kWriterNanosPerSecond = 1'000'000'000;

QuarlenError type_mismatch(const FieldEntry& entry) {
  return QuarlenError::SchemaError{
      fmt::format("Expected a {} for field \"{}\"", type_name(entry.field_type.value_type()), entry.name)};
}

// Null when the view holds no leaf. Only the text branch of index_field tests for that; the facet
// and typed branches dereference the result directly and rely on check_and_store having passed the
// value through accepts.
const ReferenceValueLeaf* leaf_of(const ValueView& view) { return std::get_if<ReferenceValueLeaf>(&view); }

// Whether a value of a single-kind field is of the field's kind.
bool accepts(FieldType::Kind kind, const ValueView& view) {
  const ReferenceValueLeaf* leaf = leaf_of(view);
  if (leaf == nullptr) return false;
  switch (kind) {
    case FieldType::Kind::U64: return std::holds_alternative<uint64_t>(*leaf);
    case FieldType::Kind::I64: return std::holds_alternative<int64_t>(*leaf);
    case FieldType::Kind::F64: return std::holds_alternative<double>(*leaf);
    case FieldType::Kind::Bool: return std::holds_alternative<bool>(*leaf);
    case FieldType::Kind::Date: return std::holds_alternative<DateTime>(*leaf);
    case FieldType::Kind::Facet: return std::holds_alternative<FacetLeaf>(*leaf);
    case FieldType::Kind::Bytes: return std::holds_alternative<BytesLeaf>(*leaf);
    case FieldType::Kind::IpAddr: return std::holds_alternative<Ipv6Addr>(*leaf);
    // Leaves of any type pass here. For text fields, index_field then indexes strings and
    // pre-tokenized strings and passes over the rest; JSON fields are checked by check_json_value
    // before accepts is reached.
    case FieldType::Kind::Str:
    case FieldType::Kind::JsonObject: return true;
  }
  return true;
}

}  // namespace

// Halves the bucket count from 2^19 until the table fits. A budget of 3,000,000 gives a limit of
// 1,000,000: 2^17 buckets need 1,048,576 bytes and are too many, 2^16 need 524,288 and are chosen.
// The comparison is strict, so the smallest accepted budget is 24,579, whose limit of 8,193 is
// just above the 8,192 bytes of 2^10 buckets.
Result<size_t> compute_initial_table_size(size_t budget) {
  const size_t limit = budget / 3;
  for (size_t buckets = size_t{1} << 19; buckets >= kMinTermTableBuckets; buckets >>= 1) {
    if (8 * buckets < limit) return buckets;
  }
  return std::unexpected(QuarlenError::invalid_argument(fmt::format(
      "per thread memory budget (={}) is too small. Raise the memory budget or lower the number of threads.",
      budget)));
}

Result<SegmentWriter> SegmentWriter::for_segment(size_t per_thread_memory_budget, Segment segment,
                                                 const SegmentWriterOptions& options) {
  // The budget is checked either way: a writer refused for it is refused
  // whatever its table.
  const size_t budget_buckets = ZK_TRY(compute_initial_table_size(per_thread_memory_budget));
  const size_t buckets = options.small_term_table ? kMinTermTableBuckets : budget_buckets;
  SegmentSerializer serializer = ZK_TRY(SegmentSerializer::for_segment(std::move(segment), options.compress_in_place));
  // The segment now belongs to the serializer, so the index is reached through it. The references
  // taken from it here are last used before the serializer is moved into the writer below.
  const Index& index = serializer.segment().index();
  const Schema schema = index.schema();
  const TokenizerManager& tokenizers = index.tokenizers();
  const TokenizerManager& fast_tokenizers = index.fast_field_tokenizers();
  std::vector<std::unique_ptr<postings::PostingsWriter>> writers;
  std::vector<TextAnalyzer> analyzers;
  // Pushes exactly one postings writer and one analyzer per field, in schema order, because
  // index_field looks both up by field id. Fields that name no tokenizer still get "default" to
  // keep the two vectors aligned, so that tokenizer must be registered even for a schema of
  // numbers.
  for (const FieldEntry& entry : schema.fields()) {
    writers.push_back(postings::postings_writer_from_field_entry(entry));
    std::string_view name = "default";
    if (const auto* text = std::get_if<TextOptions>(&entry.field_type.options()); text && text->indexing) {
      name = text->indexing->tokenizer;
    } else if (const auto* json = std::get_if<JsonObjectOptions>(&entry.field_type.options());
               json && json->indexing) {
      name = json->indexing->tokenizer;
    }
    auto analyzer = tokenizers.get(name);
    if (!analyzer) {
      return std::unexpected(
          QuarlenError(QuarlenError::SchemaError{fmt::format("Error getting tokenizer for field: {}", entry.name)}));
    }
    analyzers.push_back(std::move(*analyzer));
  }
  FastFieldsWriter fast_fields = ZK_TRY(FastFieldsWriter::from_schema_and_tokenizer_manager(schema, fast_tokenizers));
  SegmentWriter w(schema, std::move(serializer), buckets, options.read_ahead, std::move(fast_fields));
  w.postings_writers_ = std::move(writers);
  w.analyzers_ = std::move(analyzers);
  // Only saves early reallocations; a segment may hold more documents.
  w.opstamps_.reserve(1000);
  return w;
}

// Looks at every value before encoding anything, and touches only `record`, so a refusal leaves no
// trace in a writer.
Result<void> SegmentWriter::check_and_store(const Schema& schema, const CompactDoc& doc,
                                            std::vector<uint8_t>& record) {
  for (const auto& [field, value] : doc.field_values()) {
    // Must come before the entry lookup, which takes the id as an index into the schema.
    if (field.id >= schema.num_fields()) {
      return std::unexpected(QuarlenError(QuarlenError::SchemaError{fmt::format("Unknown field id {}", field.id)}));
    }
    const FieldEntry& entry = schema.get_field_entry(field);
    if (entry.field_type.kind() == FieldType::Kind::JsonObject) {
      ZK_CHECK(check_json_value(entry, Value(value)));
      continue;
    }
    // Fast values count too: a numeric column takes only its field's type.
    if (!entry.is_indexed() && !entry.is_fast()) continue;
    if (!accepts(entry.field_type.kind(), Value(value).as_value())) {
      return std::unexpected(type_mismatch(entry));
    }
  }
  // Drops the previous document's bytes but keeps the capacity, since add_document passes the same
  // buffer each time.
  record.clear();
  if (auto r = serialize_stored_doc(doc, schema, record); !r) return std::unexpected(QuarlenError(r.error()));
  return {};
}

// Takes the same path as add_document with a throwaway record, so the two cannot disagree about a
// document.
Result<void> SegmentWriter::check_document(const Schema& schema, const CompactDoc& doc) {
  std::vector<uint8_t> record;
  return check_and_store(schema, doc, record);
}

// Indexes all values of one field of the current document. `values` and `value_ids` run in
// parallel, the latter giving each value's index in the original document. The values must already
// have passed check_and_store.
Result<void> SegmentWriter::index_field(Field field, std::span<const std::pair<Field, CompactDocValue>> values,
                                        std::span<const size_t> value_ids, const AnalysedValues* analysed) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  if (!entry.is_indexed()) return {};
  postings::PostingsWriter& writer = *postings_writers_[field.id];
  postings::IndexingContext& ctx = *ctx_;
  const DocId doc = max_doc_;
  term_.set_field(field);
  const auto kind = entry.field_type.kind();
  if (kind == FieldType::Kind::Str) {
    // One position state serves all values of the field, so the token count recorded as the
    // fieldnorm after the loop belongs to the whole field, not to its last value.
    postings::IndexingPosition pos;
    for (size_t v = 0; v < values.size(); ++v) {
      const ValueView view = Value(values[v].second).as_value();
      const ReferenceValueLeaf* leaf = leaf_of(view);
      // The lookup goes by document index, not by v: in a document with fields 2, 1, 2, the second
      // value of field 2 has v = 1 but index 2. A null `analysed`, a list too short or an empty
      // slot all fall back to analysing the text here.
      if (leaf == nullptr) continue;
      const std::optional<postings::PendingTerms>* terms =
          analysed != nullptr && value_ids[v] < analysed->size() ? &(*analysed)[value_ids[v]] : nullptr;
      if (const auto* text = std::get_if<std::string_view>(leaf); text && terms && terms->has_value()) {
        writer.index_gathered(doc, **terms, ctx, pos);
      } else if (text) {
        BoxTokenStream stream = analyzers_[field.id].token_stream(*text);
        writer.index_text(doc, *stream, term_, ctx, pos);
      } else if (const auto* pre = std::get_if<PreTokenizedString>(leaf)) {
        // Brings its own tokens, so neither the field's analyzer nor `analysed` is consulted.
        PreTokenizedStream stream(*pre);
        writer.index_text(doc, stream, term_, ctx, pos);
      }
    }
    fieldnorms_.record(doc, field, pos.token_count);
    return {};
  }
  if (kind == FieldType::Kind::Facet) {
    for (const auto& [_, value] : values) {
      const ValueView view = Value(value).as_value();
      Token token;
      FacetTokenStream stream(std::get<FacetLeaf>(*leaf_of(view)).encoded, token);
      // Fresh for each facet, unlike the text branch, and no fieldnorm is recorded for facet
      // fields.
      postings::IndexingPosition pos;
      writer.index_text(doc, stream, term_, ctx, pos);
    }
    return {};
  }
  if (kind == FieldType::Kind::JsonObject) {
    // Positions continue from one value of the field to the next; JSON
    // fields keep no fieldnorms.
    json_path_.set_expand_dots(std::get<JsonObjectOptions>(entry.field_type.options()).expand_dots_enabled);
    json_positions_.clear();
    for (const auto& [_, value] : values) {
      // Each value starts again at the root of the field, while json_positions_ is cleared only
      // once per document and field.
      json_path_.clear();
      ZK_CHECK(index_json_value(doc, Value(value), entry, analyzers_[field.id], term_, json_path_, writer, ctx,
                                json_positions_));
    }
    return {};
  }
  uint32_t count = 0;
  for (const auto& [_, value] : values) {
    const ValueView view = Value(value).as_value();
    const ReferenceValueLeaf& leaf = *leaf_of(view);
    // Sets the term's value part by leaf type; the field was set once at the top. Leaf types
    // without a branch would leave the previous value in term_, but accepts has kept them out.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, uint64_t>) {
            term_.set_u64(v);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            term_.set_i64(v);
          } else if constexpr (std::is_same_v<V, double>) {
            term_.set_f64(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            term_.set_bool(v);
          } else if constexpr (std::is_same_v<V, DateTime>) {
            // Whole seconds, truncated toward zero.
            const int64_t nanos = v.into_timestamp_nanos() / kWriterNanosPerSecond * kWriterNanosPerSecond;
            // 1,999,999,999 ns becomes 1,000,000,000 and -1,500,000,000 becomes -1,000,000,000, so
            // every time less than a second either side of the epoch shares the term for 0.
            term_.set_u64(postings::IndexingTerm::i64_to_u64(nanos));
          } else if constexpr (std::is_same_v<V, BytesLeaf>) {
            term_.set_bytes(v.bytes);
          } else if constexpr (std::is_same_v<V, Ipv6Addr>) {
            term_.set_ip_addr(v.octets);
          }
        },
        leaf);
    // Every value is one term at position 0, and the fieldnorm is the number of values: three
    // numbers in the field record 3, even if two are equal.
    writer.subscribe(doc, 0, term_.bytes(), ctx);
    ++count;
  }
  fieldnorms_.record(doc, field, count);
  return {};
}

Result<void> SegmentWriter::add_document(Opstamp opstamp, const CompactDoc& doc) {
  return add_document(opstamp, doc, nullptr);
}

Result<void> SegmentWriter::add_document(Opstamp opstamp, const CompactDoc& doc, const AnalysedValues* analysed) {
  // Everything that can refuse the document runs before anything records it.
  ZK_CHECK(check_and_store(schema_, doc, record_));
  // One push per accepted document keeps opstamps_[d] the opstamp of document d, which finalize's
  // result depends on.
  opstamps_.push_back(opstamp);
  auto values = doc.field_values();
  for (const auto& [field, value] : values) ZK_CHECK(fast_fields_.add_doc_value(max_doc_, field, Value(value)));
  fast_fields_.end_doc();
  // By field, in document order within a field; each keeps its index.
  std::vector<size_t> ids(values.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  // The sort must be stable, or values of one field could swap and their positions with them.
  // Fields 2, 1, 2 give ids 1, 0, 2.
  std::stable_sort(ids.begin(), ids.end(), [&](size_t a, size_t b) { return values[a].first < values[b].first; });
  std::vector<std::pair<Field, CompactDocValue>> sorted;
  sorted.reserve(values.size());
  for (size_t id : ids) sorted.push_back(values[id]);
  // Each run of equal fields goes to index_field in a single call, since that call records the
  // fieldnorm for the whole field.
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j < sorted.size() && sorted[j].first == sorted[i].first) ++j;
    ZK_CHECK(index_field(sorted[i].first, std::span(sorted).subspan(i, j - i), std::span(ids).subspan(i, j - i),
                         analysed));
    i = j;
  }
  // Writes the bytes check_and_store left in record_, so the document is not encoded twice.
  auto stored = serializer_.store_writer().push_record([&](Write& out) { return out.write_all(record_); });
  if (!stored) return std::unexpected(QuarlenError(stored.error()));
  ++max_doc_;
  return {};
}

size_t SegmentWriter::mem_usage() const {
  return ctx_->term_index.mem_usage() + ctx_->arena.mem_usage() + fast_fields_.mem_usage() +
         fieldnorms_.mem_usage() + serializer_.store_writer().mem_usage();
}

// Relies on the entries being sorted so that each field's terms are contiguous: one field
// serializer is opened per run and closed before the next. A field without terms opens none.
Result<void> SegmentWriter::write_postings(const fieldnorm::FieldNormReaders& fieldnorm_readers) {
  const std::vector<std::string> ordered_paths = ctx_->path_to_unordered_id.ordered_paths();
  const std::vector<postings::TermEntry> terms = postings::sorted_term_entries(*ctx_, schema_);
  postings::InvertedIndexSerializer& out = serializer_.postings_serializer();
  for (size_t i = 0; i < terms.size();) {
    const Field field = terms[i].field;
    size_t j = i;
    while (j < terms.size() && terms[j].field == field) ++j;
    auto reader = ZK_TRY(fieldnorm_readers.get_field(field));
    const postings::PostingsWriter& writer = *postings_writers_[field.id];
    postings::FieldSerializer fs = ZK_TRY(out.new_field(field, writer.total_num_tokens(), std::move(reader)));
    postings::FieldSerializerSink sink(fs);
    ZK_CHECK(writer.serialize(std::span(terms).subspan(i, j - i), ordered_paths, *ctx_, sink));
    ZK_CHECK(std::move(fs).close());
    i = j;
  }
  return {};
}

Result<std::vector<Opstamp>> SegmentWriter::finalize() && {
  // Trailing documents that lack a field have recorded nothing for it; this extends the buffers to
  // cover every id below max_doc_.
  fieldnorms_.fill_up_to_max_doc(max_doc_);
  if (auto composite = serializer_.extract_fieldnorms_serializer()) {
    if (auto r = fieldnorms_.serialize(fieldnorm::FieldNormsSerializer(std::move(*composite))); !r) {
      return std::unexpected(QuarlenError(r.error()));
    }
  }
  // Reads back the file just written, so the fieldnorms must be fully serialized by this point.
  auto fieldnorm_file = serializer_.segment().open_read(SegmentComponent::FieldNorms);
  if (!fieldnorm_file) return std::unexpected(QuarlenError(std::move(fieldnorm_file.error())));
  const auto readers = ZK_TRY(fieldnorm::FieldNormReaders::open(*fieldnorm_file));
  log(LogLevel::Debug, kSegmentWriterLogTarget, "remap-and-write");
  ZK_CHECK(write_postings(readers));
  log(LogLevel::Debug, kSegmentWriterLogTarget, "fastfield-serialize");
  if (auto r = fast_fields_.serialize(serializer_.fast_field_write()); !r) {
    return std::unexpected(QuarlenError(r.error()));
  }
  log(LogLevel::Debug, kSegmentWriterLogTarget, "serializer-close");
  // Comes last because it consumes the serializer that the postings and fast fields were written
  // through.
  ZK_CHECK(std::move(serializer_).close());
  // The explicit move is needed because a member, unlike a local, would be copied on return.
  return std::move(opstamps_);
}

}  // namespace zelkor::quarlen::indexer
