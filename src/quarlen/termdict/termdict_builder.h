#pragma once
// Writes the `.term` stream of one field: the FST from term bytes to
// ordinal, then the term-info store, then
//
//   u64 length of the term-info store
//   u32 1   version of the FST dictionary
//   u32 1   dictionary type (FST)

#include <cstdint>
#include <optional>
#include <string_view>

#include "quarlen/common/error.h"
#include "quarlen/common/writer.h"
#include "quarlen/fst/builder.h"
#include "quarlen/termdict/term_info_store.h"

namespace zelkor::quarlen::termdict {

class TermDictionaryBuilder {
 public:
  // Writes the FST header to `out`, which must outlive the builder.
  static Result<TermDictionaryBuilder> create(Write& out);

  // Gives the key the next ordinal. A key not above the previous one is
  // refused (duplicate or out of order) as an I/O error of kind Other; the
  // builder is then to be abandoned.
  [[nodiscard]] Result<void> insert_key(std::string_view key);
  // The term info of the last inserted key.
  void insert_value(const TermInfo& info) { store_.write_term_info(info); }
  // The rest of the FST, the store and the trailers.
  [[nodiscard]] Result<void> finish() &&;

 private:
  explicit TermDictionaryBuilder(fst::Builder<Write*> fst) : fst_(std::move(fst)) {}

  fst::Builder<Write*> fst_;
  TermInfoStoreWriter store_;
  uint64_t num_keys_ = 0;
};

}  // namespace zelkor::quarlen::termdict
