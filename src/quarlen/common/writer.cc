/*
 * Delivers bytes to a sink that may accept only part of each write. BufferedWriter collects small
 * writes, empties its buffer through flush_buf when the next one would not fit, and passes large
 * ones straight on. Its inner writer doubles as the state flag: once terminate_ref or into_inner
 * has released it, live() turns further calls into errors.
 */
#include "quarlen/common/writer.h"

namespace zelkor::quarlen {

IoResult<void> Write::write_all(std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    auto n = write(buf);
    if (!n) {
      // An interrupted write consumed nothing, so the same bytes are offered again.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

BufferedWriter::BufferedWriter(std::unique_ptr<TerminatingWrite> inner, size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {
  buf_.reserve(capacity_);
}

BufferedWriter::~BufferedWriter() {
  // The inner writer is null after termination, into_inner or a move, and then there is nowhere to
  // write.
  if (inner_ && !buf_.empty()) (void)flush_buf();
}

IoResult<void> BufferedWriter::live() const {
  if (!inner_) return io_fail(IoErrorKind::Other, "write to a terminated writer");
  return {};
}

IoResult<void> BufferedWriter::flush_buf() {
  // Counts accepted bytes across partial writes, so a later flush resumes after them instead of
  // sending them twice.
  size_t written = 0;
  IoResult<void> result;
  while (written < buf_.size()) {
    auto n = inner_->write(std::span(buf_).subspan(written));
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      result = std::unexpected(n.error());
      break;
    }
    if (*n == 0) {
      result = io_fail(IoErrorKind::WriteZero, "failed to write the buffered data");
      break;
    }
    written += *n;
  }
  // What the inner writer took leaves the buffer, also after a failure.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(written));
  return result;
}

IoResult<size_t> BufferedWriter::write(std::span<const uint8_t> buf) {
  ZK_CHECK(live());
  if (buf_.size() + buf.size() > capacity_) ZK_CHECK(flush_buf());
  // The buffer is empty here: anything held plus at least capacity_ bytes exceeds the capacity and
  // was flushed above. That keeps bytes in order. With capacity 8192 and 8000 bytes held, a write
  // of 500 flushes first and is then buffered.
  if (buf.size() >= capacity_) return inner_->write(buf);
  buf_.insert(buf_.end(), buf.begin(), buf.end());
  return buf.size();
}

IoResult<void> BufferedWriter::write_all(std::span<const uint8_t> buf) {
  ZK_CHECK(live());
  if (buf_.size() + buf.size() > capacity_) ZK_CHECK(flush_buf());
  if (buf.size() >= capacity_) return inner_->write_all(buf);
  buf_.insert(buf_.end(), buf.begin(), buf.end());
  return {};
}

IoResult<void> BufferedWriter::flush() {
  ZK_CHECK(live());
  ZK_CHECK(flush_buf());
  return inner_->flush();
}

IoResult<void> BufferedWriter::terminate_ref() {
  ZK_CHECK(live());
  IoResult<void> result = flush_buf();
  if (result) result = inner_->flush();
  if (result) result = inner_->terminate_ref();
  // Released even after a failure, so a second call fails in live() and the destructor does not
  // write again.
  inner_.reset();
  buf_ = {};
  return result;
}

IoResult<std::unique_ptr<TerminatingWrite>> BufferedWriter::into_inner() && {
  ZK_CHECK(live());
  // On failure this object keeps the inner writer and the unwritten bytes.
  ZK_CHECK(flush_buf());
  buf_ = {};
  return std::move(inner_);
}

}  // namespace zelkor::quarlen
