// The search coordinator: candidates from the type index or the heads, and
// the scoring of one candidate from its stored version at a snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "index/coordinator.h"
#include "kernel/kernel_fixture.h"
#include "model/codec.h"
#include "storage/fuzz_iters.h"

namespace zelkor::index {
namespace {

using kernel::Kernel;
using kernel::SimilarityScope;
using kernel::testing::commit;
using kernel::testing::make_object;
using kernel::testing::ManualClock;
using kernel::testing::MemoryStore;
using model::KOID;
using model::Value;

class CoordinatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared after store_ and clock_ because members are initialised in declaration order and the
  // kernel is opened on both. The tests keep the store so they can put rows in it without going
  // through a commit.
  Kernel k_ = kernel::testing::open_kernel(store_, clock_);

  // Commits one new object and returns its KOID. Without an embedding the whole semantic part
  // stays unset, which the scoring table uses for its case of an object that scores 0.
  KOID add(std::string type, model::PropertyMap props = {}, std::optional<std::vector<float>> emb = std::nullopt,
           std::string owner = "alice") {
    auto ko = make_object(k_.new_koid(), std::move(type));
    ko.properties = std::move(props);
    ko.security.owner = std::move(owner);
    if (emb) {
      ko.semantic.emplace();
      ko.semantic->embedding = std::move(emb);
    }
    commit(k_, ko);
    // Moves time on after each commit, so objects added one after another do not share a clock
    // reading.
    clock_->advance(1);
    return ko.koid;
  }

  // Scores one candidate as `principal`; "mallory" is refused everything.
  model::Result<std::vector<ScoredCandidate>> score(const KOID& koid, bool deleted, const SimilarityScope* scope,
                                                    std::optional<std::vector<float>> query,
                                                    std::string principal = "bob",
                                                    std::optional<uint64_t> snapshot = std::nullopt) {
    std::vector<std::string> names;
    if (scope) {
      // The filter names go in separately from the scope, because the scoring record holds just
      // the properties it is asked for by name.
      for (const auto& [name, v] : scope->filters) names.push_back(name);
    }
    ScoringContext ctx;
    // The default is the snapshot at the time of the call, so objects added earlier in the test
    // are visible. A test passes its own number to look at an older state.
    ctx.snapshot = snapshot.value_or(k_.snapshot());
    ctx.filter_props = names;
    ctx.scope = scope;
    // With no query the context's vector keeps its initial value, which is how the case without a
    // query vector reaches score_candidate.
    if (query) ctx.query_vector = *query;
    ctx.may_read = [principal](const KOID&, const ScoringRecord&) { return principal != "mallory"; };
    std::vector<ScoredCandidate> out;
    // A failure of score_candidate becomes the result of this method; the test of damaged versions
    // reads its error text from here.
    ZK_CHECK(score_candidate(k_, koid, deleted, ctx, out));
    return out;
  }
};

TEST_F(CoordinatorTest, CandidatesComeFromTheTypeIndexOrTheHeads) {
  const KOID a = add("doc"), b = add("other"), c = add("doc");
  // A type row whose object has no head is dropped.
  const KOID ghost{{0xFF}};
  // Written straight to the store, as a commit would give the object a head as well.
  kernel::testing::put_rows(*store_, {{kernel::type_key("doc", ghost), ""}});
  const auto head_a = k_.repository().get_head(a).value().value();

  SimilarityScope docs;
  docs.type_name = "doc";
  auto typed = list_candidates(&docs, k_.repository()).value();
  // The type index gives the KOIDs alone: version and commit time stay 0 and the lifecycle is
  // Draft. The list made from the heads below carries the head's real values.
  EXPECT_EQ(typed, (std::vector<Candidate>{{a, 0, 0, model::LifecycleState::Draft},
                                           {c, 0, 0, model::LifecycleState::Draft}}));

  SimilarityScope untyped;
  // No object has the property x, yet the full list is expected below: listing ignores filters,
  // and they are applied when a candidate is scored.
  untyped.filters.emplace_back("x", Value::integer(1));
  // The casts give both elements one type, without which the braced list could not be deduced.
  for (const SimilarityScope* scope : {static_cast<const SimilarityScope*>(nullptr), static_cast<const SimilarityScope*>(&untyped)}) {
    auto all = list_candidates(scope, k_.repository()).value();
    // Every head, the catalog's version row (minted first) included.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], (Candidate{a, head_a.version, head_a.commit_ts, head_a.lifecycle}));
    EXPECT_EQ(all[2].koid, b);
    EXPECT_EQ(all[3].koid, c);
  }
}

TEST_F(CoordinatorTest, ScoringTable) {
  const std::vector<float> q{1, 0};
  // Taken before the first add, so at this snapshot none of the objects below has a version.
  const uint64_t before_all = k_.snapshot();
  const KOID doc = add("doc", {{"lang", Value::text("en")}, {"n", Value::integer(1)}}, std::vector<float>{1, 1});
  // Lacks both n and an embedding, so it serves the missing filter property and the score of 0.
  const KOID bare = add("doc", {{"lang", Value::text("en")}});
  const KOID other = add("memo", {{"lang", Value::text("en")}}, std::vector<float>{0, 1});

  SimilarityScope by_type;
  by_type.type_name = "doc";
  SimilarityScope en;
  en.filters.emplace_back("lang", Value::text("en"));
  SimilarityScope en_one;
  en_one.filters = {{"lang", Value::text("en")}, {"n", Value::integer(1)}};
  SimilarityScope n_float;
  n_float.filters = {{"n", Value::floating(1.0)}};  // an Int never equals a Float

  // The vectors (1, 0) and (1, 1) give 1 / (1 * sqrt 2), about 0.7071.
  const float cos45 = model::cosine(q, std::vector<float>{1, 1});
  const struct Case {
    const char* name;
    KOID koid;
    bool deleted;
    const SimilarityScope* scope;
    std::optional<std::vector<float>> query;
    std::string principal;
    std::optional<uint64_t> snapshot;
    // An empty result and a score of 0 are different outcomes. A refused or filtered object
    // appends nothing, while one without an embedding is still listed, with 0. The memo's 0 is a
    // real cosine, as (1, 0) and (0, 1) are at right angles.
    std::optional<float> score;  // nullopt: nothing appended
  } cases[] = {
      {"scored", doc, false, nullptr, q, "bob", {}, cos45},
      {"deleted", doc, true, nullptr, q, "bob", {}, {}},
      {"no version at the snapshot", doc, false, nullptr, q, "bob", before_all, {}},
      {"unknown object", KOID{{0xEE}}, false, nullptr, q, "bob", {}, {}},
      {"refused", doc, false, nullptr, q, "mallory", {}, {}},
      {"type mismatch", other, false, &by_type, q, "bob", {}, {}},
      {"type match", doc, false, &by_type, q, "bob", {}, cos45},
      {"filter pair holds", other, false, &en, q, "bob", {}, 0.0f},
      {"missing filter property", bare, false, &en_one, q, "bob", {}, {}},
      {"every pair holds", doc, false, &en_one, q, "bob", {}, cos45},
      {"unequal kind of value", doc, false, &n_float, q, "bob", {}, {}},
      {"no embedding scores 0", bare, false, nullptr, q, "bob", {}, 0.0f},
      {"no query vector scores 0", doc, false, nullptr, std::nullopt, "bob", {}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = score(c.koid, c.deleted, c.scope, c.query, c.principal, c.snapshot);
    // Leaving a candidate out is not an error: refused, deleted and unknown objects must also
    // return successfully.
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (c.score) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].koid, c.koid);
      EXPECT_FLOAT_EQ((*r)[0].score, *c.score);
    } else {
      EXPECT_TRUE(r->empty());
    }
  }
}

// The offset of the first byte where two encodings differ.
size_t first_difference(const std::string& a, const std::string& b) {
  // If one encoding is the start of the other, the result is the length of the shorter one, so the
  // caller must pass encodings that differ within both.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

TEST_F(CoordinatorTest, DamagedVersionsFailWithExactCodecTexts) {
  model::KnowledgeObject plain = make_object(KOID{{1}});
  // The offsets computed below need an empty property list, which takes up nothing but its count.
  plain.properties.clear();
  // Each variant is the plain object with one edit, so the first byte where two encodings differ
  // is the tag or count of the edited part. This finds the offsets without spelling out the layout
  // before them.
  auto with = [&](auto edit) {
    auto ko = plain;
    edit(ko);
    return model::encode_ko_wire(ko);
  };
  const std::string none = with([](auto&) {});
  const std::string sem = with([](auto& ko) { ko.semantic.emplace(); });
  // The embedding is present but has no elements, so its tag is set and a count of 0 follows it.
  const std::string emb = with([](auto& ko) { ko.semantic.emplace().embedding = std::vector<float>{}; });
  const std::string conf = with([](auto& ko) { ko.semantic.emplace().confidence = 0.5f; });
  const std::string acl = with([](auto& ko) { ko.security.acl.push_back({"eve", model::Action::Read, model::Effect::Allow}); });
  const size_t semantic_tag = first_difference(none, sem);
  const size_t embedding_tag = first_difference(sem, emb);
  const size_t confidence_tag = first_difference(sem, conf);
  auto set_byte = [](std::string s, size_t at, char v) {
    s[at] = v;
    return s;
  };
  auto set_u64 = [](std::string s, size_t at, uint64_t v) {
    // Overwrites eight bytes in place, so the record keeps its length and the offsets after the
    // count stay valid.
    std::string b;
    common::put_u64_be(b, v);
    s.replace(at, 8, b);
    return s;
  };
  // The list counts, each at its own place: tags and properties right
  // after the schema version; the embedding after its tag; the access list
  // where the one-entry record first differs from the empty one.
  const size_t tags_count = semantic_tag - 16;
  // With both lists empty, each is a bare 8-byte count just before the semantic tag: tags start 16
  // bytes before it, properties 8.
  const size_t props_count = semantic_tag - 8;
  // The counts 0 and 1 in big-endian form differ in their last byte alone. That byte is at offset
  // 7 of the count, so the count starts 7 bytes before the first difference.
  const size_t acl_count = first_difference(none, acl) - 7;

  const KOID koid = plain.koid;
  // The byte numbers in the expected texts are what remains after the count. For the embedding
  // that is the size less the tag's offset, 1 byte of tag and 8 of count, hence the 9. Its count
  // of 2^62 is chosen with care: times 4 bytes per float it is 2^64, which wraps to 0 in 64 bits,
  // so a check that multiplied would let it through.
  const struct {
    const char* name;
    std::string value;
    std::string error;
  } cases[] = {
      {"7 bytes", none.substr(0, 7), "CODEC: scoring blob for " + koid.to_hex() + " under 8 bytes"},
      {"header only", none.substr(0, 8), "CODEC: truncated koid"},
      {"semantic tag 2", set_byte(none, semantic_tag, 2), "CODEC: invalid semantic tag 2"},
      {"embedding tag 7", set_byte(sem, embedding_tag, 7), "CODEC: invalid embedding tag 7"},
      {"confidence tag 3", set_byte(sem, confidence_tag, 3), "CODEC: invalid confidence tag 3"},
      {"cut before the label", none.substr(0, acl_count + 8), "CODEC: truncated u8"},
      {"tag count past the end", set_u64(none, tags_count, 1ull << 61),
       "CODEC: truncated tags: 2305843009213693952 entries cannot fit in " + std::to_string(none.size() - tags_count - 8) + " bytes"},
      {"property count past the end", set_u64(none, props_count, ~0ull),
       "CODEC: truncated properties: 18446744073709551615 entries cannot fit in " + std::to_string(none.size() - props_count - 8) + " bytes"},
      {"embedding count past the end", set_u64(emb, embedding_tag + 1, 1ull << 62),
       "CODEC: truncated embedding: 4611686018427387904 entries cannot fit in " + std::to_string(emb.size() - embedding_tag - 9) + " bytes"},
      {"acl count past the end", set_u64(acl, acl_count, 1ull << 40),
       "CODEC: truncated acl: 1099511627776 entries cannot fit in " + std::to_string(acl.size() - acl_count - 8) + " bytes"},
  };
  // The undamaged records must be readable, or the errors below could have a cause other than the
  // damage.
  ASSERT_TRUE(read_scoring_record(koid, none, {}).has_value());
  ASSERT_TRUE(read_scoring_record(koid, acl, {}).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_scoring_record(koid, c.value, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  // Through the scoring: a stored value of 7 bytes fails the search.
  kernel::testing::put_rows(*store_, {{kernel::version_key(koid, 5), none.substr(0, 7)}});
  // This KOID was never committed, so the row put at version 5 is its one version, and a snapshot
  // of 5 makes it visible.
  auto r = score(koid, false, nullptr, std::nullopt, "bob", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "CODEC: scoring blob for " + koid.to_hex() + " under 8 bytes");
}

// Mutated records: the partial reader never crashes or over-reads (ASan
// watches), never holds more entries than the bytes could carry, and
// whenever the full decoder accepts a record it reads the same parts.
TEST(ScoringRecordFuzz, MutatedRecordsReadExactlyOrFail) {
  const uint64_t seed = zelkor::testing::fuzz_seed(0x5c0);
  std::mt19937_64 rng(seed);
  // A number from 0 to n - 1, with 0 for n == 0, where the modulo would be undefined. below(2)
  // serves as a coin toss.
  auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  // The objects also get a property "c", which is not asked for and so must not turn up in the
  // record. The empty name can arise only through a mutation.
  const std::vector<std::string> wanted{"a", "b", ""};
  const uint64_t n = zelkor::testing::fuzz_iters(20000);
  for (uint64_t i = 0; i < n; ++i) {
    model::KnowledgeObject ko = make_object(KOID{{static_cast<uint8_t>(i)}}, below(2) ? "doc" : "");
    ko.properties.clear();
    for (const char* name : {"a", "b", "c"}) {
      if (below(2)) ko.properties[name] = below(2) ? Value::integer(static_cast<int64_t>(rng())) : Value::text("v");
    }
    if (below(2)) ko.metadata.tenant = "t";
    if (below(2)) ko.metadata.tags = {"x", "yy"};
    if (below(3)) {
      auto& s = ko.semantic.emplace();
      // Lengths run from 0 to 4, so an embedding that is present but empty is covered as well as
      // an absent one.
      if (below(2)) s.embedding = std::vector<float>(below(5), 0.5f);
      if (below(2)) s.confidence = 0.25f;
      if (below(2)) s.summary = "sum";
    }
    for (uint64_t r = below(3); r > 0; --r) ko.relationships.push_back({"rel", KOID{{9}}, model::Direction::Inbound});
    for (uint64_t h = below(3); h > 0; --h) ko.history.push_back({h, model::EventKind::Updated, h});
    for (uint64_t a = below(3); a > 0; --a) ko.security.acl.push_back({"p", model::Action::Write, model::Effect::Deny});
    std::string v = model::encode_ko_wire(ko);
    // Makes up to three mutations; with none, the intact record tests plain agreement. A cut at 0
    // empties the string, and the loop must then stop, as there is no byte left to change.
    for (uint64_t m = below(4); m > 0 && !v.empty(); --m) {
      const size_t at = below(v.size());
      switch (below(5)) {
        case 0:
          v[at] = static_cast<char>(rng());
          break;
        case 1:
          v.resize(at);
          break;
        case 2: {
          std::string b;
          static const uint64_t kBig[] = {~0ull, 1ull << 40, 0xFFFFFFFFull, 3};
          common::put_u64_be(b, kBig[below(4)]);
          // Near the end fewer than eight bytes are replaced by eight, so the record grows: with 3
          // bytes left, 3 go, 8 come in and the size rises by 5.
          v.replace(at, std::min<size_t>(8, v.size() - at), b);
          break;
        }
        case 3:
          // Small values hit the tags usefully: 0 and 1 switch a part off or on, while 2 and 3 are
          // invalid for tags such as those in the test above.
          v[at] = static_cast<char>(below(4));
          break;
        default:
          v.insert(at, v.substr(at, below(12)));
          break;
      }
    }
    auto rec = read_scoring_record(ko.koid, v, wanted);
    if (!rec) {
      // A mutated record may be refused, but with no error code other than Codec. The hex text
      // makes a failing record reproducible.
      ASSERT_EQ(rec.error().code(), model::ErrorCode::Codec) << common::to_hex(v);
      continue;
    }
    // Counts 10 bytes for each access entry and, below, 4 for each float: a record of 100 bytes
    // may yield at most 10 entries. A count taken on trust from a mutated record would break this.
    ASSERT_LE(rec->acl.size() * 10, v.size());
    if (rec->embedding) {
      ASSERT_LE(rec->embedding->size() * 4, v.size());
    }
    auto full = model::decode_ko_stored(v);
    // The comparison needs a record the full decoder also accepts and whose first eight bytes, the
    // schema version, are unchanged; otherwise the iteration ends here.
    if (!full || v.substr(0, 8) != model::encode_ko_wire(ko).substr(0, 8)) continue;
    ASSERT_EQ(rec->type_name, full->metadata.type_name) << common::to_hex(v);
    ASSERT_EQ(rec->tenant, full->metadata.tenant);
    ASSERT_EQ(rec->owner, full->security.owner);
    ASSERT_EQ(rec->acl, full->security.acl);
    // Bit for bit: a mutated float may be a NaN.
    auto bits = [](const std::optional<std::vector<float>>& e) {
      std::optional<std::vector<uint32_t>> out;
      if (e) {
        // Keeps a present but empty embedding apart from an absent one, so the comparison notices
        // if the two readers disagree on that.
        out.emplace();
        for (float f : *e) out->push_back(std::bit_cast<uint32_t>(f));
      }
      return out;
    };
    ASSERT_EQ(bits(rec->embedding), bits(full->semantic ? full->semantic->embedding : std::nullopt));
    model::PropertyMap want;
    for (const auto& [name, value] : full->properties) {
      if (std::ranges::find(wanted, name) != wanted.end()) want.emplace(name, value);
    }
    // Equal sizes together with the lookup of each wanted name show that the record holds no
    // property beyond those expected.
    ASSERT_EQ(rec->properties.size(), want.size());
    for (const auto& [name, value] : want) {
      ASSERT_TRUE(rec->properties.contains(name));
      ASSERT_EQ(rec->properties.at(name).debug(), value.debug());
    }
  }
}

}  // namespace
}  // namespace zelkor::index
