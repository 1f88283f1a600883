/*
 * Opens an FST from its header and footer and looks keys up by walking nodes from the root. A
 * lookup adds the output of each transition it follows and, at the end, the final node's own
 * output.
 */
#include "quarlen/fst/fst.h"

#include "common/bytes.h"
#include "quarlen/fst/stream.h"

namespace zelkor::quarlen::fst {

RawResult<std::optional<Output>> FstMeta::empty_final_output(std::span<const uint8_t> data) const {
  if (root_addr == EMPTY_NODE_ADDR) return Output{0};
  const NodeView root = ZK_TRY(NodeView::decode(data, version, root_addr));
  // Next and One nodes are never final, and the empty node was handled above, so only a Many root
  // can hold the empty key.
  if (root.kind() == NodeKind::Many && root.is_final()) return root.final_output();
  return std::nullopt;
}

RawResult<Fst> Fst::open(SharedBytes bytes) {
  const size_t n = bytes.len();
  // This comes before the 8-byte reads below, which would otherwise leave the buffer.
  if (n < kHeaderLen + kFooterLen) return std::unexpected(RawError::format());
  const char* p = reinterpret_cast<const char*>(bytes.data());
  FstMeta meta;
  meta.version = common::get_u64_le(p);
  if (meta.version != 1 && meta.version != 2) return std::unexpected(RawError::version(kVersion, meta.version));
  meta.root_addr = common::get_u64_le(p + n - 8);
  if (meta.root_addr == EMPTY_NODE_ADDR && n != kHeaderLen + kFooterLen) return std::unexpected(RawError::format());
  meta.ty = common::get_u64_le(p + 8);
  meta.len = common::get_u64_le(p + n - 16);
  return Fst(meta, std::move(bytes));
}

RawResult<std::optional<Output>> Fst::get(std::string_view key) const {
  const auto data = as_bytes();
  NodeView node = ZK_TRY(NodeView::decode(data, meta_.version, meta_.root_addr));
  Output out = 0;
  for (char c : key) {
    const auto i = ZK_TRY(node.find_input(static_cast<uint8_t>(c)));
    if (!i) return std::nullopt;
    // Damaged outputs wrap; valid ones never do.
    out += node.output(*i);
    // The target is read out first because decode_into overwrites `node` in place.
    const uint64_t target = ZK_TRY(node.target(*i));
    ZK_CHECK(NodeView::decode_into(node, data, meta_.version, target));
  }
  if (!node.is_final()) return std::nullopt;
  return out + node.final_output();
}

StreamBuilder Fst::range() const { return StreamBuilder(*this); }

}  // namespace zelkor::quarlen::fst
