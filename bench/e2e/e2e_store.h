#pragma once
// A store opened as the Python class opens it, for the end-to-end
// benchmarks: the storage engine in a fresh directory, the kernel, a
// started index maintainer over a new vector index (kept at hand for the
// bench's own probes) and the given text index, attached to the kernel.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "index/hnsw_vector_index.h"
#include "index/index_layer.h"
#include "index/index_maintainer.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "query/storage_opener.h"

namespace zelkor::bench {

// Ends the benchmark named `bench` with `what` on stderr.
[[noreturn]] inline void die(const char* bench, const std::string& what) {
  fmt::print(stderr, "{}: {}\n", bench, what);
  std::exit(1);
}

struct E2eStore {
  const char* bench;
  std::filesystem::path dir;
  std::optional<kernel::Kernel> kernel;
  std::shared_ptr<index::HnswVectorIndex> vectors = std::make_shared<index::HnswVectorIndex>();
  std::shared_ptr<index::IndexMaintainer> maintainer;

  template <class T>
  T must(model::Result<T> r, const char* what) const {
    if (!r) die(bench, fmt::format("{}: {}", what, r.error().to_string()));
    return std::move(*r);
  }
  void must(model::Result<void> r, const char* what) const {
    if (!r) die(bench, fmt::format("{}: {}", what, r.error().to_string()));
  }

  // Opens the store in `dir` (removed first) with `text` as its text index.
  E2eStore(const char* bench_name, std::filesystem::path at, std::shared_ptr<index::TextIndex> text)
      : bench(bench_name), dir(std::move(at)) {
    std::filesystem::remove_all(dir);
    auto engine = must(query::open_engine(dir), "open_engine");
    kernel.emplace(must(kernel::Kernel::open(engine, std::make_shared<kernel::SystemClock>(), 1, index::index_layer()),
                        "Kernel::open"));
    maintainer = must(index::IndexMaintainer::start_at(*kernel, vectors,
                                                       std::move(text), std::nullopt, std::nullopt),
                      "maintainer");
    kernel->attach_indexes(maintainer);
  }
  E2eStore(const E2eStore&) = delete;
  E2eStore& operator=(const E2eStore&) = delete;

  // Stops the maintainer, drops the kernel and removes the directory.
  ~E2eStore() {
    if (maintainer) (void)maintainer->stop();
    if (kernel) kernel->attach_indexes(nullptr);
    maintainer.reset();
    kernel.reset();
    std::filesystem::remove_all(dir);
  }
};

// A directory named `name` and the process id under ZELKOR_BENCH_DIR, else
// under `fallback`.
inline std::filesystem::path bench_dir(const std::string& name, const std::filesystem::path& fallback) {
  const char* base = std::getenv("ZELKOR_BENCH_DIR");
  return std::filesystem::path(base ? base : fallback.string()) / fmt::format("{}-{}", name, ::getpid());
}

}  // namespace zelkor::bench
