/*
 * Opens a term dictionary from its end towards its front, and answers lookups and ordered scans on
 * it. The type word is peeled off first, then the trailer with store length and version, and that
 * length divides the remaining bytes into FST and term info store. A lookup goes from key to
 * ordinal through the FST and from ordinal to TermInfo through the store; a TermStreamer walks the
 * FST and fetches a TermInfo only when asked.
 */
#include "quarlen/termdict/termdict.h"

#include <fmt/format.h>

#include <cstdlib>

#include "quarlen/common/writer.h"
#include "quarlen/termdict/termdict_builder.h"

namespace zelkor::quarlen::termdict {
namespace {

constexpr uint32_t kFstVersion = 1;

uint64_t read_le(const SharedBytes& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Returns the last n bytes and leaves everything before them in rest, so that successive calls can
// peel trailers off one by one. A file that is too short is reported as an unexpected end of file
// before any split.
IoResult<SharedBytes> read_tail(const FileSlice& file, size_t n, FileSlice& rest) {
  if (file.len() < n) return unexpected_eof();
  auto parts = ZK_TRY(file.split_from_end(n));
  rest = std::move(parts.first);
  return parts.second.read_all_bytes();
}

}  // namespace

std::string_view dictionary_type_name(DictionaryType t) {
  return t == DictionaryType::Fst ? "Fst" : "SSTable";
}

IoError fst_corrupted(const fst::RawError& e) {
  return IoError(IoErrorKind::InvalidData, fmt::format("Fst data is corrupted: {}", fst::Error(e).debug()));
}

Result<TermDictionary> TermDictionary::open(const FileSlice& file) {
  FileSlice rest;
  const SharedBytes type_bytes = ZK_TRY(read_tail(file, 4, rest));
  const auto type = static_cast<uint32_t>(read_le(type_bytes, 0, 4));
  if (type == static_cast<uint32_t>(DictionaryType::SSTable)) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Unsupported dictionary type, compiled quarlen with {}, but got {}",
                               dictionary_type_name(DictionaryType::Fst), dictionary_type_name(DictionaryType::SSTable)));
  }
  if (type != static_cast<uint32_t>(DictionaryType::Fst)) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("Unsupported dictionary type, found {}", type));
  }
  return open_without_type(rest);
}

Result<TermDictionary> TermDictionary::open_without_type(const FileSlice& file) {
  FileSlice rest;
  const SharedBytes trailer = ZK_TRY(read_tail(file, 12, rest));
  const uint64_t store_len = read_le(trailer, 0, 8);
  const auto version = static_cast<uint32_t>(read_le(trailer, 8, 4));
  if (version != kFstVersion) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Unsupported fst version, expected {}, found {}", kFstVersion, version));
  }
  // A damaged length must not split past the bytes present.
  if (store_len > rest.len()) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("term info store length {} exceeds the {} bytes of the dictionary", store_len, rest.len()));
  }
  // In a 200-byte file, the type word and the trailer take 16 bytes and leave 184; a store length
  // of 60 then gives the FST the first 124 bytes and the store the rest.
  auto [fst_slice, store_slice] = ZK_TRY(rest.split_from_end(static_cast<size_t>(store_len)));
  auto fst = fst::Map::open(ZK_TRY(fst_slice.read_all_bytes()));
  if (!fst) return std::unexpected(fst_corrupted(fst.error()));
  const SharedBytes store_bytes = ZK_TRY(store_slice.read_all_bytes());
  // Tested here as well as in TermInfoStore::open, so that a store too short for its two counts
  // surfaces as an end-of-file error rather than as data corruption.
  if (store_bytes.len() < 16) return unexpected_eof();
  auto store = ZK_TRY(TermInfoStore::open(store_bytes));
  return TermDictionary(std::move(*fst), std::move(store));
}

const TermDictionary& TermDictionary::empty() {
  // Leaked on purpose: threads may still read it while statics are destroyed.
  static const TermDictionary* const dict = [] {
    // Runs the ordinary builder without inserting a key, so the bytes have the same layout as a
    // written dictionary. The caller receives a plain reference and cannot be handed an error,
    // hence the aborts.
    BytesWriter out;
    auto builder = TermDictionaryBuilder::create(out);
    if (!builder || !std::move(*builder).finish()) std::abort();
    std::vector<uint8_t> bytes = out.bytes();
    bytes.resize(bytes.size() - 4);  // the type word; the rest opens as is
    auto d = open_without_type(FileSlice(std::move(bytes)));
    if (!d) std::abort();
    return new TermDictionary(std::move(*d));
  }();
  return *dict;
}

Result<std::optional<uint64_t>> TermDictionary::term_ord(std::string_view key) const {
  auto ord = fst_.get(key);
  if (!ord) return std::unexpected(fst_corrupted(ord.error()));
  return *ord;
}

Result<std::optional<TermInfo>> TermDictionary::get(std::string_view key) const {
  const std::optional<uint64_t> ord = ZK_TRY(term_ord(key));
  // An absent key is a successful empty result; an error is kept for a damaged FST or store.
  if (!ord) return std::optional<TermInfo>();
  return ZK_TRY(term_info_from_ord(*ord));
}

TermStreamer TermDictionary::stream() const { return range(fst::Bound::unbounded(), fst::Bound::unbounded()); }

TermStreamer TermDictionary::range(fst::Bound lower, fst::Bound upper) const {
  return TermStreamer(*this, std::move(lower), std::move(upper));
}

Result<bool> TermStreamer::advance() {
  if (!stream_) return false;
  auto item = stream_->next();
  if (!item) {
    // Dropping the stream is what makes later calls return false, both here and at the normal end.
    // TermMerger also reads a null stream_ as a streamer that has ended.
    stream_.reset();
    return std::unexpected(fst_corrupted(item.error()));
  }
  if (!*item) {
    stream_.reset();
    return false;
  }
  key_.assign((*item)->key);
  ord_ = (*item)->output;
  return true;
}

}  // namespace zelkor::quarlen::termdict
