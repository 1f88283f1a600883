// The query method: a statement of the query language, compiled and
// rule-planned with the interpreter lock held, run with it released, and
// its row set converted with it held again.
#include <optional>
#include <utility>
#include <variant>

#include "python/convert.h"
#include "python/docstrings.h"
#include "python/methods.h"
#include "query/compiler.h"
#include "query/interpreter.h"
#include "query/planner.h"

namespace zelkor::python {
namespace {

PyObject* run_query(const Store& store, const Bound& a) {
  auto text = read_str(a[0], "query");
  if (!text) return nullptr;
  std::string subject = "query-user";
  if (!read_given(a[1], "subject", read_str, subject)) return nullptr;
  auto compiled = query::compile_with_subject(*text, subject);
  if (!compiled) return raise(PyExc_RuntimeError, compiled.error());
  // The system calls would cut the file's path at the NUL and read another
  // file than the one the document records: refused before anything is
  // read, as Python's own file functions do.
  for (const auto& op : compiled->ops) {
    const auto* ingest = std::get_if<query::ir::Ingest>(&op);
    if (ingest && ingest->artifact_ref.find('\0') != std::string::npos) {
      raise(PyExc_ValueError, "embedded null character");
      note_argument("query");
      return nullptr;
    }
  }
  query::ir::LogicalPlan plan = query::Planner::optimize(std::move(*compiled));
  // The wait for the text index as find_similar waits: begun with the
  // interpreter lock held, which holds back this program's writers so
  // that the indexes catch up rather than take in more, and finished
  // without it.
  std::optional<index::IndexMaintainer::HeadWait> rest;
  if (query::Interpreter::reads_text_index(plan)) rest = store.settle(Store::kSearchSettle);
  // The cost report is for the optimizer's tests; the caller gets the rows.
  auto rows = without_gil([&] {
    store.finish_settle(rest);
    // The dictionaries made of the objects hold only their shown parts.
    return query::Interpreter::execute_with_report(store.kernel(), std::move(plan), kernel::Subject::create(subject),
                                                   query::Interpreter::Returned::Shown);
  });
  if (!rows) return raise_kerror(rows.error());
  return rows_to_py(std::move(rows->first));
}

constexpr const char* kQueryParams[] = {"query", "subject"};

}  // namespace

const Method kQuery{{"zelkor", kQueryParams, 1}, run_query,
                    "zelkor($self, query, subject=\"query-user\")\n--\n\n" ZELKOR_DOC_ZELKOR};

}  // namespace zelkor::python
