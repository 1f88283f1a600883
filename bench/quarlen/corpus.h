#pragma once
// The text benchmarks' corpus: 100,000 documents of 100 tokens drawn
// Zipf(1.0) from a 50,000-word vocabulary ("w0", "w1", ...), and 1,000
// queries of each of 1, 2 and 4 words, one per line in corpus.txt and
// queries.txt. Generated once with a fixed seed, so that every benchmark and
// every peer reads the same texts.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zelkor::bench {

inline constexpr size_t kCorpusDocs = 100'000;
inline constexpr size_t kCorpusDocLen = 100;
inline constexpr size_t kCorpusVocab = 50'000;
inline constexpr size_t kCorpusQueries = 1'000;  // of each length

inline std::string corpus_word(size_t rank) { return "w" + std::to_string(rank); }

// Writes corpus.txt and queries.txt into `dir` unless both are there.
inline void generate_corpus(const std::filesystem::path& dir) {
  if (std::filesystem::exists(dir / "corpus.txt") && std::filesystem::exists(dir / "queries.txt")) return;
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(20261212);
  std::vector<double> cdf(kCorpusVocab);
  double sum = 0;
  for (size_t i = 0; i < kCorpusVocab; ++i) cdf[i] = sum += 1.0 / static_cast<double>(i + 1);
  auto draw = [&] {
    const double u = std::uniform_real_distribution<double>(0, sum)(rng);
    return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  };
  std::ofstream corpus(dir / "corpus.txt");
  for (size_t d = 0; d < kCorpusDocs; ++d) {
    for (size_t t = 0; t < kCorpusDocLen; ++t) corpus << (t ? " " : "") << corpus_word(draw());
    corpus << '\n';
  }
  // Query words from the middle of the distribution: frequent enough to
  // match, rare enough to be selective.
  std::ofstream queries(dir / "queries.txt");
  for (size_t len : {1, 2, 4}) {
    for (size_t q = 0; q < kCorpusQueries; ++q) {
      for (size_t t = 0; t < len; ++t) queries << (t ? " " : "") << corpus_word(10 + rng() % 5000);
      queries << '\n';
    }
  }
}

}  // namespace zelkor::bench
