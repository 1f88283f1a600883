// find_similar in every fusion mode, over a store opened with its indexes as
// the Python class opens it, on a corpus written by bench_e2e_fusion.py:
//   bench_e2e_fusion CORPUS_DIR N WV WT [DIM]
// CORPUS_DIR holds "types", "texts", "queries" and "common" (one per line)
// and "vectors" and "query_vectors" (DIM little-endian floats per row, 384
// when not given). The first N objects are remembered one by one (type,
// {"body", "i"}, the embedding), the indexes and the training of the
// vector index's buckets waited for, every thread of the process then held
// to one core, the one idle longest (ZELKOR_BENCH_CORES=all leaves them
// free), and each query runs once per mode: text, vector, rrf and weighted
// with the texts of "queries", and
// text_common and rrf_common with the first line of "common" (a word most
// objects hold) as every query's text.
// Prints one line per mode: "times MODE ms ms ...", for the fused modes
// that closed early one "depth MODE v t v t ..." (per such query the
// positions read in the vector and the text half when the search closed),
// for the modes with a vector "codes MODE b b ..." (per query the bytes of
// vector codes the search read),
// then one per mode and query "ids MODE i i ..." (the corpus rows found),
// for the driver. ZELKOR_FUSION_MODES=rrf,weighted runs only those modes;
// "searching" on stderr marks the end of the load and "searched" the end
// of the searches (for a profiler to attach and detach).

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_store.h"
#include "index/quarlen_text_index.h"
#include "kernel/similarity_internal.h"

namespace fs = std::filesystem;
using namespace zelkor;
using Clock = std::chrono::steady_clock;

namespace {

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

std::vector<float> row(const std::vector<float>& rows, size_t dim, size_t i) {
  return {rows.begin() + static_cast<std::ptrdiff_t>(i * dim), rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim)};
}

// Per processor of the machine, the time it has spent idle so far (ticks
// of /proc/stat), by processor number.
std::map<int, uint64_t> idle_ticks() {
  std::ifstream in("/proc/stat");
  std::map<int, uint64_t> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    uint64_t user = 0, nice = 0, system = 0, idle = 0;
    if (fields >> cpu >> user >> nice >> system >> idle) out[cpu] = idle;
  }
  return out;
}

// Holds every thread of the process, and those they start, to one core:
// the searches are measured on one core, whatever threads they would
// spread over. On a shared machine the core idle longest over a moment.
void hold_to_one_core() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("sched_getaffinity failed");
  const auto before = idle_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto after = idle_ticks();
  int cpu = sched_getcpu();
  uint64_t most = 0;
  for (const auto& [c, idle] : after) {
    auto was = before.find(c);
    if (!CPU_ISSET(c, &allowed) || was == before.end() || idle - was->second < most) continue;
    most = idle - was->second;
    cpu = c;
  }
  if (cpu < 0) die("no processor to hold to");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (sched_setaffinity(tid, sizeof one, &one) != 0) die(fmt::format("sched_setaffinity {}", tid));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) die("usage: bench_e2e_fusion CORPUS_DIR N WV WT [DIM]");
  const fs::path corpus = argv[1];
  const size_t n = std::stoul(argv[2]);
  const float wv = std::stof(argv[3]);
  const float wt = std::stof(argv[4]);
  const size_t dim = argc == 6 ? std::stoul(argv[5]) : 384;
  const auto types = lines_of(corpus / "types");
  const auto texts = lines_of(corpus / "texts");
  const auto queries = lines_of(corpus / "queries");
  const auto common = lines_of(corpus / "common");
  const auto vectors = floats_of(corpus / "vectors");
  const auto query_vectors = floats_of(corpus / "query_vectors");
  if (types.size() < n || texts.size() < n || vectors.size() < n * dim || query_vectors.size() < queries.size() * dim)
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
      semantic.embedding = row(vectors, dim, i);
      req.semantic = std::move(semantic);
      row_of[must(k.remember(std::move(req)), "remember").koid] = i;
    }
    must(maintainer->wait_caught_up(k, std::chrono::minutes(10)), "wait_caught_up");
    // Caught up, the maintainer changes nothing more and starts no
    // training; the one it started may still run.
    store.vectors->settle_buckets();
    fmt::print(stderr, "searching\n");
    std::fflush(stderr);
    const char* cores = std::getenv("ZELKOR_BENCH_CORES");
    if (!cores || std::string(cores) != "all") hold_to_one_core();

    const std::vector<std::pair<std::string, kernel::SimilarityFusion>> modes = {
        {"text", kernel::SimilarityFusion::text_only()},
        {"vector", kernel::SimilarityFusion::vector_only()},
        {"rrf", kernel::SimilarityFusion::rrf(60)},
        {"weighted", kernel::SimilarityFusion::weighted(wv, wt)},
        {"text_common", kernel::SimilarityFusion::text_only()},
        {"rrf_common", kernel::SimilarityFusion::rrf(60)}};
    const char* only = std::getenv("ZELKOR_FUSION_MODES");
    const char* repeat_text = std::getenv("ZELKOR_FUSION_REPEAT");
    const int repeat = repeat_text ? std::max(1, std::atoi(repeat_text)) : 1;
    std::vector<std::string> found;
    for (const auto& [name, fusion] : modes) {
      if (only && ("," + std::string(only) + ",").find("," + name + ",") == std::string::npos) continue;
      const bool on_common = name.ends_with("_common");
      std::string times = "times " + name;
      std::string depth = "depth " + name;
      std::string codes = "codes " + name;
      // Query q of this mode.
      auto query = [&](size_t q) {
        kernel::SimilarityQuery sq;
        sq.context = kernel::KnowledgeContext::from(subject);
        if (name != "vector") sq.text = on_common ? common.front() : queries[q];
        if (!name.starts_with("text")) sq.vector = row(query_vectors, dim, q);
        sq.k = kK;
        sq.fusion = fusion;
        return sq;
      };
      // Earlier rounds of ZELKOR_FUSION_REPEAT only give a profiler time.
      for (int round = 1; round < repeat; ++round) {
        for (size_t q = 0; q < queries.size(); ++q) must(k.find_similar(query(q)), "find_similar");
      }
      for (size_t q = 0; q < queries.size(); ++q) {
        kernel::SimilarityQuery sq = query(q);
        const index::SearchCounts& sim = k.search_counts();
        const uint64_t closed = sim.threshold_closes.load();
        const uint64_t read_v = sim.threshold_read[0].load();
        const uint64_t read_t = sim.threshold_read[1].load();
        const uint64_t bytes = store.vectors->code_bytes_read();
        const auto t0 = Clock::now();
        auto hits = must(k.find_similar(std::move(sq)), "find_similar");
        times += fmt::format(" {:.4f}", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!name.starts_with("text")) codes += fmt::format(" {}", store.vectors->code_bytes_read() - bytes);
        if (sim.threshold_closes.load() != closed) {
          depth += fmt::format(" {} {}", sim.threshold_read[0].load() - read_v, sim.threshold_read[1].load() - read_t);
        }
        std::string ids = "ids " + name;
        for (const auto& h : hits) ids += fmt::format(" {}", row_of.at(h.ko.koid));
        found.push_back(std::move(ids));
      }
      fmt::print("{}\n", times);
      if (depth.find(' ', 6) != std::string::npos) fmt::print("{}\n", depth);
      if (!name.starts_with("text")) fmt::print("{}\n", codes);
    }
    fmt::print(stderr, "searched\n");
    std::fflush(stderr);
    for (const auto& line : found) fmt::print("{}\n", line);
  }
  return 0;
}
