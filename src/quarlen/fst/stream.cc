#include "quarlen/fst/stream.h"

namespace zelkor::quarlen::fst {

Stream::Stream(const Fst& fst, Bound lower, Bound upper)
    : fst_(fst), lower_(std::move(lower)), upper_(std::move(upper)) {
  if (auto r = seek(lower_); !r) {
    stack_.clear();
    error_ = std::move(r).error();
  }
}

RawResult<void> Stream::seek(const Bound& lower) {
  const auto data = fst_.as_bytes();
  const auto& meta = fst_.meta();
  using K = Bound::Kind;
  const bool lower_admits_empty = lower.kind == K::Unbounded || (lower.kind == K::Included && lower.key.empty());
  const bool upper_admits_empty = upper_.kind != K::Excluded || !upper_.key.empty();
  if (lower_admits_empty && upper_admits_empty) empty_output_ = ZK_TRY(meta.empty_final_output(data));

  NodeView node = ZK_TRY(NodeView::decode(data, meta.version, meta.root_addr));
  if (lower.kind == K::Unbounded || lower.key.empty()) {
    push_state(node, 0, 0);
    return {};
  }
  Output out = 0;
  for (char c : lower.key) {
    const uint8_t b = static_cast<uint8_t>(c);
    const auto i = ZK_TRY(node.find_input(b));
    if (!i) {
      // Start at the first key above the bound: the first greater input.
      uint32_t next = 0;
      while (next < node.len() && node.input(next) <= b) ++next;
      push_state(node, next, out);
      return {};
    }
    push_state(node, *i + 1, out);
    key_.push(static_cast<uint8_t>(c));
    out += node.output(*i);
    node = ZK_TRY(NodeView::decode(data, meta.version, ZK_TRY(node.target(*i))));
  }
  if (lower.kind == K::Included) {
    // Take the last transition again, so that the bound itself comes first.
    StreamState& top = stack_.back();
    top.trans = top.done ? top.node.len() - 1 : top.trans - 1;
    top.done = false;
    key_.pop();
  } else {
    push_state(node, 0, out);  // only the keys the bound prefixes
  }
  return {};
}

RawResult<std::optional<StreamItem>> Stream::next() {
  if (error_) return fail(*error_);
  if (empty_output_) {
    const Output out = *empty_output_;
    empty_output_.reset();
    if (++yielded_ > fst_.meta().len) return fail(RawError::format());
    return StreamItem{std::string_view(), out};
  }
  const auto data = fst_.as_bytes();
  const uint64_t version = fst_.meta().version;
  while (!stack_.empty()) {
    StreamState& e = stack_.back();
    if (e.done) {
      stack_.pop_back();
      if (!stack_.empty()) key_.pop();  // the bottom entry is the root
      continue;
    }
    const auto t = e.node.transition(e.trans);
    if (!t) return fail(t.error());
    key_.push(t->input);
    const Output out = e.out + t->output;
    if (++e.trans >= e.node.len()) {
      e.trans = 0;
      e.done = true;
    }
    // Decoded in place: a node copied right after its fields were written
    // stalls on store forwarding. `e` is not used past here.
    StreamState& next = stack_.emplace_back();
    if (auto r = NodeView::decode_into(next.node, data, version, t->addr); !r) return fail(std::move(r).error());
    next.trans = 0;
    next.out = out;
    next.done = next.node.len() == 0;
    // Only the root of an FST without keys ends without being final; a dead
    // end anywhere else is damage, and would let a stream walk without
    // yielding.
    if (!next.node.is_final() && next.done) return fail(RawError::format());
    if (upper_.exceeded_by(key_.view())) {
      stack_.clear();
      return std::nullopt;
    }
    if (next.node.is_final()) {
      if (++yielded_ > fst_.meta().len) return fail(RawError::format());
      return StreamItem{key_.view(), out + next.node.final_output()};
    }
  }
  return std::nullopt;
}

}  // namespace zelkor::quarlen::fst
