#include "index/hnsw_scan.h"

#include <algorithm>
#include <array>

#include "common/shares.h"

namespace zelkor::index::scanning {

size_t scan_threads(size_t count, size_t parallel_from) {
  constexpr size_t kMaxScanThreads = 4;
  const size_t from = std::max<size_t>(2, parallel_from);
  if (count < from) return 1;
  const size_t cores = common::affinity_cpus();
  return std::min({count / (from / 2), kMaxScanThreads, cores});
}

HnswScan::HnswScan(Parts parts, std::span<const float> query)
    : parts_(std::move(parts)),
      query_(query.begin(), query.end()),
      query_norm_(model::squared_norm(query_)),
      bounds_{parts_.codes.get(), &parts_.wide_query, parts_.slack},
      taken_bits_((parts_.nodes + 63) / 64, 0),
      floor_(parts_.threshold) {
  take(parts_.taken, parts_.codes == nullptr);
  parts_.taken = {};
}

void HnswScan::settle_locked() {
  while (true) {
    const float queued = queue_.empty() ? -kInf : queue_.front().bound;
    const bool rest = floor_ != -kInf;  // nodes not taken remain
    if (!hits_.empty()) {
      const float best = hits_.front().similarity;
      if (std::isnan(best) ? queue_.empty() && !rest : best > queued && best >= floor_) return;
    } else if (queue_.empty() && !rest) {
      return;
    }
    if (!queue_.empty() && (queued >= floor_ || !rest)) {
      step();
    } else {
      take_more();
    }
  }
}

std::optional<VectorHit> HnswScan::next() {
  // Labels and codes are read under the lock too: inserts may move them.
  std::shared_lock lock(*parts_.graph_mu);
  settle_locked();
  count_bytes();
  if (hits_.empty()) return std::nullopt;
  ++handed_;
  std::pop_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
  const Measured m = hits_.back();
  hits_.pop_back();
  return VectorHit{koid(m.node), m.similarity};
}

std::optional<std::vector<model::KOID>> HnswScan::entries() const {
  std::shared_lock lock(*parts_.graph_mu);
  std::vector<model::KOID> out;
  for (size_t id = 0; id < parts_.nodes; ++id) {
    if (parts_.records[id].is_entry()) out.push_back(koid(static_cast<uint32_t>(id)));
  }
  return out;
}

void HnswScan::take(std::span<const uint32_t> nodes, bool measure) {
  for (uint32_t node : nodes) taken_bits_[node / 64] |= uint64_t{1} << (node % 64);
  taken_count_ += nodes.size();
  if (measure) {
    std::vector<float> s(nodes.size());
    similarities(nodes, s.data());
    for (size_t i = 0; i < nodes.size(); ++i) hits_.push_back(Measured{s[i], nodes[i]});
    std::make_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
    return;
  }
  // The codes of the nodes the pass left to their buckets are read
  // together (fetched ahead, in node order), and each such node queued
  // by the tighter of its two bounds, as step() would bound it.
  const annforge::Int8Codes* codes = parts_.codes.get();
  std::vector<uint32_t> unread;
  for (uint32_t node : nodes) {
    if (codes != nullptr && parts_.records[node].from_bucket() && codes->factors(node).kind == CodeKind::kBounded) {
      unread.push_back(node);
    }
  }
  std::vector<int64_t> products(unread.size());
  if (!unread.empty()) {
    codes->dots(parts_.wide_query, unread, products.data());
    bytes_ += unread.size() * codes->stride();
  }
  size_t u = 0;
  for (uint32_t node : nodes) {
    PassRecord& record = parts_.records[node];
    Queued q{bounds_.above(node, record), node, static_cast<uint8_t>(record.from_bucket() ? 0 : 1)};
    if (u < unread.size() && unread[u] == node) {
      record = PassRecord::product(products[u++]);
      q.bound = std::min(q.bound, bounds_.above(node, record));
      q.stage = 1;
    }
    queue_.push_back(q);
  }
  std::make_heap(queue_.begin(), queue_.end(), lower_bound_first);
}

void HnswScan::step() {
  std::pop_heap(queue_.begin(), queue_.end(), lower_bound_first);
  Queued q = queue_.back();
  queue_.pop_back();
  const annforge::Int8Codes* codes = parts_.codes.get();
  const bool bounded = codes != nullptr && codes->factors(q.node).kind == CodeKind::kBounded;
  if (bounded && q.stage < 2) {
    bytes_ += codes->stride();
    PassRecord& record = parts_.records[q.node];
    if (q.stage == 0) {
      record = PassRecord::product(codes->dot(parts_.wide_query, q.node));
      q.bound = std::min(q.bound, bounds_.above(q.node, record));
    } else {
      q.bound = std::min(
          q.bound, interval(codes->fine_estimate(parts_.wide_query, q.node, record.product()), parts_.slack).second);
    }
    ++q.stage;
    queue_.push_back(q);
    std::push_heap(queue_.begin(), queue_.end(), lower_bound_first);
    return;
  }
  // Measured together with the nodes next in the queue, bounded as far as
  // they are or not (model::cosines measures eight at about the cost of
  // one); measuring a node early only hands nothing out before its time.
  std::array<uint32_t, 8> batch{q.node};
  size_t n = 1;
  while (n < batch.size() && !queue_.empty()) {
    std::pop_heap(queue_.begin(), queue_.end(), lower_bound_first);
    batch[n++] = queue_.back().node;
    queue_.pop_back();
  }
  std::array<float, 8> s;
  similarities(std::span<const uint32_t>(batch.data(), n), s.data());
  for (size_t i = 0; i < n; ++i) {
    hits_.push_back(Measured{s[i], batch[i]});
    std::push_heap(hits_.begin(), hits_.end(), [this](const Measured& a, const Measured& b) { return before(b, a); });
  }
}

// Takes the best nodes not taken by their upper bounds, at least as many
// as were taken before, and every node whose bound equals the lowest of
// them; the threshold falls to that bound. The bounds come from what the
// first pass recorded, listed at the first call; each call sorts only
// what it takes. Once Parts::batches_after hits were handed out the nodes taken
// are measured together, in node order, instead of queued.
void HnswScan::take_more() {
  if (!untaken_listed_) {
    untaken_listed_ = true;
    for (size_t id = 0; id < parts_.nodes; ++id) {
      const auto node = static_cast<uint32_t>(id);
      const PassRecord record = parts_.records[id];
      if (record.is_entry() && !taken(node)) untaken_.push_back(UntakenNode{bounds_.above(node, record), node});
    }
  }
  const size_t want = std::max({parts_.batch_nodes, taken_count_, size_t{1}});
  size_t from = 0;
  if (untaken_.size() <= want) {
    floor_ = -kInf;
  } else {
    const auto lower = [](const UntakenNode& a, const UntakenNode& b) { return a.bound < b.bound; };
    const auto cut = untaken_.end() - static_cast<std::ptrdiff_t>(want);
    std::nth_element(untaken_.begin(), cut, untaken_.end(), lower);
    floor_ = cut->bound;
    from = static_cast<size_t>(
        std::partition(untaken_.begin(), cut, [&](const UntakenNode& r) { return r.bound < floor_; }) -
        untaken_.begin());
  }
  std::vector<uint32_t> nodes;
  nodes.reserve(untaken_.size() - from);
  for (size_t i = from; i < untaken_.size(); ++i) nodes.push_back(untaken_[i].node);
  untaken_.resize(from);
  std::ranges::sort(nodes);
  take(nodes, handed_ >= parts_.batches_after);
}

}  // namespace zelkor::index::scanning
