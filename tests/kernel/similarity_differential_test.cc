// The similarity search with indexes attached against the literal algorithm
// (every candidate read, every hit listed) on random stores and queries:
// the same objects, versions, order, score bits and index lag. And what the
// fast search reads: a text search for the best 10 of 10,000 objects reads
// only the versions it returns or rejects.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "index_api/index.h"
#include "index_api/index_guard.h"
#include "kernel/kernel_fixture.h"
#include "kernel/similarity_doubles.h"
#include "kernel/similarity_internal.h"
#include "model/scoring.h"
#include "support/rounds.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KError;
using model::KOID;
using model::Value;

std::string describe(const Result<std::vector<ScoredKO>>& r) {
  if (!r) return "error " + r.error().to_string();
  std::string out;
  for (const auto& s : r.value()) {
    out += fmt::format("{} v{} {:a} lag {}\n", s.ko.koid.to_hex(), s.ko.version, s.score, s.index_lag);
  }
  return out;
}

bool same(const Result<std::vector<ScoredKO>>& a, const Result<std::vector<ScoredKO>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const ScoredKO& x = (*a)[i];
    const ScoredKO& y = (*b)[i];
    if (!(x.ko == y.ko) || std::bit_cast<uint32_t>(x.score) != std::bit_cast<uint32_t>(y.score) ||
        x.index_lag != y.index_lag) {
      return false;
    }
  }
  return true;
}

const std::vector<std::string> kWords = {"red", "apple", "car", "blue", "sky", "pie", "green"};
const std::vector<std::string> kTypes = {"note", "memo", "task"};

// A random store: objects of three types with and without embeddings and
// texts, owners, access lists, tenants, a policy and a role, updates,
// forgets and validity that ended or has not begun; the stamp `mid` falls
// between the first writes and the rest.
// One tuning shared by every kernel these tests open: the helpers below set
// its thresholds for a whole test, and its counts sum what every search of
// the test took.
const std::shared_ptr<index::SearchTuning>& shared_tuning() {
  static const auto tuning = std::make_shared<index::SearchTuning>();
  return tuning;
}
index::SearchTuning& tuning() { return *shared_tuning(); }

class RandomStore {
 public:
  // With `foreign`, that share of the objects belongs to "zed", whom no
  // subject is. With `early`, the indexes are attached before the first
  // write. With `spread_dim`, embeddings are spread_vector()s of that many
  // components.
  explicit RandomStore(uint64_t seed, double foreign = 0,
                       const std::shared_ptr<index::IndexMaintainerApi>& early = nullptr, size_t spread_dim = 0)
      : rng_(seed), scale_rng_(seed ^ 0x5ca1ed), foreign_(foreign), spread_dim_(spread_dim) {
    if (early) k_.attach_indexes(early);
    const int n = pick(0, 36);
    policy();
    for (int i = 0; i < n; ++i) create();
    clock_->advance(3);
    mid = k_.snapshot();
    change(pick(0, n));
    clock_->advance(5);
  }

  // `count` random writes: new objects, forgets, updates (new owners,
  // access lists, types of scope, embeddings, validity).
  void change(int count) {
    for (int i = 0; i < count; ++i) {
      clock_->advance(1);
      const int what = pick(0, 10);
      if (what == 10) {
        policy_allows_ = !policy_allows_;
        policy();
      } else if (koids_.empty() || what < 2) {
        create();
      } else if (what < 4) {
        auto r = k_.forget(root_, koids_[pick(0, static_cast<int>(koids_.size()) - 1)]);
        (void)r;  // forgetting twice writes another deleted version
      } else {
        update(koids_[pick(0, static_cast<int>(koids_.size()) - 1)]);
      }
    }
  }

  // `count` new objects.
  void grow(int count) {
    for (int i = 0; i < count; ++i) create();
  }

  Kernel& kernel() { return k_; }
  CountingStore& counts() { return *store_; }
  const std::vector<KOID>& koids() const { return koids_; }
  std::mt19937_64& rng() { return rng_; }
  uint64_t mid = 0;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string words(int lo, int hi) {
    std::string out;
    const int n = pick(lo, hi);
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + kWords[pick(0, static_cast<int>(kWords.size()) - 1)];
    return out;
  }
  // Small whole components: many equal cosines, and the zero vector. Or,
  // for a store of spread vectors, a spread_vector(). Now and then scaled()
  // far out of the norms the index's codes bound.
  std::vector<float> vector() {
    if (spread_dim_ > 0) return scaled(spread_vector());
    const int hi = chance(0.5) ? 1 : 2;
    return scaled({float(pick(-1, hi)), float(pick(-1, hi)), float(pick(-1, hi))});
  }
  // `v` or, one time in twenty, `v` times a huge or a tiny factor: a norm
  // the store accepts that no code of the vector index can bound. The
  // tiniest factor only where the squared norm of a unit vector stays
  // above the least the store accepts. Drawn apart, so that every other
  // draw stays as it was.
  std::vector<float> scaled(std::vector<float> v) {
    if (!std::bernoulli_distribution(0.05)(scale_rng_)) return v;
    const float factors[] = {1e16f, 1e18f, 1e-16f, v.size() > 64 ? 1e-17f : 1e-18f};
    const float f = factors[std::uniform_int_distribution<size_t>(0, 3)(scale_rng_)];
    for (float& x : v) x *= f;
    return v;
  }
  // Clusters as embeddings spread them: one of a few unit centres plus
  // N(0, 0.08) a component, normalized, so that most similarities lie
  // close together. Now and then the zero vector, a vector drawn before
  // (equal similarities) or one a last bit away from it (near-ties).
  std::vector<float> spread_vector() {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto normalized = [](std::vector<float> v) {
      float norm = 0;
      for (float x : v) norm += x * x;
      norm = std::sqrt(norm);
      for (float& x : v) x /= norm;
      return v;
    };
    while (centres_.size() < 6) {
      std::vector<float> c(spread_dim_);
      for (float& x : c) x = normal(rng_);
      centres_.push_back(normalized(std::move(c)));
    }
    const int what = pick(0, 99);
    if (what < 3) return std::vector<float>(spread_dim_, 0.0f);
    if (what < 15 && !drawn_.empty()) {
      std::vector<float> v = drawn_[static_cast<size_t>(pick(0, static_cast<int>(drawn_.size()) - 1))];
      if (what >= 9) {
        float& x = v[static_cast<size_t>(pick(0, static_cast<int>(spread_dim_) - 1))];
        x = std::nextafter(x, chance(0.5) ? 1.0f : -1.0f);
      }
      return v;
    }
    std::vector<float> v = centres_[static_cast<size_t>(pick(0, static_cast<int>(centres_.size()) - 1))];
    for (float& x : v) x += 0.08f * normal(rng_);
    drawn_.push_back(normalized(std::move(v)));
    return drawn_.back();
  }

 private:
  // "task" objects are readable by the role "reader" through the policy
  // (while it allows); the role "auditor" inherits it. Written again, the
  // policy changes what the same objects grant between searches.
  void policy() {
    RememberRequest p;
    p.context = KnowledgeContext::from(root_);
    if (policy_) p.koid = *policy_;
    p.metadata.type_name = "zelkor:policy";
    p.properties["target_type"] = Value::text("task");
    p.properties["rules"] =
        Value::list({Value::map({{"principal", Value::text("reader")},
                                 {"action", Value::text("read")},
                                 {"effect", Value::text(policy_allows_ ? "allow" : "deny")}})});
    auto written = k_.remember_trusted(std::move(p));
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    if (policy_) return;
    policy_ = written->koid;
    RememberRequest r;
    r.context = KnowledgeContext::from(root_);
    r.metadata.type_name = "zelkor:role";
    r.properties["name"] = Value::text("auditor");
    r.properties["parents"] = Value::list({Value::text("reader")});
    ASSERT_TRUE(k_.remember_trusted(std::move(r)).has_value());
  }

  void fill(RememberRequest& req) {
    if (chance(0.9)) req.properties["body"] = Value::text(words(1, 4));
    if (chance(0.5)) req.properties["color"] = Value::text(chance(0.5) ? "red" : "blue");
    if (chance(0.8)) req.semantic.emplace().embedding = vector();
    model::SecurityDescriptor sec;
    sec.owner = chance(0.6) ? "alice" : "bob";
    if (foreign_ > 0 && chance(foreign_)) sec.owner = "zed";
    if (chance(0.3)) sec.acl.push_back({"carol", model::Action::Read, model::Effect::Allow});
    if (chance(0.15)) sec.acl.push_back({"reader", model::Action::Read, model::Effect::Deny});
    req.security = std::move(sec);
    // Both bounds every time: an update keeps the ones it does not carry.
    const auto now = static_cast<int64_t>(clock_->millis());
    const bool later = chance(0.05);
    req.extensions["valid_from"] = Value::integer(later ? now + 1'000'000 : 0);
    req.extensions["valid_to"] = Value::integer(!later && chance(0.15) ? now - 1 : now + 1'000'000'000);
  }

  void create() {
    RememberRequest req;
    req.context = KnowledgeContext::from(root_);
    req.expected_version = 0;
    req.metadata.type_name = kTypes[pick(0, 2)];
    if (chance(0.2)) req.metadata.tenant = chance(0.5) ? "t1" : "t2";
    fill(req);
    auto r = k_.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    koids_.push_back(r->koid);
  }

  void update(const KOID& koid) {
    auto head = k_.head_object(koid);
    ASSERT_TRUE(head.has_value());
    if (!*head || (*head)->lifecycle == model::LifecycleState::Deleted) return;
    RememberRequest req;
    req.context = KnowledgeContext::from(root_);
    req.koid = koid;
    req.metadata = (*head)->metadata;
    fill(req);
    auto r = k_.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  std::mt19937_64 rng_;
  std::mt19937_64 scale_rng_;  // scaled()'s own draws
  std::shared_ptr<MemoryStore> mem_ = std::make_shared<MemoryStore>();
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>(mem_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_, 0x5A17, shared_tuning());
  const Subject root_ = Subject::with_roles("root", {"admin"});
  std::vector<KOID> koids_;
  std::optional<KOID> policy_;
  bool policy_allows_ = true;
  double foreign_ = 0;
  size_t spread_dim_ = 0;
  std::vector<std::vector<float>> centres_;
  std::vector<std::vector<float>> drawn_;
};

const std::vector<Subject> kSubjects = {
    Subject::create("alice"),
    Subject::create("bob"),
    Subject::create("carol"),
    Subject::with_roles("dave", {"reader"}),
    Subject::with_roles("erin", {"auditor"}),
    Subject::with_roles("root", {"admin"}),
    Subject{"alice", {}, "t1"},
    Subject::create("nobody"),
};

// Hit lists as an index might give them: scores from a few values (many
// ties) or spread, over stored KOIDs and a few unknown ones, with zeros,
// negatives and the odd NaN where `signed_scores`.
template <class H>
std::vector<H> random_hits(RandomStore& s, bool signed_scores) {
  std::vector<H> hits;
  const bool spread = s.chance(0.4);
  for (const auto& koid : s.koids()) {
    if (!s.chance(0.6)) continue;
    float score = spread ? std::uniform_real_distribution<float>(signed_scores ? -1.0f : 0.01f, 2.0f)(s.rng())
                         : float(s.pick(signed_scores ? -2 : 1, 4)) / 2;
    if (s.chance(0.01)) score = kNaN;
    if (!signed_scores && s.chance(0.02)) score = 0;
    hits.push_back({koid, score});
  }
  for (int i = s.pick(0, 2); i > 0; --i) {
    KOID unknown;
    unknown.bytes[0] = static_cast<uint8_t>(s.pick(0, 255));
    unknown.bytes[15] = static_cast<uint8_t>(s.pick(1, 255));
    hits.push_back({unknown, float(s.pick(1, 4))});
  }
  std::ranges::shuffle(hits, s.rng());
  // Now and then one KOID twice: the later hit counts.
  if (!hits.empty() && s.chance(0.1)) hits.push_back({hits.front().koid, float(s.pick(1, 4)) / 3});
  return hits;
}

// What the vector index holds as of `stamp`: every object whose last
// embedding at or before the stamp is still indexed (an update without an
// embedding keeps the earlier one, a forget removes it).
std::vector<std::pair<KOID, std::vector<float>>> vectors_at(RandomStore& s, uint64_t stamp) {
  std::vector<std::pair<KOID, std::vector<float>>> out;
  for (const auto& koid : s.koids()) {
    auto versions = s.kernel().repository().scan_object_versions(koid);
    EXPECT_TRUE(versions.has_value());
    std::optional<std::vector<float>> vector;
    for (const auto& v : *versions) {
      if (v.commit_ts > stamp) break;
      if (v.object.lifecycle == model::LifecycleState::Deleted) {
        vector.reset();
      } else if (v.object.semantic && v.object.semantic->embedding) {
        vector = v.object.semantic->embedding;
      }
    }
    if (vector) out.push_back({koid, std::move(*vector)});
  }
  return out;
}

// The vector index's entries as of `stamp`, each scored within `bound` of
// its cosine.
std::vector<index::VectorHit> entries_at(RandomStore& s, uint64_t stamp, std::span<const float> query, float bound) {
  std::vector<index::VectorHit> out;
  for (const auto& [koid, vector] : vectors_at(s, stamp)) {
    const float noise = bound * std::uniform_real_distribution<float>(-1, 1)(s.rng());
    out.push_back({koid, model::cosine(query, vector) + noise});
  }
  return out;
}

// `m`'s indexes whole as of the journal head: its vector index scans, with
// every embedding as of then scored exactly.
void hold_whole_at_head(RandomStore& s, HitMaintainer& m, std::span<const float> query) {
  m.whole = s.kernel().repository().current_seq().value();
  m.applied = *m.whole;
  m.vec->hits = entries_at(s, s.kernel().snapshot(), query, 0);
  m.vec->scans = true;
}

// As hold_whole_at_head, the text half from hits of the live objects, each
// with chance 0.6 and scored by `score`; its scans place with chance 0.7.
void hold_text_at_head(RandomStore& s, HitMaintainer& m, std::span<const float> query,
                       const std::function<float()>& score) {
  hold_whole_at_head(s, m, query);
  m.txt->hits.clear();
  for (const KOID& koid : s.koids()) {
    auto head = s.kernel().head_object(koid);
    ASSERT_TRUE(head.has_value());
    if (!*head || (*head)->lifecycle == model::LifecycleState::Deleted || !s.chance(0.6)) continue;
    m.txt->hits.push_back({koid, score()});
  }
  m.txt->places = s.chance(0.7);
}

// find_similar of `q`, with `after` random writes committed once it has
// taken its stamp; the answer and that stamp.
std::pair<Result<std::vector<ScoredKO>>, std::optional<uint64_t>> search_writing_after_stamp(
    RandomStore& s, const SimilarityQuery& q, int after) {
  std::optional<uint64_t> stamp;
  s.kernel().tuning().after_stamp = [&](uint64_t at) {
    if (stamp) return;
    stamp = at;
    write_from_another_thread([&] { s.change(after); });
  };
  auto answer = s.kernel().find_similar(q);
  s.kernel().tuning().after_stamp = nullptr;
  return {std::move(answer), stamp};
}

SimilarityFusion random_fusion(RandomStore& s) {
  switch (s.pick(0, 4)) {
    case 0: return SimilarityFusion::vector_only();
    case 1: return SimilarityFusion::text_only();
    case 2: {
      // Beside the usual 60: tiny constants, and huge ones under which
      // neighbouring positions' terms round to one float.
      const std::vector<uint32_t> k0s = {60, 60, 60, 0, 1, 3, 100'000'000, std::numeric_limits<uint32_t>::max()};
      return SimilarityFusion::rrf(k0s[s.pick(0, static_cast<int>(k0s.size()) - 1)]);
    }
    case 3: {
      const std::vector<float> weights = {0.0f, 0.5f, 1.0f, 2.0f, -0.0f, -1.0f};
      return SimilarityFusion::weighted(weights[s.pick(0, s.chance(0.8) ? 3 : 5)],
                                        weights[s.pick(0, s.chance(0.8) ? 3 : 5)]);
    }
    default: return SimilarityFusion::vector_only();
  }
}

// Who asks and what: a subject of kSubjects, now or as of the store's
// middle, and with chance `scoped` a scope (often a type, with chance
// `scoped` the red filter).
void random_reader(RandomStore& s, SimilarityQuery& q, double scoped) {
  q.context = KnowledgeContext::from(kSubjects[s.pick(0, static_cast<int>(kSubjects.size()) - 1)]);
  if (s.chance(0.3)) q.context.as_of = s.mid;
  if (s.chance(scoped)) {
    SimilarityScope scope;
    if (s.chance(0.7)) scope.type_name = kTypes[s.pick(0, 2)];
    if (s.chance(scoped)) scope.filters.emplace_back("color", Value::text("red"));
    q.scope = std::move(scope);
  }
}

// Of `ko`, only its KOID, version, commit stamp, type name and lifecycle:
// what every cut below keeps.
model::KnowledgeObject cut_to_keys(model::KnowledgeObject& ko) {
  model::KnowledgeObject cut;
  cut.koid = ko.koid;
  cut.version = ko.version;
  cut.commit_ts = ko.commit_ts;
  cut.metadata.type_name = std::move(ko.metadata.type_name);
  cut.lifecycle = ko.lifecycle;
  return cut;
}

// The answer with each object cut to the parts model::decode_ko_shown keeps.
Result<std::vector<ScoredKO>> cut_to_shown(Result<std::vector<ScoredKO>> r) {
  if (!r) return r;
  for (ScoredKO& s : *r) {
    model::KnowledgeObject cut = cut_to_keys(s.ko);
    cut.metadata.schema_version = s.ko.metadata.schema_version;
    cut.properties = std::move(s.ko.properties);
    cut.origin = std::move(s.ko.origin);
    s.ko = std::move(cut);
  }
  return r;
}

// The answer with each object cut to its KOID, version, commit stamp,
// type name, lifecycle and the properties `named`.
Result<std::vector<ScoredKO>> cut_to_named(Result<std::vector<ScoredKO>> r, const std::vector<std::string>& named) {
  if (!r) return r;
  for (ScoredKO& s : *r) {
    model::KnowledgeObject cut = cut_to_keys(s.ko);
    for (const std::string& name : named) {
      if (auto it = s.ko.properties.find(name); it != s.ko.properties.end()) cut.properties.insert(*it);
    }
    s.ko = std::move(cut);
  }
  return r;
}

// `q` asked for the shown parts only, and for fewer still (one property,
// one no object holds, the scope's filter again): in those parts, the
// literal answer.
void compare_shown(const Kernel& k, SimilarityQuery q, const Result<std::vector<ScoredKO>>& reference,
                   const std::string& where) {
  q.shown = true;
  const auto fast = cut_to_shown(k.find_similar(q));
  const auto want = cut_to_shown(reference);
  ASSERT_TRUE(same(fast, want)) << where << " (shown)\nfast:\n" << describe(fast) << "reference:\n" << describe(want);
  const std::vector<std::string> named = {"color", "no such property", "color"};
  q.only_properties = named;
  const auto fast_named = cut_to_named(k.find_similar(q), named);
  const auto want_named = cut_to_named(reference, named);
  ASSERT_TRUE(same(fast_named, want_named))
      << where << " (named)\nfast:\n" << describe(fast_named) << "reference:\n" << describe(want_named);
}

// Cases compared, and how many of them the fast search answered reading
// fewer versions than the literal algorithm.
struct Tally {
  int cases = 0;
  int cheaper = 0;
};

// `q` answered by find_similar and by the literal algorithm: the same.
void compare_kernel(const Kernel& k, const SimilarityQuery& q, const std::string& where, Tally& tally) {
  const auto fast = k.find_similar(q);
  const auto reference = similarity::find_similar_reference(k, q);
  ASSERT_TRUE(same(fast, reference)) << where << "\nfast:\n" << describe(fast) << "reference:\n" << describe(reference);
  ASSERT_NO_FATAL_FAILURE(compare_shown(k, q, reference, where));
  ++tally.cases;
}

// The same, counting the cases the fast search answered reading fewer
// versions.
void compare(RandomStore& s, const SimilarityQuery& q, const std::string& where, Tally& tally) {
  s.counts().version_reads = 0;
  const auto fast = s.kernel().find_similar(q);
  const uint64_t fast_reads = s.counts().version_reads.exchange(0);
  const auto reference = similarity::find_similar_reference(s.kernel(), q);
  const uint64_t reference_reads = s.counts().version_reads.exchange(0);
  ASSERT_TRUE(same(fast, reference)) << where << "\nfast:\n" << describe(fast) << "reference:\n" << describe(reference);
  ASSERT_NO_FATAL_FAILURE(compare_shown(s.kernel(), q, reference, where));
  s.counts().version_reads = 0;
  ++tally.cases;
  if (fast_reads < reference_reads) ++tally.cheaper;
}

// The head cache fills in one ordered pass after the given misses of one
// search, while a test runs.
struct FillAfter {
  size_t before = tuning().head_fill_after_misses.load();
  explicit FillAfter(size_t misses) { tuning().head_fill_after_misses = misses; }
  ~FillAfter() { tuning().head_fill_after_misses = before; }
};

// The score-0 fill reads at most the given heads at a time, while a test
// runs.
struct FillChunk {
  size_t before = tuning().fill_chunk_most.load();
  explicit FillChunk(size_t most) { tuning().fill_chunk_most = most; }
  ~FillChunk() { tuning().fill_chunk_most = before; }
};

TEST(SimilarityDifferential, FastSearchAnswersAsTheLiteralAlgorithm) {
  Tally tally;
  const uint64_t placed_before = tuning().counts.placed_searches.load();
  const uint64_t all_before = tuning().counts.placed_counting_all.load();
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(30));
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    RandomStore s(seed);
    auto m = std::make_shared<HitMaintainer>();
    s.kernel().attach_indexes(m);
    // Most stores' head caches are filled in one pass by the first search
    // that misses a few heads, at some point in the store's life; the rest
    // fill object by object.
    FillAfter fill(static_cast<size_t>(s.pick(0, 6)));
    // Half the stores fill their answers' score-0 tails a few heads at a time.
    FillChunk chunk(seed % 2 == 0 ? 1 + seed % 5 : 8192);
    for (int qi = 0; qi < queries; ++qi) {
      // Writes between searches: what earlier searches learnt of the objects
      // (heads, access fields, access decisions) must not outlive the
      // versions and rules it came from.
      if (qi % 10 == 5) {
        s.change(s.pick(1, 6));
      }
      SimilarityQuery q;
      random_reader(s, q, 0.4);
      if (s.chance(0.75)) q.text = s.words(1, 3);
      if (s.chance(0.75)) q.vector = s.vector();
      const std::vector<uint64_t> ks = {1, 2, 3, 5, 10, s.koids().size() + 3,
                                        std::numeric_limits<uint64_t>::max()};
      q.k = ks[s.pick(0, static_cast<int>(ks.size()) - 1)];
      q.fusion = random_fusion(s);

      m->lag_result = s.chance(0.3) ? s.pick(1, 9) : 0;
      m->vec->hits = random_hits<index::VectorHit>(s, true);
      m->txt->hits = random_hits<index::TextHit>(s, false);
      m->vec->scans = s.chance(0.7);
      m->vec->places = s.chance(0.7);
      m->txt->scans = s.chance(0.7);
      m->at_stamp.reset();
      if (q.vector && !q.text && q.fusion.mode == SimilarityFusion::Mode::VectorOnly) {
        // The vector-only search: the index holds the embeddings as of the
        // stamp, unless it lags (no proven scan).
        const uint64_t stamp = q.context.as_of ? *q.context.as_of : s.kernel().snapshot();
        const std::vector<float> bounds = {0.0f, 1e-6f, 0.01f, 0.3f};
        m->bound = bounds[s.pick(0, 3)];
        m->at_entries = entries_at(s, stamp, *q.vector, m->bound);
        m->vec->hits = m->at_entries;
        if (s.chance(0.85)) m->at_stamp = stamp;
      } else if (q.vector && s.chance(0.5)) {
        // A fused search over a scan said to hold the embeddings as of
        // the stamp: positions may count every entry, where each is
        // listed (which the search shows for itself).
        m->at_stamp = q.context.as_of ? *q.context.as_of : s.kernel().snapshot();
        // Mostly the subject who may read everything.
        if (s.chance(0.6)) q.context.subject = Subject::with_roles("root", {"admin"});
        if (s.chance(0.5)) {
          // Only live objects, as a current index holds.
          std::erase_if(m->vec->hits, [&](const index::VectorHit& h) {
            auto head = s.kernel().repository().get_head(h.koid);
            return !head || !*head || (*head)->lifecycle == model::LifecycleState::Deleted;
          });
        }
        m->at_entries = m->vec->hits;
        m->at_places = s.chance(0.8);
        m->at_cuts = s.chance(0.7);
        m->at_lists = s.chance(0.9);
      }

      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} query {}", seed, qi), tally));
    }
  }
  // The comparison means little if the fast paths never ran.
  EXPECT_GT(tally.cheaper, tally.cases / 3) << tally.cheaper << " of " << tally.cases;
  std::printf("%d of %d cheaper, %lu placed, %lu counting every entry\n", tally.cheaper, tally.cases,
              static_cast<unsigned long>(tuning().counts.placed_searches.load() - placed_before),
              static_cast<unsigned long>(tuning().counts.placed_counting_all.load() - all_before));
}

// A maintainer whose vector index is a real HNSW index (its scans are what
// the fused search reads, its search with k = all what the literal
// algorithm reads) holding the embeddings as of `at_stamp`, which it also
// serves scans at, told how deep the search means to read them; the text
// half from a hit list.
// What the real vector indexes of these tests read; Lowered lowers it.
index::SearchTuning scan_tuning;

class RealVectorMaintainer final : public index::IndexMaintainerApi {
 public:
  std::shared_ptr<index::HnswVectorIndex> vec = std::make_shared<index::HnswVectorIndex>(&scan_tuning);
  std::shared_ptr<HitText> txt = std::make_shared<HitText>();
  uint64_t at_stamp = 0;
  uint64_t lag_result = 0;
  bool at_head = false;  // status: every journal event applied
  size_t dim = 3;

  model::Result<uint64_t> lag(const Kernel&) const override { return lag_result; }
  std::shared_ptr<index::VectorIndex> vectors() const override { return vec; }
  std::shared_ptr<index::TextIndex> text() const override { return txt; }
  model::Result<index::MaintainerStatus> status(const Kernel& k) const override {
    if (!at_head) return index::MaintainerStatus::of(std::nullopt, 0, 1);
    const uint64_t head = ZK_TRY(k.repository().current_seq());
    return index::MaintainerStatus::of(std::nullopt, head, head);
  }
  std::unique_ptr<index::VectorScan> vector_scan_reading_at(const Kernel&, uint64_t stamp,
                                                            std::span<const float> query,
                                                            std::optional<std::string_view> model,
                                                            size_t reads) const override {
    if (stamp != at_stamp) return nullptr;
    return vec->scan_reading(query, model, reads);
  }
  std::optional<uint64_t> vector_dim() const override { return dim; }
};

// Scans read in batches of a few nodes after the first hits, centroid
// buckets trained on small indexes, and scans' passes over a few dozen
// nodes split across threads, while a test runs.
struct Lowered {
  size_t buckets = std::exchange(scan_tuning.buckets_from, 8);
  size_t after = std::exchange(scan_tuning.scan_batches_after, 2);
  size_t nodes = std::exchange(scan_tuning.scan_batch_nodes, 3);
  size_t parallel = std::exchange(scan_tuning.scan_parallel_from, 16);
  ~Lowered() {
    scan_tuning.buckets_from = buckets;
    scan_tuning.scan_batches_after = after;
    scan_tuning.scan_batch_nodes = nodes;
    scan_tuning.scan_parallel_from = parallel;
  }
};

// A fresh real vector index holding the embeddings as of `q`'s stamp,
// buckets trained, attached to `s`'s kernel with text hits from `text`.
std::shared_ptr<RealVectorMaintainer> attach_real_index(RandomStore& s, const SimilarityQuery& q,
                                                        std::vector<index::TextHit> text, int& bucketed) {
  auto m = std::make_shared<RealVectorMaintainer>();
  m->at_stamp = q.context.as_of ? *q.context.as_of : s.kernel().snapshot();
  for (const auto& [koid, vector] : vectors_at(s, m->at_stamp)) m->vec->upsert(koid, "m", vector);
  (void)m->vec->maybe_rebuild();
  m->vec->settle_buckets();
  bucketed += m->vec->has_buckets() ? 1 : 0;
  m->lag_result = s.chance(0.3) ? s.pick(1, 9) : 0;
  m->txt->hits = std::move(text);
  m->txt->scans = s.chance(0.8);
  s.kernel().attach_indexes(m);
  return m;
}

// The fused and vector-only searches over a real vector index's scans
// (centroid buckets trained, reading in batches of a few nodes after the
// first hits) against the literal algorithm over the same index's search.
TEST(SimilarityDifferential, RealVectorIndexScansAnswerAsTheLiteralAlgorithm) {
  Lowered lowered;
  Tally tally;
  int bucketed = 0;
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(12));
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    RandomStore s(1000 + seed);
    for (int qi = 0; qi < queries; ++qi) {
      if (qi % 4 == 2) s.change(s.pick(1, 6));
      SimilarityQuery q;
      random_reader(s, q, 0.3);
      if (s.chance(0.7)) q.text = s.words(1, 3);
      q.vector = s.vector();
      const std::vector<uint64_t> ks = {1, 2, 3, 5, 10, s.koids().size() + 3};
      q.k = ks[s.pick(0, static_cast<int>(ks.size()) - 1)];
      q.fusion = random_fusion(s);
      const auto m = attach_real_index(s, q, random_hits<index::TextHit>(s, false), bucketed);
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} query {}", seed, qi), tally));
    }
  }
  EXPECT_GT(bucketed, tally.cases / 4) << bucketed << " of " << tally.cases;
  // The scans must have been read, not declined or found out of order.
  EXPECT_GT(tally.cheaper, tally.cases / 3) << tally.cheaper << " of " << tally.cases;
  std::printf("%d of %d cheaper, %d bucketed\n", tally.cheaper, tally.cases, bucketed);
}

// One embedding of a norm no code of the index bounds (huge or tiny), or a
// zero vector, among spread ones: vector_only still reads the best k from
// the scan (fewer versions than the literal algorithm, which reads them
// all) and answers as the literal algorithm does.
TEST(SimilarityDifferential, VectorOnlyReadsTheScanBesideNormsNoCodeBounds) {
  Lowered lowered;
  const Subject root = Subject::with_roles("root", {"admin"});
  for (const float factor : {1e16f, 1e18f, 1e-16f, 1e-18f, 0.0f}) {
    Tally tally;
    int bucketed = 0;
    RandomStore s(15000, 0.0, nullptr, 16);
    s.grow(120);
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.metadata.type_name = "note";
    std::vector<float> v = s.spread_vector();
    for (float& x : v) x *= factor;
    req.semantic.emplace().embedding = std::move(v);
    ASSERT_TRUE(s.kernel().remember_trusted(std::move(req)).has_value());
    for (int qi = 0; qi < 8; ++qi) {
      SimilarityQuery q;
      q.context = KnowledgeContext::from(root);
      q.vector = s.spread_vector();
      q.k = static_cast<uint64_t>(s.pick(1, 10));
      q.fusion = SimilarityFusion::vector_only();
      const auto m = attach_real_index(s, q, {}, bucketed);
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("factor {} query {}", factor, qi), tally));
    }
    EXPECT_EQ(tally.cheaper, tally.cases) << factor;
  }
}

// RRF and weighted searches with a short text half and a long vector half,
// so that the text hits left waiting for their vector half are placed in
// the rest of a real index's scan: their positions (listed hits only) and
// similarities, or their absence, as the literal algorithm has them.
TEST(SimilarityDifferential, WaitingObjectsArePlacedAsTheLiteralAlgorithmRanksThem) {
  Lowered lowered;
  Tally tally;
  int bucketed = 0;
  const uint64_t placed_before = tuning().counts.placed_searches.load();
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(10));
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    // Half the scans read hit by hit up to the placing, so that more of
    // their bins are still untaken.
    scan_tuning.scan_batches_after = seed % 2 == 0 ? 2 : 1'000'000;
    RandomStore s(3000 + seed);
    s.grow(s.pick(150, 400));
    s.change(s.pick(10, 30));
    for (int qi = 0; qi < queries; ++qi) {
      if (qi % 4 == 2) s.change(s.pick(1, 6));
      SimilarityQuery q;
      q.context = KnowledgeContext::from(kSubjects[s.pick(0, static_cast<int>(kSubjects.size()) - 1)]);
      if (s.chance(0.3)) q.context.as_of = s.mid;
      if (s.chance(0.2)) q.scope = SimilarityScope{.filters = {}, .type_name = kTypes[s.pick(0, 2)]};
      q.text = s.words(1, 2);
      q.vector = s.vector();
      q.k = static_cast<uint64_t>(s.pick(1, 4));
      if (s.chance(0.5)) {
        const std::vector<uint32_t> k0s = {60, 0, 1, 3, std::numeric_limits<uint32_t>::max()};
        q.fusion = SimilarityFusion::rrf(k0s[s.pick(0, static_cast<int>(k0s.size()) - 1)]);
      } else {
        const std::vector<float> weights = {0.0f, 0.5f, 1.0f, 2.0f};
        q.fusion = SimilarityFusion::weighted(weights[s.pick(0, 3)], weights[s.pick(0, 3)]);
      }
      auto text = random_hits<index::TextHit>(s, false);
      text.resize(std::min<size_t>(text.size(), static_cast<size_t>(s.pick(1, 6))));
      const auto m = attach_real_index(s, q, std::move(text), bucketed);
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} query {}", seed, qi), tally));
    }
  }
  const uint64_t placed = tuning().counts.placed_searches.load() - placed_before;
  EXPECT_GT(placed, static_cast<uint64_t>(tally.cases / 5)) << placed << " of " << tally.cases;
  std::printf("%lu of %d placed, %d bucketed\n", static_cast<unsigned long>(placed), tally.cases, bucketed);
}

// Where every entry of the vector half is listed (the scan holds exactly the
// embeddings as of the stamp, which is the journal's head; no scope; the
// subject may read every entry), RRF positions count the scan's entries
// without reading them, and a waiting object whose count already leaves it
// out is dropped on that bound. Each case but the first two breaks one of
// those conditions for every search, or (the last two) for some: searches
// by two subjects of one store, one of whom may read every entry, and a
// write between searches that adds an entry the subject may not read. In
// the last, as-of searches over an index that lags behind such a write come
// first, then the index catches up. The answers stay the literal
// algorithm's either way.
TEST(SimilarityDifferential, PositionsCountEveryEntryOnlyWhereEveryEntryIsListed) {
  Lowered lowered;
  enum class Case { Owner, AclAllows, OneUnreadable, Refused, Scoped, ForgottenHeld, AsOf, Lagging, TwoSubjects, Written, CaughtUp };
  enum class Counts { All, None, Some };
  const std::vector<std::pair<Case, Counts>> cases = {
      {Case::Owner, Counts::All},          {Case::AclAllows, Counts::All},   {Case::OneUnreadable, Counts::None},
      {Case::Refused, Counts::None},       {Case::Scoped, Counts::None},     {Case::ForgottenHeld, Counts::None},
      {Case::AsOf, Counts::None},          {Case::Lagging, Counts::None},    {Case::TwoSubjects, Counts::Some},
      {Case::Written, Counts::Some},       {Case::CaughtUp, Counts::None},
  };
  const Subject root = Subject::with_roles("root", {"admin"});
  for (const auto& [what, counts] : cases) {
    SCOPED_TRACE(static_cast<int>(what));
    Tally tally;
    const uint64_t all_before = tuning().counts.placed_counting_all.load();
    const uint64_t placed_before = tuning().counts.placed_searches.load();
    const uint64_t cut_before = tuning().counts.placed_at_least.load();
    for (uint64_t seed = 1; seed <= 12; ++seed) {
      std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(what));
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      auto mem = std::make_shared<MemoryStore>();
      auto clock = std::make_shared<ManualClock>();
      Kernel k = open_kernel(mem, clock, 0x5A17, shared_tuning());
      std::vector<KOID> koids;
      std::vector<std::pair<KOID, std::vector<float>>> vectors;
      const int n = pick(150, 300);
      for (int i = 0; i < n; ++i) {
        clock->advance(1);
        RememberRequest req;
        req.context = KnowledgeContext::from(root);
        req.expected_version = 0;
        req.metadata.type_name = kTypes[static_cast<size_t>(pick(0, 2))];
        req.properties["body"] = Value::text(kWords[static_cast<size_t>(pick(0, 6))]);
        std::vector<float> v = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(-1, 2))};
        req.semantic.emplace().embedding = v;
        model::SecurityDescriptor sec;
        sec.owner = "alice";
        if (i == n / 2 && (what == Case::AclAllows || what == Case::OneUnreadable || what == Case::TwoSubjects)) {
          sec.owner = "bob";
          if (what == Case::AclAllows) sec.acl.push_back({"alice", model::Action::Read, model::Effect::Allow});
        }
        req.security = std::move(sec);
        auto r = k.remember_trusted(std::move(req));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        koids.push_back(r->koid);
        vectors.emplace_back(r->koid, std::move(v));
      }
      auto write_bobs = [&] {
        clock->advance(1);
        RememberRequest req;
        req.context = KnowledgeContext::from(root);
        req.expected_version = 0;
        req.metadata.type_name = kTypes[0];
        req.properties["body"] = Value::text(kWords[0]);
        req.semantic.emplace().embedding = std::vector<float>{1, 1, 1};
        model::SecurityDescriptor sec;
        sec.owner = "bob";
        req.security = std::move(sec);
        auto r = k.remember_trusted(std::move(req));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        koids.push_back(r->koid);
      };
      const uint64_t early = k.snapshot();
      clock->advance(1);
      if (what == Case::CaughtUp) {
        ASSERT_NO_FATAL_FAILURE(write_bobs());
      }
      if (what == Case::ForgottenHeld || what == Case::AsOf) {
        // Forgotten after the index took its vector (held by a lagging
        // index, or gone as of an earlier stamp).
        ASSERT_TRUE(k.forget(root, koids[static_cast<size_t>(pick(0, n - 1))]).has_value());
      }
      auto m = std::make_shared<RealVectorMaintainer>();
      for (const auto& [koid, v] : vectors) m->vec->upsert(koid, "m", v);
      (void)m->vec->maybe_rebuild();
      m->vec->settle_buckets();
      m->at_stamp = what == Case::AsOf || what == Case::CaughtUp ? early : what == Case::Lagging ? early - 1 : k.snapshot();
      k.attach_indexes(m);
      for (int qi = 0; qi < 8; ++qi) {
        if ((what == Case::Written || what == Case::CaughtUp) && qi == 4) {
          // An object alice may not read (CaughtUp: written before),
          // indexed now: the index is provably current again.
          if (what == Case::Written) {
            ASSERT_NO_FATAL_FAILURE(write_bobs());
          }
          m->vec->upsert(koids.back(), "m", std::vector<float>{1, 1, 1});
          m->at_stamp = k.snapshot();
        }
        SimilarityQuery q;
        Subject subject = Subject::create(what == Case::Refused ? "nobody" : "alice");
        if (what == Case::TwoSubjects && qi % 2 == 0) subject = root;
        q.context = KnowledgeContext::from(subject);
        if (what == Case::AsOf || (what == Case::CaughtUp && qi < 4)) q.context.as_of = early;
        if (what == Case::Scoped) q.scope = SimilarityScope{.filters = {}, .type_name = kTypes[static_cast<size_t>(pick(0, 2))]};
        q.text = kWords[static_cast<size_t>(pick(0, 6))];
        q.vector = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(-1, 2))};
        q.k = static_cast<uint64_t>(pick(1, 4));
        const std::vector<uint32_t> k0s = {60, 0, 1, 3};
        q.fusion = SimilarityFusion::rrf(k0s[static_cast<size_t>(pick(0, 3))]);
        // A short text half: its hits wait for their places in the long
        // vector half.
        m->txt->hits.clear();
        for (int i = pick(1, 6); i > 0; --i) {
          m->txt->hits.push_back({koids[static_cast<size_t>(pick(0, n - 1))], float(pick(1, 4))});
        }
        ASSERT_NO_FATAL_FAILURE(compare_kernel(k, q, fmt::format("seed {} query {}", seed, qi), tally));
      }
    }
    const uint64_t all = tuning().counts.placed_counting_all.load() - all_before;
    const uint64_t placed = tuning().counts.placed_searches.load() - placed_before;
    // Where nothing is readable nothing waits to be placed.
    if (what != Case::Refused) {
      EXPECT_GT(placed, 10u);
    }
    switch (counts) {
      case Counts::All:
        EXPECT_EQ(all, placed);
        // Some waiting objects were dropped on a count that stopped short.
        EXPECT_GT(tuning().counts.placed_at_least.load() - cut_before, 0u);
        break;
      case Counts::None: EXPECT_EQ(all, 0u); break;
      case Counts::Some:
        EXPECT_GT(all, 0u);
        EXPECT_LT(all, placed);
        break;
    }
  }
}

// A subject who may read some of the entries (its own objects, about a
// third, or two thirds): the placing counts positions from which entries
// one pass showed listed, kept for the next search, and carried past the
// writes since. Between searches a write adds an entry the subject may or
// may not read, or forgets one, or changes an object's owner, so that what
// was kept no longer holds as it was. Vector-only and weighted searches
// between them pass over the hits the head cache's access fields refuse
// without reading them, and must see the owner changed as well. Some
// waiting objects are dropped on a count of listed entries that stopped
// short. Every answer is the literal algorithm's.
TEST(SimilarityDifferential, PositionsCountedFromTheListedEntriesFollowEveryWrite) {
  Lowered lowered;
  Tally tally;
  const Subject root = Subject::with_roles("root", {"admin"});
  const uint64_t listing_before = tuning().counts.placed_from_listing.load();
  const uint64_t cut_before = tuning().counts.placed_at_least.load();
  const uint64_t proofs_before = tuning().counts.listed_proofs.load();
  const uint64_t carried_before = tuning().counts.listing_carried.load();
  int writes = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    std::mt19937_64 rng(seed * 77);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto mem = std::make_shared<MemoryStore>();
    auto clock = std::make_shared<ManualClock>();
    Kernel k = open_kernel(mem, clock, 0x5A17, shared_tuning());
    auto m = std::make_shared<RealVectorMaintainer>();
    std::vector<KOID> koids;
    const int mine = seed % 2 == 0 ? 3 : 2;  // alice owns one in three, or two in three
    // Writes an object (a new one, or `koid`'s next version) owned by
    // `owner`, and indexes its embedding.
    auto write = [&](std::optional<KOID> koid, const std::string& owner) {
      clock->advance(1);
      RememberRequest req;
      req.context = KnowledgeContext::from(root);
      if (koid) {
        auto head = k.head_object(*koid);
        ASSERT_TRUE(head.has_value() && *head);
        req.koid = *koid;
        req.metadata = (*head)->metadata;
      } else {
        req.expected_version = 0;
        req.metadata.type_name = kTypes[static_cast<size_t>(pick(0, 2))];
      }
      req.properties["body"] = Value::text(kWords[static_cast<size_t>(pick(0, 6))]);
      std::vector<float> v = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(-1, 2))};
      req.semantic.emplace().embedding = v;
      model::SecurityDescriptor sec;
      sec.owner = owner;
      req.security = std::move(sec);
      auto r = k.remember_trusted(std::move(req));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      if (!koid) koids.push_back(r->koid);
      m->vec->upsert(r->koid, "m", v);
    };
    const int n = pick(150, 250);
    for (int i = 0; i < n; ++i) {
      ASSERT_NO_FATAL_FAILURE(write(std::nullopt, pick(1, mine) == 1 ? "alice" : "bob"));
    }
    (void)m->vec->maybe_rebuild();
    m->vec->settle_buckets();
    m->at_stamp = k.snapshot();
    k.attach_indexes(m);
    std::vector<KOID> forgotten;
    for (int qi = 0; qi < 12; ++qi) {
      if (qi % 3 == 2) {
        // Changes whether alice may read an entry.
        ++writes;
        const KOID some = koids[static_cast<size_t>(pick(0, static_cast<int>(koids.size()) - 1))];
        switch (pick(0, 2)) {
          case 0: ASSERT_NO_FATAL_FAILURE(write(std::nullopt, pick(0, 1) == 0 ? "alice" : "bob")); break;
          case 1:
            if (std::ranges::find(forgotten, some) == forgotten.end()) {
              ASSERT_NO_FATAL_FAILURE(write(some, pick(0, 1) == 0 ? "alice" : "bob"));
            }
            break;
          default:
            if (std::ranges::find(forgotten, some) == forgotten.end()) {
              clock->advance(1);
              ASSERT_TRUE(k.forget(root, some).has_value());
              m->vec->remove(some);
              forgotten.push_back(some);
            }
            break;
        }
        m->at_stamp = k.snapshot();
      }
      SimilarityQuery q;
      q.context = KnowledgeContext::from(qi % 4 == 3 ? root : Subject::create("alice"));
      q.text = kWords[static_cast<size_t>(pick(0, 6))];
      q.vector = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(-1, 2))};
      q.k = static_cast<uint64_t>(pick(1, 4));
      const std::vector<uint32_t> k0s = {60, 0, 1, 3};
      q.fusion = SimilarityFusion::rrf(k0s[static_cast<size_t>(pick(0, 3))]);
      if (qi % 3 == 0) {
        q.fusion = SimilarityFusion::vector_only();
        q.text.reset();
      } else if (qi % 6 == 4) {
        q.fusion = SimilarityFusion::weighted(1.0f, 0.5f);
      }
      // A short text half: its hits wait for their places in the long
      // vector half.
      m->txt->hits.clear();
      for (int i = pick(1, 6); i > 0; --i) {
        m->txt->hits.push_back({koids[static_cast<size_t>(pick(0, static_cast<int>(koids.size()) - 1))],
                                float(pick(1, 4))});
      }
      ASSERT_NO_FATAL_FAILURE(compare_kernel(k, q, fmt::format("seed {} query {}", seed, qi), tally));
    }
  }
  EXPECT_GT(tuning().counts.placed_from_listing.load() - listing_before, 20u);
  EXPECT_GT(tuning().counts.placed_at_least.load() - cut_before, 0u);
  // Shown by a pass over the entries, or carried past the writes since,
  // after every write (and for each subject in turn), not once per search.
  const uint64_t proofs = tuning().counts.listed_proofs.load() - proofs_before;
  const uint64_t carried = tuning().counts.listing_carried.load() - carried_before;
  EXPECT_GE(proofs + carried, static_cast<uint64_t>(writes));
  EXPECT_GT(carried, static_cast<uint64_t>(writes) / 4);
  EXPECT_LT(proofs, static_cast<uint64_t>(tally.cases));
  std::printf("%d cases, %lu placed from a listing, %lu passes, %lu carried\n", tally.cases,
              static_cast<unsigned long>(tuning().counts.placed_from_listing.load() - listing_before),
              static_cast<unsigned long>(proofs), static_cast<unsigned long>(carried));
}

// RRF at the journal head with no scope, where positions are counted from
// the indexes: the search reads both halves in step, stops once the k-th
// lower bound lies above what an unseen object can score, and finds the
// missing halves of the few objects that could still enter (placed by the
// text scan, or read on where it declines). Halves whose rankings
// disagree, text hits that most objects hold, few distinct scores (ties at
// the k-th place), k from 1 to 100, subjects who may read all, some or
// nothing, objects forgotten, updated or no longer valid. Queries as of
// the store's middle or under a scope take the walk. Every answer is the
// literal algorithm's.
TEST(SimilarityDifferential, RrfClosedOnItsBoundsAnswersAsTheLiteralAlgorithm) {
  Lowered lowered;
  Tally tally;
  const uint64_t closes_before = tuning().counts.threshold_closes.load();
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(10));
  int at_head = 0;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    RandomStore s(7000 + seed);
    s.grow(s.pick(0, 160));
    for (int qi = 0; qi < queries; ++qi) {
      if (qi % 5 == 4) s.change(s.pick(1, 4));
      SimilarityQuery q;
      random_reader(s, q, 0.1);
      q.text = "x";
      q.vector = s.vector();
      const std::vector<uint64_t> ks = {1, 1, 2, 3, 5, 10, 20, 50, 100};
      q.k = ks[static_cast<size_t>(s.pick(0, static_cast<int>(ks.size()) - 1))];
      const std::vector<uint32_t> k0s = {60, 60, 0, 1, 100'000'000};
      q.fusion = SimilarityFusion::rrf(k0s[static_cast<size_t>(s.pick(0, static_cast<int>(k0s.size()) - 1))]);
      auto m = std::make_shared<RealVectorMaintainer>();
      m->at_head = true;
      m->at_stamp = q.context.as_of ? *q.context.as_of : s.kernel().snapshot();
      for (const auto& [koid, vector] : vectors_at(s, m->at_stamp)) m->vec->upsert(koid, "m", vector);
      (void)m->vec->maybe_rebuild();
      m->vec->settle_buckets();
      // The text index as of the head: hits of live objects only, of most
      // of them for a common word, scored from a few values or spread.
      const double share = s.chance(0.5) ? 0.9 : 0.3;
      const bool few = s.chance(0.6);
      for (const KOID& koid : s.koids()) {
        auto head = s.kernel().head_object(koid);
        ASSERT_TRUE(head.has_value());
        if (!*head || (*head)->lifecycle == model::LifecycleState::Deleted || !s.chance(share)) continue;
        const float score = few ? float(s.pick(1, 3)) : std::uniform_real_distribution<float>(0.01f, 5.0f)(s.rng());
        m->txt->hits.push_back({koid, score});
      }
      m->txt->places = s.chance(0.7);
      s.kernel().attach_indexes(m);
      at_head += !q.context.as_of && !q.scope ? 1 : 0;
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} query {}", seed, qi), tally));
    }
  }
  // Most searches at the head close on their bounds (the others: a subject
  // for whom too much is unlisted, or both halves ended first).
  const uint64_t closes = tuning().counts.threshold_closes.load() - closes_before;
  EXPECT_GT(closes, static_cast<uint64_t>(at_head) / 3) << closes << " of " << at_head;
}

// RRF over a real vector index of embeddings as they spread (clusters of
// 16, 128 and 384 components, duplicate, near-tied and zero vectors), so
// that the k-th place falls among close and equal similarities and the
// objects waiting for their vector half lie deep in it: k from 1 to 100,
// subjects who may read all, little or nothing, a share of the objects
// nobody searching may read, searches as of an earlier stamp, and writes
// right before a search at the head (its index built after them), or
// after the index was built (the search then cannot count positions from
// the index and walks).
TEST(SimilarityDifferential, RrfOverSpreadEmbeddingsAnswersAsTheLiteralAlgorithm) {
  Lowered lowered;
  Tally tally;
  const uint64_t closes_before = tuning().counts.threshold_closes.load();
  const uint64_t placed_before = tuning().counts.threshold_vector_placed.load();
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(8));
  const std::vector<size_t> dims = {16, 128, 384};
  int at_head = 0;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    const size_t dim = dims[seed % dims.size()];
    RandomStore s(12000 + seed, seed % 3 == 0 ? 0.4 : 0.0, nullptr, dim);
    s.grow(s.pick(20, 200));
    for (int qi = 0; qi < queries; ++qi) {
      const bool written_before = s.chance(0.4);
      if (written_before) s.change(s.pick(1, 4));
      SimilarityQuery q;
      random_reader(s, q, 0.1);
      if (s.chance(0.5)) q.context = KnowledgeContext::from(Subject::with_roles("root", {"admin"}));
      q.text = "x";
      q.vector = s.vector();
      q.k = static_cast<uint64_t>(s.chance(0.3) ? s.pick(1, 3) : s.pick(1, 100));
      q.fusion = SimilarityFusion::rrf(s.chance(0.8) ? 60 : 0);
      auto m = std::make_shared<RealVectorMaintainer>();
      m->dim = dim;
      m->at_stamp = q.context.as_of ? *q.context.as_of : s.kernel().snapshot();
      for (const auto& [koid, vector] : vectors_at(s, m->at_stamp)) m->vec->upsert(koid, "m", vector);
      (void)m->vec->maybe_rebuild();
      m->vec->settle_buckets();
      // The text index as of now: hits of live objects, for a common word
      // or a rarer one, scores from a few values (ties) or spread.
      const double share = s.chance(0.5) ? 0.9 : 0.2;
      const bool few = s.chance(0.5);
      for (const KOID& koid : s.koids()) {
        auto head = s.kernel().head_object(koid);
        ASSERT_TRUE(head.has_value());
        if (!*head || (*head)->lifecycle == model::LifecycleState::Deleted || !s.chance(share)) continue;
        const float score = few ? float(s.pick(1, 3)) : std::uniform_real_distribution<float>(0.01f, 5.0f)(s.rng());
        m->txt->hits.push_back({koid, score});
      }
      m->txt->places = s.chance(0.7);
      // Written after the index was built: it no longer holds the head.
      const bool written_after = !written_before && !q.context.as_of && s.chance(0.15);
      if (written_after) s.change(s.pick(1, 3));
      m->at_head = !written_after;
      s.kernel().attach_indexes(m);
      at_head += !q.context.as_of && !q.scope && !written_after ? 1 : 0;
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} dim {} query {}", seed, dim, qi), tally));
    }
  }
  const uint64_t closes = tuning().counts.threshold_closes.load() - closes_before;
  EXPECT_GT(closes, static_cast<uint64_t>(at_head) / 4) << closes << " of " << at_head;
  // Objects waiting for their vector half were placed in the scan's rest.
  const uint64_t placed = tuning().counts.threshold_vector_placed.load() - placed_before;
  EXPECT_GT(placed, closes / 4) << placed << " of " << closes;
  std::printf("%d cases, %d at the head, %llu closed, %llu placed the vector half\n", tally.cases, at_head,
              static_cast<unsigned long long>(closes), static_cast<unsigned long long>(placed));
}

// An rrf query of `subject` for "x" and a random vector into `q`, and
// indexes that hold the head attached: every embedding, and text hits of
// some of the live objects. The kernel holds them weakly: the caller keeps
// the maintainer returned while it searches.
std::shared_ptr<RealVectorMaintainer> rrf_at_head(RandomStore& s, const Subject& subject, SimilarityQuery& q) {
  q.context = KnowledgeContext::from(subject);
  q.text = "x";
  q.vector = s.vector();
  q.k = static_cast<uint64_t>(s.pick(1, 30));
  q.fusion = SimilarityFusion::rrf(60);
  auto m = std::make_shared<RealVectorMaintainer>();
  m->at_head = true;
  m->at_stamp = s.kernel().snapshot();
  for (const auto& [koid, vector] : vectors_at(s, m->at_stamp)) m->vec->upsert(koid, "m", vector);
  (void)m->vec->maybe_rebuild();
  m->vec->settle_buckets();
  for (const KOID& koid : s.koids()) {
    auto head = s.kernel().head_object(koid);
    EXPECT_TRUE(head.has_value()) << head.error().to_string();
    if (!head || !*head || (*head)->lifecycle == model::LifecycleState::Deleted || !s.chance(0.6)) continue;
    m->txt->hits.push_back({koid, float(s.pick(1, 4))});
  }
  m->txt->places = s.chance(0.7);
  s.kernel().attach_indexes(m);
  return m;
}

// One subject searching at the head after every few commits: the objects
// it may not read are carried from its last search through the commits
// since (creates, updates, forgets, a policy that grants and withdraws),
// and every answer is still the literal algorithm's.
TEST(SimilarityDifferential, RrfAfterCommitsCarriesWhatItsSubjectMayNotRead) {
  Lowered lowered;
  Tally tally;
  const uint64_t carried_before = tuning().counts.unlisted_carried.load();
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    RandomStore s(9100 + seed);
    s.grow(s.pick(20, 120));
    const Subject& subject = kSubjects[seed % kSubjects.size()];
    for (int round = 0; round < 8; ++round) {
      if (round > 0) s.change(s.pick(1, 6));
      SimilarityQuery q;
      const auto indexes = rrf_at_head(s, subject, q);
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} round {}", seed, round), tally));
    }
  }
  EXPECT_GT(tuning().counts.unlisted_carried.load() - carried_before, 20u);
}

// Several subjects taking turns, commits now and then between the turns:
// each finds what its own last search kept of the objects it may not
// read (the memo keeps an entry per subject, a few), and every answer is
// still the literal algorithm's.
TEST(SimilarityDifferential, SubjectsTakingTurnsEachFindTheirOwnMemo) {
  Lowered lowered;
  Tally tally;
  int turns_again = 0;  // searches of a subject that searched since the last commit
  int found_again = 0;  // those that found the subject's own memo entry
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    RandomStore s(9300 + seed);
    s.grow(s.pick(20, 120));
    std::set<size_t> since_commit;
    for (int round = 0; round < 18; ++round) {
      if (round > 0 && round % 6 == 0) {
        s.change(s.pick(1, 4));
        since_commit.clear();
      }
      const size_t who = (seed + static_cast<uint64_t>(round)) % 4;
      SimilarityQuery q;
      const auto indexes = rrf_at_head(s, kSubjects[who], q);
      const bool again = !since_commit.insert(who).second;
      const uint64_t before = tuning().counts.unlisted_memo_hits.load();
      ASSERT_TRUE(s.kernel().find_similar(q).has_value());
      const bool hit = tuning().counts.unlisted_memo_hits.load() > before;
      turns_again += again ? 1 : 0;
      found_again += again && hit ? 1 : 0;
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} round {}", seed, round), tally));
    }
  }
  // With one entry kept, a subject's turn would find the last subject's
  // (not every search reaches the memo: some close before).
  EXPECT_GE(found_again, turns_again / 4) << found_again << " of " << turns_again;
  EXPECT_GE(turns_again, 40);
}

// The real maintained indexes started over `k` and attached to it: an HNSW
// index read through scan_tuning, and the text index.
Result<std::shared_ptr<index::IndexMaintainer>> attach_maintained(Kernel& k) {
  auto text = ZK_TRY(index::QuarlenTextIndex::make());
  auto m = ZK_TRY(index::IndexMaintainer::start_at(k, std::make_shared<index::HnswVectorIndex>(&scan_tuning), text,
                                                   std::nullopt, std::nullopt));
  k.attach_indexes(m);
  return m;
}

// How often, one time in so many, a random write takes each turn.
struct WriteOdds {
  int update;   // rewrites or forgets one of the objects written (a third of these forget)
  int bob;      // is owned by bob rather than alice
  int expired;  // is no longer valid
};

// One random write by `root` over the maintained indexes: a new object of
// one of kTypes, or an update or a forget of one of `koids` (a new one is
// added to them), with the text `body` gives, a small embedding, an owner
// and a validity. The draws of `pick` come in a fixed order, so a seed
// gives the same writes.
::testing::AssertionResult random_write(Kernel& k, const ManualClock& clock, const Subject& root,
                                        std::vector<KOID>& koids, const std::function<int(int, int)>& pick,
                                        const WriteOdds& odds, const std::function<std::string()>& body) {
  RememberRequest req;
  req.context = KnowledgeContext::from(root);
  if (!koids.empty() && pick(0, odds.update - 1) == 0) {
    req.koid = koids[static_cast<size_t>(pick(0, static_cast<int>(koids.size()) - 1))];
    auto head = k.head_object(*req.koid);
    if (!head) return ::testing::AssertionFailure() << head.error().to_string();
    if (!*head || (*head)->lifecycle == model::LifecycleState::Deleted) return ::testing::AssertionSuccess();
    if (pick(0, 2) == 0) {
      if (auto r = k.forget(root, *req.koid); !r) return ::testing::AssertionFailure() << r.error().to_string();
      return ::testing::AssertionSuccess();
    }
    req.metadata = (*head)->metadata;
  } else {
    req.expected_version = 0;
    req.metadata.type_name = kTypes[static_cast<size_t>(pick(0, 2))];
  }
  req.properties["body"] = Value::text(body());
  req.semantic.emplace().embedding = std::vector<float>{float(pick(-1, 2)), float(pick(-1, 2)), float(pick(0, 2))};
  model::SecurityDescriptor sec;
  sec.owner = pick(0, odds.bob - 1) == 0 ? "bob" : "alice";
  req.security = std::move(sec);
  const auto now = static_cast<int64_t>(clock.millis());
  req.extensions["valid_to"] = Value::integer(pick(0, odds.expired - 1) == 0 ? now - 1 : now + 1'000'000'000);
  const bool fresh = !req.koid;
  auto r = k.remember_trusted(std::move(req));
  if (!r) return ::testing::AssertionFailure() << r.error().to_string();
  if (fresh) koids.push_back(r->koid);
  return ::testing::AssertionSuccess();
}

// The same over the maintained indexes themselves: a real HNSW index and
// the text index, kept by the maintainer, whose scans place what the
// search asks of them. A word most objects hold and rarer ones, vectors
// with many equal cosines, subjects who may read all, all but a few, or
// nothing, k from 1 to 100; searches as of an earlier stamp take the walk.
TEST(SimilarityDifferential, RrfOverTheMaintainedIndexesAnswersAsTheLiteralAlgorithm) {
  Lowered lowered;
  Tally tally;
  const uint64_t closes_before = tuning().counts.threshold_closes.load();
  const uint64_t text_placed_before = tuning().counts.threshold_text_placed.load();
  const Subject root = Subject::with_roles("root", {"admin"});
  uint64_t beside = 0;         // searches with writes after their stamps
  uint64_t closed_beside = 0;  // of them, closed on the threshold
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto clock = std::make_shared<ManualClock>();
    Kernel k = open_kernel(std::make_shared<MemoryStore>(), clock, 0x5A17, shared_tuning());
    auto m = attach_maintained(k);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    std::vector<KOID> koids;
    // One random write: a new object, or an update or a forget of one;
    // "red" in about 80% of the texts.
    auto write = [&] {
      return random_write(k, *clock, root, koids, pick, {.update = 10, .bob = 50, .expired = 20}, [&] {
        std::string body = pick(0, 4) == 0 ? "" : "red";
        for (int w = pick(0, 3); w > 0; --w) body += " " + kWords[static_cast<size_t>(pick(1, 6))];
        return body;
      });
    };
    uint64_t early = 0;
    for (int i = 0; i < 400; ++i) {
      clock->advance(1);
      if (i == 200) early = k.snapshot();
      ASSERT_TRUE(write());
    }
    ASSERT_TRUE((*m)->wait_caught_up(k, std::chrono::seconds(30)).has_value());
    const std::vector<Subject> subjects = {Subject::create("alice"), Subject::create("bob"), root,
                                           Subject::create("nobody")};
    const std::vector<uint64_t> ks = {1, 2, 3, 5, 10, 20, 50, 100};
    for (int qi = 0; qi < 48; ++qi) {
      SimilarityQuery q;
      q.context = KnowledgeContext::from(subjects[static_cast<size_t>(pick(0, 3))]);
      if (pick(0, 5) == 0) q.context.as_of = early;
      q.text = qi % 2 == 0 ? "red" : kWords[static_cast<size_t>(pick(1, 6))] + " " + kWords[static_cast<size_t>(pick(0, 6))];
      q.vector = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(0, 2))};
      q.k = ks[static_cast<size_t>(pick(0, static_cast<int>(ks.size()) - 1))];
      q.fusion = SimilarityFusion::rrf(60);
      ASSERT_NO_FATAL_FAILURE(compare_kernel(k, q, fmt::format("seed {} query {}", seed, qi), tally));
      if (q.context.as_of) continue;
      // Writes while the search runs, after its stamp: it answers as the
      // literal algorithm did just before them, but for the lag, which
      // counts them.
      ASSERT_TRUE((*m)->wait_caught_up(k, std::chrono::seconds(30)).has_value());
      const auto before = similarity::find_similar_reference(k, q);
      bool ran = false;
      k.tuning().after_stamp = [&](uint64_t) {
        if (std::exchange(ran, true)) return;
        write_from_another_thread([&] {
          for (int w = pick(1, 4); w > 0; --w) {
            clock->advance(1);
            EXPECT_TRUE(write());
          }
        });
      };
      const uint64_t closed = tuning().counts.threshold_closes.load();
      auto during = k.find_similar(q);
      k.tuning().after_stamp = nullptr;
      beside += 1;
      closed_beside += tuning().counts.threshold_closes.load() - closed;
      ASSERT_TRUE(ran);
      if (during && before) {
        for (ScoredKO& r : *during) r.index_lag = before->empty() ? 0 : before->front().index_lag;
      }
      ASSERT_TRUE(same(during, before)) << fmt::format("seed {} query {} beside writes", seed, qi) << "\nfast:\n"
                                        << describe(during) << "reference:\n" << describe(before);
      ASSERT_TRUE((*m)->wait_caught_up(k, std::chrono::seconds(30)).has_value());
    }
    ASSERT_TRUE((*m)->stop().has_value());
    k.attach_indexes(nullptr);
  }
  EXPECT_GT(tuning().counts.threshold_closes.load() - closes_before, 20u);
  EXPECT_GT(tuning().counts.threshold_text_placed.load() - text_placed_before, 10u);
  EXPECT_GT(closed_beside, beside / 3) << closed_beside << " of " << beside;
}

// The stamp of the state indexes whole through journal sequence `seq`
// hold: the commit stamp of that sequence (0 before the first commit).
uint64_t state_stamp(Kernel& k, uint64_t seq) {
  if (seq == 0) return 0;
  auto event = k.repository().get_event(seq);
  EXPECT_TRUE(event.has_value() && event->has_value());
  return event && *event ? (*event)->ts : 0;
}

// RRF over the maintained indexes where most objects hold the query's word
// and their texts take a few shapes, so that the text scores tie in large
// groups: the objects waiting for their text half lie deep in it, and the
// text scan's placing lets go of those whose count already keeps them out.
// k below, at and past the best tie group's size and up to 100, subjects
// who may read all, most or nothing, scopes, objects no longer valid, and
// writes the maintainer has not taken in yet or made while the search runs:
// every answer is the literal algorithm's over the indexes as of the state
// they hold.
TEST(SimilarityDifferential, RrfOverACommonWordPlacedWithACutAnswersAsTheLiteralAlgorithm) {
  Lowered lowered;
  const uint64_t cut_before = tuning().counts.threshold_text_at_least.load();
  const uint64_t placed_before = tuning().counts.threshold_text_placed.load();
  const Subject root = Subject::with_roles("root", {"admin"});
  int searches = 0;
  int lagged = 0;
  for (uint64_t seed = 1; seed <= 2; ++seed) {
    std::mt19937_64 rng(900 + seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto clock = std::make_shared<ManualClock>();
    Kernel k = open_kernel(std::make_shared<MemoryStore>(), clock, 0x5A17, shared_tuning());
    auto m = attach_maintained(k);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    std::vector<KOID> koids;
    // A new object, or now and then an update or a forget of one: "red"
    // in about 85% of the texts, alone or with one or two other words,
    // once or twice.
    auto write = [&] {
      clock->advance(1);
      return random_write(k, *clock, root, koids, pick, {.update = 8, .bob = 30, .expired = 30}, [&] {
        std::string body = pick(0, 6) == 0 ? "apple" : pick(0, 9) == 0 ? "red red" : "red";
        for (int w = pick(0, 2); w > 0; --w) body += " " + kWords[static_cast<size_t>(pick(1, 3))];
        return body;
      });
    };
    for (int i = 0; i < 1200; ++i) ASSERT_TRUE(write());
    ASSERT_TRUE((*m)->wait_caught_up(k, std::chrono::seconds(30)).has_value());
    const std::vector<Subject> subjects = {root, Subject::create("alice"), Subject::create("bob"),
                                           Subject::create("nobody")};
    for (int qi = 0; qi < 40; ++qi) {
      SimilarityQuery q;
      q.context = KnowledgeContext::from(subjects[static_cast<size_t>(pick(0, 9) < 6 ? pick(0, 1) : pick(2, 3))]);
      q.text = "red";
      q.vector = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(0, 2))};
      q.fusion = SimilarityFusion::rrf(60);
      if (pick(0, 7) == 0) {
        SimilarityScope scope;
        scope.type_name = kTypes[static_cast<size_t>(pick(0, 2))];
        q.scope = std::move(scope);
      }
      // k around the size of the best group of equal text scores.
      SimilarityQuery best = q;
      best.fusion = SimilarityFusion::text_only();
      best.scope.reset();
      best.k = 200;
      const auto ranked = similarity::find_similar_reference(k, best);
      ASSERT_TRUE(ranked.has_value()) << ranked.error().to_string();
      const auto group = std::ranges::count_if(*ranked, [&](const ScoredKO& r) { return r.score == ranked->front().score; });
      const std::vector<uint64_t> ks = {1, 3, 10, 50, 100};
      q.k = pick(0, 1) == 0 ? static_cast<uint64_t>(std::max<int64_t>(1, group + pick(-1, 1)))
                            : ks[static_cast<size_t>(pick(0, static_cast<int>(ks.size()) - 1))];
      // Writes the maintainer may not have taken in before the search, and
      // writes while it runs. Inside it, which holds the indexes still: the
      // state they hold and the literal answer over them as of it.
      for (int w = pick(0, 1) == 0 ? 0 : pick(1, 4); w > 0; --w) ASSERT_TRUE(write());
      std::optional<Result<std::vector<ScoredKO>>> reference;
      std::optional<uint64_t> stamp;
      uint64_t held = 0;
      const int after = pick(0, 1) == 0 ? 0 : pick(1, 3);
      k.tuning().after_stamp = [&](uint64_t at) {
        if (stamp) return;
        stamp = at;
        const auto whole = (*m)->whole_through();
        ASSERT_TRUE(whole.has_value());
        held = state_stamp(k, *whole);
        auto rules = k.rules_at(held);
        ASSERT_TRUE(rules.has_value());
        auto lag = (*m)->lag(k);
        ASSERT_TRUE(lag.has_value());
        lagged += *lag > 0 ? 1 : 0;
        reference = similarity::reference_search(k, q, held, *rules, m->get(), 0);
        write_from_another_thread([&] {
          for (int w = after; w > 0; --w) EXPECT_TRUE(write());
        });
      };
      auto fast = k.find_similar(q);
      k.tuning().after_stamp = nullptr;
      const std::string where = fmt::format("seed {} query {} k {} (best text group {})", seed, qi, q.k, group);
      ASSERT_TRUE(fast.has_value()) << where << ": " << fast.error().to_string();
      ASSERT_TRUE(stamp && reference) << where;
      ASSERT_EQ(*stamp, held) << where;
      for (ScoredKO& r : *fast) r.index_lag = 0;
      ASSERT_TRUE(same(fast, *reference)) << where << "\nfast:\n" << describe(fast) << "reference:\n"
                                          << describe(*reference);
      ++searches;
    }
    ASSERT_TRUE((*m)->stop().has_value());
    k.attach_indexes(nullptr);
  }
  // The text scan placed, and let go of objects on a count below the exact
  // one.
  const uint64_t placed = tuning().counts.threshold_text_placed.load() - placed_before;
  const uint64_t cut = tuning().counts.threshold_text_at_least.load() - cut_before;
  EXPECT_GT(placed, static_cast<uint64_t>(searches) / 3) << placed << " of " << searches;
  EXPECT_GT(cut, placed) << cut << " in " << placed;
  std::printf("%d searches, %d behind the journal, %llu placed the text half, %llu let go\n", searches, lagged,
              static_cast<unsigned long long>(placed), static_cast<unsigned long long>(cut));
}

// A vector-only search whose index trails the journal (commits the
// maintainer has not taken in yet: new objects, forgets, new embeddings,
// owners and policies) answers as the literal algorithm over the same
// index, at the state the index holds, walking the index's order.
TEST(SimilarityDifferential, AVectorSearchBesideATrailingIndexAnswersAsTheLiteralAlgorithm) {
  Tally tally;
  int walked = 0;
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(10));
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    RandomStore s(4400 + seed);
    auto m = std::make_shared<HitMaintainer>();
    s.kernel().attach_indexes(m);
    for (int qi = 0; qi < queries; ++qi) {
      SimilarityQuery q;
      random_reader(s, q, 0.3);
      q.context.as_of.reset();
      q.vector = s.vector();
      const std::vector<uint64_t> ks = {1, 2, 3, 5, 10, s.koids().size() + 3};
      q.k = ks[s.pick(0, static_cast<int>(ks.size()) - 1)];
      q.fusion = SimilarityFusion::vector_only();
      // The index as of the journal head, then commits it does not hold.
      hold_whole_at_head(s, *m, *q.vector);
      m->at_stamp.reset();
      s.change(s.pick(0, 6));
      const uint64_t literal = s.kernel().search_counts().literal.load();
      ASSERT_NO_FATAL_FAILURE(compare(s, q, fmt::format("seed {} query {}", seed, qi), tally));
      if (s.kernel().search_counts().literal.load() == literal) ++walked;
    }
  }
  EXPECT_GT(walked, tally.cases * 9 / 10) << walked << " of " << tally.cases;
}

// RRF beside a writer: commits that the indexes do not hold yet (new
// objects, forgets, new embeddings, owners, the policy) and commits made
// while the search runs. Each search answers as the literal algorithm over
// the same indexes as of its stamp (the state they hold), most of them by
// counting positions from the indexes alone; so does a search given that
// stamp after the writes.
TEST(SimilarityDifferential, RrfBesideWritesAnswersAsTheLiteralAlgorithmAtItsStamp) {
  Tally tally;
  const uint64_t closes_before = tuning().counts.threshold_closes.load();
  int beside = 0;  // searches with commits the indexes do not hold
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(10));
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    RandomStore s(7700 + seed);
    s.grow(s.pick(10, 80));
    auto m = std::make_shared<HitMaintainer>();
    s.kernel().attach_indexes(m);
    for (int qi = 0; qi < queries; ++qi) {
      SimilarityQuery q;
      random_reader(s, q, 0.1);
      q.context.as_of.reset();
      q.text = "x";
      q.vector = s.vector();
      q.k = static_cast<uint64_t>(s.chance(0.3) ? s.pick(1, 3) : s.pick(1, 40));
      q.fusion = SimilarityFusion::rrf(s.chance(0.8) ? 60 : 0);
      // The indexes whole as of the journal head: every embedding, and
      // text hits of live objects, from a few scores (ties) or spread.
      const bool few = s.chance(0.5);
      ASSERT_NO_FATAL_FAILURE(hold_text_at_head(s, *m, *q.vector, [&] {
        return few ? float(s.pick(1, 3)) : std::uniform_real_distribution<float>(0.01f, 5.0f)(s.rng());
      }));
      const int before = s.chance(0.6) ? s.pick(1, 5) : 0;
      s.change(before);
      const int after = s.chance(0.6) ? s.pick(1, 5) : 0;
      const auto [fast, stamp] = search_writing_after_stamp(s, q, after);
      ASSERT_TRUE(stamp.has_value());
      SimilarityQuery then = q;
      then.context.as_of = *stamp;
      const auto reference = similarity::find_similar_reference(s.kernel(), then);
      const std::string where = fmt::format("seed {} query {}: {} commits before the stamp, {} after", seed, qi,
                                            before, after);
      ASSERT_TRUE(same(fast, reference)) << where << "\nfast:\n" << describe(fast) << "reference:\n"
                                         << describe(reference);
      ASSERT_NO_FATAL_FAILURE(compare_shown(s.kernel(), then, reference, where));
      ++tally.cases;
      beside += before + after > 0 ? 1 : 0;
    }
  }
  const uint64_t closes = tuning().counts.threshold_closes.load() - closes_before;
  EXPECT_GT(closes, static_cast<uint64_t>(beside) / 3) << closes << " of " << beside;
}

// Indexes that trail the journal (commits before the search that they do
// not hold: new objects, forgets, new embeddings, owners, the policy) and
// commits while the search runs: every fusion answers with the one state
// the indexes hold, the journal up to their whole sequence, exactly as the
// literal algorithm over the same indexes answers as of that sequence's
// commit stamp; never with objects, scores or rules of a later stamp.
TEST(SimilarityDifferential, BehindTrailingIndexesEveryFusionAnswersAtTheStateTheyHold) {
  Tally tally;
  int trailing = 0;  // searches whose indexes trailed the journal
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(10));
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    RandomStore s(12300 + seed);
    s.grow(s.pick(5, 40));
    auto m = std::make_shared<HitMaintainer>();
    s.kernel().attach_indexes(m);
    for (int qi = 0; qi < queries; ++qi) {
      SimilarityQuery q;
      random_reader(s, q, 0.1);
      q.context.as_of.reset();
      q.vector = s.vector();
      q.fusion = random_fusion(s);
      if (q.fusion.mode != SimilarityFusion::Mode::VectorOnly || s.chance(0.3)) q.text = s.words(1, 2);
      const std::vector<uint64_t> ks = {1, 2, 3, 5, 10, s.koids().size() + 3};
      q.k = ks[s.pick(0, static_cast<int>(ks.size()) - 1)];
      // The indexes whole as of the journal head, then commits they do not
      // hold.
      ASSERT_NO_FATAL_FAILURE(hold_text_at_head(s, *m, *q.vector, [&] { return float(s.pick(1, 4)); }));
      m->at_stamp.reset();
      const uint64_t whole = *m->whole;
      s.change(s.chance(0.7) ? s.pick(1, 6) : 0);
      const uint64_t head = s.kernel().repository().current_seq().value();
      m->lag_result = head - whole;
      trailing += head > whole ? 1 : 0;
      const int after = s.chance(0.5) ? s.pick(1, 4) : 0;
      const auto [fast, stamp] = search_writing_after_stamp(s, q, after);
      const std::string where = fmt::format("seed {} query {}: {} commits trailing, {} after the stamp", seed, qi,
                                            head - whole, after);
      ASSERT_TRUE(stamp.has_value()) << where;
      const uint64_t held = state_stamp(s.kernel(), whole);
      ASSERT_EQ(*stamp, held) << where;
      const auto rules = s.kernel().rules_at(held);
      ASSERT_TRUE(rules.has_value()) << where;
      const auto reference = similarity::reference_search(s.kernel(), q, held, *rules, m.get(), m->lag_result.value());
      ASSERT_TRUE(same(fast, reference)) << where << "\nfast:\n" << describe(fast) << "reference:\n"
                                         << describe(reference);
      // The literal algorithm asked through the kernel's entry takes the
      // same moment, and a search given that stamp answers the same.
      ASSERT_TRUE(same(similarity::find_similar_reference(s.kernel(), q), reference)) << where;
      SimilarityQuery then = q;
      then.context.as_of = held;
      ASSERT_NO_FATAL_FAILURE(compare_shown(s.kernel(), then, reference, where));
      // A search given a stamp the indexes trail is answered from the
      // stored objects alone, as on a kernel without indexes.
      if (head > whole) {
        then.context.as_of = s.kernel().snapshot();
        const auto now_rules = s.kernel().rules_at(*then.context.as_of);
        ASSERT_TRUE(now_rules.has_value()) << where;
        const auto bare = similarity::reference_search(s.kernel(), then, *then.context.as_of, *now_rules, nullptr, 0);
        ASSERT_TRUE(same(s.kernel().find_similar(then), bare)) << where << " as of the head";
      }
      ++tally.cases;
    }
  }
  EXPECT_GT(trailing, tally.cases / 2) << trailing << " of " << tally.cases;
}

// The maintained indexes racing writers: one writer makes a new H and then
// forgets the old one, so every state holds an H (two between the two
// commits); another rewrites the texts and embeddings of the rest. Every
// answer of every fusion holds an H, and is the literal algorithm's over the same indexes as
// of the state they held (computed while the search held them still),
// behind a lagging maintainer as at the head. A long reader holds the
// indexes now and then past the guard's long-hold bound, so that searches
// also read beside a piece waiting for it.
TEST(SimilarityDifferential, SearchesRacingTheMaintainerAnswerWithOneState) {
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(std::make_shared<MemoryStore>(), clock, 0x5A17, shared_tuning());
  auto m = attach_maintained(k);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const Subject root = Subject::with_roles("root", {"admin"});
  const std::vector<float> h_vector = {1.0f, 0.0f, 0.0f};
  auto remember = [&](std::optional<KOID> koid, const std::string& type, const std::string& body,
                      std::vector<float> v) -> Result<KOID> {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    if (koid) {
      req.koid = *koid;
    } else {
      req.expected_version = 0;
    }
    req.metadata.type_name = type;
    req.properties["body"] = Value::text(body);
    req.semantic.emplace().embedding = std::move(v);
    clock->advance(1);
    auto r = k.remember_trusted(std::move(req));
    if (!r) return std::unexpected(r.error());
    return r->koid;
  };
  KOID h = remember(std::nullopt, "h", "kiwi x1 x2", h_vector).value();
  std::vector<KOID> noise;
  for (int i = 0; i < 30; ++i) {
    noise.push_back(remember(std::nullopt, "note", i % 2 ? "kiwi plum" : "plum x1",
                             {float(i % 3), float(i % 5) - 2, 1.0f}).value());
  }
  ASSERT_TRUE((*m)->wait_caught_up(k, std::chrono::seconds(30)).has_value());
  // Writes the searches let through: a few per search, so that the store
  // stays small while every search meets writers.
  std::atomic<int> budget{0};
  auto may_write = [&](const std::stop_token& st) {
    while (!st.stop_requested()) {
      if (budget.fetch_sub(1) > 0) return true;
      budget.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  };
  std::jthread swapper([&](std::stop_token st) {
    while (may_write(st)) {
      auto next = remember(std::nullopt, "h", "kiwi x1 x2", h_vector);
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      ASSERT_TRUE(k.forget(root, h).has_value());
      h = *next;  // only this thread reads it
    }
  });
  std::jthread rewriter([&](std::stop_token st) {
    std::mt19937_64 rng(7);
    for (uint64_t i = 0; may_write(st); ++i) {
      const KOID koid = noise[i % noise.size()];
      const float x = float(std::uniform_int_distribution<int>(-2, 2)(rng));
      ASSERT_TRUE(remember(koid, "note", rng() % 2 ? "kiwi plum" : "plum x2", {x, 1.0f, x * x}).has_value());
    }
  });
  index::IndexGuard& guard = *(*m)->guard();
  guard.set_long_hold(std::chrono::milliseconds(1));
  std::jthread long_reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      {
        std::shared_lock reading(guard);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int beside = 0;
  const std::vector<std::pair<std::string, SimilarityFusion>> fusions = {
      {"vector_only", SimilarityFusion::vector_only()},
      {"text_only", SimilarityFusion::text_only()},
      {"rrf", SimilarityFusion::rrf(60)},
      {"weighted", SimilarityFusion::weighted(0.5f, 1.0f)}};
  int lagged = 0;
  int searches = 0;
  const int rounds = static_cast<int>(zelkor::testing::scaled_rounds(60));
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, fusion] : fusions) {
      SimilarityQuery q;
      q.context = KnowledgeContext::from(root);
      if (fusion.mode != SimilarityFusion::Mode::VectorOnly) q.text = "kiwi";
      q.vector = {1.0f, 0.5f, 0.0f};
      q.fusion = fusion;
      q.k = round % 3 == 0 ? 3 : 100;
      // Inside the search, which holds the indexes still: the state they
      // hold, and the literal answer over them as of it.
      std::optional<Result<std::vector<ScoredKO>>> reference;
      std::optional<uint64_t> stamp;
      uint64_t held = 0;
      k.tuning().after_stamp = [&](uint64_t at) {
        if (stamp) return;
        stamp = at;
        const auto whole = (*m)->whole_through();
        ASSERT_TRUE(whole.has_value());
        held = state_stamp(k, *whole);
        auto rules = k.rules_at(held);
        ASSERT_TRUE(rules.has_value());
        auto lag = (*m)->lag(k);
        ASSERT_TRUE(lag.has_value());
        lagged += *lag > 0 ? 1 : 0;
        beside += guard.writer_waiting() ? 1 : 0;
        reference = similarity::reference_search(k, q, held, *rules, m->get(), 0);
      };
      budget.fetch_add(6);
      auto fast = k.find_similar(q);
      k.tuning().after_stamp = nullptr;
      const std::string where = fmt::format("round {} {}", round, name);
      ASSERT_TRUE(fast.has_value()) << where << ": " << fast.error().to_string();
      ASSERT_TRUE(stamp && reference) << where;
      ASSERT_EQ(*stamp, held) << where;
      for (ScoredKO& r : *fast) r.index_lag = 0;
      ASSERT_TRUE(same(fast, *reference)) << where << "\nfast:\n" << describe(fast) << "reference:\n"
                                          << describe(*reference);
      if (q.k == 100) {
        const auto hs = std::ranges::count_if(*fast, [](const ScoredKO& r) { return r.ko.metadata.type_name == "h"; });
        ASSERT_TRUE(hs == 1 || hs == 2) << where << ": " << hs << " H\n" << describe(fast);
      }
      ++searches;
    }
  }
  swapper.request_stop();
  rewriter.request_stop();
  long_reader.request_stop();
  swapper.join();
  rewriter.join();
  long_reader.join();
  ASSERT_TRUE((*m)->stop().has_value());
  k.attach_indexes(nullptr);
  EXPECT_GT(lagged, 0) << "of " << searches;
  std::printf("%d searches, %d behind the journal, %d beside a waiting piece\n", searches, lagged, beside);
}

// More subjects than searches keep answers for, with different rights,
// taking turns while writers race the maintained indexes: owners of most,
// of a few and of none, readers of one type through a policy that writers
// widen and narrow, holders of a role that access lists name, a tenant,
// an admin. Writers change owners, access lists and tenants, make objects
// and forget them. Every RRF answer is the literal algorithm's over the
// same indexes as of the state they held; what every subject shares of a
// state is found once by a pass over the heads and carried from state to
// state after that, whichever subject searches.
TEST(SimilarityDifferential, ManySubjectsInTurnBesideWritersAnswerAsTheLiteralAlgorithm) {
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(std::make_shared<MemoryStore>(), clock, 0x5A17, shared_tuning());
  auto m = attach_maintained(k);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  const Subject root = Subject::with_roles("root", {"admin"});
  std::vector<Subject> subjects = {root, Subject::create("alice"), Subject::create("zed"),
                                   Subject{"alice", {}, "t1"}, Subject::with_roles("bob", {"auditor"})};
  for (int i = 0; i < 4; ++i) subjects.push_back(Subject::create(fmt::format("u{}", i)));
  for (int i = 0; i < 8; ++i) subjects.push_back(Subject::create(fmt::format("reader{}", i)));
  for (int i = 0; i < 4; ++i) subjects.push_back(Subject::with_roles(fmt::format("aud{}", i), {"auditor"}));
  std::mutex write_mu;  // one writer's commit at a time: the store stays small and each pick sees the last
  std::mt19937_64 rng(41);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<KOID> live;
  // A new object, or `koid`'s next version: alice's mostly, sometimes a
  // u's; an access list naming the auditors now and then; a tenant rarely.
  auto write = [&](std::optional<KOID> koid) -> Result<KOID> {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    if (koid) {
      req.koid = *koid;
    } else {
      req.expected_version = 0;
    }
    req.metadata.type_name = kTypes[static_cast<size_t>(pick(0, 2))];
    if (pick(0, 9) == 0) req.metadata.tenant = "t1";
    req.properties["body"] = Value::text(kWords[static_cast<size_t>(pick(0, 6))] + " " + kWords[0]);
    req.semantic.emplace().embedding = {float(pick(-2, 2)), float(pick(-2, 2)), 1.0f};
    model::SecurityDescriptor sec;
    const int who = pick(0, 9);
    sec.owner = who < 7 ? "alice" : fmt::format("u{}", pick(0, 3));
    if (pick(0, 4) == 0) sec.acl.push_back({"auditor", model::Action::Read, model::Effect::Allow});
    req.security = std::move(sec);
    clock->advance(1);
    auto r = k.remember_trusted(std::move(req));
    if (!r) return std::unexpected(r.error());
    return r->koid;
  };
  // The note policy lets the first `readers` readers read notes.
  std::optional<KOID> policy;
  auto allow_notes = [&](int readers) {
    RememberRequest p;
    p.context = KnowledgeContext::from(root);
    p.koid = policy;
    p.metadata.type_name = "zelkor:policy";
    p.properties["target_type"] = Value::text("note");
    Value::List rules;
    for (int i = 0; i < readers; ++i) {
      rules.push_back(Value::map({{"principal", Value::text(fmt::format("reader{}", i))},
                                  {"action", Value::text("read")},
                                  {"effect", Value::text("allow")}}));
    }
    p.properties["rules"] = Value::list(std::move(rules));
    clock->advance(1);
    auto r = k.remember_trusted(std::move(p));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    policy = r->koid;
  };
  ASSERT_NO_FATAL_FAILURE(allow_notes(8));
  for (int i = 0; i < 150; ++i) live.push_back(write(std::nullopt).value());
  ASSERT_TRUE((*m)->wait_caught_up(k, std::chrono::seconds(30)).has_value());
  const auto counts_before = std::pair(tuning().counts.moment_objects_passes.load(),
                                       tuning().counts.moment_objects_carried.load());
  std::atomic<int> budget{0};
  std::jthread writer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (budget.fetch_sub(1) <= 0) {
        budget.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      std::lock_guard lock(write_mu);
      const size_t at = static_cast<size_t>(pick(0, static_cast<int>(live.size()) - 1));
      switch (pick(0, 9)) {
        case 0:
          ASSERT_TRUE(k.forget(root, live[at]).has_value());
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
          [[fallthrough]];
        case 1: live.push_back(write(std::nullopt).value()); break;
        case 2: ASSERT_NO_FATAL_FAILURE(allow_notes(pick(0, 8))); break;
        default: ASSERT_TRUE(write(live[at]).has_value()); break;
      }
    }
  });
  int searches = 0;
  const int rounds = static_cast<int>(zelkor::testing::scaled_rounds(12));
  for (int round = 0; round < rounds; ++round) {
    for (const Subject& subject : subjects) {
      SimilarityQuery q;
      q.context = KnowledgeContext::from(subject);
      q.text = kWords[0];
      q.vector = {1.0f, 0.5f, 1.0f};
      q.fusion = SimilarityFusion::rrf(round % 2 == 0 ? 60 : 1);
      q.k = static_cast<uint64_t>(round % 3 == 0 ? 40 : 3);
      std::optional<Result<std::vector<ScoredKO>>> reference;
      k.tuning().after_stamp = [&](uint64_t) {
        if (reference) return;
        const auto whole = (*m)->whole_through();
        ASSERT_TRUE(whole.has_value());
        const uint64_t held = state_stamp(k, *whole);
        auto rules = k.rules_at(held);
        ASSERT_TRUE(rules.has_value());
        reference = similarity::reference_search(k, q, held, *rules, m->get(), 0);
      };
      budget.fetch_add(2);
      auto fast = k.find_similar(q);
      k.tuning().after_stamp = nullptr;
      const std::string where = fmt::format("round {} {}", round, subject.principal);
      ASSERT_TRUE(fast.has_value()) << where << ": " << fast.error().to_string();
      ASSERT_TRUE(reference) << where;
      for (ScoredKO& r : *fast) r.index_lag = 0;
      ASSERT_TRUE(same(fast, *reference)) << where << "\nfast:\n" << describe(fast) << "reference:\n"
                                          << describe(*reference);
      ++searches;
    }
  }
  writer.request_stop();
  writer.join();
  ASSERT_TRUE((*m)->stop().has_value());
  k.attach_indexes(nullptr);
  const uint64_t passes = tuning().counts.moment_objects_passes.load() - counts_before.first;
  const uint64_t carried = tuning().counts.moment_objects_carried.load() - counts_before.second;
  EXPECT_LE(passes, 1u);
  EXPECT_GT(carried, 1u);
  std::printf("%d searches, %lu passes over the heads, %lu carried\n", searches, static_cast<unsigned long>(passes),
              static_cast<unsigned long>(carried));
}

// The snapshot rule: a search as of a stamp answers, after any writes
// (forgets, new objects, updates, the policy granted or revoked), as the
// store stood at that stamp. While the indexes hold exactly the commits up
// to it, from them, the fast search as the literal one; once they hold a
// later commit, from the stored objects alone, both of them: exactly as
// the search without indexes answered at that stamp before the writes,
// whatever the indexes hold now.
TEST(SimilarityDifferential, SearchesAsOfAStampAnswerAsTheStoreStoodThen) {
  Tally tally;
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(8));
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    RandomStore s(9000 + seed);
    auto m = std::make_shared<HitMaintainer>();
    s.kernel().attach_indexes(m);
    struct Asked {
      SimilarityQuery q;
      uint64_t seq = 0;  // the journal head at the stamp
      Result<std::vector<ScoredKO>> bare;  // without indexes, at the stamp, before the writes
    };
    std::vector<Asked> asked;
    for (int qi = 0; qi < queries; ++qi) {
      SimilarityQuery q;
      q.context = KnowledgeContext::from(kSubjects[s.pick(0, static_cast<int>(kSubjects.size()) - 1)]);
      q.context.as_of = s.kernel().snapshot();
      if (s.chance(0.75)) q.text = s.words(1, 3);
      if (s.chance(0.75)) q.vector = s.vector();
      q.k = std::vector<uint64_t>{1, 3, 10, 1000}[static_cast<size_t>(s.pick(0, 3))];
      q.fusion = random_fusion(s);
      m->applied = s.kernel().repository().current_seq().value();
      m->vec->hits = random_hits<index::VectorHit>(s, true);
      m->txt->hits = random_hits<index::TextHit>(s, false);
      m->at_stamp.reset();
      if (q.vector && !q.text && q.fusion.mode == SimilarityFusion::Mode::VectorOnly && s.chance(0.7)) {
        m->bound = 0;
        m->at_entries = entries_at(s, *q.context.as_of, *q.vector, 0);
        m->vec->hits = m->at_entries;
        m->at_stamp = q.context.as_of;
      }
      const std::string where = fmt::format("seed {} query {} then", seed, qi);
      ASSERT_NO_FATAL_FAILURE(compare(s, q, where, tally));
      const auto rules = s.kernel().rules_at(*q.context.as_of);
      ASSERT_TRUE(rules.has_value());
      asked.push_back(
          {q, m->applied, similarity::reference_search(s.kernel(), q, *q.context.as_of, *rules, nullptr, 0)});
      s.change(s.pick(1, 5));
    }
    // The indexes now hold every commit, and hits of their own.
    m->applied = s.kernel().repository().current_seq().value();
    m->vec->hits = random_hits<index::VectorHit>(s, true);
    m->txt->hits = random_hits<index::TextHit>(s, false);
    m->at_stamp.reset();
    for (size_t i = 0; i < asked.size(); ++i) {
      const Asked& a = asked[i];
      const std::string where = fmt::format("seed {} query {}", seed, i);
      if (a.seq == m->applied) {
        // Nothing was committed after it: the indexes hold it still.
        ASSERT_NO_FATAL_FAILURE(compare(s, a.q, where, tally));
        continue;
      }
      const auto fast = s.kernel().find_similar(a.q);
      ASSERT_TRUE(same(fast, a.bare)) << where << "\nthen:\n" << describe(a.bare) << "now:\n" << describe(fast);
      const auto reference = similarity::find_similar_reference(s.kernel(), a.q);
      ASSERT_TRUE(same(reference, a.bare)) << where << "\nthen:\n" << describe(a.bare) << "now:\n" << describe(reference);
      ++tally.cases;
    }
  }
  EXPECT_GT(tally.cases, 0);
}

// One way of answering for every search with the indexes, while a test
// runs.
struct WayFor {
  index::SearchWay before = tuning().way.load();
  explicit WayFor(index::SearchWay w) { tuning().way = w; }
  ~WayFor() { tuning().way = before; }
};

// Subjects who may read few or none of the objects: most objects belong to
// "zed", whom no subject is; the rest are reached through ownership, access
// lists and the policy of one type, and held back by the policy's deny,
// deny entries and tenants. Each query is answered by walking the hits, by
// scoring only what the subject may read, and as the estimate chooses,
// each against the literal algorithm. The indexes are attached before the
// first write, so that searches as of an earlier stamp may score only the
// readable objects too; half the queries read a real vector index.
TEST(SimilarityDifferential, BothWaysAnswerAsTheLiteralAlgorithmForSubjectsWhoMayReadLittle) {
  Lowered lowered;
  Tally tally;
  int bucketed = 0;
  const uint64_t reach_before = tuning().counts.reach_searches.load();
  int reached = 0;  // queries by a subject the reach may answer (not an admin)
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(12));
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    auto hits = std::make_shared<HitMaintainer>();
    RandomStore s(7000 + seed, seed % 3 == 0 ? 1.0 : 0.9, hits);
    s.grow(s.pick(0, 60));
    for (int qi = 0; qi < queries; ++qi) {
      if (qi % 4 == 2) s.change(s.pick(1, 6));
      SimilarityQuery q;
      random_reader(s, q, 0.3);
      if (s.chance(0.75)) q.text = s.words(1, 3);
      if (s.chance(0.75)) q.vector = s.vector();
      const std::vector<uint64_t> ks = {1, 2, 3, 5, 10, s.koids().size() + 3};
      q.k = ks[s.pick(0, static_cast<int>(ks.size()) - 1)];
      q.fusion = random_fusion(s);
      std::shared_ptr<RealVectorMaintainer> real;
      if (q.vector && s.chance(0.5)) {
        real = attach_real_index(s, q, random_hits<index::TextHit>(s, false), bucketed);
      } else {
        hits->lag_result = s.chance(0.3) ? s.pick(1, 9) : 0;
        hits->vec->hits = random_hits<index::VectorHit>(s, true);
        hits->txt->hits = random_hits<index::TextHit>(s, false);
        hits->vec->scans = s.chance(0.8);
        hits->txt->scans = s.chance(0.7);
        s.kernel().attach_indexes(hits);
      }
      reached += q.context.subject.roles != std::vector<std::string>{"admin"} ? 1 : 0;
      for (auto w : {index::SearchWay::Walk, index::SearchWay::Reach, index::SearchWay::Estimate}) {
        WayFor way(w);
        ASSERT_NO_FATAL_FAILURE(
            compare(s, q, fmt::format("seed {} query {} way {}", seed, qi, static_cast<int>(w)), tally));
      }
    }
  }
  // Every forced query of a subject who is no admin was answered so, but
  // for an index that cannot give similarities.
  const uint64_t reach = tuning().counts.reach_searches.load() - reach_before;
  EXPECT_GT(reach, static_cast<uint64_t>(reached) / 2) << reach << " of " << reached;
  std::printf("%d cases, %lu answered from the reach\n", tally.cases, static_cast<unsigned long>(reach));
}

// Up to `most` hits of distinct stored objects, positive, in any order.
template <class H>
std::vector<H> few_hits(RandomStore& s, int most) {
  std::vector<KOID> koids = s.koids();
  std::ranges::shuffle(koids, s.rng());
  std::vector<H> hits;
  for (int i = s.pick(0, most); i > 0 && !koids.empty(); --i) {
    hits.push_back({koids.back(), float(s.pick(1, 3)) / 2});
    koids.pop_back();
  }
  return hits;
}

// Queries that fewer than k objects match (each half names at most three):
// the answer's tail of score-0 objects, in KOID order, is the literal
// algorithm's, for owners, subjects who may read little (through an access
// list, a policy over a type, or nothing), scopes of a type and property
// filters, as-of stamps, forgotten objects and validity that ended; read a
// few heads at a time or in one chunk, walking the hits or scoring what the
// subject may read.
TEST(SimilarityDifferential, FewerMatchesThanKFillAsTheLiteralAlgorithm) {
  Tally tally;
  int filled = 0;  // answers holding a score-0 object
  const int queries = static_cast<int>(zelkor::testing::scaled_rounds(16));
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    RandomStore s(9000 + seed, seed % 4 == 0 ? 0.8 : 0.0);
    s.grow(s.pick(10, 100));
    s.change(s.pick(5, 30));
    auto m = std::make_shared<HitMaintainer>();
    s.kernel().attach_indexes(m);
    FillChunk chunk(seed % 3 == 0 ? 8192 : 1 + seed % 5);
    for (int qi = 0; qi < queries; ++qi) {
      if (qi % 6 == 3) s.change(s.pick(1, 4));
      SimilarityQuery q;
      random_reader(s, q, 0.5);
      q.text = s.words(1, 2);
      if (s.chance(0.5)) q.vector = s.vector();
      const std::vector<SimilarityFusion> fusions = {SimilarityFusion::text_only(), SimilarityFusion::rrf(60),
                                                     SimilarityFusion::vector_only(),
                                                     SimilarityFusion::weighted(1.0f, 0.5f)};
      q.fusion = fusions[s.pick(0, 3)];
      const std::vector<uint64_t> ks = {4, 10, 25, s.koids().size() + 3, std::numeric_limits<uint64_t>::max()};
      q.k = ks[s.pick(0, static_cast<int>(ks.size()) - 1)];
      m->txt->hits = few_hits<index::TextHit>(s, 3);
      m->vec->hits = few_hits<index::VectorHit>(s, 3);
      m->txt->scans = s.chance(0.7);
      m->vec->scans = s.chance(0.7);
      for (auto w : {index::SearchWay::Walk, index::SearchWay::Estimate}) {
        WayFor way(w);
        const std::string where = fmt::format("seed {} query {} way {}", seed, qi, static_cast<int>(w));
        ASSERT_NO_FATAL_FAILURE(compare(s, q, where, tally));
      }
      auto got = s.kernel().find_similar(q);
      ASSERT_TRUE(got.has_value());
      filled += std::ranges::any_of(*got, [](const ScoredKO& r) { return r.score == 0.0f; }) ? 1 : 0;
    }
  }
  EXPECT_GT(filled, tally.cases / 8) << filled << " of " << tally.cases;
  std::printf("%d cases, %d filled\n", tally.cases, filled);
}

// A search that 3 of 3,000 objects match, k = 10: the fill reads the heads
// and versions of about the 7 objects it adds (of every third object, for
// a subject who may read every third), not the store's, in every mode and
// under a scope type; the answer is the literal algorithm's.
TEST(SimilarityReads, AFillReadsAboutWhatItAdds) {
  struct {
    std::shared_ptr<CountingStore> counted = std::make_shared<CountingStore>(std::make_shared<MemoryStore>());
    std::shared_ptr<ManualClock> ticks = std::make_shared<ManualClock>();
  } made;
  auto& store = made.counted;
  auto& clock = made.ticks;
  Kernel k = open_kernel(store, clock, 0x5A17, shared_tuning());
  auto m = std::make_shared<HitMaintainer>();
  for (int i = 0; i < 3000; ++i) {
    clock->advance(1);
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::with_roles("root", {"admin"}));
    req.expected_version = 0;
    req.metadata.type_name = "note";
    req.properties["body"] = Value::text(i % 1000 == 500 ? "rare" : "pear");
    req.semantic.emplace().embedding = std::vector<float>{1, 0, 0};
    model::SecurityDescriptor sec;
    sec.owner = "alice";
    if (i % 3 == 0) sec.acl.push_back({"carol", model::Action::Read, model::Effect::Allow});
    req.security = std::move(sec);
    auto r = k.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (i % 1000 == 500) m->txt->hits.push_back({r->koid, 1.0f});
  }
  k.attach_indexes(m);
  const std::vector<SimilarityFusion> fusions = {SimilarityFusion::text_only(), SimilarityFusion::rrf(60),
                                                 SimilarityFusion::weighted(0.0f, 1.0f)};
  Tally tally;
  for (const auto& fusion : fusions) {
    for (const char* who : {"alice", "carol"}) {
      for (bool scoped : {false, true}) {
        SCOPED_TRACE(fmt::format("{} mode {} scoped {}", who, static_cast<int>(fusion.mode), scoped));
        SimilarityQuery q;
        q.context = KnowledgeContext::from(Subject::create(who));
        if (scoped) q.scope = SimilarityScope{.filters = {}, .type_name = "note"};
        q.text = "rare";
        q.k = 10;
        q.fusion = fusion;
        store->version_reads = 0;
        store->heads_scanned = 0;
        const auto got = k.find_similar(q);
        const uint64_t versions = store->version_reads.exchange(0);
        const uint64_t heads = store->heads_scanned.exchange(0);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_EQ(got->size(), 10u);
        const uint64_t per = std::string_view(who) == "carol" ? 3 : 1;
        EXPECT_LE(versions, 3 + 2 * 7 * per);
        EXPECT_LE(heads, 2 * 7 * per + 64);
        compare_kernel(k, q, "", tally);
      }
    }
  }
}

// By the estimate, in every mode: a subject who may read nothing is
// answered at once, reading no version; one who owns 5 of 2,000 objects
// reads only versions of its own objects; the owner of the rest walks the
// hits. Each answer as the literal algorithm's.
TEST(SimilarityReads, ASubjectWhoMayReadLittleReadsOnlyWhatItMayRead) {
  auto mem = std::make_shared<MemoryStore>();
  auto store = std::make_shared<CountingStore>(mem);
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(store, clock, 0x5A17, shared_tuning());
  const Subject root = Subject::with_roles("root", {"admin"});
  auto m = std::make_shared<HitMaintainer>();
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> score(0.01f, 2.0f);
  for (int i = 0; i < 2000; ++i) {
    clock->advance(1);
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.expected_version = 0;
    req.metadata.type_name = kTypes[static_cast<size_t>(i % 3)];
    req.properties["body"] = Value::text(kWords[static_cast<size_t>(i % 7)]);
    model::SecurityDescriptor sec;
    sec.owner = i % 400 == 7 ? "bob" : "alice";
    req.security = std::move(sec);
    auto r = k.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    m->vec->hits.push_back({r->koid, score(rng)});
    if (i % 2 == 0) m->txt->hits.push_back({r->koid, score(rng)});
  }
  k.attach_indexes(m);
  const std::vector<SimilarityFusion> fusions = {SimilarityFusion::text_only(), SimilarityFusion::vector_only(),
                                                 SimilarityFusion::rrf(60), SimilarityFusion::weighted(1.0f, 0.5f)};
  Tally tally;
  for (const auto& fusion : fusions) {
    for (bool with_text : {true, false}) {
      for (const char* who : {"carol", "bob", "alice"}) {
        SCOPED_TRACE(fmt::format("{} mode {} text {}", who, static_cast<int>(fusion.mode), with_text));
        SimilarityQuery q;
        q.context = KnowledgeContext::from(Subject::create(who));
        if (with_text) q.text = "apple";
        q.vector = std::vector<float>{1, 0, 1};
        q.k = 10;
        q.fusion = fusion;
        const uint64_t reach_before = tuning().counts.reach_searches.load();
        store->version_reads = 0;
        const auto got = k.find_similar(q);
        const uint64_t reads = store->version_reads.exchange(0);
        const uint64_t reached = tuning().counts.reach_searches.load() - reach_before;
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        if (std::string_view(who) == "carol") {
          EXPECT_TRUE(got->empty());
          EXPECT_EQ(reads, 0u);
        }
        if (std::string_view(who) == "bob") {
          EXPECT_EQ(got->size(), 5u);
          // Its own objects' versions: on the vector path each is read
          // three times (its head's, as of the stamp to score it, and
          // again to return it), elsewhere once.
          EXPECT_LE(reads, 15u);
        }
        EXPECT_EQ(reached, std::string_view(who) == "alice" ? 0u : 1u);
        compare_kernel(k, q, "", tally);
      }
    }
  }
}

// Without a maintainer the literal algorithm answers, reading what it
// always read.
TEST(SimilarityDifferential, WithoutAMaintainerTheLiteralAlgorithmAnswers) {
  RandomStore s(7);
  for (int qi = 0; qi < 40; ++qi) {
    SimilarityQuery q;
    q.context = KnowledgeContext::from(kSubjects[s.pick(0, static_cast<int>(kSubjects.size()) - 1)]);
    if (s.chance(0.5)) q.text = s.words(1, 2);
    if (s.chance(0.5)) q.vector = s.vector();
    q.k = static_cast<uint64_t>(s.pick(1, 12));
    q.fusion = random_fusion(s);
    s.counts().version_reads = 0;
    const auto fast = s.kernel().find_similar(q);
    const uint64_t fast_reads = s.counts().version_reads.exchange(0);
    const auto reference = similarity::find_similar_reference(s.kernel(), q);
    ASSERT_TRUE(same(fast, reference)) << describe(fast) << "reference:\n" << describe(reference);
    EXPECT_EQ(fast_reads, s.counts().version_reads.load());
  }
}

// A text search for the best 10 of 10,000 objects reads the versions of the
// ten it returns and of the candidates it rejects on the way (forgotten,
// unreadable, expired), and nothing else.
TEST(SimilarityReads, TextOnlyReadsOnlyWhatItReturnsOrRejects) {
  auto mem = std::make_shared<MemoryStore>();
  auto store = std::make_shared<CountingStore>(mem);
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(store, clock, 0x5A17, shared_tuning());
  const Subject alice = Subject::create("alice");
  const Subject root = Subject::with_roles("root", {"admin"});
  auto m = std::make_shared<HitMaintainer>();
  std::vector<KOID> koids;
  for (int i = 0; i < 10'000; ++i) {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.expected_version = 0;
    req.metadata.type_name = "note";
    req.properties["body"] = Value::text(i % 3 == 0 ? "apple" : "pear");
    model::SecurityDescriptor sec;
    // Among the 40 best: every seventh belongs to bob (unreadable to alice).
    sec.owner = i < 40 && i % 7 == 3 ? "bob" : "alice";
    req.security = std::move(sec);
    if (i < 40 && i % 9 == 4) req.extensions["valid_to"] = Value::integer(static_cast<int64_t>(clock->millis()) - 1);
    auto r = k.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    koids.push_back(r->koid);
    // Scores fall with i, with ties in pairs; every third object matches.
    if (i % 3 == 0 || i < 40) m->txt->hits.push_back({r->koid, 100.0f - static_cast<float>(i / 2)});
  }
  // Two of the best are forgotten.
  ASSERT_TRUE(k.forget(root, koids[0]).has_value());
  ASSERT_TRUE(k.forget(root, koids[5]).has_value());
  k.attach_indexes(m);

  // Walking the hits in order until ten are kept: which were rejected.
  uint64_t rejected = 0;
  int kept = 0;
  for (int i = 0; kept < 10; ++i) {
    const bool refused = i == 0 || i == 5 || i % 7 == 3 || i % 9 == 4;
    if (refused) {
      ++rejected;
    } else {
      ++kept;
    }
  }
  for (bool scans : {true, false}) {
    SCOPED_TRACE(scans);
    m->txt->scans = scans;
    store->version_reads = 0;
    auto got = k.type_scoped_text_search(alice, "apple", 10);
    const uint64_t reads = store->version_reads.exchange(0);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), 10u);
    EXPECT_LE(reads, 10 + rejected);

    SimilarityQuery q;
    q.context = KnowledgeContext::from(alice);
    q.text = "apple";
    q.k = 10;
    q.fusion = SimilarityFusion::text_only();
    const auto reference = similarity::find_similar_reference(k, q);
    ASSERT_TRUE(reference.has_value());
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ((*got)[i].koid, (*reference)[i].ko.koid);
      EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>((*reference)[i].score));
    }
  }
}

// A text search whose k-th place falls in a large group of equal scores
// reads about k hits, not the group: the scan hands equal scores out in
// KOID order, so once the k-th is read no later hit of its score can come
// before it. The answer is the literal one, to the bit.
TEST(SimilarityReads, TextOnlyPastATieAtTheKthPlaceReadsAboutK) {
  auto store = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(store, clock, 0x71E5, shared_tuning());
  const Subject alice = Subject::create("alice");
  auto m = std::make_shared<HitMaintainer>();
  constexpr int kObjects = 3'000;
  for (int i = 0; i < kObjects; ++i) {
    RememberRequest req;
    req.context = KnowledgeContext::from(alice);
    req.expected_version = 0;
    req.metadata.type_name = "note";
    req.properties["body"] = Value::text("apple");
    auto r = k.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Four best, then every other object at one score.
    m->txt->hits.push_back({r->koid, i < 4 ? 10.0f : 5.0f});
  }
  k.attach_indexes(m);
  for (const uint64_t top : {4u, 5u, 10u, 100u}) {
    SCOPED_TRACE(top);
    SimilarityQuery q;
    q.context = KnowledgeContext::from(alice);
    q.text = "apple";
    q.k = top;
    q.fusion = SimilarityFusion::text_only();
    m->txt->handed->store(0);
    const auto got = k.find_similar(q);
    const size_t handed = m->txt->handed->load();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_LE(handed, 2 * top + 8);
    const auto reference = similarity::find_similar_reference(k, q);
    ASSERT_TRUE(reference.has_value());
    ASSERT_EQ(got->size(), reference->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].ko.koid, (*reference)[i].ko.koid);
      EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>((*reference)[i].score));
    }
  }
}

// RRF closed on its bounds reads the records of the objects it returns and
// of those it finds no longer valid on the way, not of every object that
// held a place among the best lower bounds while the halves were read: the
// halves rank the objects in opposite orders, so nearly every object read
// early holds such a place for a while and then loses it.
TEST(SimilarityReads, RrfReadsAboutWhatItReturns) {
  auto mem = std::make_shared<MemoryStore>();
  auto store = std::make_shared<CountingStore>(mem);
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(store, clock, 0x5A17, shared_tuning());
  const Subject root = Subject::with_roles("root", {"admin"});
  auto m = std::make_shared<RealVectorMaintainer>();
  constexpr int kObjects = 2000;
  for (int i = 0; i < kObjects; ++i) {
    clock->advance(1);
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.expected_version = 0;
    req.metadata.type_name = "note";
    req.properties["body"] = Value::text("apple");
    // Nearer the query vector (1, 0, 0) the higher i: the vector half ranks
    // the objects backwards.
    const double angle = 1.5 * static_cast<double>(kObjects - i) / kObjects;
    const std::vector<float> v = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)), 0.0f};
    req.semantic.emplace().embedding = v;
    // Among the first of either half, every fifth is no longer valid.
    const int from_end = kObjects - 1 - i;
    if ((i < 40 && i % 5 == 2) || (from_end < 40 && from_end % 5 == 2)) {
      req.extensions["valid_to"] = Value::integer(static_cast<int64_t>(clock->millis()) - 1);
    }
    auto r = k.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    m->vec->upsert(r->koid, "m", v);
    m->txt->hits.push_back({r->koid, static_cast<float>(kObjects - i)});
  }
  (void)m->vec->maybe_rebuild();
  m->at_head = true;
  m->at_stamp = k.snapshot();
  k.attach_indexes(m);
  Tally tally;
  for (const uint64_t want : {1u, 10u, 30u}) {
    SCOPED_TRACE(want);
    SimilarityQuery q;
    q.context = KnowledgeContext::from(root);
    q.text = "apple";
    q.vector = {1.0f, 0.0f, 0.0f};
    q.k = want;
    q.fusion = SimilarityFusion::rrf(60);
    // The first search also shows what its subject may not read.
    ASSERT_NO_FATAL_FAILURE(compare_kernel(k, q, "first", tally));
    const uint64_t closes = tuning().counts.threshold_closes.load();
    store->version_reads = 0;
    auto got = k.find_similar(q);
    const uint64_t reads = store->version_reads.exchange(0);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), want);
    EXPECT_EQ(tuning().counts.threshold_closes.load(), closes + 1);
    // The k returned and the objects no longer valid among and just after
    // them (about one in five), one version row each; every object that
    // held a place for a while would be about three times k.
    EXPECT_LE(reads, want + want / 2 + 4) << reads << " version rows read";
    ASSERT_NO_FATAL_FAILURE(compare_kernel(k, q, "again", tally));
  }
}

// One cosine in every mode, over a real vector index (its scans read in
// batches, its waiting objects placed) and embeddings one step apart (near
// ties): vector_only without a text scores each object by model::cosine of
// its embedding; vector_only with a text gives every embedded object that
// score to the bit (0 to the others) and ranks them alike; rrf is the
// fusion of the subject's own two rankings, vector_only's and text_only's.
// Each subject, and each way of answering.
TEST(SimilarityModes, EveryModeScoresByOneCosine) {
  Lowered lowered;
  std::mt19937 rng(76);
  std::normal_distribution<float> normal;
  auto mem = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(mem, clock, 0x5A17, shared_tuning());
  const Subject root = Subject::with_roles("root", {"admin"});
  constexpr size_t kDim = 8;
  std::map<KOID, std::optional<std::vector<float>>> stored;
  std::vector<std::vector<float>> bases;
  for (int b = 0; b < 24; ++b) {
    std::vector<float> base(kDim);
    for (float& x : base) x = normal(rng);
    bases.push_back(base);
    for (int copy = 0; copy < 6; ++copy) {
      std::optional<std::vector<float>> v = base;
      // One item one step off, up or down.
      if (copy > 0) (*v)[rng() % kDim] = std::nextafter((*v)[rng() % kDim], rng() % 2 ? 1e30f : -1e30f);
      if (copy == 5 && b % 3 == 0) v.reset();
      RememberRequest req;
      req.context = KnowledgeContext::from(root);
      req.expected_version = 0;
      req.metadata.type_name = "note";
      req.properties["n"] = Value::integer(b * 10 + copy);
      if (v) req.semantic.emplace().embedding = *v;
      model::SecurityDescriptor sec;
      sec.owner = rng() % 4 == 0 ? "bob" : "alice";
      req.security = std::move(sec);
      auto r = k.remember_trusted(std::move(req));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      stored[r->koid] = v;
      clock->advance(1);
    }
  }
  auto m = std::make_shared<RealVectorMaintainer>();
  m->at_stamp = k.snapshot();
  for (const auto& [koid, v] : stored) {
    if (v) m->vec->upsert(koid, "m", *v);
  }
  for (const auto& [koid, v] : stored) {
    // Text hits with ties, a few KOIDs the store does not hold.
    if (rng() % 3 == 0) m->txt->hits.push_back({koid, static_cast<float>(1 + rng() % 4)});
  }
  k.attach_indexes(m);

  auto search = [&](const Subject& who, const std::vector<float>& q, bool text, SimilarityFusion f) {
    SimilarityQuery sq;
    sq.context = KnowledgeContext::from(who);
    if (text) sq.text = "apple";
    sq.vector = q;
    sq.k = stored.size() + 5;
    sq.fusion = f;
    auto r = k.find_similar(sq);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<std::pair<KOID, float>> out;
    for (const auto& h : r.value_or(std::vector<ScoredKO>{})) out.emplace_back(h.ko.koid, h.score);
    return out;
  };
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 30; ++i) {
    std::vector<float> q(kDim);
    for (float& x : q) x = normal(rng);
    queries.push_back(q);
  }
  for (size_t b = 0; b < bases.size(); b += 3) queries.push_back(bases[b]);
  int cases = 0;
  for (const Subject& who : {Subject::create("alice"), root}) {
    for (auto w : {index::SearchWay::Walk, index::SearchWay::Reach, index::SearchWay::Estimate}) {
      WayFor way(w);
      for (size_t qi = 0; qi < queries.size(); ++qi) {
        SCOPED_TRACE(fmt::format("{} way {} query {}", who.principal, static_cast<int>(w), qi));
        const auto& q = queries[qi];
        const auto alone = search(who, q, false, SimilarityFusion::vector_only());
        const auto with_text = search(who, q, true, SimilarityFusion::vector_only());
        const auto text_only = search(who, q, true, SimilarityFusion::text_only());
        const auto rrf = search(who, q, true, SimilarityFusion::rrf(60));
        std::map<KOID, float> by_koid;
        for (const auto& [koid, score] : alone) {
          ASSERT_TRUE(stored.at(koid).has_value());
          EXPECT_EQ(std::bit_cast<uint32_t>(score), std::bit_cast<uint32_t>(model::cosine(q, *stored.at(koid))));
          by_koid[koid] = score;
        }
        std::vector<KOID> positive_alone;
        std::vector<KOID> positive_with_text;
        for (const auto& [koid, score] : alone) {
          if (score > 0) positive_alone.push_back(koid);
        }
        for (const auto& [koid, score] : with_text) {
          // Objects without an embedding (the store's own among them) score 0.
          const bool embedded = stored.contains(koid) && stored.at(koid);
          ASSERT_TRUE(!embedded || by_koid.contains(koid)) << koid.to_hex();
          const float want = embedded ? by_koid.at(koid) : 0.0f;
          EXPECT_EQ(std::bit_cast<uint32_t>(score), std::bit_cast<uint32_t>(want)) << koid.to_hex();
          if (score > 0) positive_with_text.push_back(koid);
        }
        EXPECT_EQ(positive_with_text, positive_alone);
        // rrf from the two rankings over the same candidates.
        ASSERT_EQ(text_only.size(), with_text.size());
        std::map<KOID, std::array<std::optional<uint64_t>, 2>> ranks;
        for (uint64_t pos = 0; pos < with_text.size(); ++pos) {
          if (with_text[pos].second > 0) ranks[with_text[pos].first][0] = pos;
          if (text_only[pos].second > 0) ranks[text_only[pos].first][1] = pos;
        }
        std::vector<std::pair<KOID, float>> want;
        for (const auto& [koid, score] : with_text) {
          const auto& r = ranks[koid];
          want.emplace_back(koid, similarity::rrf_score(r[0], r[1], similarity::rrf_base(60)));
        }
        std::ranges::stable_sort(want, [](const auto& a, const auto& b) {
          return scored_before(a.second, a.first, b.second, b.first);
        });
        ASSERT_EQ(rrf.size(), want.size());
        for (size_t i = 0; i < rrf.size(); ++i) {
          EXPECT_EQ(rrf[i].first, want[i].first) << i;
          EXPECT_EQ(std::bit_cast<uint32_t>(rrf[i].second), std::bit_cast<uint32_t>(want[i].second)) << i;
        }
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 2 * 3 * static_cast<int>(queries.size()));
}

}  // namespace
}  // namespace zelkor::kernel
