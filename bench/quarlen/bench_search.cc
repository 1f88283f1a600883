// Boolean search benchmark, the C++ engines: zelkor's text engine driven
// directly, and Xapian (when built with it) in the same program so that no
// interpreter loop enters its figures. bench/quarlen/bench_search.py runs
// this program once per engine beside the Lucene harness and SQLite FTS5,
// the engines taking turns, and prints the summary lines.
//
//   bench_search WORK generate   writes WORK/corpus.txt and WORK/queries.txt
//                                once (corpus.h): 100,000 documents of 100
//                                tokens drawn Zipf(1.0) from 50,000 words,
//                                1,000 queries of each of 1, 2 and 4 terms
//   bench_search WORK ENGINE     ENGINE zelkor or xapian; then reads one
//                                command a line on stdin and answers one
//                                JSON line on stdout:
//     index        indexes the corpus afresh: {"docs_per_sec", "bytes_per_doc"},
//                  zelkor adding "segments" and "line_store_bytes_per_doc"
//     search       every query once, OR then AND, top 10:
//                  {"OR 1": [p50 us, p99 us], ...}
//     top10 PATH   writes the top 10 of every query (OR queries, then AND),
//                  as corpus line numbers, one query a line
//     repeat OP N T  the queries of one kind (OR or AND of N terms) T times
//                  over, for a profiler: {"seconds"}
//     wand         (zelkor) WAND against the exhaustive union over the OR
//                  queries of 2 and 4 terms: {"2": [same top-10 sets,
//                  wand s, union s, same up to rounding], ...}
//
// zelkor indexes through the index writer: every document in corpus order,
// one commit, then the merges the writer's default policy starts are waited
// for (all inside the indexing time). Its worker has the same memory budget
// as Lucene's RAM buffer, 64,000,000 bytes, enough for each to hold the
// corpus in one segment (with the writer's default 15,000,000 bytes zelkor
// leaves five segments where Lucene leaves two: its in-memory postings are
// larger). Its schema also stores each document's
// corpus line number, since the writer names segments at random and merges
// reorder them; the line numbers are read back once when the index is
// opened, and their doc store is left out of the index bytes. Xapian
// indexes without positions (zelkor records frequencies only) and scores with
// BM25 at k1 1.2 and b 0.75. A query's time includes building its query.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/collector/top_n_computer.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/query/boolean_query.h"
#include "quarlen/query/term_query.h"
#include "corpus.h"

#if ZELKOR_HAVE_XAPIAN
#include <xapian.h>
#endif

namespace {

using namespace zelkor::quarlen;
namespace bench = zelkor::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kDocs = bench::kCorpusDocs;
constexpr size_t kQueries = bench::kCorpusQueries;  // of each length
constexpr std::array<size_t, 3> kLengths{1, 2, 4};
constexpr size_t kTopK = 10;
// The indexing memory budget, the same as the Lucene harness's RAM buffer.
constexpr size_t kWriterBudget = 64'000'000;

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

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file() ? e.file_size() : 0;
  return n;
}

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_search: {}\n", what);
  std::exit(1);
}

void check(Result<void> r, const char* what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error().to_string()));
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

// One engine under test: builds its index from the corpus and answers top-10
// queries with corpus line numbers.
class Engine {
 public:
  virtual ~Engine() = default;
  // Indexes the corpus into a fresh folder; returns the seconds taken.
  virtual double index(const std::vector<std::string>& docs) = 0;
  virtual uint64_t index_bytes() const = 0;
  // Opens the index just built for searching.
  virtual void open() = 0;
  virtual std::vector<uint32_t> top10(const std::vector<std::string>& words, bool all) = 0;
};

const Field kBody(0);
const Field kLine(1);

Schema bench_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, true, "default"};
  (void)b.add_field({"body", FieldType::str(body)});
  NumericOptions line;
  line.stored = true;
  (void)b.add_field({"line", FieldType::u64(line)});
  return b.build();
}

// The line number a document stores, its only stored value.
std::optional<uint64_t> stored_line(const CompactDoc& doc) {
  const auto values = doc.field_values();
  if (values.size() != 1 || values[0].first != kLine) return std::nullopt;
  const ValueView view = Value(values[0].second).as_value();
  const auto* leaf = std::get_if<ReferenceValueLeaf>(&view);
  if (leaf == nullptr || !std::holds_alternative<uint64_t>(*leaf)) return std::nullopt;
  return std::get<uint64_t>(*leaf);
}

query::BooleanQuery make_query(const std::vector<std::string>& words, bool all) {
  std::vector<std::pair<query::Occur, query::BoxedQuery>> clauses;
  for (const auto& w : words) {
    clauses.emplace_back(all ? query::Occur::Required : query::Occur::Optional,
                         std::make_unique<query::TermQuery>(Term::from_field_text(kBody, w), IndexRecordOption::WithFreqs));
  }
  return query::BooleanQuery(std::move(clauses));
}

class ZelkorEngine final : public Engine {
 public:
  explicit ZelkorEngine(fs::path folder) : folder_(std::move(folder)) {}

  double index(const std::vector<std::string>& docs) override {
    searcher_.reset();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    auto dir = MmapDirectory::open(folder_);
    if (!dir) fail("open the index folder");
    const auto t0 = Clock::now();
    Index index = must(IndexBuilder().schema(bench_schema()).create(dir->box_clone()), "create");
    {
      auto writer = must(indexer::writer_with_memory_budget(index, kWriterBudget), "writer");
      for (size_t line = 0; line < docs.size(); ++line) {
        CompactDoc doc;
        check(doc.append_field_value(kBody, ReferenceValueLeaf(std::string_view(docs[line]))), "body");
        check(doc.append_field_value(kLine, ReferenceValueLeaf(uint64_t{line})), "line");
        (void)must(writer.add_document(std::move(doc)), "add");
      }
      (void)must(writer.commit(), "commit");
      writer.segment_updater().wait_merging_threads();
      segments_ = writer.segment_updater().load_meta()->segments.size();
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // The index without the doc store, which holds only the line numbers.
  uint64_t index_bytes() const override { return folder_bytes(folder_) - store_bytes(); }
  uint64_t store_bytes() const {
    uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(folder_)) n += e.path().extension() == ".store" ? e.file_size() : 0;
    return n;
  }
  size_t segments() const { return segments_; }

  void open() override {
    auto dir = MmapDirectory::open(folder_);
    if (!dir) fail("open the index folder");
    Index index = must(Index::open(dir->box_clone()), "open");
    auto reader = must(collector::reader_builder(index).reload_policy(collector::ReloadPolicy::Manual).try_into(), "reader");
    searcher_ = std::make_unique<collector::Searcher>(reader.searcher());
    // Corpus line number of every document, from the doc store.
    line_of_.clear();
    const auto& readers = searcher_->segment_readers();
    for (uint32_t ord = 0; ord < readers.size(); ++ord) {
      std::vector<uint32_t> lines(readers[ord].max_doc());
      for (DocId d = 0; d < lines.size(); ++d) {
        const CompactDoc doc = must(searcher_->doc(DocAddress{ord, d}), "stored line");
        const std::optional<uint64_t> line = stored_line(doc);
        if (!line || *line >= kDocs) fail("a document without its line number");
        lines[d] = static_cast<uint32_t>(*line);
      }
      line_of_.push_back(std::move(lines));
    }
  }

  std::vector<uint32_t> top10(const std::vector<std::string>& words, bool all) override {
    return lines(scored_top10(words, all));
  }

  std::vector<collector::ScoredAddress> scored_top10(const std::vector<std::string>& words, bool all) {
    const auto bq = make_query(words, all);
    return must(searcher_->search(bq, collector::TopBySortKeyCollector(0, kTopK)), "search");
  }

  // The top 10 through the exhaustive union: every matching document scored;
  // best first, as the searcher returns them.
  std::vector<collector::ScoredAddress> exhaustive_top10(const std::vector<std::string>& words) {
    const auto bq = make_query(words, false);
    auto weight = must(bq.weight(query::ScoringMode::enabled(searcher_->schema(), *searcher_)), "weight");
    collector::TopNComputer<DocAddress> top(kTopK);
    for (uint32_t ord = 0; ord < searcher_->segment_readers().size(); ++ord) {
      auto scorer = must(weight->scorer(searcher_->segment_readers()[ord], 1.0f), "scorer");
      for (DocId d = scorer->doc(); d != TERMINATED; d = scorer->advance()) top.push(scorer->score(), DocAddress{ord, d});
    }
    std::vector<collector::ScoredAddress> hits;
    for (const auto& v : std::move(top).into_vec()) hits.push_back({v.score, v.doc});
    std::sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.score > y.score; });
    return hits;
  }

  // Corpus line numbers of the hits.
  std::vector<uint32_t> lines(const std::vector<collector::ScoredAddress>& hits) const {
    std::vector<uint32_t> out;
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back(line_of_[h.doc.segment_ord][h.doc.doc_id]);
    return out;
  }

 private:
  fs::path folder_;
  std::unique_ptr<collector::Searcher> searcher_;
  std::vector<std::vector<uint32_t>> line_of_;  // by segment ordinal, then doc id
  size_t segments_ = 0;
};

#if ZELKOR_HAVE_XAPIAN
class XapianEngine final : public Engine {
 public:
  explicit XapianEngine(fs::path folder) : folder_(std::move(folder)) {}

  double index(const std::vector<std::string>& docs) override {
    enquire_.reset();
    db_.reset();
    fs::remove_all(folder_);
    const auto t0 = Clock::now();
    Xapian::WritableDatabase db(folder_.string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator terms;
    for (const auto& text : docs) {
      Xapian::Document doc;
      terms.set_document(doc);
      terms.index_text_without_positions(text);
      db.add_document(doc);
    }
    db.commit();
    db.close();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  uint64_t index_bytes() const override { return folder_bytes(folder_); }

  void open() override {
    db_ = std::make_unique<Xapian::Database>(folder_.string());
    enquire_ = std::make_unique<Xapian::Enquire>(*db_);
    enquire_->set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  }

  std::vector<uint32_t> top10(const std::vector<std::string>& words, bool all) override {
    enquire_->set_query(Xapian::Query(all ? Xapian::Query::OP_AND : Xapian::Query::OP_OR, words.begin(), words.end()));
    const Xapian::MSet hits = enquire_->get_mset(0, kTopK);
    std::vector<uint32_t> out;
    for (auto it = hits.begin(); it != hits.end(); ++it) out.push_back(*it - 1);
    return out;
  }

 private:
  fs::path folder_;
  std::unique_ptr<Xapian::Database> db_;
  std::unique_ptr<Xapian::Enquire> enquire_;
};
#endif

std::string json_pair(double a, double b) { return fmt::format("[{:.3f}, {:.3f}]", a, b); }

// Every query once, OR then AND: p50 and p99 latency in microseconds.
std::string run_search(Engine& engine, const std::vector<std::string>& queries) {
  engine.open();
  std::string out = "{";
  for (bool all : {false, true}) {
    for (size_t len_i = 0; len_i < kLengths.size(); ++len_i) {
      std::vector<double> lat;
      lat.reserve(kQueries);
      for (size_t q = 0; q < kQueries; ++q) {
        const auto words = split(queries[len_i * kQueries + q]);
        const auto t0 = Clock::now();
        const auto hits = engine.top10(words, all);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (hits.size() > kTopK) fail("more than 10 hits");
      }
      out += fmt::format("{}\"{} {}\": {}", out.size() > 1 ? ", " : "", all ? "AND" : "OR", kLengths[len_i],
                         json_pair(percentile(lat, 0.50), percentile(lat, 0.99)));
    }
  }
  return out + "}";
}

void write_top10(Engine& engine, const std::vector<std::string>& queries, const fs::path& path) {
  std::ofstream out(path);
  for (bool all : {false, true}) {
    for (const auto& q : queries) {
      const auto hits = engine.top10(split(q), all);
      for (size_t i = 0; i < hits.size(); ++i) out << (i ? " " : "") << hits[i];
      out << '\n';
    }
  }
}

// Whether two top-10 lists agree up to f32 rounding: the same scores rank by
// rank within a relative 1e-6, since sums of three or more terms are added in
// an order that depends on the postings, so tied documents may swap places.
bool same_within_rounding(const std::vector<collector::ScoredAddress>& a, const std::vector<collector::ScoredAddress>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::fabs(a[i].score - b[i].score) > 1e-6f * std::fabs(b[i].score)) return false;
  }
  return true;
}

// WAND against the exhaustive union over the OR queries of 2 and 4 terms:
// how many queries give the same top-10 set, how many agree up to rounding,
// and the seconds each takes.
std::string run_wand(ZelkorEngine& engine, const std::vector<std::string>& queries) {
  std::string out = "{";
  for (size_t len_i : {1, 2}) {
    double tw = 0, tf = 0;
    size_t same = 0, close = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      const auto words = split(queries[len_i * kQueries + q]);
      auto t0 = Clock::now();
      const auto a = engine.scored_top10(words, false);
      tw += std::chrono::duration<double>(Clock::now() - t0).count();
      t0 = Clock::now();
      const auto b = engine.exhaustive_top10(words);
      tf += std::chrono::duration<double>(Clock::now() - t0).count();
      auto la = engine.lines(a), lb = engine.lines(b);
      std::sort(la.begin(), la.end());
      std::sort(lb.begin(), lb.end());
      same += la == lb ? 1 : 0;
      close += la == lb || same_within_rounding(a, b) ? 1 : 0;
    }
    out += fmt::format("{}\"{}\": [{}, {:.6f}, {:.6f}, {}]", out.size() > 1 ? ", " : "", kLengths[len_i], same, tw, tf,
                       close);
  }
  return out + "}";
}

int serve(const fs::path& work, std::unique_ptr<Engine> engine) {
  const std::vector<std::string> docs = read_lines(work / "corpus.txt");
  const std::vector<std::string> queries = read_lines(work / "queries.txt");
  if (docs.size() != kDocs || queries.size() != kQueries * kLengths.size()) fail("corpus.txt or queries.txt incomplete");
  bool opened = false;
  for (std::string line; std::getline(std::cin, line);) {
    std::string reply;
    if (line == "index") {
      const double secs = engine->index(docs);
      opened = false;
      const double n = static_cast<double>(docs.size());
      std::string extra;
      if (const auto* z = dynamic_cast<const ZelkorEngine*>(engine.get())) {
        extra = fmt::format(", \"segments\": {}, \"line_store_bytes_per_doc\": {:.2f}", z->segments(),
                            static_cast<double>(z->store_bytes()) / n);
      }
      reply = fmt::format("{{\"docs_per_sec\": {:.1f}, \"bytes_per_doc\": {:.2f}{}}}", n / secs,
                          static_cast<double>(engine->index_bytes()) / n, extra);
    } else if (line == "search") {
      reply = run_search(*engine, queries);
      opened = true;
    } else if (line.starts_with("top10 ")) {
      if (!opened) engine->open();
      opened = true;
      write_top10(*engine, queries, line.substr(6));
      reply = "{}";
    } else if (line.starts_with("repeat ")) {
      // repeat OR|AND LENGTH TIMES: one kind's queries over and over, for a
      // profiler; answers the total seconds.
      std::istringstream args(line.substr(7));
      std::string op;
      size_t length = 0, times = 0;
      args >> op >> length >> times;
      const auto len_i = static_cast<size_t>(std::find(kLengths.begin(), kLengths.end(), length) - kLengths.begin());
      if (len_i == kLengths.size() || (op != "OR" && op != "AND")) fail("repeat OR|AND 1|2|4 TIMES");
      if (!opened) engine->open();
      opened = true;
      const auto t0 = Clock::now();
      for (size_t t = 0; t < times; ++t) {
        for (size_t q = 0; q < kQueries; ++q) (void)engine->top10(split(queries[len_i * kQueries + q]), op == "AND");
      }
      reply = fmt::format("{{\"seconds\": {:.6f}}}", std::chrono::duration<double>(Clock::now() - t0).count());
    } else if (line == "wand") {
      auto* z = dynamic_cast<ZelkorEngine*>(engine.get());
      if (z == nullptr) fail("wand is zelkor's own measure");
      if (!opened) engine->open();
      opened = true;
      reply = run_wand(*z, queries);
    } else {
      fail("unknown command: " + line);
    }
    fmt::print("{}\n", reply);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: bench_search WORK generate|zelkor|xapian (normally run by bench_search.py)\n");
    return 2;
  }
  const fs::path work(argv[1]);
  const std::string engine = argv[2];
  if (engine == "generate") {
    bench::generate_corpus(work);
    return 0;
  }
  if (engine == "zelkor") return serve(work, std::make_unique<ZelkorEngine>(work / "zelkor-index"));
#if ZELKOR_HAVE_XAPIAN
  if (engine == "xapian") {
    try {
      return serve(work, std::make_unique<XapianEngine>(work / "xapian-index"));
    } catch (const Xapian::Error& e) {
      fail("xapian: " + e.get_description());
    }
  }
#else
  if (engine == "xapian") {
    fmt::print(stderr, "bench_search: built without Xapian (bench/install-peers installs libxapian-dev)\n");
    return 3;
  }
#endif
  fmt::print(stderr, "bench_search: unknown engine {}\n", engine);
  return 2;
}
