#pragma once
// The text benchmarks' corpus: 100,000 documents of 100 tokens drawn
// Zipf(1.0) from a 50,000-word vocabulary ("w0", "w1", ...), and 1,000
// queries of each of 1, 2 and 4 words, one per line in corpus.txt and
// queries.txt. Generated once with a fixed seed, so that every benchmark and
// every peer reads the same texts; recipe.txt says how they were made.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::bench {

inline constexpr size_t kCorpusDocs = 100'000;
inline constexpr size_t kCorpusDocLen = 100;
inline constexpr size_t kCorpusVocab = 50'000;
inline constexpr size_t kCorpusQueries = 1'000;  // of each length

// What generate_corpus writes; files made by another recipe are made anew.
inline constexpr std::string_view kCorpusRecipe =
    "corpus 100000 x 100 Zipf(1.0) over 50000 words; queries 1000 x {1,2,4} words of log-uniform rank 10..5009; "
    "seed 20261212\n";

inline std::string corpus_word(size_t rank) { return "w" + std::to_string(rank); }

// Writes corpus.txt and queries.txt into `dir` unless both are there from
// this recipe. Each file is written aside and renamed, and the recipe last,
// so an interrupted run leaves nothing a later one would take as complete.
inline void generate_corpus(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (fs::exists(dir / "corpus.txt") && fs::exists(dir / "queries.txt") && fs::exists(dir / "recipe.txt")) {
    std::ifstream in(dir / "recipe.txt");
    const std::string recipe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (recipe == kCorpusRecipe) return;
  }
  fs::create_directories(dir);
  fs::remove(dir / "recipe.txt");
  std::mt19937_64 rng(20261212);
  std::vector<double> cdf(kCorpusVocab);
  double sum = 0;
  for (size_t i = 0; i < kCorpusVocab; ++i) cdf[i] = sum += 1.0 / static_cast<double>(i + 1);
  auto draw = [&] {
    const double u = std::uniform_real_distribution<double>(0, sum)(rng);
    return static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  };
  {
    std::ofstream corpus(dir / "corpus.txt.tmp");
    for (size_t d = 0; d < kCorpusDocs; ++d) {
      for (size_t t = 0; t < kCorpusDocLen; ++t) corpus << (t ? " " : "") << corpus_word(draw());
      corpus << '\n';
    }
  }
  // Query words of ranks 10 to 5009, log-uniform: from words in over half the
  // documents to words in a few dozen, so that unions range from huge to
  // small and most AND queries of 2 words and some of 4 still match.
  {
    std::ofstream queries(dir / "queries.txt.tmp");
    std::uniform_real_distribution<double> log_rank(std::log(10.0), std::log(5010.0));
    for (size_t len : {1, 2, 4}) {
      for (size_t q = 0; q < kCorpusQueries; ++q) {
        for (size_t t = 0; t < len; ++t) {
          queries << (t ? " " : "") << corpus_word(std::min<size_t>(5009, static_cast<size_t>(std::exp(log_rank(rng)))));
        }
        queries << '\n';
      }
    }
  }
  fs::rename(dir / "corpus.txt.tmp", dir / "corpus.txt");
  fs::rename(dir / "queries.txt.tmp", dir / "queries.txt");
  std::ofstream(dir / "recipe.txt") << kCorpusRecipe;
}

}  // namespace zelkor::bench
