// Placing objects among a text scan's hits left, as a fused search does
// with the objects it still waits for, against the walk it saves: reading
// the scan on to its end. 100,000 documents in 10 commits; "the" is in 80%
// of them, the other words follow a Zipf law over 2,000 words. Each query
// is scanned 70 hits deep (about where a fused search closes), or not at
// all, then 50 targets are placed: 45 hits at random depths below, 5
// objects the query does not match. The walk reads the same scan from the
// same depth to its end. Medians over the runs.
//
//   bench_text_place [DOCS]

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../support/summary.h"
#include "../support/timing.h"
#include "minted_koid.h"
#include "index/quarlen_text_index.h"

namespace {

using namespace zelkor;
using bench::minted_koid;

constexpr size_t kCommits = 10;
constexpr size_t kTargets = 50;
constexpr size_t kMisses = 5;
constexpr int kRuns = 21;

[[noreturn]] void fail(std::string_view what, const model::KError& e) {
  fmt::print(stderr, "{}: {}\n", what, e.to_string());
  std::exit(1);
}

std::unique_ptr<index::TextScan> scan_at_depth(const index::QuarlenTextIndex& text, const model::TokenSet& query,
                                               size_t depth) {
  auto scan = text.scan(query);
  if (!scan) fail("scan", scan.error());
  for (size_t i = 0; i < depth; ++i) {
    auto next = (*scan)->next();
    if (!next) fail("next", next.error());
  }
  return std::move(*scan);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::mt19937_64 rng(82);
  std::vector<double> zipf;
  for (int w = 1; w <= 2000; ++w) zipf.push_back(1.0 / w);
  std::discrete_distribution<int> word(zipf.begin(), zipf.end());

  auto made = index::QuarlenTextIndex::make();
  if (!made) fail("make", made.error());
  auto& text = **made;
  const size_t per_commit = (docs + kCommits - 1) / kCommits;
  for (size_t from = 0; from < docs; from += per_commit) {
    std::vector<std::pair<model::KOID, model::TokenSet>> batch;
    for (size_t n = from; n < std::min(docs, from + per_commit); ++n) {
      model::TokenSet tokens;
      if (rng() % 5 != 0) tokens.insert("the");
      for (int i = 0, len = 3 + static_cast<int>(rng() % 10); i < len; ++i) tokens.insert(fmt::format("w{}", word(rng)));
      batch.emplace_back(minted_koid(n), std::move(tokens));
    }
    if (auto ok = text.upsert_many(batch); !ok) fail("upsert_many", ok.error());
  }

  struct Case {
    std::string measure;
    model::TokenSet tokens;
    size_t depth;
  };
  const std::vector<Case> cases = {{"place, 80% word", {"the"}, 70},
                                   {"place, 2 words", {"w3", "w40"}, 70},
                                   {"place, rarer word", {"w25"}, 70},
                                   {"place, 80% word, 0 deep", {"the"}, 0},
                                   {"place, 2 words, 0 deep", {"w3", "w40"}, 0}};
  std::vector<bench::Line> lines;
  for (const Case& c : cases) {
    auto all = text.search(c.tokens, SIZE_MAX);
    if (!all) fail("search", all.error());
    if (all->size() <= c.depth + kTargets) {
      fmt::print("{}: only {} hits, skipped\n", c.measure, all->size());
      continue;
    }
    std::vector<double> place_s, walk_s;
    for (int run = 0; run < kRuns; ++run) {
      std::vector<model::KOID> targets;
      for (size_t t = 0; t + kMisses < kTargets; ++t) {
        targets.push_back((*all)[c.depth + rng() % (all->size() - c.depth)].koid);
      }
      for (size_t t = 0; t < kMisses; ++t) targets.push_back(minted_koid(docs + t));
      auto placing = scan_at_depth(text, c.tokens, c.depth);
      place_s.push_back(bench::time_it([&] {
        auto placed = placing->place(targets, {});
        if (!placed) fail("place", placed.error());
        if (!*placed) {
          fmt::print(stderr, "place cannot tell\n");
          std::exit(1);
        }
      }));
      auto walking = scan_at_depth(text, c.tokens, c.depth);
      walk_s.push_back(bench::time_it([&] {
        while (true) {
          auto next = walking->next();
          if (!next) fail("next", next.error());
          if (!*next) break;
        }
      }));
    }
    fmt::print("{}: {} hits, {} targets placed {} deep\n", c.measure, all->size(), kTargets, c.depth);
    lines.push_back(bench::Line{c.measure, "ms", {{"zelkor", bench::median(place_s) * 1e3},
                                                  {"walk_to_end", bench::median(walk_s) * 1e3}}});
  }
  bench::print_summary(
      fmt::format("summary ({} docs, median of {} runs; ratio = zelkor / other, lower is better)", docs, kRuns), lines,
      {24, 3, 4});
  return 0;
}
