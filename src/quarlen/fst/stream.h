#pragma once
// Ordered streams over an FST's keys within optional bounds.
//
// A stream over a damaged FST always ends: it fails with Format once it
// would yield more keys than the footer counts, and on any node that leads
// outside the bytes. After an error it yields nothing more.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/fst/error.h"
#include "quarlen/fst/fst.h"
#include "quarlen/fst/node.h"

namespace zelkor::quarlen::fst {

struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::string key;

  static Bound included(std::string_view k) { return {Kind::Included, std::string(k)}; }
  static Bound excluded(std::string_view k) { return {Kind::Excluded, std::string(k)}; }
  static Bound unbounded() { return {}; }

  // As an upper bound: does `k` lie beyond it?
  bool exceeded_by(std::string_view k) const {
    switch (kind) {
      case Kind::Included: return k > std::string_view(key);
      case Kind::Excluded: return k >= std::string_view(key);
      case Kind::Unbounded: return false;
    }
    return false;
  }
};

// One item: the key is a view valid until the next call to `next`.
struct StreamItem {
  std::string_view key;
  Output output;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  // The next item, or none once the stream is over.
  [[nodiscard]] virtual RawResult<std::optional<StreamItem>> next() = 0;
};

// The bytes of a stream's current key: 128 bytes at first, doubled when
// full.
class Buffer {
 public:
  Buffer() : buf_(std::make_unique<char[]>(128)), cap_(128) {}
  void push(uint8_t b) {
    if (len_ == cap_) grow();
    buf_[len_++] = static_cast<char>(b);
  }
  void pop() { --len_; }
  std::string_view view() const { return {buf_.get(), len_}; }

 private:
  void grow() {
    auto bigger = std::make_unique<char[]>(cap_ * 2);
    std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t len_ = 0;
};

// Keys in strictly ascending order, each once, exactly those within the
// bounds. Positioned at creation.
class Stream final : public Streamer {
 public:
  Stream(const Fst& fst, Bound lower, Bound upper);

  [[nodiscard]] RawResult<std::optional<StreamItem>> next() override;

 private:
  struct StreamState {
    NodeView node;
    uint32_t trans;  // the next transition to follow
    Output out;      // accumulated on the path before this node
    bool done;       // every transition followed
  };

  RawResult<void> seek(const Bound& lower);
  void push_state(const NodeView& node, uint32_t trans, Output out) {
    const bool done = trans >= node.len();
    stack_.push_back({node, done ? 0 : trans, out, done});
  }
  std::unexpected<RawError> fail(RawError e) {
    stack_.clear();
    error_.reset();
    return std::unexpected(std::move(e));
  }

  Fst fst_;
  Bound lower_;
  Bound upper_;
  std::optional<Output> empty_output_;
  std::optional<RawError> error_;  // found while positioning, reported first
  std::vector<StreamState> stack_;
  Buffer key_;
  uint64_t yielded_ = 0;
};

// A stream seen as a streamer of (key, Output): the same items as the
// stream, in the form the union takes as its inputs.
class StreamOutput final : public Streamer {
 public:
  explicit StreamOutput(Stream stream) : stream_(std::move(stream)) {}
  [[nodiscard]] RawResult<std::optional<StreamItem>> next() override { return stream_.next(); }

 private:
  Stream stream_;
};

class StreamBuilder {
 public:
  explicit StreamBuilder(const Fst& fst) : fst_(fst) {}

  StreamBuilder& ge(std::string_view k) {
    lower_ = Bound::included(k);
    return *this;
  }
  StreamBuilder& gt(std::string_view k) {
    lower_ = Bound::excluded(k);
    return *this;
  }
  StreamBuilder& le(std::string_view k) {
    upper_ = Bound::included(k);
    return *this;
  }
  StreamBuilder& lt(std::string_view k) {
    upper_ = Bound::excluded(k);
    return *this;
  }
  Stream into_stream() const { return Stream(fst_, lower_, upper_); }

 private:
  Fst fst_;
  Bound lower_;
  Bound upper_;
};

}  // namespace zelkor::quarlen::fst
