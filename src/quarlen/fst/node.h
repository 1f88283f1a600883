#pragma once
// The transducer's byte format: nodes, their layouts and decoding.
//
// An FST is one byte string; positions count from its first byte:
//   [0, 8)           format version, u64 LE (2 written; 1 and 2 read)
//   [8, 16)          type word, u64 LE (0; kept, never compared)
//   [16, len - 16)   the nodes, children before parents, the root last
//   [len - 16, -8)   number of keys, u64 LE
//   [len - 8, len)   root address, u64 LE
// A node's address is the offset of its last byte, the state byte; nodes
// decode backwards from it. Address 0 is the empty final node (final, no
// transitions, output 0), which takes no bytes.
//
// State byte, bits 7..6:
//   11 Next  one transition, output 0, target = the node just below its first
//            byte; bits 5..0 the input code (0: input byte stored below)
//   10 One   one transition; bits 5..0 the input code as for Next
//   0F Many  F = final flag; bits 5..0 the count if 1..63, else 0 and a
//            count byte below (256 stored as 1)
// Layouts, ascending offsets, the state byte last:
//   Next  [input] state
//   One   [output: osize] delta: tsize  sizes  [input]  state
//   Many  [final output: osize] outputs t(n-1)..t0: n*osize
//         deltas t(n-1)..t0: n*tsize  inputs t(n-1)..t0: n
//         [index: 256, when n > 32]  sizes  [count]  state
// The sizes byte holds tsize (bytes per target delta) in its high nibble and
// osize (bytes per output) in its low nibble. Integers are packed into the
// fewest little-endian bytes that hold them. A target is stored as the delta
// (first byte of the node) - (target address), 0 for the empty final node.
// The index maps each input byte to its transition's position (0xFF none).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarlen/fst/error.h"

namespace zelkor::quarlen::fst {

using Output = uint64_t;

inline constexpr uint64_t kVersion = 2;
inline constexpr size_t kHeaderLen = 16;
inline constexpr size_t kFooterLen = 16;
// The empty final node.
inline constexpr uint64_t EMPTY_NODE_ADDR = 0;
// The builder's "no address yet"; no node ever has it.
inline constexpr uint64_t NO_ADDR = 1;

// The fixed ranking of input bytes: the 63 most frequent (ranks 0..62) fit
// into a state byte as codes 1..63.
extern const std::array<uint8_t, 256> INPUT_RANK;     // byte -> rank
extern const std::array<uint8_t, 256> RANKED_INPUTS;  // rank -> byte

// The code of byte b in a state byte, 0 when it has none.
inline uint8_t input_code(uint8_t b) {
  const unsigned c = (INPUT_RANK[b] + 1u) & 0xFF;
  return c < 64 ? static_cast<uint8_t>(c) : 0;
}

// Bytes needed for v: 1 for v < 2^8 (0 included) up to 8.
inline uint8_t pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

enum class NodeKind : uint8_t { Empty, Next, One, Many };

struct Transition {
  uint8_t input = 0;
  Output output = 0;
  uint64_t addr = 0;
  bool operator==(const Transition&) const = default;
};

struct NodeSpec {
  bool is_final = false;
  Output final_output = 0;
  std::vector<Transition> transitions;
  bool operator==(const NodeSpec&) const = default;
};

// Appends the bytes of `node` to `out`. `start` is the offset its first byte
// will have and `last_addr` the address of the node written just before it
// (a Next node needs its target to be that one).
void encode_node(const NodeSpec& node, uint64_t start, uint64_t last_addr, std::string& out);

// A decoded node over the FST's bytes. Decoding checks that every byte of the
// node lies in the node area, so reading its fields never leaves the bytes;
// a target outside the area is refused when the transition is read.
class NodeView {
 public:
  // The node at `addr` of `fst` (the whole FST). Format when any of it lies
  // outside [16, len - 16) or a size nibble exceeds 8.
  static RawResult<NodeView> decode(std::span<const uint8_t> fst, uint64_t version, uint64_t addr);
  // The same, into `out` (streams decode straight into their stack). On
  // an error `out` holds nothing usable.
  static RawResult<void> decode_into(NodeView& out, std::span<const uint8_t> fst, uint64_t version, uint64_t addr);

  NodeKind kind() const { return kind_; }
  uint64_t addr() const { return addr_; }
  // Offset of the node's first byte (decoding ends there).
  uint64_t end() const { return end_; }
  bool is_final() const { return final_; }
  Output final_output() const { return final_output_; }
  uint32_t len() const { return ntrans_; }

  uint8_t input(uint32_t i) const {
    if (kind_ != NodeKind::Many) return single_input_;
    return data_[q_ - 1 - i];
  }
  Output output(uint32_t i) const {
    if (kind_ == NodeKind::Next) return 0;
    if (kind_ == NodeKind::One) return read_packed(end_, osize_);
    return read_packed(q_ - uint64_t{ntrans_} * (1 + tsize_) - uint64_t{i + 1} * osize_, osize_);
  }
  // The target of transition i; Format when it lies outside the node area.
  RawResult<uint64_t> target(uint32_t i) const {
    switch (kind_) {
      case NodeKind::Empty:
        break;
      case NodeKind::Next:
        return target_of_delta(1);
      case NodeKind::One:
        return target_of_delta(read_packed(end_ + osize_, tsize_));
      case NodeKind::Many:
        return target_of_delta(read_packed(q_ - ntrans_ - uint64_t{i + 1} * tsize_, tsize_));
    }
    return std::unexpected(RawError::format());
  }
  RawResult<Transition> transition(uint32_t i) const {
    const uint64_t addr = ZK_TRY(target(i));
    return Transition{input(i), output(i), addr};
  }
  // Position of the transition on b; none when absent. Format when the
  // index names a transition on another byte.
  RawResult<std::optional<uint32_t>> find_input(uint8_t b) const;

 private:
  // Fields lie at least 16 bytes before the end of the FST (the footer), so
  // a full 8-byte load from any node byte stays inside.
  Output read_packed(uint64_t pos, unsigned size) const {
    uint64_t v;
    __builtin_memcpy(&v, data_ + pos, 8);
    return size >= 8 ? v : v & ((uint64_t{1} << (8 * size)) - 1);
  }
  RawResult<uint64_t> target_of_delta(uint64_t delta) const {
    if (delta == 0) return EMPTY_NODE_ADDR;
    // A target is a node written earlier: inside the node area, below this one.
    if (delta > end_ - kHeaderLen) return std::unexpected(RawError::format());
    return end_ - delta;
  }

  const uint8_t* data_ = nullptr;
  uint64_t addr_ = 0;
  uint64_t end_ = 0;
  uint64_t q_ = 0;  // Many: just below the index (or the sizes byte)
  Output final_output_ = 0;
  uint32_t ntrans_ = 0;
  NodeKind kind_ = NodeKind::Empty;
  bool final_ = true;
  bool has_index_ = false;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
  uint8_t single_input_ = 0;
};

}  // namespace zelkor::quarlen::fst
