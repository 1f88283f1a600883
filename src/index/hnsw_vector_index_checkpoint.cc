// The vector index's checkpoint files and their load.
//
//   index.hnsw     the labelled graph (annforge's file)
//   meta.json      {"capacity","dim","generation","models":{koid hex: [model...]},
//                   "pending","physical","stale":[koid hex...],"tombstones":[koid hex...]},
//                   compact, members in ascending name order; "stale" (the
//                   objects whose entry a vector of another length could not
//                   replace) only when there are any
//   manifest.json  {"generation"}, written last: a meta.json whose generation
//                  differs marks a checkpoint that stopped part-way
//
// The entries' vectors are not written apart: a load takes each from the
// entry's current node in the graph.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <type_traits>

#include "annforge/error.h"
#include "index/checkpoint_files.h"
#include "index/hnsw_vector_index.h"
#include "index/vector_labels.h"
#include "index/vector_meta.h"
#include "model/scoring.h"

namespace zelkor::index {

namespace {

using nlohmann::json;

// Threads a load uses for work split by node.
constexpr unsigned kLoadThreads = 4;

model::KError store(std::string message) { return model::KError::store(std::move(message)); }

common::Result<json, std::string> parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return common::fail(std::string(e.what()));
  }
}

std::optional<uint64_t> non_negative(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

common::Result<std::string, std::string> HnswVectorIndex::meta_json(uint64_t generation) const {
  json models = json::object();
  json stale = json::array();
  {
    std::shared_lock lock(entries_mu_);
    for (const auto& [key, entry] : entries_) models[key.first.to_hex()].push_back(key.second);
    for (const model::KOID& k : stale_) stale.push_back(k.to_hex());
  }
  json tombstones = json::array();
  {
    std::shared_lock lock(tomb_mu_);
    for (const model::KOID& k : tombstones_) tombstones.push_back(k.to_hex());
  }

  json meta = json::object();
  meta["capacity"] = capacity_;
  meta["dim"] = dim_.load();
  meta["generation"] = generation;
  meta["models"] = std::move(models);
  meta["pending"] = pending_.load();
  meta["physical"] = physical_.load();
  // Only when there are any, so that the file of every other index reads
  // as before.
  if (!stale.empty()) meta["stale"] = std::move(stale);
  meta["tombstones"] = std::move(tombstones);
  try {
    return meta.dump();
  } catch (const json::exception& e) {
    // A model name that is not UTF-8.
    return common::fail(std::string(e.what()));
  }
}

std::optional<std::string> HnswVectorIndex::plain_meta_json(uint64_t generation) const {
  const auto plain = [](std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  };
  const auto koid_list = [](std::string& out, const std::set<model::KOID>& koids) {
    out += '[';
    for (const model::KOID& k : koids) {
      if (out.back() != '[') out += ',';
      out += '"';
      out += k.to_hex();
      out += '"';
    }
    out += ']';
  };
  std::string out = fmt::format(R"({{"capacity":{},"dim":{},"generation":{},"models":{{)", capacity_, dim_.load(),
                                generation);
  std::string stale;
  {
    std::shared_lock lock(entries_mu_);
    std::optional<model::KOID> last;
    for (const auto& [key, entry] : entries_) {
      if (!plain(key.second)) return std::nullopt;
      // The entries come by KOID, then model: one member per KOID.
      if (key.first != last) {
        if (last) out += "],";
        out += '"';
        out += key.first.to_hex();
        out += R"(":[)";
        last = key.first;
      } else {
        out += ',';
      }
      out += '"';
      out += key.second;
      out += '"';
    }
    if (last) out += ']';
    if (!stale_.empty()) {
      stale = R"(,"stale":)";
      koid_list(stale, stale_);
    }
  }
  fmt::format_to(std::back_inserter(out), R"(}},"pending":{},"physical":{}{},"tombstones":)", pending_.load(),
                 physical_.load(), stale);
  {
    std::shared_lock lock(tomb_mu_);
    koid_list(out, tombstones_);
  }
  out += '}';
  return out;
}

std::string HnswVectorIndex::manifest_json(uint64_t generation) {
  json manifest = json::object();
  manifest["generation"] = generation;
  return manifest.dump();
}

std::vector<model::KOID> HnswVectorIndex::entry_koids() const {
  std::vector<model::KOID> out;
  std::shared_lock lock(entries_mu_);
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    if (out.empty() || out.back() != key.first) out.push_back(key.first);
  }
  return out;
}

bool HnswVectorIndex::holds_checkpoint(const std::filesystem::path& dir) const {
  // The graph is not read: unchanged since the load, it is the one in
  // `dir`.
  if (!as_loaded_.load() || dir != loaded_from_) return false;
  const uint64_t generation = generation_.load();
  auto manifest = read_file(dir / "manifest.json", checkpoint_read_limit("vectors/manifest.json"));
  if (!manifest || *manifest != manifest_json(generation)) return false;
  auto meta = read_file(dir / "meta.json", checkpoint_read_limit("vectors/meta.json"));
  if (!meta) return false;
  if (auto plain = plain_meta_json(generation)) return *meta == *plain;
  auto expected = meta_json(generation);
  return expected && *meta == *expected;
}

model::Result<void> HnswVectorIndex::checkpoint(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::fail(store(fmt::format("create hnsw checkpoint dir: {}", os_text(ec.value()))));

  const uint64_t generation = generation_.fetch_add(1) + 1;

  {
    std::shared_lock lock(graph_mu_);
    // A load takes an entry's current node to be the last node with its
    // label. After a revival a later node may carry the same label; such
    // nodes are dead, and are written with an empty label, which no search
    // counts, so that the rule finds the right node.
    std::vector<std::string> labels;
    if (revived_) {
      std::shared_lock entries_lock(entries_mu_);
      labels = graph_->labels();
      for (size_t node = 0; node < node_models_.size() && node < labels.size(); ++node) {
        const NodeLabel label = node_label(node);
        if (!label.valid) continue;
        auto entry = entries_.find(std::pair<model::KOID, std::string_view>{label.koid, model_names_[label.model]});
        if (entry != entries_.end() && entry->second.node != kNoNode && entry->second.node < node)
          labels[node].clear();
      }
    }
    auto saved = revived_ ? graph_->save(dir / "index.hnsw", labels) : graph_->save(dir / "index.hnsw");
    if (!saved) return common::fail(store(fmt::format("hnsw save: {}", saved.error().message)));
  }

  auto meta_text = meta_json(generation);
  if (!meta_text) return common::fail(store(fmt::format("write hnsw meta: {}", meta_text.error())));
  if (auto err = write_file(dir / "meta.json", *meta_text))
    return common::fail(store(fmt::format("write hnsw meta: {}", os_text(*err))));

  if (auto parked = checkpoint_park("hnsw-manifest"); !parked) return parked;

  if (auto err = write_file(dir / "manifest.json", manifest_json(generation)))
    return common::fail(store(fmt::format("write hnsw manifest: {}", os_text(*err))));
  return {};
}

model::Result<std::shared_ptr<HnswVectorIndex>> HnswVectorIndex::load(const std::filesystem::path& dir) {
  // The graph is read while the manifest and meta are: only the checks
  // after it need them. Their errors come first all the same (a return
  // before the graph is taken waits for its reading to end).
  auto read_graph = [path = dir / "index.hnsw"] { return annforge::LabeledIndex::load(path, kLoadThreads); };
  std::future<std::invoke_result_t<decltype(read_graph)>> graph_read;
  try {
    graph_read = std::async(std::launch::async, read_graph);
  } catch (const std::system_error&) {
  }
  auto manifest_text = read_file(dir / "manifest.json", checkpoint_read_limit("vectors/manifest.json"));
  if (!manifest_text)
    return common::fail(store(fmt::format("read hnsw manifest: {}", os_text(manifest_text.error()))));
  auto manifest = parse_json(*manifest_text);
  if (!manifest) return common::fail(store(fmt::format("parse hnsw manifest: {}", manifest.error())));
  auto generation = non_negative(*manifest, "generation");
  if (!generation) return common::fail(store("hnsw manifest generation"));

  auto meta_text = read_file(dir / "meta.json", checkpoint_read_limit("vectors/meta.json"));
  if (!meta_text) return common::fail(store(fmt::format("read hnsw meta: {}", os_text(meta_text.error()))));
  auto meta = read_vector_meta(*meta_text);
  if (!meta) return common::fail(store(fmt::format("parse hnsw meta: {}", meta.error())));
  const VectorMeta& m = *meta;
  if (!m.generation) return common::fail(store("hnsw meta generation"));
  if (*m.generation != *generation)
    return common::fail(store(
        fmt::format("hnsw checkpoint torn: meta generation {} != manifest {}", *m.generation, *generation)));
  if (!m.dim) return common::fail(store("hnsw meta dim"));
  if (!m.capacity) return common::fail(store("hnsw meta capacity"));
  const uint64_t dim = *m.dim, capacity = *m.capacity;

  // What the meta gives is set up while the graph is still being read; the
  // meta's errors are returned after the graph's, as they always were.
  auto index = std::make_shared<HnswVectorIndex>();
  index->tombstones_.insert(m.tombstones.begin(), m.tombstones.end());
  if (!m.bad_model_koid) {
    // The KOIDs come sorted, and so in the map's order: each entry is placed
    // at the end without a search.
    for (const auto& [koid, names] : m.models)
      for (const std::string& name : names) index->entries_.try_emplace(index->entries_.end(), Key{koid, name});
  }
  for (auto it = index->entries_.begin(); it != index->entries_.end();) {
    auto next = std::next(it);
    if (next != index->entries_.end() && next->first.first == it->first.first) ++index->several_models_;
    while (next != index->entries_.end() && next->first.first == it->first.first) ++next;
    if (index->tombstones_.contains(it->first.first)) index->tombstoned_live_ = true;
    it = next;
  }
  for (const model::KOID& k : m.stale) {
    auto e = index->entries_.lower_bound(std::pair<model::KOID, std::string_view>{k, std::string_view()});
    if (e != index->entries_.end() && e->first.first == k) index->stale_.insert(k);
  }
  index->physical_.store(m.physical ? *m.physical : index->entries_.size());
  index->pending_.store(m.pending);
  index->dim_.store(dim);
  index->capacity_ = capacity;
  index->generation_.store(*generation);

  auto graph = graph_read.valid() ? graph_read.get() : read_graph();
  // An index without entries may hold a graph without nodes, whose file has
  // no payload section: one that never took a vector (no dimension yet), or
  // one whose every entry was removed and rebuilt away (its dimension kept,
  // so that vectors of another length are still refused). Taken for those
  // alone, so that such a store restarts from its checkpoint too.
  if (!graph && index->entries_.empty())
    graph = annforge::LabeledIndex::load(dir / "index.hnsw", 1, annforge::LabeledIndex::Empty::kAccepted);
  if (!graph) return common::fail(store(fmt::format("hnsw load: {}", graph.error().message)));
  // A graph without nodes has no dimension of its own: the first node
  // takes the index's.
  if (graph->size() > 0 && graph->graph().dim().value_or(0) != dim)
    return common::fail(store(fmt::format("hnsw load: dimension {} of index.hnsw differs from meta dim {}",
                                          graph->graph().dim().value_or(0), dim)));
  // "physical" counts nodes the graph was given (each entry created made
  // one; a rebuild counts them anew), so the graph holds at least as many:
  // fewer is the graph of another checkpoint, or of another store. (A meta
  // without "physical" takes the number of entries, which each hold a node
  // of their own, checked below.)
  if (m.physical && *m.physical > graph->size())
    return common::fail(store(fmt::format("hnsw load: meta physical counts {} nodes where index.hnsw holds {}",
                                          *m.physical, graph->size())));
  // Only finite vectors of a finite norm were ever inserted (embeddings are
  // checked before they are stored): any other, whose score against any
  // query is NaN, is not this index's, and would break every ranking.
  for (uint64_t node = 0; node < graph->size(); ++node) {
    const std::span<const float> x = graph->graph().vector(node);
    if (!std::ranges::all_of(x, [](float f) { return std::isfinite(f); }) || std::isinf(model::squared_norm(x)))
      return common::fail(store(fmt::format("hnsw load: the vector of node {} of index.hnsw is not finite", node)));
  }
  // The header that carries the build flags has no checksum, and the graph's
  // later inserts follow them: only the flags this index builds with are
  // taken.
  {
    const annforge::Hnsw& g = graph->graph();
    const annforge::HnswParams want = build_params(capacity);
    if (g.heuristic() != want.heuristic || g.extend_candidates() != want.extend_candidates ||
        g.keep_pruned() != want.keep_pruned || g.prune_strategy() != want.prune_strategy)
      return common::fail(store(fmt::format(
          "hnsw load: index.hnsw build flags (heuristic {:d}, extend_candidates {:d}, keep_pruned {:d}, "
          "prune_strategy {}) differ from the index's ({:d}, {:d}, {:d}, {})",
          g.heuristic(), g.extend_candidates(), g.keep_pruned(), g.prune_strategy(), want.heuristic,
          want.extend_candidates, want.keep_pruned, want.prune_strategy)));
  }

  if (!m.tombstones_array) return common::fail(store("hnsw meta tombstones"));
  if (m.bad_model_koid) return common::fail(store(fmt::format("hnsw meta koid: {}", *m.bad_model_koid)));

  // The one-byte codes are made on other threads while the labels are read
  // here: each reads only the graph, and the index is not shared yet.
  const annforge::Hnsw& g = graph->graph();
  index->codes_ = std::make_shared<annforge::Int8Codes>(static_cast<size_t>(g.dim().value_or(0)));
  auto code = [&index, &g] {
    index->codes_->append_many(static_cast<size_t>(g.size()), [&g](size_t node) { return g.vector(node); },
                               kLoadThreads);
  };
  std::future<void> coded;
  try {
    coded = std::async(std::launch::async, code);
  } catch (const std::system_error&) {
  }

  // Each entry's current node is the last one made under its label; every
  // other node is dead, covered by a tombstone or superseded.
  const auto& labels = graph->labels();
  index->node_models_.reserve(labels.size());
  index->node_koids_->reserve(labels.size());
  // The labels are read on several threads; the model ids are given here,
  // in node order, as parse_label gives them.
  std::optional<std::pair<std::string_view, uint32_t>> last_model;
  for (const ParsedLabel& parsed : parse_labels(labels, kLoadThreads)) {
    if (!parsed.valid) {
      index->add_node_label(NodeLabel{});
      continue;
    }
    if (!last_model || last_model->first != parsed.model) last_model.emplace(parsed.model, index->model_id(parsed.model));
    index->add_node_label(NodeLabel{parsed.koid, last_model->second, true});
  }
  LabelMatch matched = match_labels(NodeLabels{*index},
                                    std::span<const std::string>(index->model_names_), index->entries_,
                                    index->tombstones_, kNoNode);
  index->retired_ = std::move(matched.retired);
  index->removed_nodes_ = std::move(matched.removed);
  const uint64_t superseded = matched.superseded;
  index->superseded_.store(superseded);
  index->live_.assign(labels.size(), 0);
  for (auto& [key, entry] : index->entries_) {
    // Each entry's vector is its node's: an entry that no node holds would
    // never be found.
    if (entry.node == kNoNode) {
      if (coded.valid()) coded.wait();
      return common::fail(store(fmt::format("hnsw load: no node of index.hnsw holds the entry {}:{}", key.second,
                                            key.first.to_hex())));
    }
    index->live_[entry.node] = 1;
  }
  if (coded.valid()) coded.get();
  else code();
  index->graph_ = std::make_shared<annforge::LabeledIndex>(std::move(*graph));
  index->maybe_train_buckets();
  index->loaded_from_ = dir;
  index->as_loaded_.store(true);
  return index;
}

}  // namespace zelkor::index
