/*
 * Joins the term streams of several segments through one fst::Union. The constructor takes each
 * streamer apart, its stream going to the union and its dictionary to dicts_ at the same position,
 * so an index reported by the union also selects the dictionary. Each advance copies the union's
 * next key and outputs into members, which the accessors expose until the following call; an end
 * or an error sets done_, after which the union is not asked again.
 */
#include "quarlen/termdict/merger.h"

#include <algorithm>

namespace zelkor::quarlen::termdict {
namespace {

// Few segments share a term: insertion sort is cheapest up to 20 pairs.
void sort_by_segment(std::vector<fst::IndexedValue>& v) {
  const auto by_index = [](const fst::IndexedValue& a, const fst::IndexedValue& b) { return a.index < b.index; };
  if (v.size() > 20) {
    std::stable_sort(v.begin(), v.end(), by_index);
    return;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    for (size_t j = i; j > 0 && by_index(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
  }
}

// Stands in for a streamer that already ended.
class EndedStream final : public fst::Streamer {
 public:
  fst::RawResult<std::optional<fst::StreamItem>> next() override { return std::nullopt; }
};

}  // namespace

fst::Union TermMerger::make_union(std::vector<TermStreamer>& streamers) {
  std::vector<std::unique_ptr<fst::Streamer>> streams;
  streams.reserve(streamers.size());
  for (auto& s : streamers) {
    if (s.stream_) {
      streams.push_back(std::move(s.stream_));
    } else {
      // A finished streamer keeps its slot: dropping the second of three would make the third
      // report index 1 instead of 2.
      streams.push_back(std::make_unique<EndedStream>());
    }
  }
  return fst::Union(std::move(streams));
}

TermMerger::TermMerger(std::vector<TermStreamer> streamers) : union_(make_union(streamers)) {
  dicts_.reserve(streamers.size());
  for (auto& s : streamers) dicts_.push_back(std::move(s.dict_));
}

Result<bool> TermMerger::advance() {
  if (done_) return false;
  auto item = union_.next();
  if (!item) {
    done_ = true;
    return std::unexpected(fst_corrupted(item.error()));
  }
  if (!*item) {
    done_ = true;
    current_.clear();
    return false;
  }
  key_.assign((*item)->key);
  current_.assign((*item)->outs.begin(), (*item)->outs.end());
  sort_by_segment(current_);
  return true;
}

}  // namespace zelkor::quarlen::termdict
