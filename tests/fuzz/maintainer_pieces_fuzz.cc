// The maintainer's cut of a batch into pieces, over batches whose changes
// carry work drawn from the input. The pieces cover the batch in order,
// each measures only the changes it takes, once each; each holds one
// change at least and kMaintainerPieceChanges at most, at most
// kMaintainerPieceVectors embeddings, and ends only once full or at the
// batch's end; a failing measure ends the cut with its error.
//
// Input: two bytes of batch length (little-endian, at most 4,096 changes),
// one byte naming the change whose measure fails (255: none), then two
// bytes per change, repeated to the batch's length: the first's low bit an
// embedding, the second a text size (below 128 that many bytes, else a
// 64th of a piece's work per step above it).

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "index/maintainer_pieces.h"

using namespace zelkor;
using index::ChangeWork;

namespace {

ChangeWork work_of(uint8_t kind, uint8_t size) {
  const size_t text = size < 128 ? size : (size - 128u) * (index::kMaintainerPieceWork / 64);
  return ChangeWork{text, (kind & 1) != 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t count = std::min<size_t>(data[0] | size_t{data[1]} << 8, 4096);
  const size_t failing = data[2] == 255 ? SIZE_MAX : data[2];
  const std::basic_string_view<uint8_t> pattern(data + 3, (size - 3) & ~size_t{1});
  std::vector<ChangeWork> batch(count);
  for (size_t i = 0; i < count && !pattern.empty(); ++i) {
    const size_t at = (2 * i) % pattern.size();
    batch[i] = work_of(pattern[at], pattern[at + 1]);
  }

  size_t at = 0;
  for (;;) {
    std::vector<size_t> measured;
    auto end = index::piece_end(at, count, [&](size_t i) -> model::Result<ChangeWork> {
      measured.push_back(i);
      if (i == failing) return std::unexpected(model::KError::store("measure failed"));
      return batch[i];
    });
    for (size_t k = 0; k < measured.size(); ++k) FUZZ_CHECK(measured[k] == at + k);
    if (!end) {
      // The failing change was the last one measured, and it was in range.
      FUZZ_CHECK(!measured.empty() && measured.back() == failing);
      FUZZ_CHECK(end.error() == model::KError::store("measure failed"));
      break;
    }
    FUZZ_CHECK(failing < at || failing >= *end);
    FUZZ_CHECK(measured.size() == *end - at);
    if (at >= count) {
      FUZZ_CHECK(*end == at);
      break;
    }
    FUZZ_CHECK(*end > at && *end <= count);
    FUZZ_CHECK(*end - at <= index::kMaintainerPieceChanges);

    // Full only at its last change: every change before it left room.
    size_t text = 0, embeddings = 0;
    const auto full = [&] {
      return *end - at >= index::kMaintainerPieceChanges ||
             text + embeddings * index::kMaintainerEmbeddingWork >= index::kMaintainerPieceWork;
    };
    for (size_t i = at; i < *end; ++i) {
      FUZZ_CHECK(i == at || text + embeddings * index::kMaintainerEmbeddingWork < index::kMaintainerPieceWork);
      text += batch[i].text_bytes;
      embeddings += batch[i].embedding ? 1 : 0;
    }
    FUZZ_CHECK(*end == count || full());
    FUZZ_CHECK(embeddings <= index::kMaintainerPieceVectors);
    at = *end;
  }
  return 0;
}
