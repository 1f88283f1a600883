// The term-info store of one field. It opens or is refused; an opened store
// gives every ordinal below its count a term info with ranges that do not
// run backwards, or an error, and refuses the ordinals past it. Term infos
// that read back to back (as the writer requires) are written again into a
// store that reads the same.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/common/writer.h"
#include "quarlen/termdict/term_info_store.h"

using namespace zelkor::quarlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = termdict::TermInfoStore::open(SharedBytes(std::vector<uint8_t>(data, data + size)));
  if (!store) {
    FUZZ_CHECK(!store.error().to_string().empty());
    return 0;
  }
  const uint64_t n = store->num_terms();
  // A damaged count may claim far more terms than the bytes describe.
  const uint64_t checked = std::min<uint64_t>(n, 1024);
  std::vector<TermInfo> infos;
  bool whole = checked == n;
  for (uint64_t ord = 0; ord < checked; ++ord) {
    auto info = store->get(ord);
    if (!info) {
      FUZZ_CHECK(!info.error().to_string().empty());
      whole = false;
      continue;
    }
    FUZZ_CHECK(info->postings_range.start <= info->postings_range.end);
    FUZZ_CHECK(info->positions_range.start <= info->positions_range.end);
    infos.push_back(*info);
  }
  for (uint64_t ord : {n - 1, n / 2}) {
    if (ord < n) (void)store->get(ord);
  }
  FUZZ_CHECK(!store->get(n).has_value());
  FUZZ_CHECK(!store->get(n + 300).has_value());
  if (!whole) return 0;
  for (size_t i = 0; i < infos.size(); ++i) {
    const TermInfo& t = infos[i];
    if (t.postings_range.len() >= (uint64_t{1} << 32) || t.positions_range.len() >= (uint64_t{1} << 32)) return 0;
    if (i > 0 && (infos[i - 1].postings_range.end != t.postings_range.start ||
                  infos[i - 1].positions_range.end != t.positions_range.start))
      return 0;
  }
  termdict::TermInfoStoreWriter writer;
  for (const TermInfo& t : infos) writer.write_term_info(t);
  BytesWriter out;
  FUZZ_CHECK(writer.serialize(out).has_value());
  auto again = termdict::TermInfoStore::open(SharedBytes(std::move(out).take()));
  FUZZ_CHECK(again.has_value() && again->num_terms() == n);
  for (uint64_t ord = 0; ord < n; ++ord) {
    auto info = again->get(ord);
    FUZZ_CHECK(info.has_value() && *info == infos[ord]);
  }
  return 0;
}
