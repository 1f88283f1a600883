// FST maps. The input is the map's bytes. A map is refused at open, or
// every lookup and stream answers or fails with an error, and a stream ends,
// never yielding more keys than the footer counts. Nothing checks the order
// of a node's transitions, so the order of keys, and lookups agreeing with
// streams, are promised only for maps whose keys stream in strictly
// ascending order and that the builder writes again to the same bytes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/fst/builder.h"
#include "quarlen/fst/fst.h"
#include "quarlen/fst/stream.h"

using namespace zelkor::quarlen;
using namespace zelkor::quarlen::fst;

namespace {

using Items = std::vector<std::pair<std::string, Output>>;

// Drains a stream; false when it failed with an error.
bool drain(Stream stream, Items& out) {
  for (;;) {
    auto item = stream.next();
    if (!item) {
      FUZZ_CHECK(!item.error().to_string().empty());
      // After an error the stream yields nothing more.
      auto after = stream.next();
      FUZZ_CHECK(after.has_value() && !after->has_value());
      return false;
    }
    if (!*item) return true;
    out.emplace_back(std::string((*item)->key), (*item)->output);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fst = Fst::open(SharedBytes(std::vector<uint8_t>(data, data + size)));
  if (!fst) {
    FUZZ_CHECK(!fst.error().to_string().empty());
    return 0;
  }
  Items all;
  const bool whole = drain(fst->range().into_stream(), all);
  // The empty key counts too; the footer's count may be 2^64 - 1.
  FUZZ_CHECK(all.size() <= fst->len());
  bool ascending = whole;
  for (size_t i = 1; i < all.size(); ++i) ascending = ascending && all[i - 1].first < all[i].first;
  // Keys not there: a lookup answers or errs, never crashes.
  for (const char* probe : {"", "a", "zz", "\xff"}) (void)fst->get(probe);
  if (!ascending) return 0;
  auto rebuilt = build_in_memory(all);
  FUZZ_CHECK(rebuilt.has_value());
  if (*rebuilt != std::vector<uint8_t>(data, data + size)) return 0;
  for (const auto& [key, output] : all) {
    auto got = fst->get(key);
    // A lookup walks the same nodes the stream did.
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(got->has_value() && **got == output);
  }
  if (all.size() >= 2) {
    const std::string& lo = all[all.size() / 3].first;
    const std::string& hi = all[all.size() * 2 / 3].first;
    Items part;
    FUZZ_CHECK(drain(fst->range().gt(lo).le(hi).into_stream(), part));
    Items want;
    for (const auto& kv : all)
      if (kv.first > lo && kv.first <= hi) want.push_back(kv);
    FUZZ_CHECK(part == want);
  }
  return 0;
}
