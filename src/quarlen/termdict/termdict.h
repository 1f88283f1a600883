#pragma once
// Reads the `.term` stream of one field (see termdict_builder.h): the FST
// from term bytes to ordinal, and the term-info store by ordinal. Immutable
// and cheap to copy (the bytes are shared); any number of threads may read
// one dictionary at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarlen/common/error.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/fst/fst.h"
#include "quarlen/fst/stream.h"
#include "quarlen/schema/term.h"
#include "quarlen/termdict/term_info.h"
#include "quarlen/termdict/term_info_store.h"

namespace zelkor::quarlen::termdict {

enum class DictionaryType : uint32_t { Fst = 1, SSTable = 2 };

// "Fst", "SSTable".
std::string_view dictionary_type_name(DictionaryType t);

class TermStreamer;

class TermDictionary {
 public:
  // Checks the dictionary type, the store length and the version, then opens
  // the FST and the store. Every failure is an error, never a read outside
  // the slice.
  static Result<TermDictionary> open(const FileSlice& file);
  // The dictionary without terms, built once per process and never freed.
  static const TermDictionary& empty();

  uint64_t num_terms() const { return store_.num_terms(); }
  // Refused for an ordinal the store does not hold.
  Result<TermInfo> term_info_from_ord(uint64_t ord) const { return store_.get(ord); }
  // The ordinal of the key (term bytes without their type byte).
  Result<std::optional<uint64_t>> term_ord(std::string_view key) const;
  Result<std::optional<TermInfo>> get(std::string_view key) const;
  Result<std::optional<TermInfo>> get_term(const Term& term) const { return get(term.value_bytes()); }

  const fst::Map& fst() const { return fst_; }
  // Every term, ascending.
  TermStreamer stream() const;
  // The terms within the bounds, ascending.
  TermStreamer range(fst::Bound lower, fst::Bound upper) const;

 private:
  static Result<TermDictionary> open_without_type(const FileSlice& file);
  TermDictionary(fst::Map fst, TermInfoStore store) : fst_(std::move(fst)), store_(std::move(store)) {}

  fst::Map fst_;
  TermInfoStore store_;
};

// A forward stream of (term bytes, ordinal) over one dictionary, which it
// keeps alive.
class TermStreamer {
 public:
  TermStreamer(TermDictionary dict, fst::Bound lower, fst::Bound upper)
      : dict_(std::move(dict)),
        stream_(std::make_unique<fst::Stream>(dict_.fst(), std::move(lower), std::move(upper))) {}

  // Moves to the next term; false at the end (and ever after). A damaged
  // FST is an I/O error of kind InvalidData.
  Result<bool> advance();
  // Valid after `advance` returned true.
  std::string_view key() const { return key_; }
  uint64_t term_ord() const { return ord_; }
  Result<TermInfo> value() const { return dict_.term_info_from_ord(ord_); }

  const TermDictionary& dictionary() const { return dict_; }

 private:
  friend class TermMerger;

  TermDictionary dict_;
  std::unique_ptr<fst::Stream> stream_;
  std::string key_;
  uint64_t ord_ = 0;
};

// "Fst data is corrupted: <debug form>", kind InvalidData.
IoError fst_corrupted(const fst::RawError& e);

}  // namespace zelkor::quarlen::termdict
