/*
 * Bounds-checks ranges and hands out views over shared, immutable bytes. Each constructor here
 * sets a pointer, a length and, for non-empty input, an owner that keeps the bytes alive. Slicing,
 * splitting and advancing first pass through checked_sub_range, then only do arithmetic on the
 * pointer and length, so views of one buffer stay independent while sharing the owner.
 */
#include "quarlen/common/shared_bytes.h"

#include <fmt/format.h>

namespace zelkor::quarlen {
namespace {
const uint8_t kEmpty[1] = {0};
}

IoResult<ByteRange> checked_sub_range(ByteRange outer, ByteRange relative) {
  // The sum may wrap around size_t, which shows as a result below outer.start. For outer 10..20
  // and relative 3..5 the answer is 13..15.
  const size_t start = outer.start + relative.start;
  if (start < outer.start || start > outer.end) {
    return io_fail(IoErrorKind::InvalidInput, "assertion failed: start <= orig_range.end");
  }
  const size_t end = outer.start + relative.end;
  if (end < outer.start || end < start) return io_fail(IoErrorKind::InvalidInput, "assertion failed: end >= start");
  if (end > outer.end) return io_fail(IoErrorKind::InvalidInput, "assertion failed: end <= orig_range.end");
  return ByteRange{start, end};
}

std::future<IoResult<SharedBytes>> FileHandle::read_bytes_async(ByteRange range) const {
  return std::async(std::launch::deferred, [this, range] { return read_bytes(range); });
}

SharedBytes::SharedBytes() : data_(kEmpty), len_(0) {}

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) : SharedBytes() {
  // Empty input keeps the static region, so data_ stays non-null without an owner.
  if (bytes.empty()) return;
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

SharedBytes::SharedBytes(std::string bytes) : SharedBytes() {
  if (bytes.empty()) return;
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  // The pointer is taken after the move because a short string stores its characters inside the
  // object, so their address changes.
  data_ = reinterpret_cast<const uint8_t*>(owner->data());
  len_ = owner->size();
  owner_ = std::move(owner);
}

IoResult<SharedBytes> SharedBytes::slice(ByteRange range) const {
  ByteRange r = ZK_TRY(checked_sub_range({0, len_}, range));
  return sub_view(r);
}

std::future<IoResult<SharedBytes>> SharedBytes::read_bytes_async(ByteRange range) const {
  return std::async(std::launch::deferred, [self = *this, range] { return self.slice(range); });
}

IoResult<std::pair<SharedBytes, SharedBytes>> SharedBytes::split(size_t n) const {
  // This refuses n > len_, so the right half n..len_ needs no check of its own.
  ByteRange left = ZK_TRY(checked_sub_range({0, len_}, {0, n}));
  return std::pair{sub_view(left), sub_view({n, len_})};
}

IoResult<void> SharedBytes::advance(size_t n) {
  ByteRange rest = ZK_TRY(checked_sub_range({0, len_}, {n, len_}));
  data_ += rest.start;
  len_ -= rest.start;
  return {};
}

std::string SharedBytes::debug() const {
  std::string out = "SharedBytes([";
  for (size_t i = 0; i < len_ && i < 10; ++i) out += fmt::format("{}{}", i ? ", " : "", data_[i]);
  return out + fmt::format("], len={})", len_);
}

}  // namespace zelkor::quarlen
