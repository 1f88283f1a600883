#include "index/scan_first_pass.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "annforge/simd.h"
#include "common/shares.h"
#include "index/scan_kernels.h"
#include "index/vector_scan.h"

namespace zelkor::index {

std::unique_ptr<VectorScan> HnswVectorIndex::scan(std::span<const float> query,
                                                  std::optional<std::string_view> model) const {
  return scan_reading(query, model, 0);
}

std::unique_ptr<VectorScan> HnswVectorIndex::scan_reading(std::span<const float> query,
                                                          std::optional<std::string_view> model, size_t reads) const {
  const uint64_t dim = dim_.load();
  if (dim == 0 || query.size() != dim) return nullptr;

  std::shared_lock graph_lock(graph_mu_);
  const std::optional<uint32_t> wanted_model = wanted_model_id(model);
  std::shared_lock tomb_lock(tomb_mu_);
  std::shared_lock entries_lock(entries_mu_);
  if (several_models_ > 0 || !stale_.empty()) return nullptr;

  scanning::HnswScan::Parts parts;
  scanning::FirstPass pass(*this, query, wanted_model, reads, parts);
  pass.seed_threshold();
  const std::vector<scanning::FirstPass::ShareFindings> shares = pass.read_shares();
  entries_lock.unlock();
  tomb_lock.unlock();
  pass.hand_over(shares);
  auto out = std::make_unique<scanning::HnswScan>(std::move(parts), query);
  // The first hits are measured while the graph's lock is still held.
  out->settle_locked();
  out->count_bytes();
  return out;
}

namespace scanning {

// The pass over one share of the nodes, [from, to), a whole number of runs
// but for the last: its own threshold (the best lower bound of the rank
// among what it read, from the seed on), and whether and against what it
// asks the buckets.
class FirstPass::ShareReader {
 public:
  ShareReader(const FirstPass& pass, size_t from, size_t to, ShareFindings& found)
      : pass_(pass),
        from_(from),
        to_(to),
        found_(found),
        records_(pass.parts_.records.get()),
        factors_(pass.codes_ != nullptr && pass.codes_->size() > 0 ? &pass.codes_->factors(0) : nullptr),
        threshold_(pass.seed_),
        raised_(pass.seed_raised_),
        asking_(pass.ask_buckets_),
        check_at_((to - from) / 8) {
#if ZK_ANN_X86
    // Products of codes this short stay within int32.
    screens_ = pass.codes_ != nullptr && annforge::simd::use_avx2() && pass.codes_->stride() <= 512;
#endif
  }

  // Each run is screened a run ahead of its bounding, with the threshold of
  // that time (never above the threshold it is bounded with).
  void read() {
    std::array<ScreenedRun, 2> runs;
    if (from_ < to_) screen_run(from_, runs[0]);
    for (size_t at = from_, slot = 0; at < to_; at += kRun, slot ^= 1) {
      if (at + kRun < to_) screen_run(at + kRun, runs[slot ^ 1]);
      bound_run(runs[slot]);
    }
    if (raise_) found_.floor = ask_against();
  }

 private:
  // A run as screen_run leaves it: which nodes are entries, which the
  // buckets leave to be read, and their bounds.
  struct ScreenedRun {
    size_t at = 0, n = 0;
    uint64_t entry = 0;   // bit i: node at + i is an entry
    uint64_t asked = 0;   // bit i: node at + i is read, where the buckets were asked
    bool asking = false;  // whether the buckets were asked
    bool whole = false;   // every code of the run is read, in order
    size_t reads = 0;     // where not whole, the nodes read: read[0, reads)
    std::array<float, kRun> bucket_bounds;
    std::array<uint32_t, kRun> read;
  };

  // What the buckets are asked against: the threshold, or the raised one.
  float ask_against() const { return raise_ ? std::max(threshold_, raised_) : threshold_; }

  // Once the threshold has settled (an eighth of the nodes on), buckets
  // that leave more than a third of the nodes to read, or spare few runs,
  // are asked against the raised threshold instead, for another eighth; if
  // they then still spare few runs, they are no longer asked. (A reader
  // that reads past the raised threshold's hits lists the rest: see
  // HnswScan::take_more.)
  void review_asking(size_t at) {
    if (!asking_ || at - from_ < check_at_) return;
    const bool few_spared = 2 * runs_spared_ < runs_asked_;
    if (!raise_ && pass_.raised_rank_ < pass_.rank_ && (few_spared || 3 * nodes_read_ > nodes_asked_)) {
      raise_ = true;
      runs_asked_ = runs_spared_ = nodes_asked_ = nodes_read_ = 0;
      check_at_ = at - from_ + (to_ - from_) / 8;
    } else if (few_spared) {
      asking_ = false;
    }
  }

  // The first stage of run `at`: its entries, and which of its codes are
  // read (every code of the run, unless its buckets leave most of its nodes
  // below the threshold). The codes of a run the buckets spared are fetched
  // meanwhile: bound_run reads them a run later.
  void screen_run(size_t at, ScreenedRun& r) {
    const FirstPass& pass = pass_;
    const size_t n = std::min(kRun, to_ - at);
    r.at = at;
    r.n = n;
    const uint8_t* const live = pass.index_.live_.data() + at;
    const uint32_t* const models = pass.index_.node_models_.data() + at;
    const bool any_model = !pass.wanted_model_;
    const uint32_t only = pass.wanted_model_.value_or(HnswVectorIndex::kNoModel);
    uint64_t entry;
#if ZK_ANN_X86
    if (screens_) {
      entry = entries_avx2(live, models, n, any_model, only, HnswVectorIndex::kNoModel);
    } else
#endif
    {
      entry = entries_scalar(live, models, n, any_model, only, HnswVectorIndex::kNoModel);
    }
    if (pass.test_tombstones_) {
      for (size_t i = 0; i < n; ++i) {
        if ((entry >> i & 1) != 0 && pass.index_.tombstones_.contains((*pass.index_.node_koids_)[at + i])) {
          entry &= ~(uint64_t{1} << i);
        }
      }
    }
    r.entry = entry;
    r.whole = pass.codes_ != nullptr;
    r.reads = 0;
    r.asked = 0;
    review_asking(at);
    r.asking = asking_;
    if (!asking_) return;
    ++runs_asked_;
    // Every node's record is written here; those read are written again.
    const VectorBuckets::Node* buckets = &pass.index_.buckets_.node(at);
#if ZK_ANN_X86
    if (screens_) {
      r.asked =
          ask_buckets_avx2(buckets, n, entry, pass.bucket_query_, ask_against(), r.bucket_bounds.data(), records_ + at);
    } else
#endif
    {
      r.asked = ask_buckets_scalar(buckets, n, entry, pass.bucket_query_, ask_against(), r.bucket_bounds.data(),
                                   records_ + at);
    }
    r.reads = static_cast<size_t>(std::popcount(r.asked));
    r.whole = r.reads * 4 > n;
    runs_spared_ += r.whole ? 0 : 1;
    nodes_asked_ += n;
    nodes_read_ += r.whole ? n : r.reads;
    if (r.whole) return;
    const annforge::Int8Codes& codes = *pass.codes_;
    size_t k = 0;
    for (uint64_t left = r.asked; left != 0; left &= left - 1) {
      const auto id = static_cast<uint32_t>(at + static_cast<size_t>(std::countr_zero(left)));
      r.read[k++] = id;
      const int8_t* code = codes.code_of(id);
      for (size_t b = 0; b < codes.stride(); b += 64) __builtin_prefetch(code + b);
      __builtin_prefetch(factors_ + id);
    }
  }

  // The second stage: the run's codes read, and its nodes bounded against
  // the threshold: each recorded, taken where its upper bound reaches the
  // threshold, and its lower bound kept where it passes it.
  void bound_run(const ScreenedRun& r) {
    // Read through locals: the stores to the records could alias members.
    const FirstPass& pass = pass_;
    PassRecord* const records = records_;
    const annforge::Int8Codes::Factors* const factors = factors_;
    const annforge::Int8Codes* const codes = pass.codes_;
    const float scale = pass.query_scale_, residual = pass.query_residual_, plus = pass.margin_;
    const size_t rank = pass.rank_, raised_rank = pass.raised_rank_;
    const bool asking = asking_;
    float threshold = threshold_;
    const size_t at = r.at, n = r.n;
    const uint64_t entry = r.entry;
    const bool whole = r.whole;
    const bool raise = raise_;
#if ZK_ANN_X86
    const bool screen = whole && screens_;
#endif
    if (whole) {
      codes->dots_run(pass.parts_.wide_query, at, n, products_.data());
      found_.code_bytes += n * codes->stride();
    } else if (r.reads > 0) {
      std::array<int64_t, kRun> sparse;
      codes->dots(pass.parts_.wide_query, std::span<const uint32_t>(r.read.data(), r.reads), sparse.data());
      found_.code_bytes += r.reads * codes->stride();
      for (size_t k = 0; k < r.reads; ++k) products_[r.read[k] - at] = sparse[k];
    }
    // Nodes bounded one by one: every entry, or with the run screened eight
    // at a time, those that screening leaves; of a run the buckets spared,
    // only those read (the others' records are written).
    uint64_t one_by_one = r.asking && !whole ? r.asked : ~uint64_t{0};
#if ZK_ANN_X86
    if (screen) {
      one_by_one =
          screen_avx2(products_.data(), factors + at, n, scale, residual, plus, threshold, records + at) & entry;
      for (uint64_t out = ~entry & run_mask(n); out != 0; out &= out - 1) {
        records[at + static_cast<size_t>(std::countr_zero(out))] = PassRecord::not_entry();
      }
    }
#endif
    for (uint64_t left = one_by_one & run_mask(n); left != 0; left &= left - 1) {
      const size_t i = static_cast<size_t>(std::countr_zero(left));
      const auto id = static_cast<uint32_t>(at + i);
      if ((entry >> i & 1) == 0) {
        records[id] = PassRecord::not_entry();
        continue;
      }
      if (codes == nullptr) {
        records[id] = PassRecord::product(0);
        found_.taken.push_back(ShareFindings::Taken{kInf, id});
        continue;
      }
      // Left to its bucket where its bound lies below what the buckets are
      // asked against now (the threshold rises as the run is bounded).
      if (!whole && r.bucket_bounds[i] < (raise ? std::max(threshold, raised_) : threshold)) {
        records[id] = PassRecord::bucket(r.bucket_bounds[i]);
        continue;
      }
      const int64_t product = products_[i];
      records[id] = PassRecord::product(product);
      const annforge::Int8Codes::Factors& f = factors[id];
      float lo = -kInf, hi = kInf;
      if (f.kind == CodeKind::kBounded) {
        const CodeInterval one = code_interval(product, f, scale, residual, plus);
        hi = one.high();
        if (hi < threshold) continue;
        lo = one.low();
      } else if (f.kind == CodeKind::kZero) {
        lo = hi = 0.0f;
      }
      if (hi >= threshold) found_.taken.push_back(ShareFindings::Taken{hi, id});
      if (lo > threshold) {
        // Kept as the `rank` best once twice as many have gathered.
        found_.lows.push_back(lo);
        if (found_.lows.size() == 2 * rank) {
          threshold = best_lows(found_.lows, rank);
          if (asking && raised_rank < rank) {
            best_.assign(found_.lows.begin(), found_.lows.end());
            raised_ = std::max(raised_, best_lows(best_, raised_rank));
          }
        }
      }
    }
    threshold_ = threshold;
  }

  const FirstPass& pass_;
  const size_t from_, to_;
  ShareFindings& found_;
  PassRecord* const records_;
  const annforge::Int8Codes::Factors* const factors_;
  bool screens_ = false;  // whether runs are screened eight nodes at a time
  float threshold_;
  // The best lower bound of raised_rank so far, and whether the buckets
  // are asked against it rather than the threshold.
  float raised_;
  bool raise_ = false;
  std::vector<float> best_;  // scratch for raised_
  bool asking_;              // whether the buckets are asked
  // Since the last review of asking: runs and nodes asked, runs spared and
  // nodes read; the next review's node.
  size_t runs_asked_ = 0, runs_spared_ = 0, nodes_asked_ = 0, nodes_read_ = 0;
  size_t check_at_;
  std::array<int64_t, kRun> products_;
};

FirstPass::FirstPass(const HnswVectorIndex& index, std::span<const float> query, std::optional<uint32_t> wanted_model,
                     size_t reads, HnswScan::Parts& parts)
    : index_(index), query_(query), parts_(parts), wanted_model_(wanted_model) {
  // The pass goes over the nodes a search would count if it reached them
  // (the current node of a live entry, of the wanted model). Codes and
  // buckets bound the exact cosine; the similarity a search reports
  // (model::cosine) lies within similarity_error_bound of it.
  const annforge::Hnsw& graph = index.graph_->graph();
  const size_t dim = query.size();
  nodes_ = std::min({static_cast<size_t>(graph.size()), index.live_.size(), index.node_models_.size()});
  test_tombstones_ = index.tombstoned_live_ && !index.tombstones_.empty();
  const bool coded = index.codes_->size() == graph.size() && index.codes_->dim() == dim;
  if (coded) parts.wide_query = index.codes_->code_wide_query(query);
  codes_ = coded && parts.wide_query.bounded ? index.codes_.get() : nullptr;
  const VectorBuckets& buckets = index.buckets_;
  const bool use_buckets =
      codes_ != nullptr && !buckets.empty() && buckets.size() == graph.size() && buckets.dim() == dim;
  if (use_buckets) bucket_measure_ = buckets.measure(query);
  parts.slack = similarity_error_bound(dim) + 1e-6;
  if (bucket_measure_.usable) bucket_query_ = buckets.in_float(bucket_measure_, parts.slack);
  rank_ = std::max<size_t>(1, index.tuning_->scan_first_rank);
  raised_rank_ = std::min(rank_, raised_rank_for(reads));
  parts.records = std::make_unique_for_overwrite<PassRecord[]>(nodes_);
  parts.nodes = nodes_;
  parts.parallel_from = index.tuning_->scan_parallel_from;
  parts.batches_after = index.tuning_->scan_batches_after;
  parts.batch_nodes = index.tuning_->scan_batch_nodes;
  query_scale_ = static_cast<float>(parts.wide_query.scale);
  query_residual_ = static_cast<float>(parts.wide_query.residual);
  margin_ = static_cast<float>(parts.slack + 0x1p-16);
  ask_buckets_ = bucket_measure_.usable;
}

bool FirstPass::is_entry(uint32_t id) const {
  if (id >= nodes_ || index_.live_[id] == 0 || index_.node_models_[id] == HnswVectorIndex::kNoModel) return false;
  if (wanted_model_ && index_.node_models_[id] != *wanted_model_) return false;
  return !(test_tombstones_ && index_.tombstones_.contains((*index_.node_koids_)[id]));
}

void FirstPass::seed_from(std::span<const uint32_t> found) {
  if (found.size() < rank_) return;
  std::vector<int64_t> products(found.size());
  codes_->dots(parts_.wide_query, found, products.data());
  index_.code_bytes_->fetch_add(found.size() * codes_->stride(), std::memory_order_relaxed);
  std::vector<float> lows;
  for (size_t i = 0; i < found.size(); ++i) {
    const annforge::Int8Codes::Factors& f = codes_->factors(found[i]);
    if (f.kind == CodeKind::kBounded) {
      lows.push_back(code_interval(products[i], f, query_scale_, query_residual_, margin_).low());
    } else if (f.kind == CodeKind::kZero) {
      lows.push_back(0.0f);
    }
  }
  if (lows.size() < rank_) return;
  seed_ = best_lows(lows, rank_);
  seed_raised_ = best_lows(lows, raised_rank_);
}

void FirstPass::seed_threshold() {
  // The threshold starts from a few entries likely near the query: those of
  // the buckets nearest it, or else those the graph's approximate search
  // finds: the rank-th best lower bound of them, bounded from their codes
  // as the pass bounds them. Any rank distinct entries lie at or below the
  // scan's rank-th hit, so their rank-th lower bound is a lower bound of it
  // however many true neighbours they miss; nodes that are not entries
  // (removed, replaced, of another model, tombstoned) are left out as the
  // pass leaves them out. (A threshold too high would cost the rest's
  // listing, not a wrong answer: no hit goes out above a node not taken.)
  // Their raised_rank-th best lower bound starts the raised threshold.
  if (bucket_measure_.usable && nodes_ > 2 * rank_) {
    // The entries of the buckets nearest the query (their centroids'
    // cosines with it highest), enough of them to hold some 4·rank nodes
    // on average, the first 2·rank of them: on clustered data those are
    // the query's own cluster, found for a read of about half the
    // buckets' ids.
    const VectorBuckets& buckets = index_.buckets_;
    const size_t count = buckets.buckets();
    const size_t nearest = std::clamp<size_t>((4 * rank_ * count + nodes_ - 1) / nodes_, 1, std::min<size_t>(8, count));
    const std::vector<double>& cosine = bucket_measure_.x;
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(nearest), order.end(),
        [&](uint32_t a, uint32_t b) { return cosine[a] > cosine[b] || (cosine[a] == cosine[b] && a < b); });
    order.resize(nearest);
    std::vector<uint32_t> found =
        buckets.members(order, nodes_, 2 * rank_, [this](uint32_t id) { return is_entry(id); });
    seed_from(found);
    if (seed_ == -kInf) {
      // Too few there: the graph's approximate search. Any rank distinct
      // entries do.
      found.clear();
      std::unique_ptr<annforge::SearchContext> ctx = index_.take_context();
      for (const annforge::DistId& hit : index_.graph_->graph().search(annforge::Query::of(query_), rank_, *ctx)) {
        if (is_entry(hit.id)) found.push_back(hit.id);
      }
      index_.give_back(std::move(ctx));
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      seed_from(found);
    }
  }
  if (ask_buckets_ && seed_raised_ != -kInf) ask_buckets_ = buckets_spare_runs();
}

bool FirstPass::buckets_spare_runs() const {
  // Buckets spare reading only where they bound most nodes below the
  // threshold. A sample of the entries spread over the nodes shows when
  // they cannot: where the bucket bounds of more than a third of it reach
  // the seed's raised threshold, the buckets would spare few runs (as the
  // pass would find after asking a quarter of them).
  constexpr size_t kSample = 128;
  size_t sampled = 0, reach = 0;
  for (size_t i = 0; i < kSample; ++i) {
    const size_t id = (2 * i + 1) * nodes_ / (2 * kSample);
    if (!is_entry(static_cast<uint32_t>(id))) continue;
    ++sampled;
    reach += bucket_query_.bound(index_.buckets_.node(id)) >= seed_raised_ ? 1 : 0;
  }
  return 3 * reach <= sampled;
}

std::vector<FirstPass::ShareFindings> FirstPass::read_shares() {
  // Buckets pay where they spare reading codes; threads would cost more
  // than they save.
  const size_t threads = ask_buckets_ ? 1 : scan_threads(index_.entries_.size(), parts_.parallel_from);
  // Share t is nodes [t·chunk, (t+1)·chunk), a whole number of runs.
  const size_t chunk = ((nodes_ + threads - 1) / std::max<size_t>(threads, 1) + kRun - 1) / kRun * kRun;
  std::vector<ShareFindings> shares(threads);
  common::in_shares(threads, [&](size_t t) {
    const size_t from = std::min(t * chunk, nodes_);
    ShareReader(*this, from, std::min(from + chunk, nodes_), shares[t]).read();
  });
  return shares;
}

void FirstPass::hand_over(std::span<const ShareFindings> shares) {
  // The rank-th best lower bound of all, and the nodes whose upper bound
  // reaches it.
  std::vector<float> lows;
  uint64_t bytes = 0;
  for (const ShareFindings& s : shares) {
    lows.insert(lows.end(), s.lows.begin(), s.lows.end());
    bytes += s.code_bytes;
  }
  parts_.threshold = seed_;
  if (lows.size() >= rank_) parts_.threshold = std::max(seed_, best_lows(lows, rank_));
  for (const ShareFindings& s : shares) parts_.threshold = std::max(parts_.threshold, s.floor);
  for (const ShareFindings& s : shares) {
    for (const ShareFindings::Taken& t : s.taken) {
      if (t.bound >= parts_.threshold) parts_.taken.push_back(t.node);
    }
  }
  index_.code_bytes_->fetch_add(bytes, std::memory_order_relaxed);
  if (codes_ != nullptr) parts_.codes = index_.codes_;
  parts_.koids = index_.node_koids_;
  parts_.graph_mu = index_.graph_mu_holder_;
  parts_.graph = index_.graph_;
  parts_.code_bytes = index_.code_bytes_;
}

}  // namespace scanning

}  // namespace zelkor::index
