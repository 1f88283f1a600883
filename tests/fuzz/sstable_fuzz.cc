// SSTable dictionaries. The first input byte picks the value flavour
// (void or byte ranges), the rest is the table. A table is refused at open,
// or every lookup and stream answers or fails with an error, a full stream
// numbers its keys from 0, and a bounded stream yields only keys within its
// bounds.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/sstable/dictionary.h"

using namespace zelkor::quarlen;
using namespace zelkor::quarlen::sstable;

namespace {

// A lying footer may claim billions of keys: look at the start.
constexpr size_t kMaxKeys = 4096;

// The keys of a stream; false when it ended with an error.
bool drain(const IoResult<Streamer>& made, std::vector<std::string>& out, bool check_ords) {
  if (!made) return false;
  Streamer s = *made;
  while (out.size() < kMaxKeys && s.advance()) {
    if (check_ords) FUZZ_CHECK(s.term_ord() == out.size());
    out.emplace_back(s.key());
  }
  return s.status().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ValueKind kind = data[0] % 2 == 0 ? ValueKind::Void : ValueKind::Range;
  auto dict = Dictionary::open(FileSlice(std::vector<uint8_t>(data + 1, data + size)), kind);
  if (!dict) {
    FUZZ_CHECK(!dict.error().to_string().empty());
    return 0;
  }
  std::vector<std::string> keys;
  const bool whole = drain(StreamerBuilder(*dict).into_stream(), keys, true);
  bool ascending = true;
  for (size_t i = 1; i < keys.size(); ++i) ascending = ascending && keys[i - 1] < keys[i];
  if (!whole || !ascending || keys.size() == kMaxKeys) {
    (void)(*dict)->term_ord_or_next("m");
    return 0;
  }
  // A damaged index may send a lookup or a bounded stream to the wrong block
  // (nothing on the read path checks a table's bytes): each answers or errs,
  // and a bounded stream still yields only keys within its bounds.
  for (size_t i = 0; i < keys.size(); i += 1 + keys.size() / 16) (void)(*dict)->term_ord_or_next(keys[i]);
  if (keys.size() >= 2) {
    const std::string& lo = keys[keys.size() / 3];
    const std::string& hi = keys[keys.size() * 2 / 3];
    std::vector<std::string> part;
    (void)drain(StreamerBuilder(*dict).ge(lo).lt(hi).into_stream(), part, false);
    for (const auto& k : part) FUZZ_CHECK(k >= lo && k < hi);
  }
  return 0;
}
