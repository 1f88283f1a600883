#pragma once
// Doc stores written into memory, and a sink that fails or throws at a
// chosen write, for the store tests.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarlen/common/test_writer.h"
#include "quarlen/store/store_reader.h"
#include "quarlen/store/store_writer.h"

namespace zelkor::quarlen::store::stest {

using qtest::span_of;

// A store writer over an in-memory sink; `log->bytes` is the body once closed.
struct MemStore {
  std::shared_ptr<qtest::WriterLog> log = std::make_shared<qtest::WriterLog>();
  StoreWriter writer;

  static MemStore create(Compressor c, size_t block_size, bool dedicated) {
    auto log = std::make_shared<qtest::WriterLog>();
    auto w = StoreWriter::create(std::make_unique<qtest::TestWriter>(log), c, block_size, dedicated);
    EXPECT_TRUE(w.has_value());
    return MemStore{log, std::move(*w)};
  }
  void push(const std::string& record) { ASSERT_TRUE(writer.push_document_bytes(span_of(record))); }
  std::string close() {
    auto r = writer.close();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(log->terminations, 1);
    return log->bytes;
  }
};

// Every record pushed, blocks cut by the size rule only.
inline std::string write_store(const std::vector<std::string>& records, Compressor c, size_t block_size,
                               bool dedicated = false) {
  auto s = MemStore::create(c, block_size, dedicated);
  for (const auto& r : records) s.push(r);
  return s.close();
}

inline StoreReader open_store(const std::string& body, size_t cache_blocks = 0) {
  auto r = StoreReader::open(FileSlice(body), cache_blocks);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

inline std::vector<Checkpoint> checkpoints_of(const StoreReader& reader) {
  std::vector<Checkpoint> out;
  auto it = reader.block_checkpoints();
  while (auto cp = it.next()) out.push_back(*cp);
  return out;
}

// Appends to a shared string; the write numbered `fail_at` (counting from
// 1) and all after it fail, or the one numbered `throw_at` throws.
struct SinkLog {
  std::string bytes;
  int writes = 0;
  bool terminated = false;
};
class FaultySink final : public TerminatingWrite {
 public:
  FaultySink(std::shared_ptr<SinkLog> log, int fail_at, int throw_at = 0)
      : log_(std::move(log)), fail_at_(fail_at), throw_at_(throw_at) {}
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    const int n = ++log_->writes;
    if (throw_at_ != 0 && n == throw_at_) throw std::runtime_error("sink exploded");
    if (fail_at_ != 0 && n >= fail_at_) return io_fail(IoErrorKind::Other, "sink refused");
    log_->bytes.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override {
    log_->terminated = true;
    return {};
  }

 private:
  std::shared_ptr<SinkLog> log_;
  int fail_at_;
  int throw_at_;
};

}  // namespace zelkor::quarlen::store::stest
