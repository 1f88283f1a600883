/*
 * Turns sorted keys into encoded nodes while keeping open only the path spelled by the latest key.
 * An insert moves outputs along the prefix shared with that path, freezes the nodes below it and
 * opens new ones for the remaining bytes. Freezing goes through compile, which takes an equal
 * node's address from the registry or appends new bytes to pending_. The owner may empty pending_
 * between calls, so addresses come from written_, which has to grow with the bytes appended.
 */
#include "quarlen/fst/builder.h"

#include <algorithm>
#include <cassert>

#include "common/bytes.h"

namespace zelkor::quarlen::fst {

BuilderCore::BuilderCore() {
  stack_.reserve(64);
  push(false, std::nullopt);  // the root
  common::put_u64_le(pending_, kVersion);
  common::put_u64_le(pending_, 0);  // type word
  written_ = pending_.size();
}

BuilderCore::BuilderNodeUnfinished& BuilderCore::push(bool is_final, std::optional<PendingTransition> last) {
  if (depth_ == stack_.size()) stack_.emplace_back();
  BuilderNodeUnfinished& e = stack_[depth_++];
  e.node.is_final = is_final;
  e.node.final_output = 0;
  e.node.transitions.clear();
  e.last = last;
  return e;
}

RawResult<void> BuilderCore::insert(std::string_view key, Output output) {
  if (last_key_) {
    if (key == *last_key_) return std::unexpected(RawError::duplicate_key(key));
    if (key < *last_key_) return std::unexpected(RawError::out_of_order(*last_key_, key));
    last_key_->assign(key);
  } else {
    last_key_.emplace(key);
  }
  if (key.empty()) {  // only ever the first key
    num_keys_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = output;
    return {};
  }
  // Outputs are moved first, while the nodes below the prefix can still change. Freezing then
  // clears the pending transition whose place add_suffix takes.
  const auto [prefix_len, rest] = find_common_prefix_and_set_output(key, output);
  ++num_keys_;
  compile_from(prefix_len);
  add_suffix(key.substr(prefix_len), rest);
  return {};
}

// With ab=5 stored, inserting ac=3 lowers the output on a from 5 to 3 and moves the excess 2 onto
// b. The result is {1, 0}: ab still sums to 3+2, and ac to 3+0.
std::pair<size_t, Output> BuilderCore::find_common_prefix_and_set_output(std::string_view key, Output output) {
  size_t i = 0;
  while (i < key.size()) {
    auto& last = stack_[i].last;
    if (!last || last->input != static_cast<uint8_t>(key[i])) break;
    // The shared transition keeps the smaller output; the excess moves down
    // onto everything below it, so every key keeps its sum.
    const Output shared = std::min(last->output, output);
    const Output excess = last->output - shared;
    output -= shared;
    last->output = shared;
    ++i;
    if (excess != 0) {
      BuilderNodeUnfinished& below = stack_[i];
      if (below.node.is_final) below.node.final_output += excess;
      for (Transition& t : below.node.transitions) t.output += excess;
      if (below.last) below.last->output += excess;
    }
  }
  return {i, output};
}

void BuilderCore::compile_from(size_t depth) {
  uint64_t addr = NO_ADDR;
  while (depth_ > depth + 1) {
    BuilderNodeUnfinished& e = stack_[--depth_];
    // The first node popped ends the last key, so it has no pending transition; each node above it
    // receives the address its child was just given.
    if (addr == NO_ADDR) {
      assert(!e.last);
    } else if (e.last) {
      e.node.transitions.push_back({e.last->input, e.last->output, addr});
      e.last.reset();
    }
    addr = compile(e.node);
  }
  BuilderNodeUnfinished& top = stack_[depth_ - 1];
  if (top.last) {
    assert(addr != NO_ADDR);
    top.node.transitions.push_back({top.last->input, top.last->output, addr});
    top.last.reset();
  }
}

void BuilderCore::add_suffix(std::string_view suffix, Output output) {
  if (suffix.empty()) return;
  BuilderNodeUnfinished& top = stack_[depth_ - 1];
  assert(!top.last);
  // Set before the pushes, because push may grow stack_ and leave `top` dangling.
  top.last = PendingTransition{static_cast<uint8_t>(suffix[0]), output};
  for (size_t i = 1; i < suffix.size(); ++i) push(false, PendingTransition{static_cast<uint8_t>(suffix[i]), 0});
  push(true, std::nullopt);
}

uint64_t BuilderCore::compile(const NodeSpec& node) {
  if (node.is_final && node.transitions.empty() && node.final_output == 0) return EMPTY_NODE_ADDR;
  const Registry::Entry cached = registry_.entry(node);
  if (cached.found) return cached.addr;
  // pending_ may already hold earlier nodes, so only the growth counts towards written_.
  const size_t before = pending_.size();
  encode_node(node, written_, last_addr_, pending_);
  written_ += pending_.size() - before;
  // A node's address is that of its last byte, hence the minus one.
  last_addr_ = written_ - 1;
  registry_.set_addr(cached.cell, last_addr_);
  return last_addr_;
}

void BuilderCore::finish() {
  compile_from(0);
  assert(depth_ == 1 && !stack_[0].last);
  depth_ = 0;
  const uint64_t root = compile(stack_[0].node);
  common::put_u64_le(pending_, num_keys_);
  common::put_u64_le(pending_, root);
  written_ += 16;
}

RawResult<std::vector<uint8_t>> build_in_memory(std::span<const std::pair<std::string, Output>> keys) {
  auto b = Builder<BytesWriter>::new_type(BytesWriter()).value();  // memory cannot fail
  for (const auto& [key, output] : keys) {
    if (auto r = b.insert(key, output); !r) return std::unexpected(*r.error().raw());
  }
  return std::move(b).into_inner().value().take();
}

}  // namespace zelkor::quarlen::fst
