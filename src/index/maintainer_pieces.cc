/*
 * Cuts one piece off a batch by adding each change's measured work to a PieceMeter until that is
 * full or the batch ends.
 */
#include "index/maintainer_pieces.h"

namespace zelkor::index {

model::Result<size_t> piece_end(size_t at, size_t count,
                                const std::function<model::Result<ChangeWork>(size_t)>& measure) {
  PieceMeter piece;
  size_t end = at;
  for (; end < count && !piece.full(); ++end) {
    const ChangeWork work = ZK_TRY(measure(end));
    piece.add(work.text_bytes, work.embedding);
  }
  return end;
}

}  // namespace zelkor::index
