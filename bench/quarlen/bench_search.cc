// Boolean search benchmark of the text engine: bulk indexing through the
// segment writer (15,000,000-byte budget per segment, then meta.json), top-10
// latency of OR and AND queries of 1, 2 and 4 terms, and block-max WAND
// against the exhaustive union of the same OR queries (identical top-10 sets
// required, speed-up reported).
//
// Corpus: 100,000 documents of 100 tokens drawn Zipf(1.0) from a 50,000-word
// vocabulary, and 1,000 queries of each length, generated once with a fixed
// seed into corpus.txt / queries.txt under the work folder (argv[1], default
// ./bench-search-data) so that peer engines can read the same files.
// Figures are medians over kReps repetitions.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/collector/top_n_computer.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/index/metas.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/query/term_query.h"
#include "corpus.h"

namespace {

using namespace zelkor::quarlen;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kReps = 5;
constexpr size_t kQueries = zelkor::bench::kCorpusQueries;
constexpr size_t kBudget = 15'000'000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const Field kBody(0);

Schema bench_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, true, "default"};
  (void)b.add_field({"body", FieldType::str(body)});
  return b.build();
}

void check(Result<void> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

// Indexes the corpus into a fresh folder; returns the seconds taken.
double index_corpus(const fs::path& folder, const std::vector<std::string>& docs) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto dir = MmapDirectory::open(folder);
  if (!dir) std::exit(1);
  const auto t0 = Clock::now();
  Index index = must(IndexBuilder().schema(bench_schema()).create(dir->box_clone()), "create");
  std::vector<SegmentMeta> metas;
  uint64_t opstamp = 0;
  size_t next = 0;
  uint32_t seg_no = 0;
  while (next < docs.size()) {
    std::array<uint8_t, 16> id{};
    id[0] = static_cast<uint8_t>(++seg_no >> 8);
    id[1] = static_cast<uint8_t>(seg_no);
    id[15] = 0xbe;
    Segment segment = index.segment(index.inventory().track(InnerSegmentMeta{SegmentId::from_bytes(id), 0, {}}));
    auto w = must(indexer::SegmentWriter::for_segment(kBudget, segment), "segment writer");
    uint32_t n = 0;
    while (next < docs.size() && w.mem_usage() < kBudget * 9 / 10) {
      CompactDoc doc;
      (void)doc.append_field_value(kBody, ReferenceValueLeaf(std::string_view(docs[next++])));
      check(w.add_document(++opstamp, doc), "add");
      ++n;
    }
    must(std::move(w).finalize(), "finalize");
    metas.push_back(segment.meta().with_max_doc(n));
  }
  IndexMeta meta = IndexMeta::with_schema(index.schema(), index.settings());
  meta.segments = metas;
  meta.opstamp = ++opstamp;
  check(save_metas(meta, index.directory()), "save_metas");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? e.file_size() : 0;
  return n;
}

query::BooleanQuery make_query(const std::vector<std::string>& words, bool all) {
  std::vector<std::pair<query::Occur, query::BoxedQuery>> clauses;
  for (const auto& w : words) {
    clauses.emplace_back(all ? query::Occur::Required : query::Occur::Optional,
                         std::make_unique<query::TermQuery>(Term::from_field_text(kBody, w), IndexRecordOption::WithFreqs));
  }
  return query::BooleanQuery(std::move(clauses));
}

// Top 10 through the exhaustive union: every matching document scored.
std::vector<collector::ScoredAddress> exhaustive_top10(const collector::Searcher& s, const query::Query& q) {
  auto weight = must(q.weight(query::ScoringMode::enabled(s.schema(), s)), "weight");
  collector::TopNComputer<DocAddress> top(10);
  for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
    auto scorer = must(weight->scorer(s.segment_readers()[ord], 1.0f), "scorer");
    for (DocId d = scorer->doc(); d != TERMINATED; d = scorer->advance()) top.push(scorer->score(), DocAddress{ord, d});
  }
  std::vector<collector::ScoredAddress> out;
  for (const auto& v : std::move(top).into_vec()) out.push_back({v.score, v.doc});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("bench-search-data");
  zelkor::bench::generate_corpus(work);
  const std::vector<std::string> docs = read_lines(work / "corpus.txt");
  const std::vector<std::string> queries = read_lines(work / "queries.txt");

  std::vector<double> index_secs;
  for (int r = 0; r < kReps; ++r) index_secs.push_back(index_corpus(work / "zelkor-index", docs));
  const double docs_per_sec = static_cast<double>(docs.size()) / median(index_secs);
  const double bytes_per_doc = static_cast<double>(folder_bytes(work / "zelkor-index")) / static_cast<double>(docs.size());
  fmt::print("indexing docs/s: zelkor {:.0f}\n", docs_per_sec);
  fmt::print("index bytes/doc: zelkor {:.1f}\n", bytes_per_doc);

  auto dir = MmapDirectory::open(work / "zelkor-index");
  if (!dir) return 1;
  Index index = must(Index::open(dir->box_clone()), "open");
  auto reader = must(collector::reader_builder(index).reload_policy(collector::ReloadPolicy::Manual).try_into(), "reader");
  const collector::Searcher searcher = reader.searcher();

  for (bool all : {false, true}) {
    for (size_t len_i = 0; len_i < 3; ++len_i) {
      const size_t len = std::array<size_t, 3>{1, 2, 4}[len_i];
      std::vector<double> p50s, p99s;
      for (int r = 0; r < kReps; ++r) {
        std::vector<double> lat;
        for (size_t q = 0; q < kQueries; ++q) {
          const auto bq = make_query(split(queries[len_i * kQueries + q]), all);
          const auto t0 = Clock::now();
          auto hits = must(searcher.search(bq, collector::TopBySortKeyCollector(0, 10)), "search");
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (hits.size() > 10) return 1;
        }
        p50s.push_back(percentile(lat, 0.50));
        p99s.push_back(percentile(lat, 0.99));
      }
      fmt::print("top-10 {} {} terms p50 us: zelkor {:.1f}\n", all ? "AND" : "OR", len, median(p50s));
      fmt::print("top-10 {} {} terms p99 us: zelkor {:.1f}\n", all ? "AND" : "OR", len, median(p99s));
    }
  }

  // WAND against the exhaustive union, OR queries of 2 and 4 terms.
  for (size_t len_i : {1, 2}) {
    std::vector<double> wand, full;
    size_t same = 0;
    for (int r = 0; r < kReps; ++r) {
      double tw = 0, tf = 0;
      for (size_t q = 0; q < kQueries; ++q) {
        const auto bq = make_query(split(queries[len_i * kQueries + q]), false);
        auto t0 = Clock::now();
        auto a = must(searcher.search(bq, collector::TopBySortKeyCollector(0, 10)), "search");
        tw += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        auto b = exhaustive_top10(searcher, bq);
        tf += std::chrono::duration<double>(Clock::now() - t0).count();
        if (r == 0) {
          auto key = [](const auto& v) {
            std::vector<std::pair<uint32_t, DocId>> k;
            for (const auto& h : v) k.push_back({h.doc.segment_ord, h.doc.doc_id});
            std::sort(k.begin(), k.end());
            return k;
          };
          same += key(a) == key(b) ? 1 : 0;
        }
      }
      wand.push_back(tw);
      full.push_back(tf);
    }
    const size_t len = len_i == 1 ? 2 : 4;
    fmt::print("WAND vs exhaustive union, OR {} terms: identical top-10 sets {}/{}, speed-up {:.2f}x\n", len, same,
               kQueries, median(full) / median(wand));
  }
  return 0;
}
