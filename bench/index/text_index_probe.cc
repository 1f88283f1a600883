// The text index's own figures for bench/index/bench_text_index.py, which
// runs this program and compares them with its peers:
//
//   text_index_probe CORPUS_DIR WORK_DIR QUERIES
//
// The corpus (bench/quarlen/corpus.h) is written as engine indexes of the
// text index's schema, one document per corpus line with the line number as
// KOID, in 1, 8 and 64 segments of equal size (no merge runs). The
// one-segment index is loaded as the text index (5 times, timed) and
// searched with k = every match and with k = 10 for the first QUERIES
// queries of each length, and scanned for its first 10 hits and for all of
// them; each index is opened
// QUERIES times as a reader per search would be, and its kept searcher is
// taken as often. One line per measure: "measure NAME P50_US P99_US".

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../quarlen/corpus.h"
#include "index/quarlen_text_index.h"
#include "index/quarlen_text_search.h"
#include "model/scoring.h"
#include "quarlen/collector/index_reader.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/index/index.h"
#include "quarlen/index/metas.h"
#include "quarlen/indexer/segment_writer.h"

namespace {

using namespace zelkor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kBudget = 200'000'000;
constexpr size_t kLoads = 5;

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", what, why);
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, std::string_view what) {
  if (!r) fail(what, r.error().to_string());
  return std::move(*r);
}

template <class E>
void check(std::expected<void, E> r, std::string_view what) {
  if (!r) fail(what, r.error().to_string());
}

quarlen::MmapDirectory open_folder(const fs::path& folder) {
  auto dir = quarlen::MmapDirectory::open(folder);
  if (!dir) fail("open folder", folder.string());
  return std::move(*dir);
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

model::KOID koid_of(size_t i) {
  std::string raw(model::KOID::kSize, '\0');
  for (size_t b = 0; b < 8; ++b) raw[15 - b] = static_cast<char>((i >> (8 * b)) & 0xff);
  return *model::KOID::from_raw(raw);
}

// Writes `docs` into a fresh engine index in `folder` as `segments`
// segments of equal size and one meta.json.
void write_index(const fs::path& folder, const std::vector<std::string>& docs, size_t segments) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto dir = open_folder(folder);
  quarlen::Index index = must(quarlen::IndexBuilder().schema(index::text_schema()).create(dir.box_clone()), "create");
  std::vector<quarlen::SegmentMeta> metas;
  uint64_t opstamp = 0;
  const size_t per = (docs.size() + segments - 1) / segments;
  for (size_t s = 0; s < segments; ++s) {
    std::array<uint8_t, 16> id{};
    id[0] = static_cast<uint8_t>((s + 1) >> 8);
    id[1] = static_cast<uint8_t>(s + 1);
    id[15] = 0x37;
    quarlen::Segment segment =
        index.segment(index.inventory().track(quarlen::InnerSegmentMeta{quarlen::SegmentId::from_bytes(id), 0, {}}));
    auto w = must(quarlen::indexer::SegmentWriter::for_segment(kBudget, segment), "segment writer");
    uint32_t n = 0;
    for (size_t i = s * per; i < std::min(docs.size(), (s + 1) * per); ++i, ++n) {
      auto doc = must(index::text_document(koid_of(i), model::tokenize(docs[i])), "document");
      check(w.add_document(++opstamp, doc), "add");
    }
    must(std::move(w).finalize(), "finalize");
    metas.push_back(segment.meta().with_max_doc(n));
  }
  quarlen::IndexMeta meta = quarlen::IndexMeta::with_schema(index.schema(), index.settings());
  meta.segments = metas;
  meta.opstamp = ++opstamp;
  check(quarlen::save_metas(meta, index.directory()), "save meta.json");
}

std::pair<double, double> percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

template <class F>
void measure(std::string_view name, size_t times, F&& f) {
  std::vector<double> lat;
  lat.reserve(times);
  for (size_t i = 0; i < times; ++i) {
    const auto t0 = Clock::now();
    f(i);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const auto [p50, p99] = percentiles(std::move(lat));
  fmt::print("measure {} {:.3f} {:.3f}\n", name, p50, p99);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage", "text_index_probe CORPUS_DIR WORK_DIR QUERIES");
  const fs::path data(argv[1]);
  const fs::path work(argv[2]);
  const size_t queries_per_length = std::strtoul(argv[3], nullptr, 10);
  bench::generate_corpus(data);
  const auto docs = read_lines(data / "corpus.txt");
  const auto queries = read_lines(data / "queries.txt");
  const size_t per_length = queries.size() / 3;
  const size_t n_queries = std::min(per_length, queries_per_length);

  for (size_t segments : {1, 8, 64}) {
    const fs::path folder = work / fmt::format("segments-{}", segments);
    write_index(folder, docs, segments);
    auto dir = open_folder(folder);
    quarlen::Index index = must(quarlen::Index::open(dir.box_clone()), "open index");
    // A reader opened for every search: what each search pays without a kept reader.
    measure(fmt::format("open_per_search_{}", segments), n_queries, [&](size_t) {
      auto reader = must(quarlen::collector::reader_builder(index)
                             .reload_policy(quarlen::collector::ReloadPolicy::Manual)
                             .try_into(),
                         "reader");
      (void)reader.searcher();
    });
    // The kept reader: a search takes the current generation.
    auto kept = must(index::KeptTextSearcher::open(index), "kept searcher");
    measure(fmt::format("open_kept_{}", segments), n_queries, [&](size_t) { (void)kept->searcher(); });
  }

  // Start-up: the one-segment checkpoint loaded whole, each load kept until
  // the end so that no teardown is timed.
  std::vector<std::shared_ptr<index::QuarlenTextIndex>> loaded;
  loaded.reserve(kLoads);
  measure("load", kLoads, [&](size_t) {
    loaded.push_back(must(index::QuarlenTextIndex::load(work / "segments-1"), "load text index"));
  });
  const auto text = loaded.back();
  loaded.clear();
  for (size_t len_i = 0; len_i < 3; ++len_i) {
    const int words = std::array<int, 3>{1, 2, 4}[len_i];
    std::vector<model::TokenSet> sets;
    for (size_t q = 0; q < n_queries; ++q) sets.push_back(model::tokenize(queries[len_i * per_length + q]));
    for (const auto& [suffix, k] : {std::pair<std::string_view, size_t>{"", std::numeric_limits<size_t>::max()},
                                    std::pair<std::string_view, size_t>{"_top10", 10}}) {
      size_t hits = 0;
      measure(fmt::format("search{}_{}", suffix, words), n_queries, [&](size_t q) {
        hits += must(text->search(sets[q], k), "search").size();
      });
      fmt::print(stderr, "search{} of {} words: {} hits per query\n", suffix, words,
                 hits / std::max<size_t>(n_queries, 1));
    }
    // The same hits handed out best first by a scan: its first 10, and
    // every one.
    for (const auto& [suffix, want] : {std::pair<std::string_view, size_t>{"_top10", 10},
                                       std::pair<std::string_view, size_t>{"_all", std::numeric_limits<size_t>::max()}}) {
      size_t hits = 0;
      measure(fmt::format("scan{}_{}", suffix, words), n_queries, [&](size_t q) {
        auto scan = must(text->scan(sets[q]), "scan");
        for (size_t i = 0; i < want; ++i) {
          if (!must(scan->next(), "scan next")) break;
          ++hits;
        }
      });
      fmt::print(stderr, "scan{} of {} words: {} hits per query\n", suffix, words,
                 hits / std::max<size_t>(n_queries, 1));
    }
  }
  fs::remove_all(work);
  return 0;
}
