/*
 * Sizes up the candidate codecs for a column of u64 values in one pass, then encodes with the
 * cheapest in a second, so the input must be iterable twice.
 */
#include "quarlen/columnar/column_values/u64_based.h"

#include <memory>
#include <optional>
#include <vector>

namespace zelkor::quarlen::columnar {

std::unique_ptr<ColumnCodecEstimator> estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked:
      return std::make_unique<BitpackedCodecEstimator>();
    case CodecType::Linear:
      return std::make_unique<LinearCodecEstimator>();
    case CodecType::BlockwiseLinear:
      break;
  }
  // BlockwiseLinear breaks out of the switch to here, so a value matching no case also gets this
  // estimator.
  return std::make_unique<BlockwiseLinearEstimator>();
}

IoResult<void> serialize_u64_values(const Iterable<uint64_t>& values, std::span<const CodecType> codecs, Write& out) {
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  for (CodecType c : codecs) estimators.push_back(estimator(c));
  StatsCollector collector;
  {
    BoxedIter<uint64_t> it = values.boxed_iter();
    while (std::optional<uint64_t> v = it->next()) {
      collector.collect(*v);
      for (auto& e : estimators) e->collect(*v);
    }
  }
  for (auto& e : estimators) e->finalize();
  const ColumnStats stats = collector.stats();
  std::optional<size_t> best;
  uint64_t best_size = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    const std::optional<uint64_t> size = estimators[i]->estimate(stats);
    // An estimator without an estimate is skipped: estimates of none, 90 and 90 select index 1.
    if (size && (!best || *size < best_size)) {
      best = i;
      best_size = *size;
    }
  }
  // An empty codec list also ends here, before any byte reaches `out`.
  if (!best) return io_fail(IoErrorKind::InvalidData, std::string(kNoApplicableCodec));
  // Estimators were pushed in the order of `codecs`, so one index serves both.
  const uint8_t code[1] = {static_cast<uint8_t>(codecs[*best])};
  ZK_CHECK(out.write_all(code));
  BoxedIter<uint64_t> it = values.boxed_iter();
  return estimators[*best]->serialize(stats, *it, out);
}

}  // namespace zelkor::quarlen::columnar
