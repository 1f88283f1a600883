// HNSW build and search: zelkor's graph (annforge) and its vector index
// against hnswlib, faiss (IndexHNSWFlat) and usearch, all on one thread, at
// M 16 and ef_construction 200, cosine similarity (the peers get normalised
// vectors and inner product). 100,000 vectors of dimension 128, clustered and
// uniform, and two sets where 30 % and 90 % of the vectors are exact copies
// of four others (dup30, dup90), 1,000 queries, k 10, exact neighbours by
// brute force (a returned copy that ties with the tenth counts as found).
//
// Times are the measuring thread's CPU time, so that other work on a shared
// machine does not count against whichever library runs at that moment.
// Memory is the growth over a build of what the process holds (resident or
// swapped out), for every engine alike: the graph maps its blocks itself,
// so a count of heap bytes would miss them.
// usearch runs in a Python process of its own (usearch_peer.py, in the
// virtualenv of bench/install-peers), which reports its process's CPU time
// and its resident-set growth over the build; its query passes take turns
// with the others' like theirs do. It is skipped, with a line saying so,
// when the virtualenv or usearch is missing.
//
// Environment: ZELKOR_BENCH_N, ZELKOR_BENCH_QUERIES (sizes),
// ZELKOR_BENCH_REPS (query passes, median taken; default 3),
// ZELKOR_BENCH_BUILD_REPS (builds, median taken; default 1),
// ZELKOR_BENCH_SETS (comma-separated: clustered, uniform, dup30, dup90;
// default all),
// ZELKOR_BENCH_FAISS=0 skips faiss (its build dominates a run),
// ZELKOR_BENCH_USEARCH=0 skips usearch, ZELKOR_PEERS_VENV names the
// virtualenv (default ~/.cache/zelkor-bench-peers),
// ZELKOR_BENCH_KEEP_PRUNED=1 also measures the graph with neighbour lists
// topped up with rejected candidates (the vector index's former setting).
// The default run takes about eleven minutes, half of it faiss's
// single-thread build of the uniform set; ZELKOR_BENCH_N=20000 is quicker.

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "annforge/distance.h"
#include "annforge/labeled_index.h"
#include "index/hnsw_vector_index.h"
#include "../support/timing.h"

#if ZK_BENCH_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif
#if ZK_BENCH_FAISS
#include <faiss/IndexHNSW.h>
#include <faiss/index_io.h>
#include <omp.h>
#endif

namespace {

using namespace zelkor;
namespace fs = std::filesystem;
using zelkor::bench::Clock;
using zelkor::bench::seconds_since;
using zelkor::bench::median;

constexpr size_t kDim = 128;
constexpr size_t kK = 10;
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 200;
const std::vector<size_t> kEfs = {16, 32, 64, 128, 256};

size_t env_size(const char* name, size_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : dflt;
}

double cpu_now() { return zelkor::bench::thread_cpu_now(); }
double cpu_since(double t) { return zelkor::bench::thread_cpu_since(t); }

// The bytes the process holds in memory: resident, and swapped out, which
// a shared machine under memory pressure does to pages of a running build.
// Freed heap is handed back first, so that what an earlier build freed and
// kept does not hide this build's growth.
size_t held_bytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  size_t kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:") || line.starts_with("VmSwap:")) kib += std::stoull(line.substr(line.find(':') + 1));
  }
  return kib * 1024;
}

struct Dataset {
  std::string name;
  size_t n = 0, nq = 0;
  std::vector<float> base, queries;            // as given
  std::vector<float> base_unit, queries_unit;  // normalised, for the peers
  std::vector<std::vector<uint32_t>> truth;    // exact top k per query
  std::vector<float> kth;                      // the k-th exact score, negated

  const float* row(size_t i) const { return base.data() + i * kDim; }
  const float* query(size_t i) const { return queries.data() + i * kDim; }
};

void normalise(const std::vector<float>& in, std::vector<float>& out) {
  out = in;
  for (size_t i = 0; i < out.size(); i += kDim) {
    double s = 0;
    for (size_t j = 0; j < kDim; ++j) s += double(out[i + j]) * out[i + j];
    float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
    for (size_t j = 0; j < kDim; ++j) out[i + j] *= inv;
  }
}

Dataset make_dataset(const std::string& name, size_t n, size_t nq, uint64_t seed) {
  Dataset d;
  d.name = name;
  d.n = n;
  d.nq = nq;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::vector<float> centres(100 * kDim);
  for (auto& x : centres) x = uni(rng);
  auto fill = [&](std::vector<float>& v, size_t count) {
    v.resize(count * kDim);
    for (size_t i = 0; i < count; ++i) {
      const float* c = centres.data() + (rng() % 100) * kDim;
      for (size_t j = 0; j < kDim; ++j) v[i * kDim + j] = name == "uniform" ? uni(rng) : c[j] + noise(rng);
    }
  };
  fill(d.base, n);
  fill(d.queries, nq);
  if (name.starts_with("dup")) {
    // A share of the vectors (dup30: 30 %, dup90: 90 %) are exact copies of
    // four of the others, spread through the insert order, as when many
    // objects share one embedding; every tenth query lies near one of them.
    const double share = name == "dup90" ? 0.9 : 0.3;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    const size_t originals = 4, copies = std::min(n - originals, static_cast<size_t>(share * double(n)));
    for (size_t i = 0; i < copies; ++i)
      std::copy_n(d.base.begin() + order[i % originals] * kDim, kDim, d.base.begin() + order[originals + i] * kDim);
    std::normal_distribution<float> jitter(0.0f, 0.02f);
    for (size_t q = 0; q < nq; q += 10)
      for (size_t j = 0; j < kDim; ++j) d.queries[q * kDim + j] = d.base[order[q % originals] * kDim + j] + jitter(rng);
  }
  normalise(d.base, d.base_unit);
  normalise(d.queries, d.queries_unit);

  // Exact neighbours by brute force, spread over the machine's cores.
  d.truth.resize(nq);
  d.kth.resize(nq);
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint32_t>> scored(n);
      for (size_t q = t; q < nq; q += threads) {
        const float* qv = d.queries_unit.data() + q * kDim;
        for (size_t i = 0; i < n; ++i)
          scored[i] = {-annforge::distance::dot(qv, d.base_unit.data() + i * kDim, kDim), uint32_t(i)};
        std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
        for (size_t i = 0; i < kK; ++i) d.truth[q].push_back(scored[i].second);
        d.kth[q] = scored[kK - 1].first;
      }
    });
  pool.clear();
  return d;
}

// A returned vector counts when it is one of the exact k or ties with the
// k-th of them: which of many copies a search returns is free.
double recall(const Dataset& d, const std::vector<std::vector<uint32_t>>& got) {
  size_t found = 0;
  for (size_t q = 0; q < d.nq; ++q) {
    const float* qv = d.queries_unit.data() + q * kDim;
    for (uint32_t id : std::span(got[q]).first(std::min(kK, got[q].size()))) {
      found += std::count(d.truth[q].begin(), d.truth[q].end(), id) ||
               -annforge::distance::dot(qv, d.base_unit.data() + size_t{id} * kDim, kDim) <= d.kth[q];
    }
  }
  return double(found) / double(d.nq * kK);
}

struct Point {
  double recall = 0, qps = 0;
};

// One library (or configuration) on one dataset: its build figures and a
// query pass at a given ef that fills the ids found per query and returns
// the CPU seconds it took.
struct Contender {
  explicit Contender(std::string n) : name(std::move(n)) {}
  std::string name;
  bool present = false;
  double build_s = 0, load_s = 0;
  size_t memory = 0, file = 0;
  std::function<double(size_t ef, std::vector<std::vector<uint32_t>>&)> pass;
  std::map<size_t, std::vector<double>> rates;
  std::map<size_t, double> recalls;

  Point at(size_t ef) const { return {recalls.count(ef) ? recalls.at(ef) : 0, median(rates.count(ef) ? rates.at(ef) : std::vector<double>{0})}; }
};

// Times one query pass of `c` at `ef`; the first pass also gives the recall.
void run_pass(const Dataset& d, Contender& c, size_t ef) {
  std::vector<std::vector<uint32_t>> got(d.nq);
  const double took = c.pass(ef, got);
  c.rates[ef].push_back(double(d.nq) / took);
  if (!c.recalls.count(ef)) c.recalls[ef] = recall(d, got);
}

// The CPU seconds of one call of `f` on this thread.
template <class F>
double cpu_timed(F&& f) {
  const double t = cpu_now();
  f();
  return cpu_since(t);
}

template <class Build>
auto timed_builds(size_t reps, Contender& c, Build build) {
  std::vector<double> times;
  decltype(build()) kept{};
  for (size_t r = 0; r < reps; ++r) {
    kept = {};
    const size_t before = held_bytes();
    const double t = cpu_now();
    auto built = build();
    times.push_back(cpu_since(t));
    const size_t after = held_bytes();
    c.memory = after > before ? after - before : 0;
    kept = std::move(built);
  }
  c.build_s = median(times);
  return kept;
}

template <class Load>
double timed_loads(Load load) {
  std::vector<double> loads;
  for (size_t r = 0; r < 3; ++r) {
    auto t = Clock::now();
    load();
    loads.push_back(seconds_since(t));
  }
  return median(loads);
}

// The system's graph (as the vector index builds it), or with neighbour
// lists topped up with rejected candidates (the former setting).
void zelkor_graph(Contender& c, const Dataset& d, const fs::path& dir, size_t build_reps, bool keep_pruned) {
  c.present = true;
  std::shared_ptr<annforge::LabeledIndex> index = timed_builds(build_reps, c, [&] {
    auto idx = std::make_shared<annforge::LabeledIndex>(index::build_index(d.n));
    if (keep_pruned) {
      annforge::HnswParams params;
      params.capacity = d.n;
      params.keep_pruned = true;
      idx = std::make_shared<annforge::LabeledIndex>(params);
    }
    for (size_t i = 0; i < d.n; ++i) (void)idx->insert({d.row(i), kDim}, std::to_string(i));
    return idx;
  });
  auto ctx = std::make_shared<annforge::SearchContext>(d.n, 256);
  c.pass = [&d, index, ctx](size_t ef, std::vector<std::vector<uint32_t>>& got) {
    return cpu_timed([&] {
      for (size_t q = 0; q < d.nq; ++q) {
        auto out = index->graph().search(annforge::Query::of({d.query(q), kDim}), ef, *ctx);
        for (size_t i = 0; i < std::min(kK, out.size()); ++i) got[q].push_back(out[i].id);
      }
    });
  };
  const fs::path file = dir / "index.hnsw";
  (void)index->save(file);
  c.file = fs::file_size(file);
  c.load_s = timed_loads([&] {
    auto loaded = annforge::LabeledIndex::load(file);
    if (!loaded) std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
  });
}

model::KOID koid_of(size_t i) {
  model::KOID k;
  k.bytes[0] = 1;
  for (int b = 0; b < 8; ++b) k.bytes[15 - b] = uint8_t(i >> (8 * b));
  return k;
}
size_t id_of(const model::KOID& k) {
  size_t i = 0;
  for (int b = 7; b >= 0; --b) i = (i << 8) | k.bytes[15 - b];
  return i;
}

// The vector index's own search: k 10 always searches at ef max(4k, 20),
// so the pass ignores ef.
void zelkor_index(Contender& c, const Dataset& d, const fs::path& dir, size_t build_reps) {
  c.present = true;
  std::shared_ptr<index::HnswVectorIndex> idx = timed_builds(build_reps, c, [&] {
    auto built = std::make_shared<index::HnswVectorIndex>();
    for (size_t i = 0; i < d.n; ++i) built->upsert(koid_of(i), "bench", {d.row(i), kDim});
    return built;
  });
  c.pass = [&d, idx](size_t, std::vector<std::vector<uint32_t>>& got) {
    return cpu_timed([&] {
      for (size_t q = 0; q < d.nq; ++q)
        for (auto& hit : idx->search({d.query(q), kDim}, kK, std::nullopt)) got[q].push_back(uint32_t(id_of(hit.koid)));
    });
  };
  const fs::path ckpt = dir / "vectors";
  (void)idx->checkpoint(ckpt);
  c.file = 0;
  for (auto& e : fs::directory_iterator(ckpt)) c.file += e.file_size();
  c.load_s = timed_loads([&] {
    auto loaded = index::HnswVectorIndex::load(ckpt);
    if (!loaded) std::fprintf(stderr, "load failed: %s\n", loaded.error().to_string().c_str());
  });
}

#if ZK_BENCH_HNSWLIB
void hnswlib_run(Contender& c, const Dataset& d, const fs::path& dir, size_t build_reps) {
  c.present = true;
  auto space = std::make_shared<hnswlib::InnerProductSpace>(kDim);
  std::shared_ptr<hnswlib::HierarchicalNSW<float>> idx = timed_builds(build_reps, c, [&] {
    auto built = std::make_shared<hnswlib::HierarchicalNSW<float>>(space.get(), d.n, kM, kEfConstruction, 100);
    for (size_t i = 0; i < d.n; ++i) built->addPoint(d.base_unit.data() + i * kDim, i);
    return built;
  });
  c.pass = [&d, idx, space](size_t ef, std::vector<std::vector<uint32_t>>& got) {
    return cpu_timed([&] {
      idx->setEf(ef);
      for (size_t q = 0; q < d.nq; ++q) {
        auto r = idx->searchKnn(d.queries_unit.data() + q * kDim, kK);
        while (!r.empty()) {
          got[q].push_back(uint32_t(r.top().second));
          r.pop();
        }
      }
    });
  };
  const fs::path file = dir / "hnswlib.bin";
  idx->saveIndex(file.string());
  c.file = fs::file_size(file);
  c.load_s = timed_loads([&] { hnswlib::HierarchicalNSW<float> loaded(space.get(), file.string()); });
}
#endif

#if ZK_BENCH_FAISS
using FaissId = faiss::Index::idx_t;

void faiss_run(Contender& c, const Dataset& d, const fs::path& dir, size_t build_reps) {
  c.present = true;
  omp_set_num_threads(1);
  std::shared_ptr<faiss::IndexHNSWFlat> idx = timed_builds(build_reps, c, [&] {
    auto built = std::make_shared<faiss::IndexHNSWFlat>(int(kDim), int(kM), faiss::METRIC_INNER_PRODUCT);
    built->hnsw.efConstruction = int(kEfConstruction);
    built->add(FaissId(d.n), d.base_unit.data());
    return built;
  });
  c.pass = [&d, idx](size_t ef, std::vector<std::vector<uint32_t>>& got) {
    return cpu_timed([&] {
      std::vector<float> dist(d.nq * kK);
      std::vector<FaissId> ids(d.nq * kK);
      idx->hnsw.efSearch = int(ef);
      // One batch on one thread: the peer's own way of answering many queries.
      idx->search(FaissId(d.nq), d.queries_unit.data(), FaissId(kK), dist.data(), ids.data());
      for (size_t q = 0; q < d.nq; ++q)
        for (size_t i = 0; i < kK; ++i)
          if (ids[q * kK + i] >= 0) got[q].push_back(uint32_t(ids[q * kK + i]));
    });
  };
  const fs::path file = dir / "faiss.index";
  faiss::write_index(idx.get(), file.c_str());
  c.file = fs::file_size(file);
  c.load_s = timed_loads([&] { std::unique_ptr<faiss::Index> loaded(faiss::read_index(file.c_str())); });
}
#endif

// usearch through usearch_peer.py in a child process: one command line out,
// one answer line back (the protocol is described in the script).
class UsearchPeer {
 public:
  // The peer, or nullptr with `why` set when it cannot run here.
  static std::unique_ptr<UsearchPeer> start(std::string& why) {
    const char* venv_env = std::getenv("ZELKOR_PEERS_VENV");
    const char* home = std::getenv("HOME");
    const fs::path venv = venv_env && *venv_env ? fs::path(venv_env)
                                                : fs::path(home ? home : "/root") / ".cache/zelkor-bench-peers";
    const fs::path python = venv / "bin/python";
    if (!fs::exists(python)) {
      why = "no virtualenv at " + venv.string() + " (bench/install-peers makes it)";
      return nullptr;
    }
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      why = "pipe failed";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string py = python.string(), script = ZK_BENCH_USEARCH_SCRIPT;
    char* argv[] = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, py.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      why = "cannot start " + py;
      return nullptr;
    }
    auto peer = std::unique_ptr<UsearchPeer>(new UsearchPeer(pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")));
    const std::string hello = peer->read_line();
    if (hello != "ready") {
      why = hello.empty() ? "the peer script ended at once" : hello;
      return nullptr;
    }
    return peer;
  }
  ~UsearchPeer() {
    std::fclose(out_);  // the script ends at the end of its input
    std::fclose(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one command and returns its answer's fields.
  std::vector<std::string> ask(const std::string& command) {
    std::fprintf(out_, "%s\n", command.c_str());
    std::fflush(out_);
    std::vector<std::string> fields;
    std::string line = read_line(), field;
    for (char ch : line + " ") {
      if (ch != ' ') {
        field += ch;
      } else if (!field.empty()) {
        fields.push_back(std::move(field));
        field.clear();
      }
    }
    if (fields.empty()) {
      std::fprintf(stderr, "usearch peer: no answer to \"%s\"\n", command.c_str());
      std::exit(1);
    }
    return fields;
  }

 private:
  UsearchPeer(pid_t pid, FILE* out, FILE* in) : pid_(pid), out_(out), in_(in) {}
  std::string read_line() {
    std::string line;
    for (int ch; (ch = std::fgetc(in_)) != EOF && ch != '\n';) line += static_cast<char>(ch);
    return line;
  }

  pid_t pid_;
  FILE* out_;
  FILE* in_;
};

void write_floats(const fs::path& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
}

void usearch_run(Contender& c, const Dataset& d, const fs::path& dir, size_t build_reps, UsearchPeer& peer) {
  c.present = true;
  const fs::path base = dir / "usearch-base.f32", queries = dir / "usearch-queries.f32";
  write_floats(base, d.base_unit);
  write_floats(queries, d.queries_unit);
  peer.ask("data " + base.string() + " " + queries.string() + " " + std::to_string(kDim));
  std::vector<double> times;
  for (size_t r = 0; r < build_reps; ++r) {
    const auto built = peer.ask("build " + std::to_string(kM) + " " + std::to_string(kEfConstruction));
    times.push_back(std::stod(built.at(0)));
    c.memory = std::stoull(built.at(1));
    std::printf("# usearch build: %.2f s, resident growth %.1f MiB, its own memory_usage %.1f MiB\n", times.back(),
                double(c.memory) / 1048576.0, std::stod(built.at(2)) / 1048576.0);
  }
  c.build_s = median(times);
  const fs::path file = dir / "usearch.index";
  c.file = std::stoull(peer.ask("save " + file.string()).at(0));
  c.load_s = std::stod(peer.ask("load " + file.string()).at(0));
  const fs::path ids_file = dir / "usearch-ids.u32";
  c.pass = [&d, &peer, ids_file](size_t ef, std::vector<std::vector<uint32_t>>& got) {
    const double took = std::stod(
        peer.ask("search " + std::to_string(ef) + " " + std::to_string(kK) + " " + ids_file.string()).at(0));
    std::vector<uint32_t> ids(d.nq * kK);
    std::ifstream(ids_file, std::ios::binary).read(reinterpret_cast<char*>(ids.data()), std::streamsize(ids.size() * 4));
    for (size_t q = 0; q < d.nq; ++q)
      for (size_t i = 0; i < kK; ++i)
        if (ids[q * kK + i] != 0xFFFFFFFFu) got[q].push_back(ids[q * kK + i]);
    return took;
  };
}

std::string fmt_or_dash(bool present, const char* spec, double v) {
  if (!present) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

}  // namespace

int main() {
  const size_t n = env_size("ZELKOR_BENCH_N", 100000);
  const size_t nq = env_size("ZELKOR_BENCH_QUERIES", 1000);
  const size_t reps = env_size("ZELKOR_BENCH_REPS", 3);
  const bool keep_pruned = env_size("ZELKOR_BENCH_KEEP_PRUNED", 0) != 0;
  const size_t build_reps = env_size("ZELKOR_BENCH_BUILD_REPS", 1);
  [[maybe_unused]] const bool with_faiss = env_size("ZELKOR_BENCH_FAISS", 1) != 0;
  const bool with_usearch = env_size("ZELKOR_BENCH_USEARCH", 1) != 0;
  const char* sets_env = std::getenv("ZELKOR_BENCH_SETS");
  const std::string sets = sets_env && *sets_env ? sets_env : "clustered,uniform,dup30,dup90";
  const fs::path dir = fs::temp_directory_path() / ("zelkor-bench-annforge-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::string> summary;
  auto say = [&](std::string s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
    summary.push_back(std::move(s));
  };
  std::string usearch_missing = "ZELKOR_BENCH_USEARCH=0";
  std::unique_ptr<UsearchPeer> usearch = with_usearch ? UsearchPeer::start(usearch_missing) : nullptr;
  if (!usearch) say("usearch skipped: " + usearch_missing);
  const std::map<std::string, uint64_t> seeds = {{"clustered", 1}, {"uniform", 2}, {"dup30", 3}, {"dup90", 4}};
  for (const auto& [name_text, seed] : seeds) {
    const char* name = name_text.c_str();
    if (sets.find(name) == std::string::npos) continue;
    auto t = Clock::now();
    Dataset d = make_dataset(name, n, nq, seed);
    std::printf("# %s: %zu x %zu, %zu queries, ground truth in %.1f s\n", name, n, kDim, nq, seconds_since(t));

    Contender zg{"zelkor"}, zi{"zelkor index"}, zk{"zelkor keep_pruned on"}, hl{"hnswlib"}, fa{"faiss"}, us{"usearch"};
    zelkor_graph(zg, d, dir, build_reps, false);
    zelkor_index(zi, d, dir, build_reps);
    if (keep_pruned) zelkor_graph(zk, d, dir, build_reps, true);
#if ZK_BENCH_HNSWLIB
    hnswlib_run(hl, d, dir, build_reps);
#endif
#if ZK_BENCH_FAISS
    if (with_faiss) faiss_run(fa, d, dir, build_reps);
#endif
    if (usearch) usearch_run(us, d, dir, build_reps, *usearch);
    std::printf("# built: zelkor %.1f s, index %.1f s, keep_pruned on %.1f s, hnswlib %.1f s, faiss %.1f s, usearch %.1f s\n",
                zg.build_s, zi.build_s, zk.build_s, hl.build_s, fa.build_s, us.build_s);
    // Passes interleaved across libraries, so that a busy moment of the
    // machine falls on all of them alike.
    std::vector<Contender*> all{&zg, &zk, &hl, &fa, &us};
    const std::vector<const Contender*> peers{&hl, &fa, &us};
    for (size_t ef : kEfs)
      for (size_t r = 0; r < reps; ++r)
        for (Contender* c : all)
          if (c->present) run_pass(d, *c, ef);
    for (size_t r = 0; r < reps; ++r) {
      run_pass(d, zi, 40);
      run_pass(d, zg, 40);
    }

    // zelkor's figure, each peer's, then zelkor's ratio to the best peer and
    // to each one (above 1: zelkor is ahead).
    auto ratio = [](double z, double p, bool lower_is_better) { return lower_is_better ? p / z : z / p; };
    auto ratios = [&](double z, auto get, bool lower_is_better) {
      double best = NAN;
      std::string each;
      for (const Contender* p : peers) {
        if (!p->present || !(get(*p) > 0)) continue;
        const double v = get(*p);
        if (std::isnan(best) || (lower_is_better ? v < best : v > best)) best = v;
        each += (each.empty() ? "" : ", ") + p->name + " " + fmt_or_dash(true, "%.2f", ratio(z, v, lower_is_better));
      }
      if (std::isnan(best) || !(z > 0)) return std::string("-");
      return fmt_or_dash(true, "%.2f", ratio(z, best, lower_is_better)) + " (" + each + ")";
    };
    auto line = [&](const std::string& measure, const char* spec, auto get, bool lower_is_better) {
      char buf[512];
      std::snprintf(buf, sizeof buf, "%-10s %-24s zelkor %-9s hnswlib %-9s faiss %-9s usearch %-9s ratio %s", name,
                    measure.c_str(), fmt_or_dash(true, spec, get(zg)).c_str(),
                    fmt_or_dash(hl.present, spec, get(hl)).c_str(), fmt_or_dash(fa.present, spec, get(fa)).c_str(),
                    fmt_or_dash(us.present, spec, get(us)).c_str(), ratios(get(zg), get, lower_is_better).c_str());
      say(buf);
    };
    line("build s (1 thread, cpu)", "%.2f", [](const Contender& c) { return c.build_s; }, true);
    line("memory MiB", "%.1f", [](const Contender& c) { return c.memory / 1048576.0; }, true);
    line("file MiB", "%.1f", [](const Contender& c) { return c.file / 1048576.0; }, true);
    line("load ms", "%.1f", [](const Contender& c) { return c.load_s * 1000; }, true);
    for (size_t ef : kEfs) {
      auto shown = [&](const Contender& c) {
        if (!c.present) return std::string("-/-");
        const Point p = c.at(ef);
        return fmt_or_dash(true, "%.4f", p.recall) + "/" + fmt_or_dash(true, "%.0f", p.qps);
      };
      char buf[512];
      std::snprintf(buf, sizeof buf, "%-10s ef=%-4zu recall@10/qps    zelkor %-12s hnswlib %-12s faiss %-12s usearch %-12s qps ratio %s",
                    name, ef, shown(zg).c_str(), shown(hl).c_str(), shown(fa).c_str(), shown(us).c_str(),
                    ratios(zg.at(ef).qps, [ef](const Contender& c) { return c.at(ef).qps; }, false).c_str());
      say(buf);
    }
    // The goal: at recall@10 of 0.95, and of 0.99, zelkor's query rate at
    // least each peer's. Each library at its fastest ef that reaches it.
    for (const double floor : {0.95, 0.99}) {
      auto fastest = [&](const Contender& c) -> std::pair<size_t, double> {
        std::pair<size_t, double> best{0, 0.0};
        for (size_t ef : kEfs) {
          const Point p = c.at(ef);
          if (c.present && p.recall >= floor && p.qps > best.second) best = {ef, p.qps};
        }
        return best;
      };
      auto show = [&](const Contender& c) -> std::string {
        if (!c.present) return "-";
        auto [ef, qps] = fastest(c);
        if (ef == 0) return "never";
        char b[64];
        std::snprintf(b, sizeof b, "%.0f (ef %zu)", qps, ef);
        return b;
      };
      char buf[512];
      std::snprintf(buf, sizeof buf, "%-10s qps at recall@10>=%.2f    zelkor %s hnswlib %s faiss %s usearch %s qps ratio %s",
                    name, floor, show(zg).c_str(), show(hl).c_str(), show(fa).c_str(), show(us).c_str(),
                    ratios(fastest(zg).second, [&](const Contender& c) { return fastest(c).second; }, false).c_str());
      say(buf);
    }
    {
      char buf[512];
      const Point p = zi.at(40), g = zg.at(40);
      std::snprintf(buf, sizeof buf,
                    "%-10s HnswVectorIndex k=10 (ef 40): recall@10 %.4f qps %.0f (bare graph at ef 40: %.4f/%.0f); "
                    "build %.2f s, memory %.1f MiB, checkpoint %.1f MiB, load %.1f ms",
                    name, p.recall, p.qps, g.recall, g.qps, zi.build_s, zi.memory / 1048576.0, zi.file / 1048576.0,
                    zi.load_s * 1000);
      say(buf);
    }
    if (keep_pruned) {
      std::string s = std::string(name) + " zelkor graph with keep_pruned on (the former setting): build " +
                      fmt_or_dash(true, "%.2f", zk.build_s) + " s; recall@10/qps";
      for (size_t ef : kEfs)
        s += " ef" + std::to_string(ef) + " " + fmt_or_dash(true, "%.4f", zk.at(ef).recall) + "/" +
             fmt_or_dash(true, "%.0f", zk.at(ef).qps);
      say(s);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("== summary (thread CPU time; medians of %zu interleaved query passes, %zu builds)\n", reps, build_reps);
  for (auto& s : summary) std::printf("%s\n", s.c_str());
  return 0;
}
