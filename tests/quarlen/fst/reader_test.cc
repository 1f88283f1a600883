/*
 * Checks the reading side on small FSTs whose right answers can be written out by hand. Bytes are
 * either built from key lists or put together with a chosen header and footer, then opened and
 * read through get, bounded streams and unions. Streams and unions are consumed as they are read,
 * so a comparison of two readers makes a fresh stream for each. The later tests pin down the exact
 * error texts and show that wrapping a stream changes nothing a union sees.
 */
#include <gtest/gtest.h>

#include "fst_test_util.h"
#include "quarlen/fst/union.h"

namespace zelkor::quarlen::fst {
namespace {

using testing::build;
using testing::build_and_open;
using testing::craft;
using testing::drain;
using testing::KeyOutputs;

// Opening checks the length, then tells a version it cannot read apart from bytes that are
// malformed.
TEST(FstOpen, ChecksLengthVersionAndRoot) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Empty when opening must succeed.
    std::optional<RawError> error;
  };
  auto with_version = [](uint64_t v) {
    auto f = build({{"a", 1}});
    // The version is stored little-endian in the first 8 bytes, so for these small values the
    // first byte is enough.
    f[0] = static_cast<uint8_t>(v);
    return f;
  };
  // Header and footer take 16 bytes each, so 32 is the smallest size and this is one byte less.
  std::vector<uint8_t> short_by_one = craft("", 1, 0);
  short_by_one.pop_back();
  // Root 0 is accepted when nothing lies between header and footer. With three bytes there, the
  // same root is an error.
  const Case cases[] = {
      {"31 bytes", short_by_one, RawError::format()},
      {"version 0", with_version(0), RawError::version(2, 0)},
      {"version 1", with_version(1), std::nullopt},
      {"version 2", with_version(2), std::nullopt},
      {"version 3", with_version(3), RawError::version(2, 3)},
      {"32 bytes, root 0", craft("", 1, 0), std::nullopt},
      {"35 bytes, root 0", craft(std::string(3, '\0'), 0, 0), RawError::format()},
  };
  for (const auto& c : cases) {
    const auto fst = Fst::open(SharedBytes(c.bytes));
    if (c.error) {
      ASSERT_FALSE(fst.has_value()) << c.name;
      EXPECT_EQ(fst.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(fst.has_value()) << c.name << ": " << fst.error().to_string();
    }
  }
  // 32 bytes with root 0 hold the empty key alone, output 0.
  const auto only_empty = testing::open(craft("", 1, 0));
  // The footer counts one key, and it is the empty one; an FST built from no keys answers
  // differently, as EmptyKeyAndPrefixes shows.
  EXPECT_EQ(only_empty.get("").value(), std::optional<Output>(0));
  EXPECT_EQ(only_empty.get("a").value(), std::nullopt);
  EXPECT_EQ(only_empty.meta().empty_final_output(only_empty.as_bytes()).value(), std::optional<Output>(0));
}

// Version 1 has no transition index: the same node without it reads alike.
TEST(FstOpen, VersionOneIsReadWithoutIndexes) {
  // Builds a version 2 file, cuts the index out of its root and labels the rest version 1. Forty
  // keys give the root enough transitions to carry an index.
  KeyOutputs keys;
  for (unsigned b = 0; b < 40; ++b) keys.emplace_back(std::string(1, static_cast<char>('A' + b)), b);
  const auto v2 = build(keys);
  // The root is the only node; drop its 256 index bytes below the sizes byte.
  const size_t sizes_at = v2.size() - 16 - 2;
  // Keeps everything from offset 16 up to the index. The next line appends the sizes byte and the
  // last byte of the node, leaving out the 256 bytes in between.
  std::string nodes(v2.begin() + 16, v2.begin() + static_cast<ptrdiff_t>(sizes_at - 256));
  nodes.append(v2.begin() + static_cast<ptrdiff_t>(sizes_at), v2.end() - 16);
  // The node has become shorter, so the root address is worked out again as the offset of its last
  // byte.
  const auto v1 = testing::open(craft(nodes, keys.size(), 16 + nodes.size() - 1, 1));
  for (const auto& [k, v] : keys) EXPECT_EQ(v1.get(k).value(), std::optional<Output>(v)) << k;
  // The keys run from 'A' to 'h', so 'z' is a byte without a transition.
  EXPECT_EQ(v1.get("z").value(), std::nullopt);
  auto s = v1.range().into_stream();
  EXPECT_EQ(drain(s).items, keys);
}

// A key is found only if the walk ends in a final node; reaching a node on the way to a longer key
// is not enough.
TEST(FstGet, EmptyKeyAndPrefixes) {
  const auto with_empty = build_and_open({{"", 7}, {"a", 1}, {"ab", 2}});
  EXPECT_EQ(with_empty.get("").value(), std::optional<Output>(7));
  EXPECT_EQ(with_empty.meta().empty_final_output(with_empty.as_bytes()).value(), std::optional<Output>(7));
  EXPECT_EQ(with_empty.get("ab").value(), std::optional<Output>(2));
  EXPECT_EQ(with_empty.get("abc").value(), std::nullopt);
  const auto without = build_and_open({{"ab", 1}, {"b", 2}});
  EXPECT_EQ(without.get("").value(), std::nullopt);
  EXPECT_EQ(without.meta().empty_final_output(without.as_bytes()).value(), std::nullopt);
  EXPECT_EQ(without.get("a").value(), std::nullopt);  // a prefix, not a key
  // No keys at all must still build and open, and even the empty key is then absent.
  const auto none = build_and_open({});
  EXPECT_EQ(none.get("").value(), std::nullopt);
  EXPECT_EQ(none.len(), 0u);
  auto s = none.range().into_stream();
  EXPECT_TRUE(drain(s).items.empty());
}

// Covers bounds that are keys, lie between keys, or fall outside all of them. From "bb", which is
// no key, the stream starts at "c"; with "c" as both included lower and excluded upper bound it
// yields nothing.
TEST(FstStream, BoundsStartAndStopAsDefined) {
  const auto fst = build_and_open({{"a", 1}, {"b", 2}, {"ba", 3}, {"c", 4}, {"d", 5}});
  struct Case {
    Bound lower, upper;
    std::vector<std::string> keys;
  };
  using B = Bound;
  const Case cases[] = {
      {B::unbounded(), B::unbounded(), {"a", "b", "ba", "c", "d"}},
      {B::included("b"), B::excluded("d"), {"b", "ba", "c"}},
      {B::excluded("b"), B::unbounded(), {"ba", "c", "d"}},
      {B::unbounded(), B::included("c"), {"a", "b", "ba", "c"}},
      {B::included("bb"), B::unbounded(), {"c", "d"}},
      {B::included("e"), B::unbounded(), {}},
      {B::unbounded(), B::included("b"), {"a", "b"}},
      {B::excluded("ba"), B::unbounded(), {"c", "d"}},
      {B::included("ba"), B::included("ba"), {"ba"}},
      {B::included(""), B::excluded("a"), {}},
      {B::excluded("0"), B::excluded("b"), {"a"}},
      {B::included("c"), B::excluded("c"), {}},
  };
  for (const auto& c : cases) {
    Stream s(fst, c.lower, c.upper);
    std::vector<std::string> got;
    for (const auto& [k, v] : drain(s).items) got.push_back(k);
    EXPECT_EQ(got, c.keys) << "lower " << c.lower.key << " upper " << c.upper.key;
    // A finished stream can be asked again and must still answer with an end, not an error.
    auto again = s.next();  // stays over
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
  // ge and lt on the builder must match the included and excluded bounds above.
  auto built = fst.range().ge("b").lt("d").into_stream();
  EXPECT_EQ(drain(built).items, (KeyOutputs{{"b", 2}, {"ba", 3}, {"c", 4}}));
}

// The empty key is a prefix of every other key and sorts first, so bounds on "" are the edge
// cases: gt drops just that key, le keeps just that key, and lt leaves nothing because no key is
// lower.
TEST(FstStream, TheEmptyKeyComesFirst) {
  const auto fst = build_and_open({{"", 7}, {"a", 1}, {"b", 2}});
  auto all = fst.range().into_stream();
  EXPECT_EQ(drain(all).items, (KeyOutputs{{"", 7}, {"a", 1}, {"b", 2}}));
  auto after_empty = fst.range().gt("").into_stream();
  EXPECT_EQ(drain(after_empty).items, (KeyOutputs{{"a", 1}, {"b", 2}}));
  auto below_empty = fst.range().lt("").into_stream();
  EXPECT_TRUE(drain(below_empty).items.empty());
  auto up_to_empty = fst.range().le("").into_stream();
  EXPECT_EQ(drain(up_to_empty).items, (KeyOutputs{{"", 7}}));
}

// The position of an FST in `fsts` becomes its stream's index in the union's output.
std::vector<std::unique_ptr<Streamer>> streams_of(const std::vector<Fst>& fsts) {
  std::vector<std::unique_ptr<Streamer>> streams;
  for (const auto& f : fsts) streams.push_back(std::make_unique<Stream>(f.range().into_stream()));
  return streams;
}

TEST(FstUnion, PairsEveryKeyWithItsStreams) {
  // "a" is in both FSTs and must come once, with the outputs 1 and 5 under the indexes 0 and 1.
  // "b" has output 0, which must not be taken for a missing value.
  const std::vector<Fst> fsts = {build_and_open({{"a", 1}, {"c", 2}}), build_and_open({{"a", 5}, {"b", 0}})};
  Union u(streams_of(fsts));
  std::vector<std::pair<std::string, std::vector<IndexedValue>>> got;
  while (true) {
    auto item = u.next();
    ASSERT_TRUE(item.has_value());
    if (!*item) break;
    // Key and outputs are copied before the union moves on.
    got.emplace_back(std::string((*item)->key), std::vector<IndexedValue>((*item)->outs.begin(), (*item)->outs.end()));
  }
  const std::vector<std::pair<std::string, std::vector<IndexedValue>>> expected = {
      {"a", {{0, 1}, {1, 5}}}, {"b", {{1, 0}}}, {"c", {{0, 2}}}};
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(u.next().value().has_value());
  // A union of no streams ends at once, without an error.
  Union none(streams_of({}));
  EXPECT_FALSE(none.next().value().has_value());
}

TEST(FstErrors, DisplayAndDebugTexts) {
  // The length is given because the second byte is zero and would otherwise end the string. These
  // bytes are not UTF-8, so the messages must show them as a list of numbers.
  const std::string bad_key("\xff\x00", 2);
  const std::pair<RawError, std::string> cases[] = {
      {RawError::format(),
       "Error opening FST: An unknown error occurred. This usually means you're trying\n"
       "to read data that isn't actually an encoded FST."},
      {RawError::duplicate_key("apple"), "Error inserting duplicate key: apple."},
      {RawError::duplicate_key(bad_key), "Error inserting duplicate key: [255, 0]."},
      {RawError::out_of_order("b\xc3\xa9", "a"),
       "Error inserting out-of-order key: a. (Previous key was b\xc3\xa9.) Keys must be\n"
       "inserted in lexicographic order."},
      {RawError::out_of_order(bad_key, "\xc3"),
       "Error inserting out-of-order key: [195]. (Previous key was [255, 0].) Keys must be\n"
       "inserted in lexicographic order."},
      {RawError::wrong_type(0, 3), "Error opening FST: expected type 0, got type 3."},
  };
  // A RawError reads the same in both forms. Wrapped in Error, the display text stays as it is and
  // only the debug text gains the "Fst(...)" around it.
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.to_string(), text);
    EXPECT_EQ(e.debug(), text);
    EXPECT_EQ(Error(e).to_string(), text);
    EXPECT_EQ(Error(e).debug(), "Fst(" + text + ")");
  }
  const std::string version = RawError::version(2, 3).to_string();
  EXPECT_EQ(version.substr(0, version.find('\n')), "Error opening FST: expected API version 2, got API version 3.");
  // Four line breaks, so the message has five lines; only the first is compared word for word.
  EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 4);
  const Error io(IoError(IoErrorKind::Other, "boom"));
  EXPECT_EQ(io.to_string(), "boom");
  EXPECT_EQ(io.debug(), "Io(" + IoError(IoErrorKind::Other, "boom").debug() + ")");
}

TEST(FstErrors, FromUtf8ShowsAndWrapsTheUtf8Error) {
  // 0xE2 opens a three-byte sequence, but only two bytes are left. The fault is therefore reported
  // as incomplete from index 2, after the valid "ab". By contrast, 0xFF further down can't start
  // any sequence and is called invalid.
  const std::string bytes("ab\xe2\x82", 4);
  const std::optional<Utf8Error> utf8 = utf8_error(bytes);
  ASSERT_TRUE(utf8.has_value());
  const RawError e = RawError::from_utf8(*utf8);
  EXPECT_EQ(e.to_string(), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(e.debug(), e.to_string());
  EXPECT_EQ(Error(e).debug(), "Fst(incomplete utf-8 byte sequence from index 2)");
  // The UTF-8 error stays reachable as the source, while a format error has none.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(*e.source(), *utf8);
  EXPECT_EQ(RawError::format().source(), nullptr);
  EXPECT_EQ(RawError::from_utf8(*utf8_error("x\xff")).to_string(), "invalid utf-8 sequence of 1 bytes from index 1");
}

// StreamOutput yields what its stream yields, and a union over them equals
// one over the bare streams.
TEST(FstStreamOutput, YieldsItsStreamsItemsAndFeedsAUnion) {
  const std::vector<Fst> fsts = {build_and_open({{"", 4}, {"a", 1}, {"c", 2}, {"cd", 9}}),
                                 build_and_open({{"a", 5}, {"b", 0}, {"cd", 3}})};
  for (const auto& f : fsts) {
    // Draining uses a stream up, so the plain and the wrapped reading each get their own over the
    // same range.
    auto plain = f.range().ge("a").into_stream();
    StreamOutput wrapped(f.range().ge("a").into_stream());
    EXPECT_EQ(drain(wrapped).items, drain(plain).items);
  }
  auto run = [](Union u) {
    std::vector<std::pair<std::string, std::vector<IndexedValue>>> got;
    while (true) {
      auto item = u.next();
      // ASSERT_TRUE would return without a value, which a lambda returning a vector can't do; the
      // next line leaves the loop on an error instead.
      EXPECT_TRUE(item.has_value());
      if (!item || !*item) break;
      got.emplace_back(std::string((*item)->key), std::vector<IndexedValue>((*item)->outs.begin(), (*item)->outs.end()));
    }
    return got;
  };
  std::vector<std::unique_ptr<Streamer>> outputs;
  for (const auto& f : fsts) outputs.push_back(std::make_unique<StreamOutput>(f.range().into_stream()));
  const auto via_outputs = run(Union(std::move(outputs)));
  EXPECT_EQ(via_outputs, run(Union(streams_of(fsts))));
  // The distinct keys are "", "a", "b", "c" and "cd". Without this count, two empty results would
  // also compare equal.
  EXPECT_EQ(via_outputs.size(), 5u);
}

}  // namespace
}  // namespace zelkor::quarlen::fst
