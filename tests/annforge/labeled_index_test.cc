/*
 * Saves labeled graphs to disk, changes the bytes, loads them again and checks what comes back: an
 * equal index or an exact error. An index is built and saved, its bytes are read into a string,
 * and the layout computed from those bytes tells each test where to write its damage. The damaged
 * string goes back to a file for the loader. Two loaded indexes are compared by saving both, since
 * equal bytes mean equal content. The helpers read counts without bounds checks, so a layout is
 * taken from an intact file before any damage is done. The random generators have fixed seeds, so
 * a failing iteration can be repeated.
 */
#include "annforge/labeled_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>

#include "common/bytes.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace zelkor::annforge {
namespace {

using zelkor::testing::TempDir;

// Node i gets the label "model:i". The insert is checked with EXPECT, because ASSERT needs a
// function that returns void.
LabeledIndex build(size_t n, size_t dim, uint64_t seed) {
  LabeledIndex index(test::system_params(n));
  auto data = test::random_vectors(n, dim, seed);
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(index.insert(data[i], "model:" + std::to_string(i)));
  return index;
}

// Overwrites four bytes in place, so every later section keeps its position. The caller keeps off
// + 4 within the string, as a write across the end would lengthen the file.
void set_u32(std::string& b, size_t off, uint32_t v) {
  std::string s;
  common::put_u32_le(s, v);
  b.replace(off, 4, s);
}
// The eight-byte counterpart of set_u32, for the header's counts and the offset tables. It too
// needs the whole field to lie inside the string.
void set_u64(std::string& b, size_t off, uint64_t v) {
  std::string s;
  common::put_u64_le(s, v);
  b.replace(off, 8, s);
}

// Where the sections of a saved file start, from its own header and tables.
struct Layout {
  // n and dim are counts; the other four are byte positions from the start of the file.
  uint64_t n, dim, levels, offsets, blocks, payload;
  // Position of each label's run, also counted from the start of the file and not from the payload
  // section.
  std::vector<uint64_t> payload_offsets;
};

// Adds up the fixed-size sections, then walks the lists to find the payloads. With 5 nodes of
// dimension 3 the vectors start at 256, the levels at 316, the offsets at 336 and the blocks at
// 376. The input must be an intact file: a wrong count would send the walk outside the string.
Layout layout_of(const std::string& b) {
  Layout l{};
  l.n = common::get_u64_le(b.data() + 12);
  l.dim = common::get_u64_le(b.data() + 20);
  l.levels = 256 + l.n * l.dim * 4;
  l.offsets = l.levels + l.n * 4;
  l.blocks = l.offsets + l.n * 8;
  // The payload section follows the last block.
  uint64_t pos = l.blocks;
  // A node of level k has k + 1 lists, one per layer from 0 up. Each list is a 4-byte count and 8
  // bytes per neighbour, so one with 3 neighbours moves pos by 28. The blocks have no total size
  // to read, hence the walk.
  for (uint64_t i = 0; i < l.n; ++i) {
    uint32_t level = common::get_u32_le(b.data() + l.levels + 4 * i);
    for (uint32_t layer = 0; layer <= level; ++layer) pos += 4 + 8 * uint64_t{common::get_u32_le(b.data() + pos)};
  }
  l.payload = pos;
  // The 16 bytes skipped are the label count and the fixed run size; the offset table follows
  // them.
  for (uint64_t i = 0; i < l.n; ++i) l.payload_offsets.push_back(common::get_u64_le(b.data() + pos + 16 + 8 * i));
  return l;
}

// A copy of `b` whose payload section is rewritten: variable form with
// `pad` extra bytes after each label, or fixed form of `fixed` bytes.
std::string with_payloads(const std::string& b, const std::vector<std::string>& labels, size_t pad, size_t fixed) {
  // Everything before the payload section is kept byte for byte, so only the label storage differs
  // from what save wrote.
  Layout l = layout_of(b);
  std::string out = b.substr(0, l.payload);
  common::put_u64_le(out, labels.size());
  common::put_u64_le(out, fixed);
  // The fixed form has no offset table: run i is found from its index alone. A label must fit in
  // fixed - 4 bytes, since resize would cut a longer one.
  if (fixed) {
    for (auto& s : labels) {
      std::string run;
      common::put_u32_le(run, static_cast<uint32_t>(s.size()));
      run += s;
      run.resize(fixed, '\0');
      out += run;
    }
    return out;
  }
  // The first run starts after the table, whose 8 bytes per label are not yet in out. The 16 bytes
  // of count and size already are, so out.size() includes them.
  uint64_t off = out.size() + 8 * labels.size();
  for (auto& s : labels) {
    common::put_u64_le(out, off);
    // The padding counts towards the run, so the next offset lies past it while the length prefix
    // gives the label alone.
    off += 4 + s.size() + pad;
  }
  for (auto& s : labels) {
    common::put_u32_le(out, static_cast<uint32_t>(s.size()));
    out += s;
    // The filler is a nonzero byte, so a reader that took the whole run for the label would return
    // a different string.
    out.append(pad, '\x7f');
  }
  return out;
}

TEST(LabeledIndex, EmptyIndexIs272BytesAndLoadsOnlyWhenAccepted) {
  TempDir dir;
  LabeledIndex index(test::system_params(10));
  ASSERT_TRUE(index.save(dir / "index.hnsw"));
  std::string b = test::read_file(dir.str() + "/index.hnsw");
  // 256 bytes of header and the 16 bytes of an empty payload section; without nodes the vectors,
  // levels, offsets and blocks take no room.
  ASSERT_EQ(b.size(), 272u);
  // The explicit length 8 keeps the final zero byte, at which a plain C string would end.
  EXPECT_EQ(b.substr(0, 8), std::string("HNSWNDX\0", 8));
  EXPECT_EQ(common::get_u64_le(b.data() + 12), 0u);
  // The largest 64-bit value marks an absent entry point, as no node can have that number.
  EXPECT_EQ(common::get_u64_le(b.data() + 52), UINT64_MAX);
  EXPECT_EQ(b.substr(256), std::string(16, '\0'));
  auto loaded = LabeledIndex::load(dir / "index.hnsw");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "file contains no payload section");
  EXPECT_EQ(loaded.error().kind, Error::Kind::kInvalidData);

  // Accepted, it is a graph without nodes that goes on taking inserts.
  auto empty = LabeledIndex::load(dir / "index.hnsw", 4, LabeledIndex::Empty::kAccepted);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->size(), 0u);
  // Without nodes there is no dimension yet, which is why the insert below may bring a vector of 2
  // components.
  EXPECT_EQ(empty->graph().dim(), std::nullopt);
  const std::vector<float> v{1, 2};
  ASSERT_TRUE(empty->insert(v, "a"));
  EXPECT_EQ(empty->size(), 1u);

  // Only as save writes it: a node count without nodes, or bytes after the
  // section, are refused all the same.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::string counted = b;
  // The low byte of the node count becomes 1 while the dimension stays 0.
  counted[12] = 1;
  std::string sized = b;
  // Byte 264 is the low byte of the payload section's second field, the fixed run size: 256 + 8.
  sized[264] = 8;
  const Case cases[] = {
      {"a node counted", counted, "node count 1 without a dimension"},
      {"a sized section", sized, "empty payload section of size 8 followed by 0 bytes"},
      {"bytes after", b + "x", "empty payload section of size 0 followed by 1 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir.str() + "/bad.hnsw", c.bytes);
    auto bad = LabeledIndex::load(dir / "bad.hnsw", 1, LabeledIndex::Empty::kAccepted);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, c.error);
  }
}

TEST(LabeledIndex, HeaderCarriesTheGraphParameters) {
  TempDir dir;
  LabeledIndex index = build(5, 3, 1);
  ASSERT_TRUE(index.save(dir / "index.hnsw"));
  std::string b = test::read_file(dir.str() + "/index.hnsw");
  const char* h = b.data();
  EXPECT_EQ(common::get_u32_le(h + 8), 1u);
  EXPECT_EQ(common::get_u64_le(h + 12), 5u);
  EXPECT_EQ(common::get_u64_le(h + 20), 3u);
  EXPECT_EQ(common::get_u64_le(h + 28), 16u);
  EXPECT_EQ(common::get_u64_le(h + 36), 32u);
  EXPECT_EQ(common::get_u64_le(h + 44), 200u);
  EXPECT_EQ(common::get_u64_le(h + 52), *index.graph().entry_point());
  EXPECT_EQ(common::get_u64_le(h + 60), index.graph().top_level());
  // Four one-byte settings: extending candidates (byte 69) is off, keeping pruned ones (byte 70)
  // is on, and the prune strategy (byte 71) is 0.
  EXPECT_EQ(b.substr(68, 4), std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(b.substr(72, 184), std::string(184, '\0'));
  // The first block starts right after the offset table.
  Layout l = layout_of(b);
  // Each node takes 12 bytes of vector, 4 of level and 8 of offset, so the first block lies at 256
  // + 5 * 24 = 376. Offsets in the table count from the start of the file.
  EXPECT_EQ(common::get_u64_le(h + l.offsets), 256 + 5 * (4 * 3 + 12));
  EXPECT_EQ(l.payload_offsets[0], l.payload + 16 + 8 * 5);
}

TEST(LabeledIndex, SaveLoadSaveIsByteIdenticalAndKeepsTheGraph) {
  TempDir dir;
  LabeledIndex index = build(600, 12, 2);
  // Labels are not keys: node 600 takes the label that node 0 already has, and both must survive
  // the round trip.
  ASSERT_TRUE(index.insert(test::random_vectors(1, 12, 9)[0], "model:0"));  // a label used twice
  ASSERT_TRUE(index.insert(test::random_vectors(1, 12, 10)[0], "modèle:日本"));
  ASSERT_TRUE(index.save(dir / "a.hnsw"));
  auto loaded = LabeledIndex::load(dir / "a.hnsw");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->save(dir / "b.hnsw"));
  EXPECT_EQ(test::read_file(dir.str() + "/a.hnsw"), test::read_file(dir.str() + "/b.hnsw"));

  const Hnsw& a = index.graph();
  const Hnsw& b = loaded->graph();
  ASSERT_EQ(b.size(), a.size());
  // A loaded graph has room for exactly its 602 nodes, so the insert at the end of this test goes
  // beyond the loaded capacity.
  EXPECT_EQ(b.capacity(), a.size());
  EXPECT_EQ(b.entry_point(), a.entry_point());
  EXPECT_EQ(b.top_level(), a.top_level());
  EXPECT_EQ(b.m0_param(), 32u);
  EXPECT_EQ(b.ef_construction(), 200u);
  EXPECT_TRUE(b.heuristic() && b.keep_pruned() && !b.extend_candidates());
  EXPECT_EQ(loaded->labels(), index.labels());
  EXPECT_EQ(loaded->label(600), "model:0");
  EXPECT_EQ(loaded->label(601), "modèle:日本");
  for (uint64_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(b.level(i), a.level(i));
    ASSERT_TRUE(std::ranges::equal(b.vector(i), a.vector(i)));
    // The file has no section for norms, so they must be derived again from the vectors and still
    // compare equal.
    ASSERT_EQ(b.norm(i), a.norm(i));
    for (size_t l = 0; l <= a.level(i); ++l) {
      ASSERT_TRUE(std::ranges::equal(b.neighbour_ids(i, l), a.neighbour_ids(i, l)));
      ASSERT_TRUE(std::ranges::equal(b.neighbour_distances(i, l), a.neighbour_distances(i, l)));
    }
  }
  // The loaded graph keeps growing like the original.
  ASSERT_TRUE(loaded->insert(test::random_vectors(1, 12, 11)[0], "x"));
  EXPECT_EQ(loaded->size(), 603u);
}

// The same inserts in the same order build the same graph, so that an index
// rebuilt from the same history answers as the one it replaces; and a
// loaded graph draws the levels the original would have drawn next.
TEST(LabeledIndex, TheSameInsertsBuildTheSameFile) {
  TempDir dir;
  // Every third vector is then replaced by vector 0 or 1 in turn: i = 3 takes data[1], i = 6 takes
  // data[0]. Copies lie at equal distances, so the files agree only if ties are resolved the same
  // way each time.
  auto data = test::random_vectors(400, 8, 4);
  // Copies of two vectors among the rest.
  for (size_t i = 0; i < data.size(); i += 3) data[i] = data[(i / 3) % 2];
  // A failed ASSERT leaves only this lambda, not the test, which then goes on to compare files
  // that differ.
  auto build_part = [&](LabeledIndex& index, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) ASSERT_TRUE(index.insert(data[i], std::to_string(i)));
  };
  LabeledIndex a(test::system_params(16)), b(test::system_params(16));
  build_part(a, 0, data.size());
  build_part(b, 0, data.size());
  ASSERT_TRUE(a.save(dir / "a.hnsw"));
  ASSERT_TRUE(b.save(dir / "b.hnsw"));
  EXPECT_EQ(test::read_file(dir.str() + "/a.hnsw"), test::read_file(dir.str() + "/b.hnsw"));

  LabeledIndex half(test::system_params(16));
  build_part(half, 0, 250);
  ASSERT_TRUE(half.save(dir / "half.hnsw"));
  auto resumed = LabeledIndex::load(dir / "half.hnsw");
  ASSERT_TRUE(resumed) << resumed.error().message;
  // Nodes 250 to 399 get the vectors and labels they have in a. The header has no field for the
  // state of the level draw, so the loaded index must get back to it from what the file does hold.
  build_part(*resumed, 250, data.size());
  ASSERT_TRUE(resumed->save(dir / "resumed.hnsw"));
  // The header's reserved bytes and the payloads are the same too, so the
  // whole file is.
  EXPECT_EQ(test::read_file(dir.str() + "/resumed.hnsw"), test::read_file(dir.str() + "/a.hnsw"));
}

// A file whose header asks for extended candidates on top of the top-up from
// rejected candidates (no checksum covers those bytes): later inserts into
// the loaded graph keep every list within its limit, each node linked once.
TEST(LabeledIndex, TamperedBuildFlagsCannotOverrunAList) {
  TempDir dir;
  std::mt19937_64 rng(3);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(3, std::vector<float>(8));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng);
  // Nodes fall into three tight clusters, chosen by i % 3. The generator moves on with each call,
  // so the vectors inserted after loading are new ones and not copies.
  auto near = [&](size_t i) {
    std::vector<float> v = centres[i % centres.size()];
    for (auto& x : v) x += 0.05f * g(rng);
    return v;
  };
  HnswParams p = test::system_params(400);
  // A small limit fills the lists quickly, so the later inserts keep having to choose among
  // candidates.
  p.m = 4;
  LabeledIndex index(p);
  for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(index.insert(near(i), "m:" + std::to_string(i)));
  ASSERT_TRUE(index.save(dir / "a.hnsw"));
  std::string bytes = test::read_file(dir.str() + "/a.hnsw");
  bytes[69] = 1;  // extend candidates; keep pruned (70) is already set
  test::write_file(dir.str() + "/a.hnsw", bytes);
  auto loaded = LabeledIndex::load(dir / "a.hnsw");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->graph().extend_candidates() && loaded->graph().keep_pruned());
  for (size_t i = 0; i < 300; ++i) ASSERT_TRUE(loaded->insert(near(i), "n"));
  const Hnsw& graph = loaded->graph();
  for (uint64_t i = 0; i < graph.size(); ++i) {
    for (size_t l = 0; l <= graph.level(i); ++l) {
      std::vector<uint32_t> ids(graph.neighbour_ids(i, l).begin(), graph.neighbour_ids(i, l).end());
      // Layer 0 has its own limit, m0; the layers above it share m.
      ASSERT_LE(ids.size(), l == 0 ? graph.m0() : graph.m()) << i;
      // Sorting brings equal ids together, so adjacent_find is enough to detect a neighbour linked
      // twice.
      std::sort(ids.begin(), ids.end());
      ASSERT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "node " << i << " layer " << l;
    }
  }
}

TEST(LabeledIndex, LoadsPaddedAndFixedSizePayloads) {
  TempDir dir;
  LabeledIndex index = build(4, 2, 3);
  ASSERT_TRUE(index.save(dir / "index.hnsw"));
  std::string b = test::read_file(dir.str() + "/index.hnsw");
  // "model:0" needs 4 + 7 = 11 bytes. The first form makes its run 14 bytes long with filler, the
  // second 16 with zeros; in both the length prefix must decide where the label ends.
  for (auto [pad, fixed] : {std::pair<size_t, size_t>{3, 0}, {0, 16}}) {
    test::write_file(dir.str() + "/x.hnsw", with_payloads(b, index.labels(), pad, fixed));
    auto loaded = LabeledIndex::load(dir / "x.hnsw");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->labels(), index.labels());
  }
}

TEST(LabeledIndex, SaveRefusesLabelsThatDoNotMatchTheNodes) {
  TempDir dir;
  LabeledIndex index = build(3, 2, 4);
  // Inserting straight into the graph bypasses the label list, leaving 4 nodes and 3 labels, and
  // save must refuse to write such a file.
  ASSERT_TRUE(index.graph().insert(std::vector<float>{1, 2}));  // a node without label
  auto r = index.save(dir / "index.hnsw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "payload count (3) must match index size (4)");
}

TEST(LabeledIndex, MissingFileIsAnOsError) {
  TempDir dir;
  auto r = LabeledIndex::load(dir / "absent.hnsw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::kOs);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// True when `text` matches `pattern`, in which every '*' stands for any text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (wildcard_match(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && wildcard_match(pattern.substr(1), text.substr(1));
}

struct Corruption {
  const char* name;
  // Gets a copy of the good file and the layout of the good file, whose positions hold until the
  // mutation itself moves bytes.
  std::function<void(std::string&, const Layout&)> mutate;
  std::string message;  // exact, or a prefix when it ends with "*"
};

TEST(LabeledIndex, DamagedFilesAreLoadErrors) {
  TempDir dir;
  LabeledIndex index = build(40, 4, 5);
  const std::string path = dir.str() + "/index.hnsw";
  ASSERT_TRUE(index.save(path));
  const std::string good = test::read_file(path);
  const Layout lay = layout_of(good);
  const uint64_t entry = *index.graph().entry_point();
  const uint64_t top = index.graph().top_level();
  // A raised level on this node leaves the entry point's own level in agreement with the header's
  // top level, so the per-node check is the one that answers.
  const uint64_t other = entry == 0 ? 1 : 0;  // a node that is not the entry point
  const std::string eof = "failed to fill whole buffer";

  // Neighbouring cases separate checks that could hide each other. A node count of 2^31 is below
  // the limit on ids and fails for want of bytes, while 2^40 is refused as a count. 33 neighbours
  // is one above the layer 0 limit of 32. Moving the second label offset to 2 bytes after the
  // first leaves a run too short for its 4-byte length.
  std::vector<Corruption> cases = {
      {"short header", [](std::string& b, const Layout&) { b.resize(100); }, eof},
      {"magic", [](std::string& b, const Layout&) { b[3] = 'X'; },
       "invalid magic bytes — expected [72, 78, 83, 87, 78, 68, 88, 0]"},
      {"version", [](std::string& b, const Layout&) { set_u32(b, 8, 2); }, "unsupported file version 2 (expected 1)"},
      {"prune strategy", [](std::string& b, const Layout&) { b[71] = 7; }, "unknown prune_strategy byte 7"},
      {"M below 2", [](std::string& b, const Layout&) { set_u64(b, 28, 1); }, "M must lie in [2, 64], got 1"},
      {"M above 64", [](std::string& b, const Layout&) { set_u64(b, 28, 65); }, "M must lie in [2, 64], got 65"},
      {"M0 above 64", [](std::string& b, const Layout&) { set_u64(b, 36, 1000); }, "M0 must lie in [1, 64], got 1000"},
      {"M0 zero", [](std::string& b, const Layout&) { set_u64(b, 36, 0); }, "M0 must lie in [1, 64], got 0"},
      {"node count beyond the file", [](std::string& b, const Layout&) { set_u64(b, 12, uint64_t{1} << 31); }, eof},
      {"node count beyond ids", [](std::string& b, const Layout&) { set_u64(b, 12, uint64_t{1} << 40); },
       "node count 1099511627776 exceeds 2^32"},
      {"dimension beyond the file", [](std::string& b, const Layout&) { set_u64(b, 20, uint64_t{1} << 60); }, eof},
      {"nodes without dimension", [](std::string& b, const Layout&) { set_u64(b, 20, 0); },
       "node count 40 without a dimension"},
      {"entry point beyond the nodes", [](std::string& b, const Layout&) { set_u64(b, 52, 40); },
       "entry point 40 out of range for 40 nodes"},
      {"entry point absent", [](std::string& b, const Layout&) { set_u64(b, 52, UINT64_MAX); },
       "entry point 18446744073709551615 out of range for 40 nodes"},
      {"top level not the entry's", [&](std::string& b, const Layout&) { set_u64(b, 60, top + 1); },
       "top level * differs from the entry point's level*"},
      {"level above the top", [&](std::string& b, const Layout& l) { set_u32(b, l.levels + 4 * other, 70000); },
       "node * has level 70000 above the top level*"},
      {"entry level raised with the top",
       [&](std::string& b, const Layout& l) {
         // Raising both fields keeps the entry's level equal to the top level, so that check
         // passes. The node would then need 2^30 + 1 lists, over 4 GiB of counts alone, and the
         // load must end as a short file.
         set_u32(b, l.levels + 4 * entry, 1u << 30);
         set_u64(b, 60, 1u << 30);
       },
       eof},
      {"neighbour beyond the nodes",
       [](std::string& b, const Layout& l) {
         // With an empty first list the next four bytes would not be a neighbour of node 0 on
         // layer 0. Node 40 is the first number out of range, as the nodes run from 0 to 39.
         ASSERT_GT(common::get_u32_le(b.data() + l.blocks), 0u);
         set_u32(b, l.blocks + 4, 40);
       },
       "node 0 links to node 40 on layer 0, beyond the node count 40"},
      {"too many neighbours", [](std::string& b, const Layout& l) { set_u32(b, l.blocks, 33); },
       "node 0 holds 33 neighbours on layer 0 (limit 32)"},
      {"huge neighbour count", [](std::string& b, const Layout& l) { set_u32(b, l.blocks, 0xFFFFFFFF); },
       "node 0 holds 4294967295 neighbours on layer 0 (limit 32)"},
      {"cut in the blocks", [](std::string& b, const Layout& l) { b.resize(l.blocks + 10); }, eof},
      {"cut before the payloads", [](std::string& b, const Layout& l) { b.resize(l.payload + 4); }, eof},
      {"no payloads", [](std::string& b, const Layout& l) { set_u64(b, l.payload, 0); },
       "file contains no payload section"},
      {"payload count", [](std::string& b, const Layout& l) { set_u64(b, l.payload, 39); },
       "payload count 39 != index size 40"},
      {"payload offsets out of order",
       [](std::string& b, const Layout& l) {
         // A run ends where the next one starts, so after the swap payload 0 would end before it
         // begins. By the same rule a bad offset of payload 39 is reported as the end of payload
         // 38.
         set_u64(b, l.payload + 16, l.payload_offsets[1]);
         set_u64(b, l.payload + 24, l.payload_offsets[0]);
       },
       "payload 0 runs from*"},
      {"payload offset past the end",
       [](std::string& b, const Layout& l) { set_u64(b, l.payload + 16 + 8 * 39, b.size() + 1); },
       "payload 38 runs from*"},
      {"payload offset into the table",
       [](std::string& b, const Layout& l) { set_u64(b, l.payload + 16, l.payload); }, "payload 0 runs from*"},
      {"label longer than its run",
       [](std::string& b, const Layout& l) { set_u32(b, l.payload_offsets[0], 1000); }, "String: truncated data"},
      {"run too short for a length",
       [](std::string& b, const Layout& l) { set_u64(b, l.payload + 24, l.payload_offsets[0] + 2); },
       "String: too short for length"},
      {"label not utf-8", [](std::string& b, const Layout& l) { b[l.payload_offsets[3] + 4] = '\xff'; },
       "String: invalid UTF-8"},
      {"fixed payloads beyond the file",
       [](std::string& b, const Layout& l) { set_u64(b, l.payload + 8, uint64_t{1} << 40); }, eof},
  };
  for (const Corruption& c : cases) {
    std::string b = good;
    c.mutate(b, lay);
    test::write_file(path, b);
    auto r = LabeledIndex::load(path);
    ASSERT_FALSE(r) << c.name;
    // A '*' anywhere in the message selects the wildcard match, also in the middle, where it
    // stands for numbers that depend on the built graph.
    if (c.message.find('*') != std::string::npos) {
      EXPECT_TRUE(wildcard_match(c.message, r.error().message)) << c.name << ": " << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // The kind follows from the cause: missing bytes are an unexpected end of file, contradictory
    // ones invalid data.
    if (c.message == eof) EXPECT_EQ(r.error().kind, Error::Kind::kUnexpectedEof) << c.name;
    else EXPECT_EQ(r.error().kind, Error::Kind::kInvalidData) << c.name;
  }
}

// The saved bytes of a loaded index: what it holds, to the last list.
std::string saved(const LabeledIndex& index, const std::filesystem::path& path) {
  EXPECT_TRUE(index.save(path));
  return test::read_file(path);
}

// Reading on several threads gives exactly the one-thread reading's index,
// or its error, on intact files (where it must not leave the file to the
// one-thread reading) and on damaged ones, its block offsets included.
TEST(LabeledIndex, ReadingOnThreadsGivesTheOneThreadReading) {
  TempDir dir;
  LabeledIndex index = build(2100, 4, 8);
  const std::string path = dir.str() + "/index.hnsw";
  const std::string good = saved(index, path);
  for (unsigned threads : {2u, 3u, 4u}) {
    // Called directly, because load may fall back to the one-thread reading and so hide that the
    // threads gave up on an intact file.
    auto parallel = LabeledIndex::load_in_parallel(path, threads);
    ASSERT_TRUE(parallel) << threads;
    EXPECT_EQ(saved(*parallel, dir / "again.hnsw"), good) << threads;
    EXPECT_EQ(parallel->labels(), index.labels());
    for (uint64_t i = 0; i < index.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(parallel->graph().norm(i)), std::bit_cast<uint32_t>(index.graph().norm(i)));
  }
  const Layout lay = layout_of(good);
  // Bytes between two nodes' lists where a part of the nodes ends, the
  // offsets pointing past them: the one-thread reading reads them as lists.
  {
    // Node 525 of 2100, the first after a quarter of the nodes.
    const uint64_t at = lay.n / 4;
    const uint64_t start = common::get_u64_le(good.data() + lay.offsets + 8 * at);
    // Eight zero bytes read as two lists with a count of 0, so a reader that goes on from the end
    // of node 524 sees other lists than one that jumps to the offset of node 525.
    std::string b = good.substr(0, start) + std::string(8, '\0') + good.substr(start);
    // Only the blocks from this node on have moved. The offset table itself lies before the
    // insertion, so its old position still holds.
    for (uint64_t i = at; i < lay.n; ++i) set_u64(b, lay.offsets + 8 * i, common::get_u64_le(b.data() + lay.offsets + 8 * i) + 8);
    // The payload section has moved by 8 as a whole, so both the place of its table and the
    // positions stored in it grow by 8.
    for (uint64_t i = 0; i < lay.n; ++i) set_u64(b, lay.payload + 8 + 16 + 8 * i, lay.payload_offsets[i] + 8);
    test::write_file(path, b);
    auto one = LabeledIndex::load(path, 1);
    auto four = LabeledIndex::load(path, 4);
    // Whether this file loads is left open; the two readings just have to agree on the index or on
    // the message.
    ASSERT_EQ(one.has_value(), four.has_value());
    if (one) EXPECT_EQ(saved(*one, dir / "one.hnsw"), saved(*four, dir / "four.hnsw"));
    else EXPECT_EQ(one.error().message, four.error().message);
  }
  std::mt19937_64 rng(77);
  const size_t iters = test::fuzz_iters(100);
  for (size_t it = 0; it < iters; ++it) {
    std::string b = good;
    switch (rng() % 5) {
      case 0:
        b.resize(rng() % b.size());
        break;
      case 1:  // a block offset moved
        set_u64(b, lay.offsets + 8 * (rng() % lay.n), rng() % b.size());
        break;
      case 2: {  // a list count or link
        // The blocks start at a multiple of 4 and consist of 4-byte fields, so rounding down stays
        // inside the section and the write replaces exactly one field.
        const size_t off = (lay.blocks + rng() % (lay.payload - lay.blocks)) & ~size_t{3};
        set_u32(b, off, static_cast<uint32_t>(rng() % 64));
        break;
      }
      case 3:  // a level
        // Small levels are plausible ones: they change how many lists the node is taken to have,
        // and so shift the reading of the nodes after it.
        set_u32(b, lay.levels + 4 * (rng() % lay.n), static_cast<uint32_t>(rng() % 4));
        break;
      default:
        b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
        break;
    }
    test::write_file(path, b);
    auto one = LabeledIndex::load(path, 1);
    auto four = LabeledIndex::load(path, 4);
    ASSERT_EQ(one.has_value(), four.has_value()) << it;
    if (!one) {
      EXPECT_EQ(one.error().message, four.error().message) << it;
      EXPECT_EQ(one.error().kind, four.error().kind) << it;
      continue;
    }
    EXPECT_EQ(saved(*one, dir / "one.hnsw"), saved(*four, dir / "four.hnsw")) << it;
  }
}

// Random damage never crashes the loader (run under the sanitizers), and a
// file that still loads is a usable graph.
TEST(LabeledIndex, FuzzedFilesLoadOrFailCleanly) {
  TempDir dir;
  LabeledIndex index = build(30, 3, 6);
  const std::string path = dir.str() + "/index.hnsw";
  ASSERT_TRUE(index.save(path));
  const std::string good = test::read_file(path);
  std::mt19937_64 rng(12345);
  const size_t iters = test::fuzz_iters(400);
  size_t loaded = 0;
  for (size_t it = 0; it < iters; ++it) {
    std::string b = good;
    switch (rng() % 4) {
      case 0:
        b.resize(rng() % b.size());
        break;
      case 1:
        // One to four single bits are flipped; the number is drawn once, before the loop.
        for (int k = 0, flips = 1 + rng() % 4; k < flips; ++k) b[rng() % b.size()] ^= char(1 << (rng() % 8));
        break;
      case 2: {
        // A random 32-bit value over an aligned field of the body.
        size_t off = (256 + rng() % (b.size() - 260)) & ~size_t{3};
        set_u32(b, off, static_cast<uint32_t>(rng() >> (rng() % 32)));
        break;
      }
      default:
        b[rng() % b.size()] = static_cast<char>(rng());
        break;
    }
    test::write_file(path, b);
    auto r = LabeledIndex::load(path);
    // Refusal is a valid outcome here, whatever the message; the checks below are for files that
    // were accepted.
    if (!r) continue;
    ++loaded;
    SearchContext ctx(r->size(), 20);
    // Three components, the dimension the index was built with.
    std::vector<float> q{0.5f, -1.0f, 2.0f};
    auto out = r->graph().search(Query::of(q), 20, ctx);
    // Every id found must name a loaded node, even if the damage changed links or vectors.
    for (const DistId& d : out) ASSERT_LT(d.id, r->size());
    ASSERT_TRUE(r->insert(q, "q"));
    // Saving after the insert also checks that labels and nodes still match in number, since save
    // refuses them otherwise.
    ASSERT_TRUE(r->save(dir / "again.hnsw"));
  }
  // The counts go into the test report, where one can see how many damaged files got past the
  // loader and were really searched.
  RecordProperty("inputs", std::to_string(iters));
  RecordProperty("loaded", std::to_string(loaded));
}

}  // namespace
}  // namespace zelkor::annforge
