/*
 * Checks how byte counts are printed and how the writer wrappers buffer, count, retry, flush and
 * terminate. The tests read the outcome from a shared WriterLog, which stays readable after its
 * TestWriter has been moved into a wrapper or destroyed with it. Faults and short writes are
 * switched on through TestWriter fields, either before the move or on a writer that the test still
 * owns.
 */
#include "quarlen/common/writer.h"

#include <gtest/gtest.h>

#include "quarlen/common/byte_count.h"
#include "test_writer.h"

namespace zelkor::quarlen {
namespace {

using qtest::span_of;
using qtest::TestWriter;
using qtest::WriterLog;

TEST(ByteCountTest, Display) {
  struct Row {
    uint64_t n;
    const char* want;
  };
  // The unit is chosen from the exact count, before rounding. So 999'999 is still below a million
  // and prints as 999.999 rounded to "1000.00 KB", not as "1.00 MB". PB is the largest unit, which
  // is why UINT64_MAX shows a five-digit number.
  const Row rows[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.00 KB"},
      {1500, "1.50 KB"},
      {999'999, "1000.00 KB"},
      {1'000'000, "1.00 MB"},
      {999'999'999, "1000.00 MB"},
      {1'000'000'000, "1.00 GB"},
      {1'000'000'000'000, "1.00 TB"},
      {1'000'000'000'000'000, "1.00 PB"},
      {UINT64_MAX, "18446.74 PB"},
  };
  for (const Row& r : rows) EXPECT_EQ(ByteCount{r.n}.to_string(), r.want) << r.n;
}

TEST(BufferedWriterTest, TerminatesInOrder) {
  auto log = std::make_shared<WriterLog>();
  BufferedWriter w(std::make_unique<TestWriter>(log), 16);
  ASSERT_TRUE(w.write_all(span_of("hello")));
  EXPECT_EQ(log->bytes, "");  // still buffered
  ASSERT_TRUE(w.terminate_ref());
  EXPECT_EQ(log->bytes, "hello");
  EXPECT_EQ(log->flushes, 1);
  EXPECT_EQ(log->terminations, 1);
  // Terminated: nothing more reaches the file.
  EXPECT_FALSE(w.write_all(span_of("x")));
  EXPECT_EQ(log->bytes, "hello");
}

// The first failing step of termination ends it: later steps never run.
TEST(BufferedWriterTest, TerminationStopsAtTheFirstFailure) {
  struct Row {
    bool fail_writes, fail_flush, fail_terminate;
    const char* message;
    int flushes, terminations;
  };
  const Row rows[] = {
      {true, false, false, "write failed", 0, 0},
      {false, true, false, "flush failed", 0, 0},
      {false, false, true, "terminate failed", 1, 0},
  };
  for (const Row& r : rows) {
    auto log = std::make_shared<WriterLog>();
    auto inner = std::make_unique<TestWriter>(log);
    inner->fail_writes = r.fail_writes;
    inner->fail_flush = r.fail_flush;
    inner->fail_terminate = r.fail_terminate;
    BufferedWriter w(std::move(inner), 16);
    // Three bytes fit in the 16-byte buffer, so this succeeds even in the row where writes fail;
    // that error appears only when terminate_ref drains the buffer.
    ASSERT_TRUE(w.write_all(span_of("abc")));
    auto got = w.terminate_ref();
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error().message(), r.message);
    EXPECT_EQ(log->flushes, r.flushes) << r.message;
    EXPECT_EQ(log->terminations, r.terminations) << r.message;
    // Released in every case: nothing more is written.
    EXPECT_FALSE(w.write_all(span_of("x")));
  }
}

TEST(BufferedWriterTest, LargeAndPartialWritesKeepEveryByteInOrder) {
  auto log = std::make_shared<WriterLog>();
  auto inner = std::make_unique<TestWriter>(log);
  inner->accept_at_most = 3;
  inner->interrupts = 2;
  BufferedWriter w(std::move(inner), 8);
  std::string expect;
  for (int i = 0; i < 20; ++i) {
    // Lengths run from 0 to 10 and then from 0 to 8, so pieces are empty, smaller than, equal to
    // and larger than the 8-byte buffer. Each piece has its own letter, which makes a lost,
    // repeated or reordered byte visible.
    std::string piece(static_cast<size_t>(i % 11), static_cast<char>('a' + i));
    ASSERT_TRUE(w.write_all(span_of(piece)));
    expect += piece;
  }
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(log->bytes, expect);
}

TEST(BufferedWriterTest, DestructionWritesWhatIsBuffered) {
  auto log = std::make_shared<WriterLog>();
  {
    BufferedWriter w(std::make_unique<TestWriter>(log), 16);
    ASSERT_TRUE(w.write_all(span_of("kept")));
  }
  EXPECT_EQ(log->bytes, "kept");
  // Destruction drains the buffer but does not terminate the inner writer; that takes an explicit
  // terminate_ref.
  EXPECT_EQ(log->terminations, 0);
}

TEST(CountingWriterTest, CountsOnlyAcceptedBytes) {
  auto log = std::make_shared<WriterLog>();
  auto inner = std::make_unique<TestWriter>(log);
  inner->accept_at_most = 3;
  CountingWriter counting(std::move(inner));
  auto n = counting.write(span_of("0123456789"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(counting.bytes_written(), 3u);
  ASSERT_TRUE(counting.write_all(span_of("abcdefg")));
  EXPECT_EQ(counting.bytes_written(), 10u);
  // The single write took only "012" and dropped the rest, as resending is up to the caller.
  // write_all then delivered all 7 bytes, giving 3 + 7 = 10.
  EXPECT_EQ(log->bytes, "012abcdefg");
}

TEST(CountingWriterTest, FailedWritesAddNothing) {
  auto log = std::make_shared<WriterLog>();
  TestWriter inner(log);
  // Wrapping a pointer leaves the TestWriter with the test, so it can start failing midway.
  CountingWriter<TestWriter*> counting(&inner);
  ASSERT_TRUE(counting.write_all(span_of("ab")));
  inner.fail_writes = true;
  EXPECT_FALSE(counting.write(span_of("cd")));
  EXPECT_FALSE(counting.write_all(span_of("cd")));
  EXPECT_EQ(counting.bytes_written(), 2u);
}

TEST(WriteTest, WriteAllRetriesInterruptsAndRefusesZeroWrites) {
  auto log = std::make_shared<WriterLog>();
  TestWriter w(log);
  w.interrupts = 3;
  w.accept_at_most = 2;
  ASSERT_TRUE(w.write_all(span_of("abcde")));
  EXPECT_EQ(log->bytes, "abcde");
  // A writer that accepts zero bytes makes no progress, so write_all must return an error instead
  // of looping forever.
  w.accept_at_most = 0;
  auto r = w.write_all(span_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
}

TEST(BytesWriterTest, CollectsBytes) {
  CountingWriter<BytesWriter> w{BytesWriter()};
  ASSERT_TRUE(w.write_all(span_of("xyz")));
  EXPECT_EQ(w.bytes_written(), 3u);
  // finish consumes the counting wrapper and hands back the inner writer, so the count is read
  // before it.
  auto bytes = std::move(w).finish().take();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "xyz");
}

}  // namespace
}  // namespace zelkor::quarlen
