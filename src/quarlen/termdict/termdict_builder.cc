/*
 * Writes a term dictionary to one output, with the FST ahead of the term infos, which store_
 * collects until finish. Keys and infos are numbered by separate counters, so every insert_key
 * needs exactly one insert_value, in the same order; otherwise an ordinal would lead to another
 * term's info.
 */
#include "quarlen/termdict/termdict_builder.h"

namespace zelkor::quarlen::termdict {
namespace {

QuarlenError from_fst(fst::Error e) {
  if (const IoError* io = e.io()) return *io;
  return IoError(IoErrorKind::Other, e.to_string());
}

}  // namespace

Result<TermDictionaryBuilder> TermDictionaryBuilder::create(Write& out) {
  auto fst = fst::Builder<Write*>::new_type(&out);
  if (!fst) return std::unexpected(from_fst(std::move(fst).error()));
  return TermDictionaryBuilder(std::move(*fst));
}

Result<void> TermDictionaryBuilder::insert_key(std::string_view key) {
  if (auto r = fst_.insert(key, num_keys_); !r) return std::unexpected(from_fst(std::move(r).error()));
  ++num_keys_;
  return {};
}

Result<void> TermDictionaryBuilder::finish() && {
  // The FST must be completed before the store is written, since both share the output.
  auto out = std::move(fst_).into_inner();
  if (!out) return std::unexpected(from_fst(std::move(out).error()));
  Write& w = **out;
  const uint64_t store_len = ZK_TRY(store_.serialize(w));
  uint8_t trailer[16];
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<uint8_t>(store_len >> (8 * i));
  const uint8_t ones[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  std::copy(ones, ones + 8, trailer + 8);
  ZK_CHECK(w.write_all(trailer));
  return w.flush();
}

}  // namespace zelkor::quarlen::termdict
