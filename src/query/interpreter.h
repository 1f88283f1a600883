#pragma once
// The interpreter: runs an operator plan against the kernel, operator by
// operator, each taking the previous one's RowSet. One execution runs on the
// caller's thread, owns its state and takes no lock of its own. The first
// error ends the execution; no partial result is returned.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernel/auth.h"
#include "kernel/kernel.h"
#include "model/error.h"
#include "query/cbo.h"
#include "query/plan.h"
#include "query/row_set.h"

namespace zelkor::query {

class Interpreter {
 public:
  // The query road until the cost-based optimizer exists: refuses the
  // statement kinds that are never executed (refuse_unexecuted), then runs
  // the operators with their natural access methods (no index probe).
  static model::Result<RowSet> execute(const kernel::Kernel& kernel, const ir::LogicalPlan& plan);

  // CREATE, UPDATE and DELETE plans only read, so running one would return
  // rows to a caller who believes something was written: UNSUPPORTED_OPERATION
  // "{KIND} statements are not executed: ...". Other kinds pass.
  static model::Result<void> refuse_unexecuted(ir::StatementKind kind);

  // The query road: refuses what execute refuses, has the cost-based
  // optimizer choose the physical plan, runs it and hands back its report.
  // `caller` is who a plan without a Scan (INGEST) runs as.
  // What the caller reads of the objects it is handed: every part, or only
  // the parts model::decode_ko_shown keeps (the Python module's object
  // dictionaries), which a plan whose operators read nothing else then
  // decodes alone.
  enum class Returned : std::uint8_t { Whole, Shown };

  static model::Result<std::pair<RowSet, CostReport>> execute_with_report(
      const kernel::Kernel& kernel, ir::LogicalPlan plan, std::optional<kernel::Subject> caller = {},
      Returned returned = Returned::Whole);

  // Whether `plan` ranks by BM25 through the text index (one with a
  // Temporal operator never does): its caller lets the index maintainer
  // catch up first, as a similarity search does, or objects written just
  // before would all score 0.
  static bool reads_text_index(const ir::LogicalPlan& plan);

  // How a Scan reads: Partial tests a Filter right after it on a partial
  // read of each version and decodes whole only what passes, reads the
  // index probe's candidates in one ordered pass, stops once it holds what
  // a Limit after it (and Projects alone) keeps, and before a BM25 search
  // reads nothing until an operator needs the objects (the search tests
  // only the objects it ranks); Whole decodes every object (each candidate
  // read on its own) and leaves the Filter and the Limit to their
  // operators (the reference the tests compare Partial with).
  enum class ScanRead : std::uint8_t { Partial, Whole };

  // The operator loop. The index probe runs only while the journal head
  // still equals `plan.journal_seq` (0: never). A statement that only reads
  // answers as the store stood at one moment: the journal head it began
  // at, when neither a commit nor a reload of the rules of access came
  // while it ran; else it runs again, and after kStampTries such runs it
  // runs holding the commit pipeline's lock, so that no writer can keep
  // it from answering. A statement whose rows are all a BM25 search's
  // answers for that search's moment, whatever came meanwhile.
  static model::Result<RowSet> execute_physical(const kernel::Kernel& kernel, const ir::PhysicalPlan& plan,
                                                std::optional<kernel::Subject> caller = {},
                                                ScanRead scan_read = ScanRead::Partial,
                                                Returned returned = Returned::Whole);
  static constexpr int kStampTries = 3;

  // One run of the operator loop; with `own_moment`, tells whether the
  // rows are all of one search's moment.
  static model::Result<RowSet> run_physical(const kernel::Kernel& kernel, const ir::PhysicalPlan& plan,
                                            std::optional<kernel::Subject> caller, ScanRead scan_read,
                                            Returned returned, bool* own_moment = nullptr);

  // Runs one operator on `input` (consumed). Public so that tests can drive
  // an operator from a state they set up.
  model::Result<RowSet> exec_op(const kernel::Kernel& kernel, const ir::PhysicalOp& op, RowSet input);

  // The objects a search operator ranks: an Objects input's own (moved
  // out), or for Scored input the cached objects of the last Scan (read
  // now when that Scan put its read off).
  model::Result<Objects> resolve_objects(const kernel::Kernel& kernel, RowSet& input);

  // ---- Per-execution state, empty at the start of every execution ----
  std::optional<std::uint64_t> scan_count;
  std::optional<Objects> scan_objects;  // the current object set, for the searches
  std::optional<kernel::Subject> scan_subject;
  std::optional<std::vector<ScoredRow>> kept_scored;
  std::optional<std::vector<model::KOID>> index_candidates;  // for the next operator only
  std::optional<std::string> scan_type;
  std::optional<kernel::Subject> caller;  // who asked, for plans without a Scan
  bool has_temporal = false;  // the plan holds a Temporal operator
  // Whether Scan and Filter refresh `scan_objects`: only the search
  // operators read it, so a plan without one skips the copy.
  bool keeps_scan_objects = true;
  // The Filter right after the operator running, which a Scan applies
  // while it reads (the Filter then keeps all it is given).
  const ir::Filter* next_filter = nullptr;
  // The operators after the one running.
  std::span<const ir::PhysicalOp> following;
  ScanRead scan_read = ScanRead::Partial;
  // The objects read are decoded only in their shown parts: the caller
  // reads nothing else, and neither does any operator of the plan.
  bool shown_only = false;
  // The Filters, EpistemicFilters and ProvenanceFilters run since the last
  // Scan (each a plan's operator), which a BM25 search tests its hits by.
  std::vector<const ir::IrOp*> tests_since_scan;
  // The rows are all of one search's moment (a BM25 search answered and
  // no later operator reads the store): no commit while the statement ran
  // makes it run again.
  bool own_moment = false;
  // The last Scan came right before a BM25 search (or before the Filter
  // before one) and read nothing: its Objects are empty until settle_scan
  // reads what it would have.
  bool scan_pending = false;
  // What that Scan would have kept beyond its type, subject and validity:
  // the Filter it came before, and the KOIDs an index probe named (in the
  // probe's order).
  const ir::Filter* pending_filter = nullptr;
  std::optional<std::vector<model::KOID>> pending_candidates;
  // The last Scan read only what its Filter and the Sorts before a Limit
  // test; after this operator the objects left are read whole
  // (read_whole_versions).
  const ir::PhysicalOp* read_whole_after = nullptr;
  // The Filter that the last Scan applied as it read: it keeps all it is
  // given, untested again.
  const ir::Filter* filtered_by_scan = nullptr;
  // The Aggregate that the last Scan folded as it read (with the Filter
  // between them): the operator loop goes on after it.
  const ir::PhysicalOp* folded_through = nullptr;
  // The Projects between that Scan and the whole read, applied again to
  // the whole objects.
  std::vector<const ir::Project*> projected_before_read;

 private:
  // What a Scan of the whole type keeps (readable, and valid now unless a
  // Temporal operator decides).
  model::Result<Objects> read_type(const kernel::Kernel& kernel, const kernel::Subject& subject,
                                   const std::string& type_name) const;
  // Reads a pending Scan's objects and fills the state as the Scan would
  // have; returns them.
  model::Result<Objects> settle_scan(const kernel::Kernel& kernel);
  // The whole versions of `objects`, read partially by a Scan, in order.
  model::Result<Objects> read_whole_versions(const kernel::Kernel& kernel, Objects objects) const;
  // Where a Scan may read partially and leave the whole read of what is
  // kept to after a Limit: the operators after it (and its Filter) are
  // Sorts, Projects and at least one Limit, and a Sort comes before the
  // first Limit or that Limit's offset exceeds its limit. The last Limit,
  // or none.
  static const ir::PhysicalOp* late_read_point(std::span<const ir::PhysicalOp> tail);
  // What bm25_rows answers: the rows of the kernel's BM25 ranking (Bm25)
  // or of token overlap's (Overlap), or none, for token overlap over the
  // objects read to rank (Nothing).
  struct Bm25Rows {
    enum class By : std::uint8_t { Bm25, Overlap, Nothing };
    By by = By::Nothing;
    std::vector<ScoredRow> rows;
  };
  // search.cc: the ranking of the kernel's text-only search
  // (Kernel::find_similar) over the scanned type at the one moment it
  // answers for, kept to the objects that pass the tests since the Scan,
  // each tested as that search read it; the first `op.k` that pass (Bm25).
  // Where no row scores above 0: Overlap where the text index held that
  // moment whole and hands out every holder of the query's words (none of
  // the rows then shares a word, and token overlap ranks them alike);
  // else Nothing, as where no object passes or the search fails short of
  // a failing store.
  model::Result<Bm25Rows> bm25_rows(const kernel::Kernel& kernel, const ir::TextSearch& op);
  // Whether `ko` passes the Filters, EpistemicFilters and ProvenanceFilters
  // run since the last Scan.
  bool kept_since_scan(const model::KnowledgeObject& ko) const;

  // The KOIDs the plan's probed index answers for the Filter after the Scan
  // at `at`; none when the plan names no index that applies.
  static model::Result<std::optional<std::vector<model::KOID>>> probe(const ir::PhysicalPlan& plan, std::size_t at);

  model::Result<RowSet> scan(const kernel::Kernel& kernel, const ir::Scan& op);
  model::Result<RowSet> filter(const ir::Filter& op, RowSet input);
  model::Result<RowSet> project(const kernel::Kernel& kernel, const ir::Project& op, RowSet input) const;
  model::Result<RowSet> join(const kernel::Kernel& kernel, const ir::Join& op, RowSet input) const;
  // search.cc
  model::Result<RowSet> ann_search(const kernel::Kernel& kernel, const ir::AnnSearch& op, RowSet input);
  model::Result<RowSet> text_search(const kernel::Kernel& kernel, const ir::TextSearch& op, RowSet input);
  model::Result<RowSet> fuse(const ir::Fuse& op, RowSet input);
  // filters.cc
  model::Result<RowSet> temporal(const kernel::Kernel& kernel, const ir::Temporal& op, RowSet input);
  model::Result<RowSet> epistemic_filter(const ir::EpistemicFilter& op, RowSet input);
  model::Result<RowSet> provenance_filter(const ir::ProvenanceFilter& op, RowSet input);
  // traverse.cc
  model::Result<RowSet> traverse(const kernel::Kernel& kernel, const ir::Traverse& op, RowSet input) const;
  // ingest.cc
  model::Result<RowSet> ingest(const kernel::Kernel& kernel, const ir::Ingest& op) const;
};

// Combines the kept ranking `a` with the latest `b` by `mode`, sorted by
// score, then KOID; not cut.
std::vector<ScoredRow> fuse_scored(const ir::FuseMode& mode, const std::vector<ScoredRow>& a,
                                   const std::vector<ScoredRow>& b);

// Store and codec failures end a statement; other kernel refusals inside the
// searches and the traversal only narrow what they return.
inline bool ends_statement(const model::KError& e) {
  return e.code() == model::ErrorCode::Store || e.code() == model::ErrorCode::Codec;
}

// Whether `value` (the object's, or none when absent) passes `p`.
bool predicate_holds(const ir::Predicate& p, const model::Value* value);
// filters.cc: whether the operator keeps `ko`.
bool epistemic_keeps(const ir::EpistemicFilter& op, const model::KnowledgeObject& ko);
bool provenance_keeps(const ir::ProvenanceFilter& op, const model::KnowledgeObject& ko);

}  // namespace zelkor::query
