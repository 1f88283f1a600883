// A load's one walk from the labels to the entries leaves exactly what
// looking each node's label up alone, in node order, leaves.

#include "index/vector_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "support/koid.h"

namespace zelkor::index {
namespace {

using zelkor::testing::numbered_koid;

// Checks two calls against slower, plainer versions of the same work. For match_labels, random
// labels, entries and tombstones go through a lookup per node on a copy of the entries and through
// the call on the original; both the results and the entries left behind must agree. For
// parse_labels, good and damaged labels are read with several thread counts, and each result is
// compared with one worked out from that label alone.
constexpr uint32_t kNoNode = UINT32_MAX;

struct Label {
  model::KOID koid;
  uint32_t model = 0;
  bool valid = false;
};
struct Entry {
  // kNoNode means no node has claimed the entry yet.
  uint32_t node = kNoNode;
  bool operator==(const Entry&) const = default;
};
// Being transparent lets find() take a pair holding a string_view, so a lookup builds no
// std::string. KOID is compared before model, which keeps the entries of one KOID next to each
// other.
struct KeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};
using Entries = std::map<std::pair<model::KOID, std::string>, Entry, KeyLess>;

// Each node looked up alone, in node order.
LabelMatch reference(const std::vector<Label>& labels, const std::vector<std::string>& models, Entries& entries,
                     const std::set<model::KOID>& tombstones) {
  LabelMatch out;
  for (size_t node = 0; node < labels.size(); ++node) {
    const Label& parsed = labels[node];
    // An invalid label has no usable KOID, so its node is counted but not listed under retired.
    if (!parsed.valid) {
      ++out.superseded;
      continue;
    }
    auto entry = entries.find(std::pair<model::KOID, std::string_view>{parsed.koid, models[parsed.model]});
    if (entry != entries.end()) {
      // The highest node with a label wins: if nodes 0 and 3 share one and the entry starts
      // unclaimed, 3 ends up in the entry, 0 is retired and superseded grows by one.
      if (entry->second.node != kNoNode) {
        ++out.superseded;
        out.retired[parsed.koid].push_back(entry->second.node);
      }
      entry->second.node = static_cast<uint32_t>(node);
    } else {
      if (tombstones.contains(parsed.koid)) ++out.removed[parsed.koid];
      else ++out.superseded;
      // A node without an entry is retired at once, a replaced one only when its successor comes.
      // So retired need not ascend: if nodes 0 and 2 share an entry and node 1 has the same KOID
      // but no entry, the list is 1, 0.
      out.retired[parsed.koid].push_back(static_cast<uint32_t>(node));
    }
  }
  return out;
}

TEST(VectorLabels, OneWalkMatchesLookingEachNodeUp) {
  const std::vector<std::string> models = {"m", "model-b", "m2", ""};
  for (uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    // n must be at least 1, since n - 1 would wrap at 0.
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    // Few KOIDs and models, so that nodes share labels; KOIDs mostly
    // rising with the nodes, as minted, or in any order.
    const uint32_t koids = 1 + pick(30);
    const bool rising = pick(2) == 0;
    std::vector<Label> labels(pick(200));
    for (size_t node = 0; node < labels.size(); ++node) {
      // With 100 labels and 10 KOIDs, nodes 0 to 9 get KOID 0 and node 99 gets KOID 9; about one
      // in eight strays from the rise.
      const uint32_t n = rising && pick(8) != 0 ? static_cast<uint32_t>(node * koids / labels.size()) : pick(koids);
      labels[node] = Label{numbered_koid(1, n), pick(static_cast<uint32_t>(models.size())), pick(10) != 0};
    }
    Entries entries;
    std::set<model::KOID> tombstones;
    // The three extra KOIDs appear in no label, so their entries must come through untouched.
    for (uint32_t n = 0; n < koids + 3; ++n) {
      for (const std::string& model : models) {
        // Some entries already hold a node, which may even lie past the last label; the first
        // match must retire it.
        if (pick(3) == 0) entries.try_emplace({numbered_koid(1, n), model}, Entry{pick(5) == 0 ? pick(50) : kNoNode});
      }
      if (pick(3) == 0) tombstones.insert(numbered_koid(1, n));
    }
    // Copied first, because both sides write node numbers into the entries they are given.
    Entries want_entries = entries;
    const LabelMatch want = reference(labels, models, want_entries, tombstones);
    const LabelMatch got = match_labels(std::span<const Label>(labels), std::span<const std::string>(models), entries,
                                        tombstones, kNoNode);
    ASSERT_EQ(got.superseded, want.superseded) << "seed " << seed;
    ASSERT_EQ(got.retired, want.retired) << "seed " << seed;
    ASSERT_EQ(got.removed, want.removed) << "seed " << seed;
    ASSERT_EQ(entries, want_entries) << "seed " << seed;
  }
}

// Labels read on several threads read as each read alone: the KOID after
// the last colon, the model before it, valid only when the KOID parses and
// is not all zeros.
TEST(VectorLabels, LabelsReadInPartsReadAsOneByOne) {
  std::mt19937 rng(4747);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const std::vector<std::string> models = {"m", "model:b", "", "\xc3\xa9"};
  for (const size_t count : {size_t{0}, size_t{1}, size_t{9000}, size_t{40000}}) {
    std::vector<std::string> labels(count);
    for (size_t i = 0; i < count; ++i) {
      std::string hex = numbered_koid(static_cast<uint8_t>(pick(3)), pick(1000)).to_hex();
      switch (pick(12)) {
        case 0: hex[pick(32)] = 'g'; break;                     // not hex
        case 1: hex.pop_back(); break;                          // too short
        case 2: hex = std::string(32, '0'); break;              // all zeros
        case 3: hex = " " + hex + "\t"; break;                  // padded
        case 4: std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper); break;
        default: break;
      }
      // One label in 15 has no colon at all and must be invalid. A model with its own colon, as in
      // "model:b:" plus the hex, shows that the split is at the last one.
      labels[i] = pick(15) == 0 ? hex : models[pick(static_cast<uint32_t>(models.size()))] + ":" + hex;
    }
    for (const unsigned threads : {1u, 3u, 4u}) {
      const std::vector<ParsedLabel> got = parse_labels(labels, threads);
      ASSERT_EQ(got.size(), count);
      for (size_t i = 0; i < count; ++i) {
        const std::string_view label = labels[i];
        const size_t colon = label.rfind(':');
        // The outer optional is empty without a colon, the inner result when the hex does not
        // parse; hence the double dereference below, guarded by the order of the checks.
        auto koid = colon == std::string_view::npos ? std::nullopt
                                                    : std::optional(model::KOID::from_hex(label.substr(colon + 1)));
        const bool valid = koid && *koid && **koid != model::KOID{};
        ASSERT_EQ(got[i].valid, valid) << labels[i];
        // For an invalid label only the flag is compared, not the KOID or model.
        if (!valid) continue;
        EXPECT_EQ(got[i].koid, **koid) << labels[i];
        EXPECT_EQ(got[i].model, label.substr(0, colon)) << labels[i];
      }
    }
  }
}

}  // namespace
}  // namespace zelkor::index
