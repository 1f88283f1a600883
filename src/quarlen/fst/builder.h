#pragma once
// Compiles keys given in strictly increasing byte order, each with a u64
// output, into the FST format of node.h in one forward pass. A node is
// written as soon as no later key can change it; identical nodes are shared
// through the Registry. Memory: one unfinished node per byte of the last key,
// plus the registry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlen/common/writer.h"
#include "quarlen/fst/error.h"
#include "quarlen/fst/node.h"
#include "quarlen/fst/registry.h"

namespace zelkor::quarlen::fst {

// The builder without its writer: node bytes collect in `pending()` until
// the owner passes them on. Addresses count every byte produced.
class BuilderCore {
 public:
  BuilderCore();

  // Adds a key. DuplicateKey / OutOfOrder leave the builder unchanged.
  [[nodiscard]] RawResult<void> insert(std::string_view key, Output output);
  // Writes the remaining nodes, the root last, and the footer.
  void finish();

  std::string& pending() { return pending_; }
  uint64_t len() const { return num_keys_; }

 private:
  struct PendingTransition {
    uint8_t input;
    Output output;
  };
  struct BuilderNodeUnfinished {
    NodeSpec node;
    std::optional<PendingTransition> last;
  };

  // The stack of unfinished nodes; popped entries keep their storage.
  BuilderNodeUnfinished& push(bool is_final, std::optional<PendingTransition> last);
  std::pair<size_t, Output> find_common_prefix_and_set_output(std::string_view key, Output output);
  void compile_from(size_t depth);
  void add_suffix(std::string_view suffix, Output output);
  uint64_t compile(const NodeSpec& node);

  std::vector<BuilderNodeUnfinished> stack_;
  size_t depth_ = 0;  // entries in use
  Registry registry_;
  std::optional<std::string> last_key_;
  uint64_t last_addr_ = NO_ADDR;
  uint64_t num_keys_ = 0;
  uint64_t written_ = 0;  // bytes produced, header included
  std::string pending_;
};

// A builder over a writer W: a Write held by value or anything that
// dereferences to one (a pointer to the caller's counting writer). The FST's
// addresses count from its first byte, whatever the writer held before.
template <class W>
class Builder {
 public:
  // Writes the 16-byte header (version 2, type 0).
  [[nodiscard]] static Result<Builder> new_type(W writer) {
    Builder b(std::move(writer));
    ZK_CHECK(b.drain());
    return b;
  }

  // DuplicateKey and OutOfOrder change nothing; after an I/O error the
  // builder is to be abandoned.
  [[nodiscard]] Result<void> insert(std::string_view key, Output output) {
    if (auto r = core_.insert(key, output); !r) return std::unexpected(Error(std::move(r).error()));
    return drain();
  }

  // Writes the rest and the footer and hands the writer back, so that
  // writing may go on after the FST.
  [[nodiscard]] Result<W> into_inner() && {
    core_.finish();
    ZK_CHECK(drain());
    return std::move(writer_);
  }

  uint64_t len() const { return core_.len(); }

 private:
  explicit Builder(W writer) : writer_(std::move(writer)) {}

  Write& target() {
    if constexpr (std::derived_from<W, Write>) {
      return writer_;
    } else {
      return *writer_;
    }
  }
  Result<void> drain() {
    std::string& bytes = core_.pending();
    if (bytes.empty()) return {};
    auto r = target().write_all(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    bytes.clear();
    if (!r) return std::unexpected(Error(std::move(r).error()));
    return {};
  }

  W writer_;
  BuilderCore core_;
};

// The FST of `keys` (sorted, distinct) in memory.
[[nodiscard]] RawResult<std::vector<uint8_t>> build_in_memory(
    std::span<const std::pair<std::string, Output>> keys);

}  // namespace zelkor::quarlen::fst
