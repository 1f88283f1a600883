/*
 * Encodes nodes into bytes and decodes them backwards from the state byte. encode_node picks the
 * smallest layout that fits the node, and decode_into mirrors its field order, so the two must
 * change together. Decoding checks a node's whole extent once and records end_ and q_, from which
 * the accessors and find_input compute field positions without checking again.
 */
#include "quarlen/fst/node.h"

#include <algorithm>
#include <cstring>

namespace zelkor::quarlen::fst {
namespace {

// The order is part of the format: state bytes store positions in this ranking, so moving a
// character changes how existing data decodes. A character listed twice would take two ranks.
constexpr uint8_t kFrequentInputs[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHGWUV,YKJZXQ;)(~[]$!'*@";

constexpr std::array<uint8_t, 256> make_ranked_inputs() {
  std::array<uint8_t, 256> ranked{};
  std::array<bool, 256> taken{};
  size_t r = 0;
  // The bound leaves out the literal's terminating zero; byte 0 gets its rank in the loop below,
  // with the other unlisted bytes in ascending order.
  for (size_t i = 0; i + 1 < sizeof kFrequentInputs; ++i) {
    ranked[r++] = kFrequentInputs[i];
    taken[kFrequentInputs[i]] = true;
  }
  for (unsigned b = 0; b < 256; ++b)
    if (!taken[b]) ranked[r++] = static_cast<uint8_t>(b);
  return ranked;
}

constexpr std::array<uint8_t, 256> make_input_rank(const std::array<uint8_t, 256>& ranked) {
  std::array<uint8_t, 256> rank{};
  for (unsigned r = 0; r < 256; ++r) rank[ranked[r]] = static_cast<uint8_t>(r);
  return rank;
}

constexpr uint8_t kStateNext = 0xC0;
constexpr uint8_t kStateOne = 0x80;
constexpr uint8_t kStateFinal = 0x40;

void put_packed(std::string& out, uint64_t v, unsigned size) {
  for (unsigned i = 0; i < size; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A child ending right below `start` has delta 1, so 0 is free to mean the empty final node.
uint64_t delta_to(uint64_t start, uint64_t target) { return target == EMPTY_NODE_ADDR ? 0 : start - target; }

}  // namespace

const std::array<uint8_t, 256> RANKED_INPUTS = make_ranked_inputs();
const std::array<uint8_t, 256> INPUT_RANK = make_input_rank(make_ranked_inputs());

void encode_node(const NodeSpec& node, uint64_t start, uint64_t last_addr, std::string& out) {
  const auto& ts = node.transitions;
  if (!node.is_final && ts.size() == 1) {
    const Transition& t = ts[0];
    const uint8_t code = input_code(t.input);
    // With no output and the child directly below, the target is implied by position and no sizes
    // byte is needed.
    if (t.output == 0 && t.addr == last_addr) {
      if (code == 0) out.push_back(static_cast<char>(t.input));
      out.push_back(static_cast<char>(kStateNext | code));
      return;
    }
    // pack_size(0) is 1, so a zero output is singled out to take no bytes. Output 300 with delta 5
    // gives osize 2, tsize 1 and sizes byte 0x12, after the bytes 2C 01 05.
    const unsigned osize = t.output == 0 ? 0 : pack_size(t.output);
    const uint64_t delta = delta_to(start, t.addr);
    const unsigned tsize = pack_size(delta);
    put_packed(out, t.output, osize);
    put_packed(out, delta, tsize);
    out.push_back(static_cast<char>(tsize << 4 | osize));
    if (code == 0) out.push_back(static_cast<char>(t.input));
    out.push_back(static_cast<char>(kStateOne | code));
    return;
  }

  const size_t n = ts.size();
  bool any_output = node.final_output != 0;
  unsigned osize = pack_size(node.final_output);
  unsigned tsize = 0;
  for (const Transition& t : ts) {
    any_output |= t.output != 0;
    osize = std::max<unsigned>(osize, pack_size(t.output));
    tsize = std::max<unsigned>(tsize, pack_size(delta_to(start, t.addr)));
  }
  // The widths start at 1 even for zeros, so a node without outputs has to drop the column
  // explicitly.
  if (!any_output) osize = 0;
  if (osize != 0) {
    if (node.is_final) put_packed(out, node.final_output, osize);
    // Writing the last transition first puts transition i at a fixed distance below the index or
    // sizes byte, whatever the total.
    for (size_t i = n; i-- > 0;) put_packed(out, ts[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) put_packed(out, delta_to(start, ts[i].addr), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(ts[i].input));
  if (n > 32) {
    char index[256];
    std::memset(index, 0xFF, sizeof index);
    for (size_t i = 0; i < n; ++i) index[ts[i].input] = static_cast<char>(i);
    out.append(index, sizeof index);
  }
  out.push_back(static_cast<char>(tsize << 4 | osize));
  // 256 does not fit in a byte. The value 1 is free for it, since a single transition is counted
  // in the state byte.
  if (n == 0 || n >= 64) out.push_back(static_cast<char>(n == 256 ? 1 : n));
  out.push_back(static_cast<char>((node.is_final ? kStateFinal : 0) | (n >= 1 && n <= 63 ? n : 0)));
}

RawResult<NodeView> NodeView::decode(std::span<const uint8_t> fst, uint64_t version, uint64_t addr) {
  NodeView v;
  ZK_CHECK(decode_into(v, fst, version, addr));
  return v;
}

RawResult<void> NodeView::decode_into(NodeView& v, std::span<const uint8_t> fst, uint64_t version, uint64_t addr) {
  v = NodeView();
  v.data_ = fst.data();
  v.addr_ = addr;
  if (addr == EMPTY_NODE_ADDR) return {};  // final, no transitions, output 0
  // Every node byte lies in [kHeaderLen, limit).
  const uint64_t limit = fst.size() >= kHeaderLen + kFooterLen ? fst.size() - kFooterLen : 0;
  if (addr < kHeaderLen || addr >= limit) return std::unexpected(RawError::format());
  const uint64_t room = addr - kHeaderLen;  // node bytes available below the state byte
  const uint8_t state = fst[addr];
  v.final_ = false;
  if ((state & 0x80) != 0) {
    v.kind_ = (state & 0x40) != 0 ? NodeKind::Next : NodeKind::One;
    v.ntrans_ = 1;
    const uint8_t code = state & 0x3F;
    uint64_t below = 0;  // bytes used below the state byte so far
    if (code == 0) {
      if (room < 1) return std::unexpected(RawError::format());
      v.single_input_ = fst[addr - 1];
      below = 1;
    } else {
      v.single_input_ = RANKED_INPUTS[code - 1];
    }
    if (v.kind_ == NodeKind::Next) {
      v.end_ = addr - below;
      return {};
    }
    if (room < below + 1) return std::unexpected(RawError::format());
    const uint8_t sizes = fst[addr - below - 1];
    v.tsize_ = sizes >> 4;
    v.osize_ = sizes & 0x0F;
    if (v.tsize_ > 8 || v.osize_ > 8) return std::unexpected(RawError::format());
    const uint64_t need = below + 1 + v.tsize_ + v.osize_;
    if (room < need) return std::unexpected(RawError::format());
    v.end_ = addr - need;
    return {};
  }

  v.kind_ = NodeKind::Many;
  v.final_ = (state & 0x40) != 0;
  uint64_t below = 0;
  uint32_t n = state & 0x3F;
  if (n == 0) {
    if (room < 1) return std::unexpected(RawError::format());
    const uint8_t count = fst[addr - 1];
    n = count == 1 ? 256 : count;
    below = 1;
  }
  v.ntrans_ = n;
  if (room < below + 1) return std::unexpected(RawError::format());
  const uint8_t sizes = fst[addr - below - 1];
  below += 1;
  v.tsize_ = sizes >> 4;
  v.osize_ = sizes & 0x0F;
  if (v.tsize_ > 8 || v.osize_ > 8) return std::unexpected(RawError::format());
  // Version 1 nodes have no index, so their inputs are searched directly whatever their number.
  v.has_index_ = version >= 2 && n > 32;
  if (v.has_index_) below += 256;
  const uint64_t fields = uint64_t{n} * (1 + v.tsize_ + v.osize_) + (v.final_ ? v.osize_ : 0);
  if (room < below + fields) return std::unexpected(RawError::format());
  // For a final node at address 100 with two transitions and one-byte widths, q_ is 99: inputs lie
  // at 98 and 97, deltas at 96 and 95, outputs at 94 and 93, and the final output at end_ = 92.
  v.q_ = addr - below;  // the lowest byte of the index, or the sizes byte
  v.end_ = v.q_ - fields;
  if (v.final_ && v.osize_ != 0) v.final_output_ = v.read_packed(v.end_, v.osize_);
  return {};
}

RawResult<std::optional<uint32_t>> NodeView::find_input(uint8_t b) const {
  switch (kind_) {
    case NodeKind::Empty:
      return std::nullopt;
    case NodeKind::Next:
    case NodeKind::One:
      return single_input_ == b ? std::optional<uint32_t>(0) : std::nullopt;
    case NodeKind::Many:
      break;
  }
  if (has_index_) {
    const uint32_t i = data_[q_ + b];
    // An absent byte reads 0xFF, which is at least ntrans_ for up to 255 transitions. With 256,
    // every byte is present and 255 is a real position.
    if (i >= ntrans_) return std::nullopt;
    // A damaged index could name another byte's transition, so the stored input has to agree.
    if (input(i) != b) return std::unexpected(RawError::format());
    return i;
  }
  // Inputs are stored last transition first: t(n-1) at the lowest offset.
  const uint8_t* inputs = data_ + q_ - ntrans_;
  const void* hit = std::memchr(inputs, b, ntrans_);
  if (hit == nullptr) return std::nullopt;
  // The storage order is reversed: with three transitions, a hit at offset 0 is transition 2.
  return static_cast<uint32_t>(ntrans_ - 1 - (static_cast<const uint8_t*>(hit) - inputs));
}

}  // namespace zelkor::quarlen::fst
