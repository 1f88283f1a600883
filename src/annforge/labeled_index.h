#pragma once
// The HNSW graph with one text label per node, and its file "index.hnsw".
//
// Not thread-safe; the owner serialises every use.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "annforge/error.h"
#include "annforge/hnsw.h"

namespace zelkor::annforge {

class LabeledIndex {
 public:
  explicit LabeledIndex(const HnswParams& params) : graph_(params) {}

  // Inserts the vector as a new node carrying `label`. An equal label
  // already present is not looked for: it gets another node.
  Result<uint64_t> insert(std::span<const float> vector, std::string label);
  // Hnsw::insert_batch, label i going to the node of vector i; returns the
  // first node's id. `labels` holds one label per vector.
  Result<uint64_t> insert_batch(std::span<const std::span<const float>> vectors, std::vector<std::string> labels,
                                common::WorkerPool* workers);
  // The second half alone, for a batch prepared on graph() (Hnsw::prepare_batch).
  uint64_t commit_batch(const HnswBatch& batch, std::vector<std::string> labels, common::WorkerPool* workers);

  // Writes the file for the current state (not synced). Refused when the
  // labels do not match the nodes one to one.
  Result<void> save(const std::filesystem::path& path) const;
  // The same with `labels` written in place of the nodes' own, one per node.
  Result<void> save(const std::filesystem::path& path, std::span<const std::string> labels) const;

  // Reads a file written by save. The file is untrusted: every count, id,
  // level and offset is checked before it is used, and a file that breaks
  // them is an error. With `threads` above 1 the vectors and lists are read
  // by that many threads, each taking a share of the nodes found through
  // the file's block offsets; a file whose offsets do not match its lists,
  // or that fails any check, is then read again by the one-thread reading,
  // which decides the result (it does not use the offsets). Only a regular
  // file is read, and not through a link (a FIFO or device would block or
  // never end).
  //
  // The file of a graph without nodes has no payload section and is refused
  // ("file contains no payload section") unless `empty` accepts it, for a
  // caller that knows from elsewhere that the graph was empty.
  enum class Empty { kRefused, kAccepted };
  static Result<LabeledIndex> load(const std::filesystem::path& path, unsigned threads = 1,
                                   Empty empty = Empty::kRefused);

  const Hnsw& graph() const { return graph_; }
  Hnsw& graph() { return graph_; }
  const std::string& label(uint64_t id) const { return labels_[id]; }
  const std::vector<std::string>& labels() const { return labels_; }
  uint64_t size() const { return graph_.size(); }

  // The two readings of load alone. The parallel one gives nullopt for
  // every file it leaves to the one-thread reading.
  static Result<LabeledIndex> load_in_order(const std::filesystem::path& path, Empty empty = Empty::kRefused);
  static std::optional<LabeledIndex> load_in_parallel(const std::filesystem::path& path, unsigned threads);

 private:

  Hnsw graph_;
  std::vector<std::string> labels_;
};

}  // namespace zelkor::annforge
