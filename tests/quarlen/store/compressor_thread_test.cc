// The dedicated compressor thread: errors come back, drops join, a full
// channel never deadlocks.

#include <gtest/gtest.h>

#include "store_test_util.h"

namespace zelkor::quarlen::store {
namespace {

StoreWriter faulty_writer(std::shared_ptr<stest::SinkLog> log, int fail_at, int throw_at = 0) {
  auto w = StoreWriter::create(std::make_unique<stest::FaultySink>(std::move(log), fail_at, throw_at), Compressor::Lz4,
                               0, true);
  EXPECT_TRUE(w);
  return std::move(*w);
}

// Pushes one-block documents until a push fails (at most `max`), then
// closes; the first error seen, and whether it came from a push.
std::pair<IoError, bool> push_until_error(StoreWriter& w, int max) {
  for (int i = 0; i < max; ++i) {
    const std::string doc = "document " + std::to_string(i);
    if (auto r = w.push_document_bytes(stest::span_of(doc)); !r) return {r.error(), true};
  }
  auto r = w.close();
  EXPECT_FALSE(r);
  return {r ? IoError(IoErrorKind::Other, "no error") : r.error(), false};
}

TEST(CompressorThreadTest, SinkErrorSurfacesAtTheNextPushOrAtClose) {
  for (int fail_at : {1, 2, 5}) {
    auto log = std::make_shared<stest::SinkLog>();
    auto w = faulty_writer(log, fail_at);
    auto [err, at_push] = push_until_error(w, 200);
    EXPECT_EQ(err.to_string(), "sink refused") << fail_at;
    EXPECT_FALSE(log->terminated);
    if (at_push) {
      // The thread was harvested: later calls say so.
      auto again = w.push_document_bytes(stest::span_of(std::string("more")));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().to_string(), "Thread already joined.");
      auto closed = w.close();
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().to_string(), "Thread already joined.");
    }
  }
}

TEST(CompressorThreadTest, ErrorAtCloseWhenOnlyTheFooterFails) {
  // Two blocks, then the skip index and footer write fails.
  auto log = std::make_shared<stest::SinkLog>();
  auto w = faulty_writer(log, 3);
  ASSERT_TRUE(w.push_document_bytes(stest::span_of(std::string("a"))));
  ASSERT_TRUE(w.push_document_bytes(stest::span_of(std::string("b"))));
  auto r = w.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "sink refused");
}

TEST(CompressorThreadTest, ThrowingSinkIsAPanic) {
  auto log = std::make_shared<stest::SinkLog>();
  auto w = faulty_writer(log, 0, 2);
  auto [err, at_push] = push_until_error(w, 200);
  EXPECT_EQ(err.kind(), IoErrorKind::Other);
  EXPECT_EQ(err.to_string(), "Compressing thread panicked.");
}

TEST(CompressorThreadTest, FullChannelWithAFailedThreadDoesNotDeadlock) {
  // The thread dies at its first write while pushes keep filling the
  // channel: the blocked send must wake and report.
  for (int round = 0; round < 20; ++round) {
    auto log = std::make_shared<stest::SinkLog>();
    auto w = faulty_writer(log, 1);
    auto [err, at_push] = push_until_error(w, 10000);
    EXPECT_EQ(err.to_string(), "sink refused");
  }
}

TEST(CompressorThreadTest, DroppedWriterJoinsAndFinishesWhatItReceived) {
  auto log = std::make_shared<qtest::WriterLog>();
  {
    auto w = StoreWriter::create(std::make_unique<qtest::TestWriter>(log), Compressor::Lz4, 16384, true);
    ASSERT_TRUE(w);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(w->push_document_bytes(stest::span_of(std::string(100, 'a' + i % 26))));
    // Dropped without close: the open block of 148 documents is lost, the
    // first block of 152 is kept.
  }
  EXPECT_EQ(log->terminations, 1);
  const auto reader = stest::open_store(log->bytes);
  const auto cps = stest::checkpoints_of(reader);
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_EQ(cps[0].doc_end, 152u);
  EXPECT_EQ(reader.get_document_bytes(151)->as_string_view(), std::string(100, 'a' + 151 % 26));
}

TEST(CompressorThreadTest, StackThroughTheThread) {
  const std::string source = stest::write_store({"s0", "s1", "s2"}, Compressor::Lz4, 0);
  auto s = stest::MemStore::create(Compressor::Lz4, 16384, true);
  s.push("first");
  ASSERT_TRUE(s.writer.append_store(stest::open_store(source, 1)));
  s.push("last");
  const auto reader = stest::open_store(s.close());
  std::vector<std::string> got;
  auto it = reader.iter_raw(nullptr);
  while (auto item = it.next()) got.emplace_back(item->value().as_string_view());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "s0", "s1", "s2", "last"}));
}

TEST(StoreWriterTest, FailedRecordIsTakenBack) {
  auto s = stest::MemStore::create(Compressor::None, 16384, false);
  s.push("kept");
  auto r = s.writer.push_record([](Write& out) -> IoResult<void> {
    ZK_CHECK(out.write_all(stest::span_of(std::string("half"))));
    return io_fail(IoErrorKind::InvalidData, "codec failed");
  });
  ASSERT_FALSE(r);
  ASSERT_TRUE(s.writer.push_record([](Write& out) { return out.write_all(stest::span_of(std::string("next"))); }));
  const auto reader = stest::open_store(s.close());
  EXPECT_EQ(reader.get_document_bytes(0)->as_string_view(), "kept");
  EXPECT_EQ(reader.get_document_bytes(1)->as_string_view(), "next");
  EXPECT_FALSE(reader.get_document_bytes(2));
}

}  // namespace
}  // namespace zelkor::quarlen::store
