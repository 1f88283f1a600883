/*
 * Builds small postings schemas, captures the three serialized streams in memory and decodes them
 * by hand, so tests can compare the written bytes with what they put in. Files supplies the
 * serializer and later extracts one field's stream from a finished file. term_infos turns the term
 * stream into byte ranges, and decode_postings and decode_positions use those ranges to find one
 * term's data in the other two streams. Mismatches are reported through gtest expectations, so the
 * decoders run only inside a test.
 */
#pragma once
// Writes a segment's inverted index into memory and reads its streams back
// with a decoder written from the format description, independent of the
// serializer's code.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/test_writer.h"
#include "quarlen/common/vint.h"
#include "quarlen/postings/block_codec.h"
#include "quarlen/postings/serializer.h"
#include "quarlen/termdict/term_info_store.h"

namespace zelkor::quarlen::postings::ptest {

// A text field indexed with the default analyzer and the given record option.
inline FieldEntry text(std::string name, IndexRecordOption record) {
  TextOptions o;
  o.indexing = TextFieldIndexing{record, true, "default"};
  return {std::move(name), FieldType::str(o)};
}

// The schema of the postings tests: 0 "body" with positions, 1 "tags" with
// frequencies, then `more` in order.
inline Schema test_schema(std::initializer_list<FieldEntry> more) {
  SchemaBuilder b;
  EXPECT_TRUE(b.add_field(text("body", IndexRecordOption::WithFreqsAndPositions)));
  EXPECT_TRUE(b.add_field(text("tags", IndexRecordOption::WithFreqs)));
  // The extra fields get ids from 2 up in list order, and tests refer to fields by these numbers.
  for (const FieldEntry& e : more) EXPECT_TRUE(b.add_field(e));
  return b.build();
}

// The logs are shared with the writers, so the bytes can still be read after the serializer that
// owned the writers is closed.
struct Files {
  std::shared_ptr<qtest::WriterLog> terms = std::make_shared<qtest::WriterLog>();
  std::shared_ptr<qtest::WriterLog> idx = std::make_shared<qtest::WriterLog>();
  std::shared_ptr<qtest::WriterLog> pos = std::make_shared<qtest::WriterLog>();

  InvertedIndexSerializer serializer(const Schema& schema) {
    return InvertedIndexSerializer(CompositeWrite(std::make_unique<qtest::TestWriter>(terms)),
                                   CompositeWrite(std::make_unique<qtest::TestWriter>(idx)),
                                   CompositeWrite(std::make_unique<qtest::TestWriter>(pos)), schema);
  }

  static std::optional<std::vector<uint8_t>> stream(const std::string& file, Field field) {
    auto composite = CompositeFile::open(FileSlice(file));
    EXPECT_TRUE(composite);
    // A field may have no entry in a file, for example no positions, and the caller then gets
    // nullopt rather than a failed expectation.
    auto slice = composite->open_read_with_idx(field.id, 0);
    if (!slice) return std::nullopt;
    auto bytes = slice->read_all_bytes();
    EXPECT_TRUE(bytes);
    return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->len());
  }
};

// The term infos of a `.term` stream, by ordinal.
inline std::vector<TermInfo> term_infos(const std::vector<uint8_t>& term_stream) {
  EXPECT_GE(term_stream.size(), 16u);
  const uint8_t* end = term_stream.data() + term_stream.size();
  // The stream ends with the term info store, its length as a little-endian u64, and these 8 fixed
  // bytes. The length is therefore read 16 bytes before the end, and the store ends where the
  // length begins.
  EXPECT_EQ(std::vector<uint8_t>(end - 8, end), (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
  uint64_t store_len = 0;
  for (int i = 0; i < 8; ++i) store_len |= uint64_t{end[-16 + i]} << (8 * i);
  const uint8_t* store_at = end - 16 - store_len;
  auto store = termdict::TermInfoStore::open(SharedBytes(std::vector<uint8_t>(store_at, end - 16)));
  EXPECT_TRUE(store);
  std::vector<TermInfo> out;
  for (uint64_t i = 0; i < store->num_terms(); ++i) out.push_back(*store->get(i));
  return out;
}

// Documents are absolute ids and frequencies are real counts, with the encoding undone; skip
// entries stay as raw bytes. Without frequencies, tfs is empty.
struct DecodedTerm {
  std::vector<DocId> docs;
  std::vector<uint32_t> tfs;
  std::vector<std::vector<uint8_t>> skip_entries;
};

// Reads one code and moves the caller's span past it, so successive calls walk the stream. A bad
// code fails the test and counts as 0.
inline uint64_t vint(std::span<const uint8_t>& in) {
  auto v = VInt::deserialize(in);
  EXPECT_TRUE(v);
  return v ? v->val : 0;
}

// One term's postings from the `.idx` stream (its u64 header included).
inline DecodedTerm decode_postings(const std::vector<uint8_t>& idx, const TermInfo& info, bool has_freqs,
                                   bool has_positions) {
  DecodedTerm out;
  // Ranges in the term info count from after the stream's 8-byte header.
  std::span<const uint8_t> in(idx.data() + 8 + info.postings_range.start, info.postings_range.len());
  const size_t n = info.doc_freq;
  const size_t entry_len = has_freqs ? (has_positions ? 12 : 8) : 5;
  // A skip list exists only when there is a full block. With 300 documents and frequencies but no
  // positions, it holds 2 entries of 8 bytes, so the length read is 16.
  if (n >= 128) {
    const uint64_t skip_len = vint(in);
    EXPECT_EQ(skip_len, (n / 128) * entry_len);
    for (size_t k = 0; k < n / 128; ++k) out.skip_entries.emplace_back(in.begin() + k * entry_len,
                                                                       in.begin() + (k + 1) * entry_len);
    in = in.subspan(skip_len);
  }
  std::optional<uint32_t> prev;
  for (const auto& e : out.skip_entries) {
    // The upper three bits must hold just the strict-delta flag; the lower five are the width of
    // the document block.
    EXPECT_EQ(e[4] & 0xE0, 0x40);
    const uint8_t d = e[4] & 0x1f;
    BlockValues v;
    scalar_codec().unpack_strict(in.data(), d, strict_base(prev), v.data());
    in = in.subspan(packed_len(d));
    out.docs.insert(out.docs.end(), v.begin(), v.end());
    // The next block's deltas start from this block's last document, which the skip entry must
    // also name.
    prev = v[127];
    EXPECT_EQ(e[0] | e[1] << 8 | e[2] << 16 | uint32_t{e[3]} << 24, v[127]);
    if (has_freqs) {
      scalar_codec().unpack(in.data(), e[5], v.data());
      in = in.subspan(packed_len(e[5]));
      // Packed frequencies are stored less one, while the tail further down stores them as they
      // are.
      for (auto x : v) out.tfs.push_back(x + 1);
    }
  }
  // Tail deltas are plain gaps, not gaps less one, and count from the last packed document or from
  // 0 when there is no full block. All of them come before the first tail frequency.
  DocId last = prev.value_or(0);
  for (size_t i = 0; i < n % 128; ++i) {
    last += static_cast<DocId>(vint(in));
    out.docs.push_back(last);
  }
  if (has_freqs) {
    for (size_t i = 0; i < n % 128; ++i) out.tfs.push_back(static_cast<uint32_t>(vint(in)));
  }
  EXPECT_TRUE(in.empty()) << in.size() << " bytes left in the term's postings";
  return out;
}

// One term's position deltas from the `.pos` stream.
inline std::vector<uint32_t> decode_positions(const std::vector<uint8_t>& pos, const TermInfo& info, size_t total) {
  std::span<const uint8_t> in(pos.data() + info.positions_range.start, info.positions_range.len());
  const uint64_t m = vint(in);
  EXPECT_EQ(m, total / 128);
  // One width byte per full block precedes the blocks themselves. For 300 deltas that is 2 widths,
  // 2 packed blocks and then 44 single codes.
  std::vector<uint8_t> widths(in.begin(), in.begin() + m);
  in = in.subspan(m);
  std::vector<uint32_t> out;
  for (uint8_t w : widths) {
    BlockValues v;
    scalar_codec().unpack(in.data(), w, v.data());
    in = in.subspan(packed_len(w));
    out.insert(out.end(), v.begin(), v.end());
  }
  for (size_t i = 0; i < total % 128; ++i) out.push_back(static_cast<uint32_t>(vint(in)));
  EXPECT_TRUE(in.empty());
  return out;
}

}  // namespace zelkor::quarlen::postings::ptest
