// Every member of the object model's enumerations: its tag byte, its name as
// users and stored records see it, and its decoding from the tag byte. A
// renamed or renumbered member fails here.

#include "model/enums.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/codec.h"
#include "model/error.h"
#include "model/evidence.h"
#include "model/expr.h"
#include "model/ontology.h"
#include "model/origin.h"
#include "model/schema.h"
#include "model/value.h"

namespace zelkor::model {
namespace {

// One row of an expected-value table. The tag is written out by hand beside the enumerator, so the
// table pins the stored byte independently of the enumeration's own declaration. The name is a
// view of a string literal in the tables here, so a row owns no text.
template <class E>
struct Member {
  E value;
  uint8_t tag;
  std::string_view name;
};

// The table holds every member, in tag order, and the byte after the last
// tag decodes to nothing.
template <class E>
void expect_tags(const std::vector<Member<E>>& table, size_t count) {
  // A fatal assertion in a helper returns from that helper alone. If the size is wrong the rows go
  // unchecked, but the calling test or expect_enum carries on with its own checks.
  ASSERT_EQ(table.size(), count);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::string(table[i].name));
    // Position and tag have to agree. Together with the size check this means the tags run from 0
    // to count - 1 with no gap and no duplicate; for LifecycleState, Deleted sits at index 4 and
    // so must carry tag 4.
    EXPECT_EQ(table[i].tag, i);
    // Compares the enumerator's real numeric value with the written tag, so renumbering the
    // enumeration fails even while the table is consistent in itself.
    EXPECT_EQ(static_cast<uint8_t>(table[i].value), table[i].tag);
  }
}

// Names, the fmt display, from_tag and the record's tag reader.
// `reader` (the record's tag reader, when the enumeration has one) fails
// with "invalid {word} tag {byte}".
template <class E>
void expect_enum(const std::vector<Member<E>>& table, size_t count, Result<E> (*reader)(Dec&) = nullptr,
                 std::string_view word = "") {
  expect_tags(table, count);
  for (const Member<E>& m : table) {
    SCOPED_TRACE(std::string(m.name));
    // Here the name column is really compared. expect_tags uses it just to label failures, so an
    // enumeration checked by expect_tags alone needs its own name checks.
    EXPECT_EQ(name(m.value), m.name);
    EXPECT_EQ(fmt::format("{}", m.value), m.name);
    EXPECT_EQ(from_tag<E>(m.tag), m.value);
    if (reader) {
      // The count-and-character constructor gives a one-byte string even for tag 0, where a C
      // string literal would come out empty.
      const std::string byte(1, static_cast<char>(m.tag));
      Dec d(byte);
      auto decoded = reader(d);
      // Fatal because the next line dereferences the result, which holds no value when decoding
      // failed.
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, m.value);
    }
  }
  // Tags start at 0 without gaps, so count itself is the first byte that means nothing; with 12
  // lifecycle states that is 12.
  EXPECT_EQ(from_tag<E>(static_cast<uint8_t>(count)), std::nullopt);
  // The largest byte is tried as well, to cover the far end of the range and not just the edge of
  // the table.
  EXPECT_EQ(from_tag<E>(0xff), std::nullopt);
  if (reader) {
    const std::string byte(1, static_cast<char>(count));
    Dec d(byte);
    auto decoded = reader(d);
    ASSERT_FALSE(decoded);
    // count is a size_t and is formatted as a number, so the expected text for a lifecycle byte of
    // 12 is "CODEC: invalid lifecycle tag 12".
    EXPECT_EQ(decoded.error().to_string(), fmt::format("CODEC: invalid {} tag {}", word, count));
  }
}

TEST(Enumerations, LifecycleState) {
  using L = LifecycleState;
  // The explicit template argument is required: the element type of a vector parameter can't be
  // deduced from a braced list.
  expect_enum<L>({{L::Draft, 0, "draft"},
                  {L::Active, 1, "active"},
                  {L::Verified, 2, "verified"},
                  {L::Archived, 3, "archived"},
                  {L::Deleted, 4, "deleted"},
                  {L::Discovered, 5, "discovered"},
                  {L::Extracted, 6, "extracted"},
                  {L::Proposed, 7, "proposed"},
                  {L::Validated, 8, "validated"},
                  {L::Accepted, 9, "accepted"},
                  {L::Updated, 10, "updated"},
                  {L::Superseded, 11, "superseded"}},
                 kLifecycleStateCount, &dec_tag<L>, "lifecycle");
}

TEST(Enumerations, EpistemicStatus) {
  using S = EpistemicStatus;
  const std::vector<Member<S>> table = {{S::Observed, 0, "observed"}, {S::Extracted, 1, "extracted"},
                                        {S::Asserted, 2, "asserted"}, {S::Inferred, 3, "inferred"},
                                        {S::Verified, 4, "verified"}, {S::Contradicted, 5, "contradicted"},
                                        {S::Superseded, 6, "superseded"}};
  // With no reader passed, the Dec checks are skipped and the word stays unused; names, fmt output
  // and from_tag are still checked.
  expect_enum<S>(table, kEpistemicStatusCount);
  // The text lookup must undo name(): each listed spelling leads back to the member it belongs to.
  for (const auto& m : table) EXPECT_EQ(epistemic_status_from_str(m.name), m.value) << m.name;
  // Lookup is exact. A capital letter, a space on either side and empty text give nothing, and so
  // does "deleted", which is a LifecycleState name but not a status here.
  for (std::string_view other : {"Verified", " observed", "observed ", "", "deleted"})
    EXPECT_EQ(epistemic_status_from_str(other), std::nullopt) << other;
}

TEST(Enumerations, ActionEffectDirection) {
  expect_enum<Action>({{Action::Read, 0, "read"},
                       {Action::Write, 1, "write"},
                       {Action::Evolve, 2, "evolve"},
                       {Action::Delete, 3, "delete"},
                       {Action::Admin, 4, "admin"}},
                      kActionCount, &dec_tag<Action>, "action");
  // With two members the first refused byte is 2, which must read "CODEC: invalid effect tag 2".
  expect_enum<Effect>({{Effect::Allow, 0, "allow"}, {Effect::Deny, 1, "deny"}}, kEffectCount, &dec_tag<Effect>, "effect");
  expect_enum<Direction>({{Direction::Outbound, 0, "outbound"}, {Direction::Inbound, 1, "inbound"}},
                         kDirectionCount, &dec_tag<Direction>, "direction");
}

TEST(Enumerations, EventKind) {
  using K = EventKind;
  // The reserved members are ordinary rows: bytes 3, 5 and 6 decode to them and don't fail. The
  // first byte refused is therefore 7, with the two-word label giving "invalid event kind tag 7".
  expect_enum<K>({{K::Created, 0, "Created"},
                  {K::Updated, 1, "Updated"},
                  {K::Forgotten, 2, "Forgotten"},
                  {K::Reserved3, 3, "Reserved3"},
                  {K::Enriched, 4, "Enriched"},
                  {K::Reserved5, 5, "Reserved5"},
                  {K::Reserved6, 6, "Reserved6"}},
                 kEventKindCount, &dec_tag<K>, "event kind");
}

TEST(Enumerations, Origin) {
  using K = Origin::Kind;
  // The names here are what a whole Origin displays, not a bare kind. Agent shows its name in
  // quotes with inner quotes escaped, so scout "7" becomes Agent("scout \"7\"").
  const std::vector<Member<K>> table = {{K::Human, 0, "Human"},
                                        {K::Agent, 1, "Agent(\"scout \\\"7\\\"\")"},
                                        {K::SemanticEnrichment, 2, "SemanticEnrichment"},
                                        {K::Reason, 3, "Reason"},
                                        {K::System, 4, "System"}};
  // expect_enum doesn't fit because the display text depends on the Origin's second field as well
  // as its kind, so the loop below checks text and codec itself.
  expect_tags(table, Origin::kKindCount);
  for (const auto& m : table) {
    SCOPED_TRACE(std::string(m.name));
    // The agent row gets a name containing quotes, which exercises both the escaping in to_string
    // and the name's trip through the codec. The other kinds get an empty one.
    const Origin o{m.value, m.value == K::Agent ? "scout \"7\"" : ""};
    EXPECT_EQ(o.to_string(), m.name);
    Enc e;
    enc_origin(e, o);
    // Fatal, since the next check reads the first byte of the buffer.
    ASSERT_FALSE(e.buffer().empty());
    // The kind's tag leads the encoded origin; dec_origin reports a bad value of that same byte
    // further down.
    EXPECT_EQ(static_cast<uint8_t>(e.buffer()[0]), m.tag);
    Dec d(e.buffer());
    auto decoded = dec_origin(d);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, o);
    // The decoder must consume exactly what the encoder wrote, agent name included. Leftover bytes
    // would be read as the start of whatever follows an origin in a longer record.
    EXPECT_TRUE(d.at_end());
  }
  // System has tag 4, so 5 is the first byte with no kind. The error is expected from this lone
  // byte, before anything that could follow a tag.
  const std::string five(1, '\x05');
  Dec d(five);
  auto bad = dec_origin(d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "CODEC: invalid origin tag 5");
}

TEST(Enumerations, ValueKinds) {
  using K = ValueKind;
  // Each row pairs the expected kind with a sample Value of that kind, so the factory functions
  // and the codec are checked against the same table.
  const std::vector<std::pair<Member<K>, Value>> table = {
      {{K::Null, 0, "Null"}, Value::null()},
      {{K::Bool, 1, "Bool"}, Value::boolean(true)},
      {{K::Int, 2, "Int"}, Value::integer(-3)},
      {{K::Float, 3, "Float"}, Value::floating(0.5)},
      {{K::Text, 4, "Text"}, Value::text("t")},
      {{K::Bytes, 5, "Bytes"}, Value::bytes(std::string(1, '\0'))},
      {{K::List, 6, "List"}, Value::list({Value::integer(1)})},
      {{K::Map, 7, "Map"}, Value::map({{"k", Value::null()}})}};
  // expect_tags takes plain rows, so the sample values are stripped off first.
  std::vector<Member<K>> members;
  for (const auto& [m, v] : table) members.push_back(m);
  expect_tags(members, 8);
  for (const auto& [m, v] : table) {
    SCOPED_TRACE(std::string(m.name));
    EXPECT_EQ(kind_name(m.value), m.name);
    // Ties the factory to the kind: Value::integer(-3), for example, must report Int.
    EXPECT_EQ(v.kind(), m.value);
    Enc e;
    enc_value(e, v);
    EXPECT_EQ(static_cast<uint8_t>(e.buffer()[0]), m.tag);
    Dec d(e.buffer());
    auto decoded = dec_value(d);
    ASSERT_TRUE(decoded);
    // Just the kind is compared after the round trip; the decoded contents are not looked at in
    // this test.
    EXPECT_EQ(decoded->kind(), m.value);
  }
  // Map has tag 7, so 8 is the first byte that names no kind.
  const std::string eight(1, '\x08');
  Dec d(eight);
  auto bad = dec_value(d);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "CODEC: invalid value tag 8");
}

TEST(Enumerations, ErrorCodes) {
  using C = ErrorCode;
  // The names in these rows serve as failure labels, because expect_tags doesn't compare them. The
  // list below holds the spellings that code_name is held to, so a renamed code has to be changed
  // there too.
  expect_tags<C>({{C::InvalidObject, 0, "INVALID_OBJECT"},
                  {C::InvalidSchema, 1, "INVALID_SCHEMA"},
                  {C::InvalidQuery, 2, "INVALID_QUERY"},
                  {C::VersionConflict, 3, "VERSION_CONFLICT"},
                  {C::AccessDenied, 4, "ACCESS_DENIED"},
                  {C::InvalidState, 5, "INVALID_STATE"},
                  {C::InvalidEpistemic, 6, "INVALID_EPISTEMIC"},
                  {C::NotFound, 7, "NOT_FOUND"},
                  {C::UnsupportedOperation, 8, "UNSUPPORTED_OPERATION"},
                  {C::Cancelled, 9, "CANCELLED"},
                  {C::IndexLagExceeded, 10, "INDEX_LAG_EXCEEDED"},
                  {C::JobRejected, 11, "JOB_REJECTED"},
                  {C::Store, 12, "STORE"},
                  {C::Codec, 13, "CODEC"}},
                 14);
  const std::vector<std::string_view> names = {"INVALID_OBJECT", "INVALID_SCHEMA",        "INVALID_QUERY",
                                               "VERSION_CONFLICT", "ACCESS_DENIED",       "INVALID_STATE",
                                               "INVALID_EPISTEMIC", "NOT_FOUND",          "UNSUPPORTED_OPERATION",
                                               "CANCELLED",      "INDEX_LAG_EXCEEDED", "JOB_REJECTED",
                                               "STORE",          "CODEC"};
  // Indexing by the cast integer relies on the order of names matching the tags: position 13,
  // "CODEC", must be what code_name returns for tag 13.
  for (uint8_t i = 0; i < names.size(); ++i) EXPECT_EQ(code_name(static_cast<C>(i)), names[i]);
}

TEST(Enumerations, NameTablesOfTheKnowledgeModel) {
  // As with the error codes, these names are labels; the loop after the table compares the real
  // spellings through as_str.
  expect_tags<Scope>({{Scope::Global, 0, "global"},
                      {Scope::Organization, 1, "organization"},
                      {Scope::Project, 2, "project"},
                      {Scope::Repository, 3, "repository"},
                      {Scope::Branch, 4, "branch"},
                      {Scope::Directory, 5, "directory"},
                      {Scope::Component, 6, "component"},
                      {Scope::Task, 7, "task"},
                      {Scope::Session, 8, "session"},
                      {Scope::Agent, 9, "agent"},
                      {Scope::User, 10, "user"}},
                     kScopeCount);
  for (uint8_t i = 0; i < kScopeCount; ++i) {
    // Indexed by tag, so it needs an entry for each value below kScopeCount, in tag order.
    static constexpr std::string_view kNames[] = {"global",    "organization", "project", "repository",
                                                  "branch",    "directory",    "component", "task",
                                                  "session",   "agent",        "user"};
    EXPECT_EQ(as_str(static_cast<Scope>(i)), kNames[i]);
  }

  using A = Authority;
  const std::vector<Member<A>> authorities = {{A::HumanApproved, 0, "human_approved"},
                                              {A::OrganizationPolicy, 1, "organization_policy"},
                                              {A::ArchitectureDecision, 2, "architecture_decision"},
                                              {A::SourceCode, 3, "source_code"},
                                              {A::TestVerified, 4, "test_verified"},
                                              {A::CiVerified, 5, "ci_verified"},
                                              {A::DeploymentObserved, 6, "deployment_observed"},
                                              {A::Documentation, 7, "documentation"},
                                              {A::AgentDerived, 8, "agent_derived"},
                                              {A::LlmInferred, 9, "llm_inferred"},
                                              {A::UntrustedExternal, 10, "untrusted_external"}};
  expect_tags(authorities, kAuthorityCount);
  for (const auto& m : authorities) {
    EXPECT_EQ(as_str(m.value), m.name);
    // Checks the reverse lookup, so as_str and authority_from_str must be changed together when a
    // spelling changes.
    EXPECT_EQ(authority_from_str(m.name), m.value) << m.name;
  }
  // One capital letter is enough to miss: the lookup doesn't fold case.
  EXPECT_EQ(authority_from_str("Human_approved"), std::nullopt);

  using M = EvidenceMethod;
  const std::vector<Member<M>> methods = {{M::AstExtraction, 0, "ast_extraction"},
                                          {M::DocExtraction, 1, "doc_extraction"},
                                          {M::TestObservation, 2, "test_observation"},
                                          {M::CiObservation, 3, "ci_observation"},
                                          {M::RuntimeObservation, 4, "runtime_observation"},
                                          {M::AgentAnalysis, 5, "agent_analysis"},
                                          {M::LlmInference, 6, "llm_inference"},
                                          {M::HumanProvided, 7, "human_provided"},
                                          {M::Derivation, 8, "derivation"}};
  expect_tags(methods, kEvidenceMethodCount);
  for (const auto& m : methods) {
    // Evidence methods print through name(), while scopes and authorities above use as_str().
    EXPECT_EQ(name(m.value), m.name);
    EXPECT_EQ(evidence_method_from_str(m.name), m.value) << m.name;
  }
  // A trailing space isn't trimmed before the lookup.
  EXPECT_EQ(evidence_method_from_str("derivation "), std::nullopt);
}

// The node and constraint tags of stored schema records.
TEST(Enumerations, ConstraintAndExpressionKinds) {
  using D = DomainConstraint::Kind;
  // From here to the end of the test just numbers are pinned. The quoted words label failures and
  // are free to differ from the member names, as "comparison" does for Compare.
  expect_tags<D>({{D::Range, 0, "Range"},
                  {D::Pattern, 1, "Pattern"},
                  {D::Length, 2, "Length"},
                  {D::Enum, 3, "Enum"},
                  {D::Format, 4, "Format"}},
                 5);
  using X = CheckExpression::Kind;
  expect_tags<X>({{X::Property, 0, "property"},
                  {X::Literal, 1, "literal"},
                  {X::Compare, 2, "comparison"},
                  {X::And, 3, "and"},
                  {X::Or, 4, "or"},
                  {X::Not, 5, "not"},
                  {X::Arith, 6, "arithmetic"},
                  {X::Conditional, 7, "conditional"}},
                 8);
  using C = CheckExpression::CompareOp;
  // The operator tags are counted separately from the node kinds, so 2 means Lt here and Compare
  // in the table above.
  expect_tags<C>({{C::Eq, 0, "equal"},
                  {C::Ne, 1, "not equal"},
                  {C::Lt, 2, "less"},
                  {C::Le, 3, "less or equal"},
                  {C::Gt, 4, "greater"},
                  {C::Ge, 5, "greater or equal"}},
                 CheckExpression::kCompareOpCount);
  using O = CheckExpression::ArithOp;
  expect_tags<O>({{O::Add, 0, "add"}, {O::Sub, 1, "subtract"}, {O::Mul, 2, "multiply"}, {O::Div, 3, "divide"}},
                 CheckExpression::kArithOpCount);
}

}  // namespace
}  // namespace zelkor::model
