/*
 * Gives query tests a kernel to fill and several ways to ask it something. Writes build a request,
 * commit it and step the clock, so versions written one after another fall on different
 * milliseconds. Reads enter at two levels: a statement text is compiled, optimized and
 * interpreted, while a list of operators goes straight to the interpreter. Both yield a result
 * that the last helpers reduce to KOIDs or to a string, for plain comparison in a test.
 */
#pragma once
// A kernel over an in-memory store on a manual clock, with helpers that
// write objects as "alice" and run hand-built plans.

#include <gtest/gtest.h>

#include <algorithm>

#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "kernel/kernel_fixture.h"
#include "query/compiler.h"
#include "query/interpreter.h"
#include "query/planner.h"

namespace zelkor::query::testing {

using kernel::KnowledgeContext;
using kernel::RememberRequest;
using kernel::Subject;
using kernel::testing::ManualClock;
using kernel::testing::MemoryStore;
using model::KOID;
using model::Value;

// Indexes over everything committed so far, attached and following later
// commits: the kernel's BM25 search answers from them. The kernel holds the
// maintainer weakly.
inline std::shared_ptr<index::IndexMaintainer> indexed_now(const kernel::Kernel& k) {
  auto text = index::QuarlenTextIndex::make();
  EXPECT_TRUE(text) << text.error().to_string();
  if (!text) return nullptr;
  // A failure here is recorded without ending the test, so callers must check for null before
  // using the maintainer.
  auto m = index::IndexMaintainer::start_at(k, std::make_shared<index::HnswVectorIndex>(), *text, std::nullopt,
                                            std::nullopt);
  EXPECT_TRUE(m) << m.error().to_string();
  if (!m) return nullptr;
  k.attach_indexes(*m);
  return *m;
}

class QueryFixture : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared after the store and clock because members initialize in declaration order and this
  // one is built from both.
  kernel::Kernel k_ = kernel::testing::open_kernel(store_, clock_);

  static RememberRequest request(std::string type, model::PropertyMap props, std::string owner = "alice") {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::create(owner));
    req.metadata.type_name = std::move(type);
    req.properties = std::move(props);
    // The owner is moved only here, in its last use; the subject above needs it intact. Writer and
    // owner are thus the same name.
    req.security = model::SecurityDescriptor{std::move(owner), {}, {}};
    return req;
  }

  // Commits `req` and moves the clock on by a millisecond.
  KOID commit(RememberRequest req) {
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    clock_->advance(1);
    // On failure the test goes on with a default KOID, and the clock has still advanced.
    return r ? r->koid : KOID{};
  }

  KOID put(std::string type, model::PropertyMap props = {}, model::PropertyMap extensions = {}) {
    auto req = request(std::move(type), std::move(props));
    req.extensions = std::move(extensions);
    return commit(std::move(req));
  }

  // A new version of `koid` with these type and properties.
  void change(const KOID& koid, std::string type, model::PropertyMap props) {
    // Built from scratch, so the request carries alice as owner and no extensions, whatever the
    // earlier version held.
    auto req = request(std::move(type), std::move(props));
    req.koid = koid;
    commit(std::move(req));
  }

  void forget(const KOID& koid) {
    auto r = k_.forget(Subject::create("alice"), koid);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    clock_->advance(1);
  }

  static ir::Scan scan_of(std::string type, std::string principal = "alice") {
    return ir::Scan{std::move(type), std::move(principal), {}, std::nullopt};
  }

  // Skips compiler and planner, so operators run as given; without a caller, none is passed on.
  model::Result<RowSet> run(std::vector<ir::IrOp> ops, std::optional<Subject> caller = {}) {
    return Interpreter::execute_physical(k_, ir::PhysicalPlan::from_ops(std::move(ops)), std::move(caller));
  }

  model::Result<RowSet> query(std::string_view text, std::string_view principal = "alice") {
    auto plan = compile_with_subject(text, principal);
    if (!plan) return std::unexpected(model::KError::invalid_query(plan.error()));
    // The principal compiled into the plan is also the executing subject, so the two cannot
    // differ.
    auto out = Interpreter::execute_with_report(k_, Planner::optimize(*plan), Subject::create(std::string(principal)));
    if (!out) return std::unexpected(out.error());
    return std::move(out->first);
  }

  // Keeps row order and duplicates. Row kinds other than the three below, such as joined pairs,
  // give an empty list without a failure.
  static std::vector<KOID> koids(const model::Result<RowSet>& rows) {
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    std::vector<KOID> out;
    if (!rows) return out;
    if (const auto* objects = std::get_if<Objects>(&*rows)) {
      for (const auto& ko : *objects) out.push_back(ko.koid);
    } else if (const auto* scored = std::get_if<std::vector<ScoredRow>>(&*rows)) {
      for (const auto& r : *scored) out.push_back(r.koid);
    } else if (const auto* hits = std::get_if<std::vector<TraversalHit>>(&*rows)) {
      for (const auto& h : *hits) out.push_back(h.koid);
    }
    return out;
  }

  // A success becomes "ok: " plus the row kind, so a test expecting an error shows what came back
  // instead.
  static std::string error_of(const model::Result<RowSet>& rows) {
    return rows ? std::string("ok: ") + std::string(row_set_kind(*rows)) : rows.error().to_string();
  }
};

}  // namespace zelkor::query::testing
