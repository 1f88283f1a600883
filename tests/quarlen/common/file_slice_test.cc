/*
 * Exercises a shared byte buffer and the file slices built on it, using in-memory data. A slice
 * pairs a handle with a range, and slicing again narrows that range while keeping the same handle,
 * so offsets are always relative to the slice they are asked of. Cutting and reading both return a
 * result whose error has to be checked before the value is used. Most cases compare the bytes read
 * with the expected text, and the failing ones pin the exact message.
 */
#include "quarlen/common/file_slice.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkor::quarlen {
namespace {

std::string str(const SharedBytes& b) { return std::string(b.as_string_view()); }

TEST(SharedBytesTest, ViewsShareTheOwnerWithoutCopying) {
  SharedBytes b(std::string("abcdef"));
  auto [left, right] = b.split(2).value();
  EXPECT_EQ(str(left), "ab");
  EXPECT_EQ(str(right), "cdef");
  // Pointer equality, unlike equal text, proves that both halves look into the original buffer.
  EXPECT_EQ(left.data(), b.data());
  EXPECT_EQ(right.data(), b.data() + 2);
  SharedBytes mid = b.slice({1, 4}).value();
  EXPECT_EQ(str(mid), "bcd");
  // Two of the three bytes in "bcd" are dropped; the second call asks for two when one is left, so
  // it is refused and the view stays on "d".
  ASSERT_TRUE(mid.advance(2));
  EXPECT_EQ(str(mid), "d");
  EXPECT_FALSE(mid.advance(2));
  EXPECT_EQ(str(mid), "d");
}

TEST(SharedBytesTest, DebugShowsAtMostTenBytes) {
  EXPECT_EQ(SharedBytes(std::string("\x01\x02\x03", 3)).debug(), "SharedBytes([1, 2, 3], len=3)");
  EXPECT_EQ(SharedBytes(std::string(12, 'A')).debug(),
            "SharedBytes([65, 65, 65, 65, 65, 65, 65, 65, 65, 65], len=12)");
}

TEST(FileSliceTest, EmptySlice) {
  FileSlice s = FileSlice::empty();
  EXPECT_EQ(s.len(), 0u);
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.read_bytes_slice({0, 0}).value().len(), 0u);
}

TEST(FileSliceTest, SplitAtBothEnds) {
  FileSlice s(std::string("hello"));
  // A cut exactly at the length is valid and leaves an empty right half; only a cut beyond it
  // fails.
  auto [a, b] = s.split(5).value();
  EXPECT_EQ(a.len(), 5u);
  EXPECT_TRUE(b.is_empty());
  auto [c, d] = s.split(0).value();
  EXPECT_TRUE(c.is_empty());
  EXPECT_EQ(str(d.read_all_bytes().value()), "hello");
}

TEST(FileSliceTest, SubSlicesComposeOverTheSameHandle) {
  FileSlice s(std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  FileSlice inner = s.sub_slice({2, 8}).value();  // 234567
  EXPECT_EQ(inner.handle(), s.handle());
  EXPECT_EQ(str(inner.slice_to(3).value().read_all_bytes().value()), "234");
  EXPECT_EQ(str(inner.slice_from_offset(4).value().read_all_bytes().value()), "67");
  EXPECT_EQ(str(inner.slice_last(2).value().read_all_bytes().value()), "67");
  auto [head, tail] = inner.split_from_end(1).value();
  EXPECT_EQ(str(head.read_all_bytes().value()), "23456");
  EXPECT_EQ(str(tail.read_all_bytes().value()), "7");
  EXPECT_EQ(str(inner.read_bytes_slice({1, 3}).value()), "34");
  // The text shows the whole handle and the range within it, 2..8, not just the six visible bytes.
  EXPECT_EQ(inner.debug(), "FileSlice(SharedBytes([48, 49, 50, 51, 52, 53, 54, 55, 56, 57], len=10), 2..8)");
  EXPECT_EQ(inner.num_bytes().bytes, 6u);
}

// Nothing outside a slice is ever returned: every such request is an error.
TEST(FileSliceTest, OutOfRangeRequestsAreErrors) {
  FileSlice whole(std::string("0123456789"));
  FileSlice s = whole.sub_slice({2, 8}).value();  // len 6
  struct Row {
    IoResult<FileSlice> got;
    const char* message;
  };
  // The row {7, 7} breaks both the start and the end bound and expects the start message, which
  // pins the order of the checks.
  Row rows[] = {
      {s.sub_slice({7, 7}), "assertion failed: start <= orig_range.end"},
      {s.sub_slice({4, 3}), "assertion failed: end >= start"},
      {s.sub_slice({0, 7}), "assertion failed: end <= orig_range.end"},
      {s.sub_slice({1, SIZE_MAX}), "assertion failed: end >= start"},
      {s.sub_slice({SIZE_MAX, SIZE_MAX}), "assertion failed: start <= orig_range.end"},
      {s.slice_to(7), "assertion failed: end <= orig_range.end"},
      {s.slice_from_offset(7), "assertion failed: start <= orig_range.end"},
      {s.slice_last(7), "assertion failed: start <= orig_range.end"},
  };
  for (const Row& r : rows) {
    ASSERT_FALSE(r.got) << r.message;
    EXPECT_EQ(r.got.error().message(), r.message);
  }
  EXPECT_FALSE(s.split(7));
  EXPECT_FALSE(s.split_from_end(7));

  EXPECT_TRUE(s.read_bytes_slice({3, 6}));
  // Offset 7 of the slice would be offset 9 of the ten-byte handle, so it is the slice's own
  // length of 6 that refuses the read.
  auto past = s.read_bytes_slice({3, 7});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "end of requested range exceeds the fileslice length (7 > 6)");
  // A start that would wrap around to the file's beginning.
  EXPECT_FALSE(s.read_bytes_slice({SIZE_MAX - 1, 6}));
  EXPECT_FALSE(s.read_bytes_slice({5, 4}));
}

TEST(FileSliceTest, FiveByteVector) {
  FileSlice s(std::vector<uint8_t>{1, 2, 3, 4, 5});
  EXPECT_EQ(s.len(), 5u);
  EXPECT_EQ(s.read_all_bytes().value().as_string_view(), std::string_view("\x01\x02\x03\x04\x05", 5));
}

TEST(FileSliceTest, AsyncReadsCheckTheirRangeWhenAwaited) {
  FileSlice s = FileSlice(std::string("abcdef")).sub_slice({1, 5}).value();
  auto ok = s.read_bytes_async({1, 3});
  // The slice is "bcde", so an end of 5 exceeds its length of 4; the call still returns a future,
  // and the error comes out of get().
  auto bad = s.read_bytes_async({0, 5});
  EXPECT_EQ(str(ok.get().value()), "cd");
  EXPECT_FALSE(bad.get());
}

TEST(FileSliceTest, SliceOfASliceHandle) {
  auto inner = std::make_shared<const FileSlice>(FileSlice(std::string("0123456789")).sub_slice({3, 9}).value());
  // A slice can itself serve as a handle: offsets 1..4 of the outer one fall on 4..7 of the
  // digits, giving "456".
  FileSlice outer(inner);
  EXPECT_EQ(outer.len(), 6u);
  EXPECT_EQ(str(outer.read_bytes_slice({1, 4}).value()), "456");
  EXPECT_FALSE(outer.read_bytes_slice({1, 7}));
}

}  // namespace
}  // namespace zelkor::quarlen
