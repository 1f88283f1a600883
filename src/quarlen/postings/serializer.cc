/*
 * Turns documents fed in term order into the three streams of an inverted index.
 * InvertedIndexSerializer opens a field's streams and hands out a FieldSerializer, which passes
 * each document to a postings encoder and, where the field has positions, to a position encoder.
 * Both encoders pack full blocks of 128 values as they fill and keep the bytes in memory until the
 * term closes, since counts and skip entries go ahead of the blocks. Closing the term also fixes
 * its byte ranges, which become the dictionary value of the key inserted when the term was opened.
 */
#include "quarlen/postings/serializer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "quarlen/common/vint.h"
#include "quarlen/postings/skip.h"

namespace zelkor::quarlen::postings {
namespace {

// A broken calling contract of the segment writer or the merger.
[[noreturn]] void fail_contract(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Appends one packed block. The buffer grows first and its pointer is taken afterwards, because
// resizing may move the bytes.
void pack_into(const uint32_t* values, uint8_t width, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + packed_len(width));
  block_codec().pack(values, width, out.data() + at);
}

IoResult<void> write_vec(Write& out, const std::vector<uint8_t>& bytes) {
  return out.write_all(std::span<const uint8_t>(bytes));
}

}  // namespace

IndexRecordOption index_record_option(const FieldEntry& entry) {
  const auto& options = entry.field_type.options();
  if (const auto* text = std::get_if<TextOptions>(&options); text && text->indexing) return text->indexing->record;
  if (const auto* json = std::get_if<JsonObjectOptions>(&options); json && json->indexing) {
    return json->indexing->record;
  }
  return IndexRecordOption::Basic;
}

// ---- positions ----

PositionSerializer::PositionSerializer(Write& out) : out_(&out) { buffer_.reserve(128000); }

// A block carries on from one document to the next within a term and is flushed as soon as it is
// full, so on return block_len_ is below 128. A term with 300 deltas gives two packed blocks and
// leaves 44 for close_term.
void PositionSerializer::write_positions_delta(std::span<const uint32_t> deltas) {
  for (uint32_t d : deltas) {
    block_[block_len_++] = d;
    if (block_len_ == kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  const uint8_t width = bit_width(block_.data());
  bit_widths_.push_back(width);
  pack_into(block_.data(), width, buffer_);
  block_len_ = 0;
}

// The tail joins buffer_ behind the packed blocks, while the block count and widths, known only
// now, go out ahead of it. A term without deltas still writes its count of 0. There is no new_term
// here, so the clearing at the end is what prepares for the next term.
IoResult<void> PositionSerializer::close_term() {
  for (size_t i = 0; i < block_len_; ++i) VInt{block_[i]}.serialize_into_vec(buffer_);
  block_len_ = 0;
  std::vector<uint8_t> head;
  VInt{bit_widths_.size()}.serialize_into_vec(head);
  ZK_CHECK(write_vec(out_, head));
  ZK_CHECK(write_vec(out_, bit_widths_));
  ZK_CHECK(write_vec(out_, buffer_));
  bit_widths_.clear();
  buffer_.clear();
  return {};
}

// ---- postings ----

PostingsSerializer::PostingsSerializer(IndexRecordOption mode,
                                       std::optional<fieldnorm::FieldNormReader> fieldnorm_reader)
    : mode_(mode), fieldnorm_reader_(std::move(fieldnorm_reader)) {}

// Frequencies need both the field's mode and the caller's flag. Resetting last_block_doc_ keeps
// the first block from taking its deltas from the previous term's documents.
void PostingsSerializer::new_term(bool record_term_freq) {
  term_has_freq_ = has_freq(mode_) && record_term_freq;
  block_len_ = 0;
  last_block_doc_.reset();
  skip_.clear();
  postings_.clear();
}

void PostingsSerializer::write_doc(DocId doc, uint32_t term_freq) {
  docs_[block_len_] = doc;
  freqs_[block_len_] = term_freq;
  if (++block_len_ == kBlockLen) write_block();
}

uint8_t PostingsSerializer::fieldnorm_id(DocId doc) const {
  // Without a reader, or for a document it does not cover, the shortest
  // length: the bound stays a bound.
  if (!fieldnorm_reader_ || doc >= fieldnorm_reader_->num_docs()) return 0;
  return fieldnorm_reader_->fieldnorm_id(doc);
}

// Packs 128 documents into postings_ and their summary into skip_, so there is one skip entry per
// packed block. scratch serves twice: the document deltas must be packed before the frequencies
// overwrite it.
void PostingsSerializer::write_block() {
  SkipEntry entry;
  BlockValues scratch;
  entry.doc_num_bits = strict_deltas(docs_.data(), strict_base(last_block_doc_), scratch.data());
  // The skip entry has five bits for this width, and 32 would read back as 0. Increasing documents
  // below 2^31 stay within 31 bits.
  if (entry.doc_num_bits >= 32) {
    fail_contract(fmt::format("bitwidth needs to be less than 32, but got {}", entry.doc_num_bits).c_str());
  }
  pack_into(scratch.data(), entry.doc_num_bits, postings_);
  entry.last_doc = docs_[kBlockLen - 1];
  last_block_doc_ = entry.last_doc;

  if (term_has_freq_) {
    uint32_t max_tf = 0;
    uint8_t min_id = 255;
    for (size_t i = 0; i < kBlockLen; ++i) {
      // Frequencies must be at least 1, since 0 would wrap to the largest value. Frequencies from
      // 1 to 4 become 0 to 3, which take 2 bits each, or 32 bytes for the block.
      scratch[i] = freqs_[i] - 1;
      entry.tf_sum += freqs_[i];
      max_tf = std::max(max_tf, freqs_[i]);
      min_id = std::min(min_id, fieldnorm_id(docs_[i]));
    }
    entry.tf_num_bits = bit_width(scratch.data());
    pack_into(scratch.data(), entry.tf_num_bits, postings_);
    entry.block_max_fieldnorm_id = min_id;
    // Capped to fit a byte: 300 is stored as 255, which the skip reader turns into UINT32_MAX, so
    // the bound is never too low.
    entry.block_max_tf = static_cast<uint8_t>(std::min<uint32_t>(max_tf, 255));
  }
  write_skip_entry(entry, term_has_freq_, has_positions(mode_), skip_);
  block_len_ = 0;
}

// doc_freq must equal the number of documents written since new_term: it decides whether a skip
// section is written, and SkipReader decides from the same count whether to expect one.
IoResult<void> PostingsSerializer::close_term(uint32_t doc_freq, Write& out) {
  if (block_len_ > 0) {
    // Plain differences: documents 3, 7 and 12 of a short term become 3, 4 and 5, and after a
    // block ending at 200, document 201 becomes 1.
    DocId prev = last_block_doc_.value_or(0);
    for (size_t i = 0; i < block_len_; ++i) {
      VInt{docs_[i] - prev}.serialize_into_vec(postings_);
      prev = docs_[i];
    }
    if (term_has_freq_) {
      // Tail frequencies are stored as they are, not less one as in the packed blocks.
      for (size_t i = 0; i < block_len_; ++i) VInt{freqs_[i]}.serialize_into_vec(postings_);
    }
    block_len_ = 0;
  }
  if (doc_freq >= kBlockLen) {
    std::vector<uint8_t> len;
    VInt{skip_.size()}.serialize_into_vec(len);
    ZK_CHECK(write_vec(out, len));
    ZK_CHECK(write_vec(out, skip_));
  }
  ZK_CHECK(write_vec(out, postings_));
  skip_.clear();
  postings_.clear();
  return {};
}

// ---- field ----

FieldSerializer::FieldSerializer(IndexRecordOption mode, std::optional<fieldnorm::FieldNormReader> reader,
                                 Write& postings, Write& positions, termdict::TermDictionaryBuilder termdict)
    : termdict_(std::move(termdict)), postings_out_(&postings), postings_(mode, std::move(reader)) {
  // Whether positions_ holds a value later decides if position deltas are checked and written.
  if (has_positions(mode)) positions_.emplace(positions);
}

Result<void> FieldSerializer::new_term(std::string_view term, uint32_t /*term_doc_freq*/, bool record_term_freq) {
  if (term_open_) fail_contract("Called new_term, while the previous term was not closed.");
  const uint64_t at = postings_out_.bytes_written() - postings_start_;
  const uint64_t pos_at = positions_ ? positions_->written_bytes() : 0;
  // Both ranges start out empty; close_term moves their ends once the term's bytes are written.
  current_ = TermInfo{0, {at, at}, {pos_at, pos_at}};
  ZK_CHECK(termdict_.insert_key(term));
  postings_.new_term(record_term_freq);
  term_open_ = true;
  return {};
}

void FieldSerializer::write_doc(DocId doc, uint32_t term_freq, std::span<const uint32_t> position_deltas) {
  // The count stored in the dictionary comes from here, not from the caller's expectation.
  ++current_.doc_freq;
  postings_.write_doc(doc, term_freq);
  if (positions_) {
    if (position_deltas.size() != term_freq) fail_contract("a document needs as many positions as its frequency");
    positions_->write_positions_delta(position_deltas);
  }
}

Result<void> FieldSerializer::close_term() {
  if (!term_open_) return {};
  // Cleared before the writes, so a second call, including the one from close, does nothing even
  // if this one fails.
  term_open_ = false;
  ZK_CHECK(postings_.close_term(current_.doc_freq, postings_out_));
  // Read after the encoder has written out its buffered bytes; before that the end would equal the
  // start.
  current_.postings_range.end = postings_out_.bytes_written() - postings_start_;
  if (positions_) {
    ZK_CHECK(positions_->close_term());
    current_.positions_range.end = positions_->written_bytes();
  }
  termdict_.insert_value(current_);
  return {};
}

// The open term must reach the streams before they are flushed, and its value must be in the
// dictionary before finish.
Result<void> FieldSerializer::close() && {
  ZK_CHECK(close_term());
  if (positions_) ZK_CHECK(positions_->flush());
  ZK_CHECK(postings_out_.flush());
  return std::move(termdict_).finish();
}

// ---- segment ----

InvertedIndexSerializer::InvertedIndexSerializer(CompositeWrite terms, CompositeWrite postings,
                                                 CompositeWrite positions, Schema schema)
    : terms_(std::move(terms)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      schema_(std::move(schema)),
      opened_(schema_.num_fields(), false) {}

Result<FieldSerializer> InvertedIndexSerializer::new_field(Field field, uint64_t total_num_tokens,
                                                           std::optional<fieldnorm::FieldNormReader> fieldnorm_reader) {
  if (field.id >= schema_.num_fields()) {
    return std::unexpected(QuarlenError::invalid_argument(
        fmt::format("field {} is not in the schema of {} fields", field.id, schema_.num_fields())));
  }
  if (opened_[field.id]) {
    return std::unexpected(
        QuarlenError::invalid_argument(fmt::format("field {} was already written to this segment", field.id)));
  }
  // Marked before the steps below that can fail, so a field whose opening failed cannot be opened
  // again.
  opened_[field.id] = true;
  const IndexRecordOption mode = index_record_option(schema_.get_field_entry(field));
  Write& terms = terms_.open_write_with_idx(field.id, 0);
  Write& postings = postings_.open_write_with_idx(field.id, 0);
  Write& positions = positions_.open_write_with_idx(field.id, 0);
  auto termdict = ZK_TRY(termdict::TermDictionaryBuilder::create(terms));
  FieldSerializer fs(mode, std::move(fieldnorm_reader), postings, positions, std::move(termdict));
  uint8_t count[8];
  // Low byte first: 300 gives 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(total_num_tokens >> (8 * i));
  ZK_CHECK(fs.postings_out_.write_all(count));
  // Taken after the count is written, so that the first term's range starts at 0.
  fs.postings_start_ = fs.postings_out_.bytes_written();
  return fs;
}

Result<void> InvertedIndexSerializer::close() && {
  ZK_CHECK(terms_.close());
  ZK_CHECK(postings_.close());
  return positions_.close();
}

}  // namespace zelkor::quarlen::postings
