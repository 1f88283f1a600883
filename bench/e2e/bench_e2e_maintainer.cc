// The index maintainer against single remember calls, over a store opened as
// the Python class opens it (a fresh directory under ZELKOR_BENCH_DIR, else
// the system's temporary directory), without embeddings and with 128-float
// ones, N objects (argument, default 100,000) of 20 to 80 Zipf words:
//
// - remember: N objects remembered one by one while the maintainer runs,
//   objects per second; then what the first search after the load meets:
//   the wait for the indexes (bounded by the 2 s settle a search allows)
//   and the lag, in journal entries, once the wait ends.
// - maintainer: what the maintainer's thread indexes per second when it
//   has work. A second store holds the thread inside its first batch (the
//   text index waits at a gate) while N objects are remembered, then opens
//   the gate and times the thread until it has caught up.
//
// One summary line per case: both rates, the ratio maintainer / remember
// (1 or above: the indexes keep up with the writes), and the lag after the
// load; the load average before and after.

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_store.h"
#include "index/quarlen_text_index.h"

namespace fs = std::filesystem;
using namespace zelkor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSettle = 2000ms;  // what find_similar waits for the indexes at most
constexpr size_t kVocab = 30000;

constexpr const char* kBench = "bench_e2e_maintainer";

template <class T>
T must(model::Result<T> r, const char* what) {
  if (!r) bench::die(kBench, fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

void must(model::Result<void> r, const char* what) {
  if (!r) bench::die(kBench, fmt::format("{}: {}", what, r.error().to_string()));
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

struct Corpus {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vectors;  // empty without embeddings
};

Corpus make_corpus(size_t n, size_t dim) {
  std::mt19937_64 rng(7);
  std::vector<double> weights(kVocab);
  for (size_t r = 0; r < kVocab; ++r) weights[r] = std::pow(static_cast<double>(r + 1), -1.07);
  std::discrete_distribution<size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<size_t> length(20, 80);
  std::normal_distribution<float> gauss;
  Corpus c;
  c.texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    for (size_t w = length(rng); w > 0; --w) text += fmt::format("{}w{}", text.empty() ? "" : " ", word(rng));
    c.texts.push_back(std::move(text));
    if (dim > 0) {
      std::vector<float> v(dim);
      for (float& x : v) x = gauss(rng);
      c.vectors.push_back(std::move(v));
    }
  }
  return c;
}

// Forwards to the text index; while the gate is closed a batch's upserts
// wait at it, having set `held`.
class GatedTextIndex final : public index::TextIndex {
 public:
  explicit GatedTextIndex(std::shared_ptr<index::TextIndex> inner) : inner_(std::move(inner)) {}

  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool held() const { return held_.load(); }

  model::Result<void> upsert(const model::KOID& koid, const model::TokenSet& tokens) override {
    return inner_->upsert(koid, tokens);
  }
  model::Result<void> remove(const model::KOID& koid) override { return inner_->remove(koid); }
  model::Result<std::vector<index::TextHit>> search(const model::TokenSet& tokens, size_t k) const override {
    return inner_->search(tokens, k);
  }
  uint64_t len() const override { return inner_->len(); }
  model::Result<void> checkpoint(const fs::path& dir) override { return inner_->checkpoint(dir); }
  model::Result<void> upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs) override {
    {
      std::unique_lock lock(mu_);
      if (!open_) {
        held_ = true;
        cv_.wait(lock, [&] { return open_; });
      }
    }
    return inner_->upsert_many(docs);
  }
  model::Result<void> remove_many(std::span<const model::KOID> koids) override { return inner_->remove_many(koids); }

 private:
  std::shared_ptr<index::TextIndex> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::atomic<bool> held_{false};
};

// A store in a fresh directory with a started maintainer over `text`.
std::unique_ptr<bench::E2eStore> open_store(const std::string& name, std::shared_ptr<index::TextIndex> text) {
  return std::make_unique<bench::E2eStore>(
      kBench, bench::bench_dir("zelkor-bench-maintainer-" + name, fs::temp_directory_path()), std::move(text));
}

// Remembers objects [from, to) one by one, as the Python class does.
void remember(const kernel::Kernel& k, const Corpus& c, size_t from, size_t to) {
  const kernel::Subject subject = kernel::Subject::create("bench");
  for (size_t i = from; i < to; ++i) {
    kernel::RememberRequest req;
    req.context = kernel::KnowledgeContext::from(subject);
    req.metadata.type_name = "note";
    req.metadata.schema_version = 1;
    req.properties = {{"body", model::Value::text(c.texts[i])}, {"i", model::Value::integer(static_cast<int64_t>(i))}};
    if (!c.vectors.empty()) {
      model::SemanticBlock semantic;
      semantic.embedding = c.vectors[i];
      semantic.embedding_model = "m";
      req.semantic = std::move(semantic);
    }
    req.origin = model::Origin::human();
    req.expected_version = 0;
    (void)must(k.remember(std::move(req)), "remember");
  }
}

void run_case(const std::string& name, size_t n, size_t dim) {
  const Corpus corpus = make_corpus(n, dim);

  // What a user meets: the maintainer runs beside the writes.
  auto free = open_store(name + "-free", must(index::QuarlenTextIndex::make(), "text index"));
  auto t0 = Clock::now();
  remember(*free->kernel, corpus, 0, n);
  const double write_s = seconds_since(t0);
  const auto waited_from = Clock::now();
  const bool settled = free->maintainer->wait_caught_up(*free->kernel, kSettle).has_value();
  const double waited_ms = 1000 * seconds_since(waited_from);
  const uint64_t lag = must(free->maintainer->lag(*free->kernel), "lag");
  free.reset();

  // The thread's own rate: a backlog of n events, applied as it comes.
  auto gate = std::make_shared<GatedTextIndex>(must(index::QuarlenTextIndex::make(), "text index"));
  auto held = open_store(name + "-held", gate);
  gate->close();
  remember(*held->kernel, corpus, 0, 1);
  while (!gate->held()) std::this_thread::sleep_for(1ms);
  remember(*held->kernel, corpus, 1, n);
  t0 = Clock::now();
  gate->open();
  must(held->maintainer->wait_caught_up(*held->kernel, std::chrono::hours(1)), "wait_caught_up");
  const double index_s = seconds_since(t0);
  held.reset();

  const double remember_rate = n / write_s;
  const double maintainer_rate = (n - 1) / index_s;
  fmt::print("{:<14} n={} remember {:.0f}/s  maintainer {:.0f}/s  ratio {:.2f}  first search waited {:.0f} ms{}, lag {}\n",
             name, n, remember_rate, maintainer_rate, maintainer_rate / remember_rate, waited_ms,
             settled ? "" : " (settle bound reached)", lag);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  fmt::print("load average before: {}\n", load_average());
  run_case("text only", n, 0);
  run_case("128-dim", n, 128);
  fmt::print("load average after: {}\n", load_average());
  return 0;
}
