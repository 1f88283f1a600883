// The storage engine's small records. The first byte picks the decoder; the
// rest is its input. A decoded record re-encodes to bytes that decode to an
// equal record:
//   0  CURRENT                 4  placement log
//   1  manifest                5  directory checkpoint
//   2  identity log            6  the log writer's mark
//   3  replica log
// Half the mutations get the record's checksum recomputed, so damaged
// fields reach the decoder.

#include <cstdint>
#include <string_view>

#include "fuzz/fixing_mutator.h"
#include "fuzz/fuzz_check.h"
#include "storage/directory/checkpoint.h"
#include "storage/directory/delta_log.h"
#include "storage/manifest.h"
#include "storage/wal_writer.h"

using namespace zelkor::storage;

namespace {

template <class T, class Encode>
void round_trip(std::string_view in, Encode encode) {
  auto decoded = T::decode(in);
  if (!decoded) return;
  const auto bytes = encode(*decoded);
  auto again = T::decode(bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *decoded);
  FUZZ_CHECK(encode(*again) == bytes);
}

// CURRENT's checksum covers its first 14 bytes; every other record's is its
// last 8 bytes, over all before them.
void fix_record(uint8_t* data, size_t size) {
  if (size < 1 + 8) return;
  if (data[0] % 7 == 0) {
    if (size >= 1 + 22) zelkor::fuzz::put_checksum64(data, 1, 14, 15);
  } else {
    zelkor::fuzz::put_checksum64(data, 1, size - 9, size - 8);
  }
}

}  // namespace

ZELKOR_FUZZ_FIXING_MUTATOR(fix_record);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: round_trip<Current>(in, [](const Current& c) { return c.encode(); }); break;
    case 1: round_trip<Manifest>(in, [](const Manifest& m) { return Manifest::encode(m); }); break;
    case 2: round_trip<IdentityLog>(in, [](const IdentityLog& l) { return l.encode(); }); break;
    case 3: round_trip<ReplicaLog>(in, [](const ReplicaLog& l) { return l.encode(); }); break;
    case 4: round_trip<PlacementLog>(in, [](const PlacementLog& l) { return l.encode(); }); break;
    case 5:
      round_trip<DirectoryCheckpoint>(in, [](const DirectoryCheckpoint& c) { return c.encode(); });
      break;
    default: round_trip<LogMark>(in, [](const LogMark& m) { return m.encode(); }); break;
  }
  return 0;
}
