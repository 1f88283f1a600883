// FST benchmark against the plain alternative, a sorted std::vector of
// strings: lookups of present and absent terms (binary search), a full
// stream (iteration), and unions of 2, 8 and 32 FSTs that split the terms
// between them (a heap merge of as many vectors).
//
// 1M word-like terms of 2 to 20 bytes with shared prefixes, fixed seed,
// built once. Zelkor and the baseline alternate within each repetition;
// every figure is the median of kReps repetitions.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarlen/fst/builder.h"
#include "quarlen/fst/fst.h"
#include "quarlen/fst/stream.h"
#include "quarlen/fst/union.h"
#include "../support/timing.h"

namespace {

using namespace zelkor::quarlen;
using namespace zelkor::quarlen::fst;
using zelkor::bench::Clock;
using zelkor::bench::time_it;
using zelkor::bench::median;

// The program builds one sorted list of distinct terms and an FST that maps each term to its
// position there, so both sides can produce the same numbers. Hits, misses and the split parts are
// all drawn from that list before timing starts, and the timed lambdas only read them. The lambdas
// add their results to one shared sum, which keeps the work observable. Times are collected per
// measure, and medians are taken at the end.
constexpr int kReps = 7;
constexpr size_t kTerms = 1'000'000;
constexpr size_t kLookups = 200'000;

// Words from common stems and endings around random letters: shared
// prefixes as a real vocabulary has them.
std::vector<std::string> make_terms(std::mt19937_64& rng) {
  static const char* kStems[] = {"con", "pre", "inter", "un", "re", "trans", "de", "dis", "over", "sub",
                                 "in", "ex", "pro", "com", "anti", "auto", "micro", "multi", "semi", "super"};
  static const char* kEnds[] = {"", "s", "ed", "ing", "er", "tion", "ment", "ness", "ly", "able"};
  // The set drops repeated words, so the loop runs until there are kTerms distinct ones. It also
  // yields them in the sorted order that build_fst and the binary searches depend on.
  std::set<std::string> terms;
  while (terms.size() < kTerms) {
    std::string t = rng() % 4 ? kStems[rng() % std::size(kStems)] : "";
    for (size_t n = 1 + rng() % 8; n > 0; --n) t.push_back(static_cast<char>('a' + rng() % 26));
    t += kEnds[rng() % std::size(kEnds)];
    // A lone letter with no stem and an empty ending has length 1 and is drawn again.
    if (t.size() < 2 || t.size() > 20) continue;
    terms.insert(std::move(t));
  }
  return {terms.begin(), terms.end()};
}

// Terms must come in ascending order without repeats; a refused insert aborts the run. The output
// stored is the position in the list passed in, so for a part it is the position within that part.
Fst build_fst(const std::vector<std::string>& terms) {
  auto b = Builder<BytesWriter>::new_type(BytesWriter()).value();
  for (size_t i = 0; i < terms.size(); ++i) {
    if (!b.insert(terms[i], i)) std::abort();
  }
  return Fst::open(SharedBytes(std::move(b).into_inner().value().take())).value();
}

}  // namespace

int main() {
  // One generator feeds the terms, hits, misses and parts in turn, so an extra draw anywhere
  // changes all the data after it.
  std::mt19937_64 rng(42);
  const std::vector<std::string> terms = make_terms(rng);
  const Fst fst = build_fst(terms);
  const double bytes_per_key = static_cast<double>(fst.as_bytes().size()) / terms.size();
  fmt::print("{} terms, FST {} bytes ({:.2f} bytes per key), {} repetitions\n", terms.size(), fst.as_bytes().size(),
             bytes_per_key, kReps);

  std::vector<std::string> hits, misses;
  for (size_t i = 0; i < kLookups; ++i) hits.push_back(terms[rng() % terms.size()]);
  while (misses.size() < kLookups) {
    std::string t = terms[rng() % terms.size()];
    // Changing one letter of a real term keeps misses close to the vocabulary. The new letter may
    // equal the old one or form another real term, so the search below keeps only absent strings.
    t[rng() % t.size()] = static_cast<char>('a' + rng() % 26);
    if (rng() % 2) t.push_back('q');
    if (!std::binary_search(terms.begin(), terms.end(), t)) misses.push_back(std::move(t));
  }

  // Unions: each term goes to one of n parts.
  const size_t kParts[] = {2, 8, 32};
  std::vector<std::vector<std::vector<std::string>>> parts;
  std::vector<std::vector<Fst>> part_fsts;
  std::vector<double> part_bytes_per_key;
  for (size_t n : kParts) {
    std::vector<std::vector<std::string>> p(n);
    // Walking the terms in order leaves each part sorted, and each term lands in exactly one part.
    // Both union lambdas rely on this.
    for (const auto& t : terms) p[rng() % n].push_back(t);
    std::vector<Fst> fs;
    size_t bytes = 0;
    for (const auto& v : p) {
      fs.push_back(build_fst(v));
      bytes += fs.back().as_bytes().size();
    }
    part_bytes_per_key.push_back(static_cast<double>(bytes) / terms.size());
    parts.push_back(std::move(p));
    part_fsts.push_back(std::move(fs));
  }

  uint64_t sink = 0;
  auto fst_lookups = [&](const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      const auto r = fst.get(k);
      // A hit adds the term's position and a miss adds 1, the same amounts as vec_lookups.
      sink += r && *r ? **r : 1;
    }
  };
  auto vec_lookups = [&](const std::vector<std::string>& keys) {
    for (const auto& k : keys) {
      // lower_bound gives the first term not below k, which may be the end or a larger term, so
      // both are tested, the end first.
      const auto it = std::lower_bound(terms.begin(), terms.end(), k);
      sink += it != terms.end() && *it == k ? static_cast<uint64_t>(it - terms.begin()) : 1;
    }
  };
  auto fst_stream = [&] {
    auto s = fst.range().into_stream();
    while (auto item = s.next().value()) sink += item->key.size() + item->output;
  };
  auto vec_iterate = [&] {
    // The counter reproduces the output the FST stores for each term, so both passes add equal
    // sums.
    uint64_t i = 0;
    for (const auto& t : terms) sink += t.size() + i++;
  };
  auto fst_union = [&](size_t which) {
    std::vector<std::unique_ptr<Streamer>> streams;
    // Reading uses a stream up, so every call makes new ones and their setup counts in the time.
    for (const auto& f : part_fsts[which]) streams.push_back(std::make_unique<Stream>(f.range().into_stream()));
    Union u(std::move(streams));
    while (auto item = u.next().value()) sink += item->key.size() + item->outs.size();
  };
  auto heap_merge = [&](size_t which) {
    // The same work as the union: the smallest key, with every list holding it.
    const auto& lists = parts[which];
    struct Head {
      std::string_view key;
      size_t list;
      size_t pos;
    };
    // priority_queue keeps the largest element on top, so the reversed comparison brings up the
    // smallest key.
    auto greater = [](const Head& a, const Head& b) { return a.key > b.key; };
    std::priority_queue<Head, std::vector<Head>, decltype(greater)> heap(greater);
    for (size_t l = 0; l < lists.size(); ++l) {
      if (!lists[l].empty()) heap.push({lists[l][0], l, 0});
    }
    while (!heap.empty()) {
      // The head is copied because pop ends the life of the reference top returns.
      const Head h = heap.top();
      heap.pop();
      sink += h.key.size() + 1;
      // Only the popped list advances, so the heap holds at most one head per list.
      if (h.pos + 1 < lists[h.list].size()) heap.push({lists[h.list][h.pos + 1], h.list, h.pos + 1});
    }
  };

  struct Measure {
    std::string name;
    double ops;
    std::vector<double> zelkor, baseline;
    double bytes_per_key;
  };
  // The order matters: the timing loop addresses these three as 0 to 2 and the unions from 3, so
  // "union of 8" is entry 4.
  std::vector<Measure> measures = {{"get hit", double(kLookups), {}, {}, bytes_per_key},
                                   {"get miss", double(kLookups), {}, {}, bytes_per_key},
                                   {"stream", double(terms.size()), {}, {}, bytes_per_key}};
  for (size_t i = 0; i < std::size(kParts); ++i) {
    measures.push_back({fmt::format("union of {}", kParts[i]), double(terms.size()), {}, {}, part_bytes_per_key[i]});
  }
  for (int r = 0; r < kReps; ++r) {
    measures[0].zelkor.push_back(time_it([&] { fst_lookups(hits); }));
    measures[0].baseline.push_back(time_it([&] { vec_lookups(hits); }));
    measures[1].zelkor.push_back(time_it([&] { fst_lookups(misses); }));
    measures[1].baseline.push_back(time_it([&] { vec_lookups(misses); }));
    measures[2].zelkor.push_back(time_it(fst_stream));
    measures[2].baseline.push_back(time_it(vec_iterate));
    for (size_t i = 0; i < std::size(kParts); ++i) {
      measures[3 + i].zelkor.push_back(time_it([&] { fst_union(i); }));
      measures[3 + i].baseline.push_back(time_it([&] { heap_merge(i); }));
    }
  }
  for (const auto& m : measures) {
    const double z = median(m.zelkor), b = median(m.baseline);
    // Rates divide operations by the median time. The ratio is baseline time over zelkor time:
    // 0.02 s against 0.05 s gives 0.400, and above 1 zelkor is faster.
    fmt::print("{:<12} zelkor {:>12.0f} /s | sorted vector {:>12.0f} /s | ratio {:.3f} | {:.2f} bytes per key\n",
               m.name, m.ops / z, m.ops / b, b / z, m.bytes_per_key);
  }
  // Reading the sum here stops the compiler from discarding the timed work.
  if (sink == 42) fmt::print("\n");
  return 0;
}
