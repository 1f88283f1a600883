// find_similar in every fusion mode, over a store opened with its indexes as
// the Python class opens it, on a corpus written by bench_e2e_fusion.py:
//   bench_e2e_fusion CORPUS_DIR N WV WT
// CORPUS_DIR holds "types", "texts", "queries" and "common" (one per line)
// and "vectors" and "query_vectors" (384 little-endian floats per row). The
// first N objects are remembered one by one (type, {"body", "i"}, the
// embedding), the indexes waited for, then each query runs once per mode:
// text, vector, rrf and weighted with the texts of "queries", and
// text_common and rrf_common with the first line of "common" (a word most
// objects hold) as every query's text.
// Prints one line per mode: "times MODE ms ms ...", for the fused modes
// that closed early one "depth MODE v t v t ..." (per such query the
// positions read in the vector and the text half when the search closed),
// then one per mode and query "ids MODE i i ..." (the corpus rows found),
// for the driver. ZELKOR_FUSION_MODES=rrf,weighted runs only those modes;
// "searching" on stderr marks the end of the load (for a profiler to
// attach).

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e_store.h"
#include "index/quarlen_text_index.h"
#include "kernel/similarity_internal.h"

namespace fs = std::filesystem;
using namespace zelkor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDim = 384;
constexpr uint64_t kK = 10;

[[noreturn]] void die(const std::string& what) { bench::die("bench_e2e_fusion", what); }

template <class T>
T must(model::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

void must(model::Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  if (!in) die("cannot read " + file.string());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<float> floats_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die("cannot read " + file.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> row(const std::vector<float>& rows, size_t i) {
  return {rows.begin() + static_cast<std::ptrdiff_t>(i * kDim), rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDim)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: bench_e2e_fusion CORPUS_DIR N WV WT");
  const fs::path corpus = argv[1];
  const size_t n = std::stoul(argv[2]);
  const float wv = std::stof(argv[3]);
  const float wt = std::stof(argv[4]);
  const auto types = lines_of(corpus / "types");
  const auto texts = lines_of(corpus / "texts");
  const auto queries = lines_of(corpus / "queries");
  const auto common = lines_of(corpus / "common");
  const auto vectors = floats_of(corpus / "vectors");
  const auto query_vectors = floats_of(corpus / "query_vectors");
  if (types.size() < n || texts.size() < n || vectors.size() < n * kDim || query_vectors.size() < queries.size() * kDim)
    die("corpus smaller than asked");
  if (common.empty()) die("no common word");

  const fs::path dir = fs::path(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                       fmt::format("zelkor-bench-fusion-{}-{}", n, ::getpid());
  {
    bench::E2eStore store("bench_e2e_fusion", dir, must(index::QuarlenTextIndex::make(), "text index"));
    const kernel::Kernel& k = *store.kernel;
    const auto& maintainer = store.maintainer;
    const kernel::Subject subject = kernel::Subject::create("bench");
    std::map<model::KOID, size_t> row_of;
    for (size_t i = 0; i < n; ++i) {
      kernel::RememberRequest req;
      req.context = kernel::KnowledgeContext::from(subject);
      req.metadata.type_name = types[i];
      req.properties = {{"body", model::Value::text(texts[i])}, {"i", model::Value::integer(static_cast<int64_t>(i))}};
      model::SemanticBlock semantic;
      semantic.embedding = row(vectors, i);
      req.semantic = std::move(semantic);
      row_of[must(k.remember(std::move(req)), "remember").koid] = i;
    }
    must(maintainer->wait_caught_up(k, std::chrono::minutes(10)), "wait_caught_up");

    const std::vector<std::pair<std::string, kernel::SimilarityFusion>> modes = {
        {"text", kernel::SimilarityFusion::text_only()},
        {"vector", kernel::SimilarityFusion::vector_only()},
        {"rrf", kernel::SimilarityFusion::rrf(60)},
        {"weighted", kernel::SimilarityFusion::weighted(wv, wt)},
        {"text_common", kernel::SimilarityFusion::text_only()},
        {"rrf_common", kernel::SimilarityFusion::rrf(60)}};
    const char* only = std::getenv("ZELKOR_FUSION_MODES");
    fmt::print(stderr, "searching\n");
    std::fflush(stderr);
    std::vector<std::string> found;
    for (const auto& [name, fusion] : modes) {
      if (only && ("," + std::string(only) + ",").find("," + name + ",") == std::string::npos) continue;
      const bool on_common = name.ends_with("_common");
      std::string times = "times " + name;
      std::string depth = "depth " + name;
      for (size_t q = 0; q < queries.size(); ++q) {
        kernel::SimilarityQuery sq;
        sq.context = kernel::KnowledgeContext::from(subject);
        if (name != "vector") sq.text = on_common ? common.front() : queries[q];
        if (!name.starts_with("text")) sq.vector = row(query_vectors, q);
        sq.k = kK;
        sq.fusion = fusion;
        namespace sim = kernel::similarity;
        const uint64_t closed = sim::threshold_closes.load();
        const uint64_t read_v = sim::threshold_read[0].load();
        const uint64_t read_t = sim::threshold_read[1].load();
        const auto t0 = Clock::now();
        auto hits = must(k.find_similar(std::move(sq)), "find_similar");
        times += fmt::format(" {:.4f}", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (sim::threshold_closes.load() != closed) {
          depth += fmt::format(" {} {}", sim::threshold_read[0].load() - read_v, sim::threshold_read[1].load() - read_t);
        }
        std::string ids = "ids " + name;
        for (const auto& h : hits) ids += fmt::format(" {}", row_of.at(h.ko.koid));
        found.push_back(std::move(ids));
      }
      fmt::print("{}\n", times);
      if (depth.find(' ', 6) != std::string::npos) fmt::print("{}\n", depth);
    }
    for (const auto& line : found) fmt::print("{}\n", line);
  }
  return 0;
}
