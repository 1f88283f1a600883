// An object with a long history: each version's record carries the
// object's whole history, so its bytes grow with the count of versions and
// the store's with its square. What must not grow faster than those bytes:
//
//   rewrite_{n}        writes/s of one object at n versions (100 rewrites
//                      a round), against writes/s of new objects in the
//                      same store in the round just after (peer new_object)
//   record_kb_{n}      the object's record at n versions, in KB
//   rewrite_bytes_{n}  the same writes as MB/s of records written: a
//                      write should cost what its record's bytes cost
//   version_at_{n}     µs of get_version_at of that object at a random
//                      stamp among its versions (at or between them), the
//                      store's seek against the same engine's literal
//                      listing (every version row under the object's
//                      prefix, values and all, keeping the last one not
//                      above the bound; peer listing), each decoded
//   search_after_{n}   ms of a vector_only find_similar just after the nth
//                      rewrite, the maintainer still taking in the events,
//                      and the answer's index lag; against the same search
//                      just after as many new objects (peer new_objects)
//
// Medians of 5 rounds. The kernel runs with its indexes and maintainer, as
// an application's store does.
//
//   bench_versions [DIR]
//
// DIR (default: a fresh directory under /dev/shm, else the temp directory,
// so the figures are the CPU path's rather than the disk's) is removed
// afterwards.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../support/summary.h"
#include "../support/timing.h"
#include "index/index_layer.h"
#include "kernel/kernel.h"
#include "model/codec.h"
#include "query/storage_opener.h"

namespace fs = std::filesystem;
using namespace zelkor;
using bench::Clock;
using bench::median;
using bench::seconds_since;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_versions: {}\n", what);
  std::exit(1);
}

template <class T>
T must(model::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

const kernel::Subject kBench = kernel::Subject::create("bench");
constexpr std::string_view kType = "Hist";

kernel::Kernel open_kernel(const fs::path& dir) {
  auto store = must(query::open_engine(dir), "open_engine");
  return must(kernel::Kernel::open(store, std::make_shared<kernel::SystemClock>(), 1, index::index_layer()),
              "Kernel::open");
}

// The reproducer's object: a short text, a counter and a 3-d embedding.
kernel::Receipt write(kernel::Kernel& k, std::optional<model::KOID> koid, int64_t n) {
  kernel::RememberRequest req;
  req.context = kernel::KnowledgeContext::from(kBench);
  req.metadata.type_name.assign(kType);
  req.metadata.schema_version = 1;
  req.properties = {{"n", model::Value::integer(n)}, {"t", model::Value::text("kiwi")}};
  model::SemanticBlock semantic;
  semantic.embedding = std::vector<float>{1.0f, 0.0f, 0.5f};
  req.semantic = std::move(semantic);
  req.origin = model::Origin::human();
  if (koid) {
    req.koid = koid;
  } else {
    req.expected_version = 0;
  }
  return must(k.remember(std::move(req)), "remember");
}

// Seconds of a vector_only search and its index lag.
std::pair<double, uint64_t> search(const kernel::Kernel& k) {
  kernel::SimilarityQuery q;
  q.context = kernel::KnowledgeContext::from(kBench);
  q.vector = std::vector<float>{1.0f, 0.5f, 0.5f};
  q.fusion = kernel::SimilarityFusion::vector_only();
  q.k = 1;
  const auto t0 = Clock::now();
  auto hits = must(k.find_similar(std::move(q)), "find_similar");
  const double s = seconds_since(t0);
  if (hits.empty()) die("the search found nothing");
  return {s, hits.front().index_lag};
}

constexpr int kRounds = 5;
constexpr int kBatch = 100;
const std::vector<int> kCounts = {250, 1000, 3000};

struct Figures {
  std::vector<double> rewrite, fresh, record_kb, rewrite_mb, fresh_mb, seek_us, listing_us, search_ms, lag, fresh_search_ms, fresh_lag;
};

// One round: an object rewritten up to each count, measured there.
void one_round(const fs::path& dir, std::map<int, Figures>& out, std::mt19937_64& rng) {
  fs::remove_all(dir);
  kernel::Kernel k = open_kernel(dir);
  std::vector<uint64_t> stamps;
  const model::KOID koid = write(k, std::nullopt, 0).koid;
  int64_t fresh_n = 0;
  for (const int count : kCounts) {
    // Up to the count less the measured batch, then the batch timed.
    while (static_cast<int>(stamps.size()) + 1 < count - kBatch) stamps.push_back(write(k, koid, 1).commit_ts);
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) stamps.push_back(write(k, koid, i).commit_ts);
    const double rewrite = kBatch / seconds_since(t0);
    const auto [search_s, lag] = search(k);

    t0 = Clock::now();
    kernel::Receipt last_fresh;
    for (int i = 0; i < kBatch; ++i) last_fresh = write(k, std::nullopt, ++fresh_n);
    const double fresh = kBatch / seconds_since(t0);

    auto record_kb = [&](const model::KOID& of, uint64_t stamp) {
      auto row = must(k.store()->get(kernel::version_key(of, stamp)), "get");
      if (!row) die("a written version is missing");
      return static_cast<double>(row->size()) / 1024;
    };
    const double kb = record_kb(koid, stamps.back());
    const double fresh_kb = record_kb(last_fresh.koid, last_fresh.commit_ts);
    const auto prefix = kernel::version_prefix(koid);

    // Stamps at a version or just after one, the same for both sides.
    std::vector<uint64_t> probes;
    for (int i = 0; i < 21; ++i) probes.push_back(stamps[rng() % stamps.size()] + rng() % 2);
    std::vector<double> seek_us, listing_us;
    for (const uint64_t s : probes) {
      seek_us.push_back(1e6 * bench::time_it([&] {
        if (!must(k.repository().get_version_at(koid, s), "get_version_at")) die("no version found");
      }));
      listing_us.push_back(1e6 * bench::time_it([&] {
        auto r = must(k.store()->StorageEngine::predecessor(prefix, kernel::version_key(koid, s)), "listing");
        if (!r) die("no version listed");
        must(model::decode_ko_stored(r->second), "decode");
      }));
    }
    Figures& f = out[count];
    f.rewrite.push_back(rewrite);
    f.fresh.push_back(fresh);
    f.record_kb.push_back(kb);
    f.rewrite_mb.push_back(rewrite * kb / 1024);
    f.fresh_mb.push_back(fresh * fresh_kb / 1024);
    f.seek_us.push_back(median(seek_us));
    f.listing_us.push_back(median(listing_us));
    f.search_ms.push_back(1e3 * search_s);
    f.lag.push_back(static_cast<double>(lag));
  }
}

// The peer of the search: as many new objects, then the same search.
void fresh_round(const fs::path& dir, std::map<int, Figures>& out) {
  fs::remove_all(dir);
  kernel::Kernel k = open_kernel(dir);
  int done = 0;
  for (const int count : kCounts) {
    while (done < count) write(k, std::nullopt, done++);
    const auto [s, lag] = search(k);
    out[count].fresh_search_ms.push_back(1e3 * s);
    out[count].fresh_lag.push_back(static_cast<double>(lag));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1])
                                 : (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                                       fmt::format("zelkor-bench-versions-{}", ::getpid());
  fs::create_directories(root);
  std::mt19937_64 rng(7);
  std::map<int, Figures> figures;
  for (int r = 0; r < kRounds; ++r) {
    one_round(root / "rewritten", figures, rng);
    fresh_round(root / "fresh", figures);
    fmt::print("round {} done\n", r + 1);
  }
  fs::remove_all(root);

  std::vector<bench::Line> lines;
  for (const int n : kCounts) {
    const Figures& f = figures[n];
    lines.push_back({fmt::format("rewrite_{}", n), "writes/s",
                     {{"zelkor", median(f.rewrite)}, {"new_object", median(f.fresh)}}});
    lines.push_back({fmt::format("record_kb_{}", n), "KB", {{"zelkor", median(f.record_kb)}}});
    lines.push_back({fmt::format("rewrite_bytes_{}", n), "MB/s",
                     {{"zelkor", median(f.rewrite_mb)}, {"new_object", median(f.fresh_mb)}}});
    lines.push_back({fmt::format("version_at_{}", n), "us",
                     {{"zelkor", median(f.seek_us)}, {"listing", median(f.listing_us)}}});
    lines.push_back({fmt::format("search_after_{}", n), "ms",
                     {{"zelkor", median(f.search_ms)}, {"new_objects", median(f.fresh_search_ms)}}});
    lines.push_back({fmt::format("search_lag_{}", n), "seqs",
                     {{"zelkor", median(f.lag)}, {"new_objects", median(f.fresh_lag)}}});
  }
  bench::print_summary("summary (ratio = zelkor / other; writes/s higher is better, us and ms lower)", lines,
                       {.measure_width = 18, .unit_width = 8, .digits = 4});
  return 0;
}
