#pragma once
// The engine's byte writers. `Write` is a byte sink; `TerminatingWrite` is
// one that must be finished explicitly: a file written through it is complete
// only after `terminate_ref`. The buffered writer sits in front of every
// file a directory opens for writing; the counting writer tells encoders the
// offset of the next byte. A writer is used by one thread at a time.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen {

class Write {
 public:
  virtual ~Write() = default;
  // Writes a prefix of `buf` and returns its length (0 only for an empty
  // buffer or a sink that accepts nothing more).
  [[nodiscard]] virtual IoResult<size_t> write(std::span<const uint8_t> buf) = 0;
  // Writes all of `buf`, calling `write` until done: an interrupted write is
  // retried, a write that accepts nothing fails with WriteZero.
  [[nodiscard]] virtual IoResult<void> write_all(std::span<const uint8_t> buf);
  [[nodiscard]] virtual IoResult<void> flush() = 0;
};

class TerminatingWrite : public Write {
 public:
  // Finishes the file. Called once; the writer takes no bytes afterwards.
  [[nodiscard]] virtual IoResult<void> terminate_ref() = 0;
};

// Terminates and releases a writer.
template <std::derived_from<TerminatingWrite> W>
[[nodiscard]] IoResult<void> terminate(std::unique_ptr<W> writer) {
  return writer->terminate_ref();
}

// A write buffer in front of a terminating writer; directories hand it out
// with a capacity of 8192 bytes. Destroying it unterminated writes what is
// buffered to the inner writer (errors are lost then: terminate or flush to
// see them).
class BufferedWriter final : public TerminatingWrite {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  explicit BufferedWriter(std::unique_ptr<TerminatingWrite> inner, size_t capacity = kDefaultCapacity);
  BufferedWriter(BufferedWriter&&) = default;
  BufferedWriter& operator=(BufferedWriter&&) = delete;
  ~BufferedWriter() override;

  IoResult<size_t> write(std::span<const uint8_t> buf) override;
  IoResult<void> write_all(std::span<const uint8_t> buf) override;
  // The buffered bytes, then the inner writer's flush.
  IoResult<void> flush() override;
  // In order: the buffered bytes, the inner flush, the inner terminate_ref.
  // The first failure skips the rest; the buffer and the inner writer are
  // released in every case.
  IoResult<void> terminate_ref() override;
  // Writes what is buffered and gives the inner writer back, unflushed and
  // unterminated, so that a wrapper can be put between the two.
  IoResult<std::unique_ptr<TerminatingWrite>> into_inner() &&;

 private:
  IoResult<void> flush_buf();
  IoResult<void> live() const;

  std::unique_ptr<TerminatingWrite> inner_;
  std::vector<uint8_t> buf_;
  size_t capacity_;
};

// Counts the bytes the underlying writer accepted, starting at 0. W is a
// Write held by value or anything that dereferences to one (a pointer, a
// unique_ptr). A failed call adds nothing.
template <class W>
class CountingWriter final : public Write {
 public:
  explicit CountingWriter(W inner) : inner_(std::move(inner)) {}

  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    size_t n = ZK_TRY(target().write(buf));
    bytes_written_ += n;
    return n;
  }
  IoResult<void> write_all(std::span<const uint8_t> buf) override {
    ZK_CHECK(target().write_all(buf));
    bytes_written_ += buf.size();
    return {};
  }
  IoResult<void> flush() override { return target().flush(); }

  uint64_t bytes_written() const { return bytes_written_; }
  W& get_ref() { return inner_; }
  // Gives the writer up and hands the inner one back.
  W finish() && { return std::move(inner_); }

 private:
  Write& target() {
    if constexpr (std::derived_from<W, Write>) {
      return inner_;
    } else {
      return *inner_;
    }
  }

  W inner_;
  uint64_t bytes_written_ = 0;
};

// Appends everything to a byte vector; never fails.
class BytesWriter final : public Write {
 public:
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    bytes_.insert(bytes_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> buf) override {
    bytes_.insert(bytes_.end(), buf.begin(), buf.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace zelkor::quarlen
