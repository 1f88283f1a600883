// Similarity search and traversal latency over a kernel on tmpfs (else the
// temp directory). find_similar's text, vector and rrf queries over 10k and
// 100k objects without indexes, against the ceiling of the same store: one
// versioned read and partial decode of every candidate's record as of the
// snapshot. Traverse from the root of a tree of fan-out 10 at depths 1-3.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "index/index_layer.h"
#include "index_api/coordinator.h"
#include "kernel/kernel.h"
#include "query/storage_opener.h"

namespace fs = std::filesystem;
using namespace zelkor;
using Clock = std::chrono::steady_clock;

namespace {

// Being noreturn lets must dereference its result right after the check. std::exit does not unwind
// the stack, so on a failure the callers' closing remove_all is not reached.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_similarity: {}\n", what);
  std::exit(1);
}

// Takes the result by value so that the payload can be moved out to the caller. On an error the
// process ends with the message prefixed by what, so the code after a call can rely on having a
// value.
template <class T>
T must(model::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

fs::path scratch_root() {
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  return fs::temp_directory_path();
}

kernel::Kernel open_kernel(const fs::path& dir) {
  auto store = must(query::open_engine(dir), "open_engine");
  return must(kernel::Kernel::open(store, std::make_shared<kernel::SystemClock>(), 1, index::index_layer()), "Kernel::open");
}

const kernel::Subject kBench = kernel::Subject::create("bench");

// Latencies in microseconds, sorted.
struct Latency {
  std::vector<double> us;
  // The rank is q times the sample count, cut to an integer and held to the last index. With 20
  // runs p50 is us[10] and p99 is us[19] (19.8 cut), the slowest run; with 5 runs they are us[2]
  // and us[4]. Needs sorted samples and at least one of them, since size() - 1 wraps on an empty
  // vector.
  double at(double q) const { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; }
};

// Times each call on its own, with no warm-up call left out, so the first run counts as a sample
// too. Whatever op builds or checks inside its body is part of the figure.
template <class Op>
Latency measure(int runs, Op op) {
  Latency l;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    op();
    l.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::ranges::sort(l.us);
  return l;
}

// Filled by line() as results come in and printed again by main once everything has run.
std::vector<std::string> summary;

// Without a ceiling the ratio is left out. With one, a p50 of 3000 us over a ceiling of 2000 us
// prints ratio 1.50.
void line(const std::string& name, const Latency& l, std::optional<double> ceiling_p50) {
  std::string s = fmt::format("{:<28} p50 {:>10.0f} us  p99 {:>10.0f} us", name, l.at(0.5), l.at(0.99));
  if (ceiling_p50) s += fmt::format("  ceiling p50 {:>10.0f} us  ratio {:.2f}", *ceiling_p50, l.at(0.5) / *ceiling_p50);
  fmt::print("{}\n", s);
  summary.push_back(s);
}

void similarity(uint64_t n, int runs) {
  // The size and the process id keep the two data sets, and runs going on at the same time, in
  // separate directories.
  const fs::path dir = scratch_root() / fmt::format("zelkor-bench-sim-{}-{}", n, ::getpid());
  fs::remove_all(dir);
  {
    auto k = open_kernel(dir);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    const std::vector<std::string> words = {"red", "green", "blue", "apple", "pear", "river", "stone", "cloud"};
    for (uint64_t i = 0; i < n; ++i) {
      kernel::RememberRequest req;
      req.context = kernel::KnowledgeContext::from(kBench);
      req.metadata.type_name = "doc";
      // The three words are the low base-8 digits of i, lowest first: i = 11 gives "apple green
      // red item11". The word triples repeat after 512 objects; the item number keeps each body
      // distinct.
      req.properties["body"] = model::Value::text(
          fmt::format("{} {} {} item{}", words[i % 8], words[(i / 8) % 8], words[(i / 64) % 8], i));
      std::vector<float> e(16);
      for (auto& x : e) x = u(rng);
      model::SemanticBlock semantic;
      semantic.embedding = std::move(e);
      req.semantic = std::move(semantic);
      must(k.remember(std::move(req)), "remember");
    }
    // Has the same 16 dimensions as the stored embeddings.
    std::vector<float> qv(16, 0.25f);
    // Builds a fresh request for each run, because find_similar is handed a temporary. An argument
    // of {} leaves that side of the query unset.
    auto query = [&](std::optional<std::string> text, std::optional<std::vector<float>> vec,
                     kernel::SimilarityFusion f) {
      kernel::SimilarityQuery q;
      q.context = kernel::KnowledgeContext::from(kBench);
      q.text = std::move(text);
      q.vector = std::move(vec);
      q.fusion = f;
      q.k = 10;
      return q;
    };
    // The ceiling: every candidate's record read as of the snapshot and
    // partially decoded, nothing else.
    const auto ceiling = measure(runs, [&] {
      // One snapshot per run, taken before the scan, bounds each version read below.
      const uint64_t s = k.snapshot();
      auto heads = must(k.repository().scan_heads(), "scan_heads");
      size_t kept = 0;
      for (const auto& h : heads) {
        // The prefix confines the seek to this object's versions and the key built from s is its
        // upper bound, so the row found is the newest version as of the snapshot.
        auto row = must(k.store()->predecessor(kernel::version_prefix(h.koid), kernel::version_key(h.koid, s)),
                        "predecessor");
        if (row) kept += must(index::read_scoring_record(h.koid, row->second, {}), "record").embedding.has_value();
      }
      // Each object was stored with an embedding, so anything but n means that rows or embeddings
      // were missed and the ceiling would come out too low.
      if (kept != n) die("ceiling read a wrong count");
    });
    line(fmt::format("ceiling_{}", n), ceiling, std::nullopt);
    line(fmt::format("find_similar_text_{}", n),
         measure(runs, [&] { must(k.find_similar(query("red apple", {}, kernel::SimilarityFusion::text_only())), "text"); }),
         ceiling.at(0.5));
    line(fmt::format("find_similar_vector_{}", n),
         measure(runs, [&] { must(k.find_similar(query({}, qv, kernel::SimilarityFusion::vector_only())), "vector"); }),
         ceiling.at(0.5));
    line(fmt::format("find_similar_rrf_{}", n),
         measure(runs, [&] { must(k.find_similar(query("red apple", qv, kernel::SimilarityFusion::rrf(60))), "rrf"); }),
         ceiling.at(0.5));
  }
  // The kernel lives in the inner block, so it is destroyed before its directory is deleted.
  fs::remove_all(dir);
}

// Builds the tree level by level, 1 + 10 + 100 + 1000 = 1111 nodes joined by 1110 relations, then
// times traversals on that one store.
void traversal(int runs) {
  const fs::path dir = scratch_root() / fmt::format("zelkor-bench-graph-{}", ::getpid());
  fs::remove_all(dir);
  {
    auto k = open_kernel(dir);
    auto make = [&] {
      kernel::RememberRequest req;
      req.context = kernel::KnowledgeContext::from(kBench);
      req.metadata.type_name = "node";
      return must(k.remember(std::move(req)), "remember").koid;
    };
    const model::KOID root = make();
    std::vector<model::KOID> level = {root};
    for (int d = 0; d < 3; ++d) {
      std::vector<model::KOID> next;
      for (const auto& parent : level) {
        for (int c = 0; c < 10; ++c) {
          const model::KOID child = make();
          must(graph::GraphEngine::relate(k, {kernel::KnowledgeContext::from(kBench), "child", parent, child}), "relate");
          next.push_back(child);
        }
      }
      // The children just made become the parents of the next pass; after the last pass level
      // holds the 1000 leaves.
      level = std::move(next);
    }
    // Going outbound from the root there are 10, 110 and 1110 descendants within depths 1, 2 and
    // 3, so the work grows about tenfold a step.
    for (uint64_t depth = 1; depth <= 3; ++depth) {
      line(fmt::format("traverse_depth_{}_fanout_10", depth), measure(runs, [&] {
             graph::TraverseQuery q{kernel::KnowledgeContext::from(kBench), std::nullopt, root, depth,
                                    model::Direction::Outbound};
             must(graph::GraphEngine::traverse(k, std::move(q)), "traverse");
           }),
           std::nullopt);
    }
  }
  fs::remove_all(dir);
}

}  // namespace

int main() {
  similarity(10'000, 20);
  // Setting the variable to any value, even an empty one, skips the large data set.
  if (!std::getenv("ZELKOR_BENCH_SMALL")) similarity(100'000, 5);
  traversal(50);
  fmt::print("\nsummary (ratio = find_similar p50 / ceiling p50; goal within 1.5)\n");
  for (const auto& s : summary) fmt::print("{}\n", s);
  return 0;
}
