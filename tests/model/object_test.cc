/*
 * Tests what a KnowledgeObject works out from its own fields: whether it is well formed, its
 * epistemic status, when it is valid and what evidence it carries. The last three are read from
 * loosely typed provenance entries, so the tables mix usable values with wrong types and spellings
 * to show which are ignored. The closing test covers text forms of related enumerations and of
 * Origin.
 */
#include "model/object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelkor::model {
namespace {

// The baseline that each validation case damages. It has one tag, one relationship and one access
// entry, so the cases can index element 0 of the latter two.
KnowledgeObject valid_object() {
  KnowledgeObject ko;
  ko.metadata.type_name = "Doc";
  ko.metadata.tags = {"t"};
  ko.security.owner = "alice";
  ko.relationships = {{"cites", KOID{}, Direction::Outbound}};
  ko.security.acl = {{"bob", Action::Read, Effect::Allow}};
  return ko;
}

TEST(KnowledgeObject, ValidationReportsFirstBlankFieldInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mutate)(KnowledgeObject&);
    const char* error;
  };
  // Two rows break two fields at once to show which is reported: the type name wins over the
  // owner, and a relationship type wins over an access entry's principal. Blank means nothing but
  // white space, Unicode spaces included.
  const std::vector<Case> cases = {
      {"valid", [](KnowledgeObject&) {}, ""},
      {"type name blank, owner blank too",
       [](KnowledgeObject& k) {
         k.metadata.type_name = "   ";
         k.security.owner = "";
       },
       "INVALID_OBJECT: metadata.type_name must be non-empty"},
      {"owner of unicode spaces", [](KnowledgeObject& k) { k.security.owner = "\u2003\n"; },
       "INVALID_OBJECT: security.owner must be non-empty"},
      {"blank tag", [](KnowledgeObject& k) { k.metadata.tags.push_back("\t"); },
       "INVALID_OBJECT: metadata.tags must not contain empty entries"},
      {"blank rel type before blank principal",
       [](KnowledgeObject& k) {
         k.relationships[0].rel_type = "";
         k.security.acl[0].principal = " ";
       },
       "INVALID_OBJECT: relationships[].rel_type must be non-empty"},
      {"blank principal", [](KnowledgeObject& k) { k.security.acl[0].principal = " "; },
       "INVALID_OBJECT: security.acl[].principal must be non-empty"},
      {"properties are not looked at",
       [](KnowledgeObject& k) { k.properties[""] = Value::text(""); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one mutation can't leak into the next.
    KnowledgeObject ko = valid_object();
    c.mutate(ko);
    auto r = ko.validate();
    // An empty expected text marks a case that must pass validation.
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(KnowledgeObject, EpistemicStatusFromProvenanceOrLifecycle) {
  struct Case {
    std::optional<Value> status;
    LifecycleState lifecycle;
    EpistemicStatus expected;
  };
  // A provenance text that exactly matches a status name wins over the lifecycle: "inferred" beats
  // Verified. A misspelt or absent one falls back to the lifecycle, where Extracted and Verified
  // map to the status of the same name, and Draft and Deleted give Observed.
  const std::vector<Case> cases = {
      {Value::text("inferred"), LifecycleState::Verified, EpistemicStatus::Inferred},
      {Value::text("Verified"), LifecycleState::Draft, EpistemicStatus::Observed},
      {Value::text(" verified"), LifecycleState::Extracted, EpistemicStatus::Extracted},
      {Value::integer(4), LifecycleState::Verified, EpistemicStatus::Verified},
      {std::nullopt, LifecycleState::Extracted, EpistemicStatus::Extracted},
      {std::nullopt, LifecycleState::Deleted, EpistemicStatus::Observed},
  };
  for (const auto& c : cases) {
    KnowledgeObject ko;
    ko.lifecycle = c.lifecycle;
    // The key is left out entirely when the case has no status, so absence is tested and not a
    // null value.
    if (c.status) ko.provenance["epistemic_status"] = *c.status;
    EXPECT_EQ(ko.epistemic_status(), c.expected) << (c.status ? c.status->debug() : "none");
  }
  EXPECT_EQ(epistemic_status_from_str("superseded"), EpistemicStatus::Superseded);
  EXPECT_FALSE(epistemic_status_from_str("superseded "));
}

TEST(KnowledgeObject, ValidityInterval) {
  struct Case {
    std::optional<Value> from;
    std::optional<Value> to;
    uint64_t t;
    bool valid;
  };
  // The interval includes its start and excludes its end: from 100 admits 100 but not 99, to 100
  // admits 99 but not 100. A negative bound counts as no bound. Converted to unsigned, an end of
  // -1 would become UINT64_MAX and exclude that very time, yet the row expects it valid. Floating
  // and text bounds are ignored too.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, true},
      {std::nullopt, std::nullopt, UINT64_MAX, true},
      {Value::integer(100), std::nullopt, 100, true},
      {Value::integer(100), std::nullopt, 99, false},
      {std::nullopt, Value::integer(100), 100, false},
      {std::nullopt, Value::integer(100), 99, true},
      {std::nullopt, Value::integer(-1), UINT64_MAX, true},
      {Value::integer(-5), std::nullopt, 0, true},
      {Value::floating(1e18), std::nullopt, 0, true},
      {std::nullopt, Value::text("0"), 5, true},
      {Value::integer(10), Value::integer(20), 15, true},
      {Value::integer(10), Value::integer(20), 20, false},
  };
  for (const auto& c : cases) {
    KnowledgeObject ko;
    if (c.from) ko.provenance["valid_from"] = *c.from;
    if (c.to) ko.provenance["valid_to"] = *c.to;
    EXPECT_EQ(ko.valid_at(c.t), c.valid)
        << debug_optional(c.from ? &*c.from : nullptr) << " " << debug_optional(c.to ? &*c.to : nullptr)
        << " at " << c.t;
  }
}

TEST(KnowledgeObject, EvidenceSkipsUnconvertibleItemsAndClampsConfidence) {
  // Takes pairs with a const key so that the list can be handed straight to the map's constructor.
  auto item = [](std::initializer_list<std::pair<const std::string, Value>> kv) {
    return Value::map(Value::Map(kv));
  };
  KnowledgeObject ko;
  // Of the seven items, three are dropped: one lacks a method, one spells it "Derivation" with a
  // capital, and one isn't a map. The four others keep their order, so a.rs, c, d and e become
  // results 0 to 3.
  ko.provenance["evidence"] = Value::list({
      item({{"source_artifact", Value::text("a.rs")},
            {"method", Value::text("ast_extraction")},
            {"confidence", Value::floating(1.7)},
            {"location", Value::text("L1")},
            {"revision", Value::integer(3)}}),
      item({{"source_artifact", Value::text("no-method")}}),
      item({{"source_artifact", Value::text("b")}, {"method", Value::text("Derivation")}}),
      Value::text("not a map"),
      item({{"source_artifact", Value::text("c")},
            {"method", Value::text("human_provided")},
            {"confidence", Value::floating(-3.0)}}),
      item({{"source_artifact", Value::text("d")},
            {"method", Value::text("derivation")},
            {"confidence", Value::integer(1)}}),
      item({{"source_artifact", Value::text("e")},
            {"method", Value::text("llm_inference")},
            {"confidence", Value::floating(std::nan(""))}}),
  });
  auto ev = ko.evidence();
  // Fatal because the checks below index up to element 3.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].source_artifact, "a.rs");
  EXPECT_EQ(ev[0].method, EvidenceMethod::AstExtraction);
  // 1.7 is clamped to the top of the 0 to 1 range; -3.0 further down is raised to 0.
  EXPECT_EQ(ev[0].confidence, 1.0f);
  EXPECT_EQ(ev[0].location, "L1");
  // The integer revision is dropped, but its item stays: a wrong type in this field doesn't
  // discard the evidence.
  EXPECT_FALSE(ev[0].revision);
  EXPECT_EQ(ev[1].source_artifact, "c");
  EXPECT_EQ(ev[1].confidence, 0.0f);
  EXPECT_EQ(ev[2].source_artifact, "d");
  EXPECT_EQ(ev[2].method, EvidenceMethod::Derivation);
  // An integer confidence isn't converted, or this would be 1.0; the default of 0.8 applies
  // instead.
  EXPECT_EQ(ev[2].confidence, 0.8f);
  // NaN passes through unclamped, so code that compares confidences has to expect it.
  EXPECT_TRUE(std::isnan(ev[3].confidence));

  KnowledgeObject none;
  EXPECT_TRUE(none.evidence().empty());
  // Evidence that isn't a list counts as none at all and raises no error.
  none.provenance["evidence"] = Value::text("x");
  EXPECT_TRUE(none.evidence().empty());
}

TEST(Enumerations, NamesAndTextForms) {
  EXPECT_EQ(name(LifecycleState::Draft), "draft");
  EXPECT_EQ(name(LifecycleState::Superseded), "superseded");
  EXPECT_EQ(name(LifecycleState::Deleted), "deleted");
  EXPECT_EQ(fmt::format("{}", Action::Evolve), "evolve");
  EXPECT_EQ(name(EpistemicStatus::Contradicted), "contradicted");
  EXPECT_EQ(Origin::agent("a\"b").to_string(), "Agent(\"a\\\"b\")");
  EXPECT_EQ(Origin::semantic_enrichment().to_string(), "SemanticEnrichment");
  EXPECT_EQ(Origin::system().to_string(), "System");
  EXPECT_EQ(evidence_method_from_str("runtime_observation"), EvidenceMethod::RuntimeObservation);
  EXPECT_FALSE(evidence_method_from_str("Runtime_observation"));
}

}  // namespace
}  // namespace zelkor::model
