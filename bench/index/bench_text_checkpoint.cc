// The text index's checkpoint write, what a release pays for the text it
// holds, against the same write the literal way (the engine's plain
// writer, the reference the fast one is tested against) and against the
// live index's own indexing of the same documents.
// DOCS documents (2,000 by default) of 14,000 words drawn uniformly from a
// vocabulary of 50,000 words of 2 to 12 letters (about 12,000 distinct
// words, 100 KB of text each: the release benchmark's corpus) go into a
// live index 50 at a time, as the maintainer's batches do; the index is
// then written as a checkpoint RUNS times (3 by default) each way, the two
// ways alternating, each into a fresh directory. Rates are in postings (a
// document's distinct words) per second; the summary gives the medians,
// the fast write's ratio to the literal one and to the live indexing, and
// the fast write's seconds per million postings.
//
//   bench_text_checkpoint [DOCS] [RUNS]

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../support/summary.h"
#include "../support/timing.h"
#include "index/quarlen_text_index.h"

namespace {

using namespace zelkor;
namespace fs = std::filesystem;

constexpr size_t kVocabulary = 50'000;
constexpr size_t kDocWords = 14'000;
constexpr size_t kBatch = 50;

[[noreturn]] void fail(std::string_view what, const model::KError& e) {
  fmt::print(stderr, "{}: {}\n", what, e.to_string());
  std::exit(1);
}

model::KOID koid_of(uint64_t n) {
  model::KOID k;
  const uint64_t ms = 1'700'000'000'000 + n;
  for (int i = 0; i < 6; ++i) k.bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  for (int i = 6; i < 16; ++i) k.bytes[i] = static_cast<uint8_t>(0x5a + i);
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::mt19937_64 rng(97);
  std::vector<std::string> vocabulary;
  for (size_t w = 0; w < kVocabulary; ++w) {
    std::string word(2 + rng() % 11, 'a');
    for (char& c : word) c = static_cast<char>('a' + rng() % 26);
    vocabulary.push_back(std::move(word));
  }

  auto made = index::QuarlenTextIndex::make();
  if (!made) fail("make", made.error());
  auto& text = **made;
  uint64_t postings = 0;
  double live_s = 0;
  for (size_t from = 0; from < docs; from += kBatch) {
    std::vector<std::pair<model::KOID, model::TokenSet>> batch;
    for (size_t n = from; n < std::min(docs, from + kBatch); ++n) {
      model::TokenSet tokens;
      for (size_t i = 0; i < kDocWords; ++i) tokens.insert(vocabulary[rng() % kVocabulary]);
      postings += tokens.size();
      batch.emplace_back(koid_of(n), std::move(tokens));
    }
    live_s += bench::time_it([&] {
      if (auto ok = text.upsert_many(batch); !ok) fail("upsert_many", ok.error());
    });
  }
  fmt::print("{} documents, {} postings, indexed live in {:.2f} s\n", docs, postings, live_s);

  const fs::path root = fs::temp_directory_path() / fmt::format("zelkor-bench-text-checkpoint-{}", ::getpid());
  using Writer = index::QuarlenTextIndex::CheckpointWriter;
  std::vector<double> fast_s, literal_s;
  for (int run = 0; run < runs; ++run) {
    for (const Writer how : {Writer::kFast, Writer::kLiteral}) {
      const fs::path dir = root / fmt::format("run{}", run);
      const double s = bench::time_it([&] {
        if (auto ok = text.checkpoint_with(dir, how); !ok) fail("checkpoint", ok.error());
      });
      (how == Writer::kFast ? fast_s : literal_s).push_back(s);
      fs::remove_all(dir);
    }
    fmt::print("run {}: checkpoint {:.2f} s, literal {:.2f} s\n", run + 1, fast_s.back(), literal_s.back());
  }
  fs::remove_all(root);

  const double mpostings = static_cast<double>(postings) / 1e6;
  std::vector<bench::Line> lines{
      {"checkpoint write",
       "Mpostings/s",
       {{"zelkor", mpostings / bench::median(fast_s)},
        {"literal_checkpoint", mpostings / bench::median(literal_s)},
        {"live_indexing", mpostings / live_s}}},
      {"checkpoint write per Mpostings",
       "s",
       {{"zelkor", bench::median(fast_s) / mpostings}, {"literal_checkpoint", bench::median(literal_s) / mpostings}}},
  };
  bench::print_summary(fmt::format("summary ({} documents, {} postings, median of {} checkpoints each way; ratio = "
                                   "zelkor / other: above 1 is faster for the rate, below 1 for the seconds)",
                                   docs, postings, runs),
                       lines, {32, 11, 4});
  return 0;
}
