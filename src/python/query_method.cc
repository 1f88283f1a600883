// The query method: a statement of the query language, compiled and
// rule-planned with the interpreter lock held, run with it released, and
// its row set converted with it held again.
#include <variant>

#include "python/convert.h"
#include "python/methods.h"
#include "query/compiler.h"
#include "query/interpreter.h"
#include "query/planner.h"

namespace zelkor::python {
namespace {

PyObject* scored_to_py(const query::ScoredRow& row) {
  Ref d(PyDict_New());
  if (!d || !put(d.get(), "koid", text_to_py(row.koid.to_hex())) ||
      !put(d.get(), "score", PyFloat_FromDouble(row.score)) || !put(d.get(), "type_name", text_to_py(row.type_name)) ||
      !put(d.get(), "version", PyLong_FromUnsignedLongLong(row.version))) {
    return nullptr;
  }
  return d.release();
}

PyObject* hit_to_py(const query::TraversalHit& hit) {
  Ref d(PyDict_New());
  if (!d || !put(d.get(), "koid", text_to_py(hit.koid.to_hex())) ||
      !put(d.get(), "rel_type", text_to_py(hit.rel_type)) ||
      !put(d.get(), "depth", PyLong_FromUnsignedLongLong(hit.depth))) {
    return nullptr;
  }
  return d.release();
}

// The columns in the row's own order: dicts keep insertion order.
PyObject* row_to_py(const query::Row& row) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, value] : row.columns) {
    Ref v(value_to_py(value));
    if (!v || PyDict_SetItemString(d.get(), name.c_str(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* pair_to_py(ObjectDicts& dicts, const query::JoinedPair& pair) {
  Ref d(PyDict_New());
  if (!d || !put(d.get(), "left", dicts(pair.left))) return nullptr;
  PyObject* right = pair.right ? dicts(*pair.right) : Py_NewRef(Py_None);
  if (!put(d.get(), "right", right)) return nullptr;
  return d.release();
}

PyObject* rows_to_py(const query::RowSet& rows) {
  struct Visitor {
    PyObject* operator()(const query::Objects& v) const {
      ObjectDicts dicts;
      return list_of(v, dicts);
    }
    PyObject* operator()(const std::vector<query::ScoredRow>& v) const { return list_of(v, scored_to_py); }
    PyObject* operator()(const std::vector<query::TraversalHit>& v) const { return list_of(v, hit_to_py); }
    PyObject* operator()(const std::vector<query::Row>& v) const { return list_of(v, row_to_py); }
    PyObject* operator()(const std::vector<query::JoinedPair>& v) const {
      ObjectDicts dicts;
      return list_of(v, [&dicts](const query::JoinedPair& pair) { return pair_to_py(dicts, pair); });
    }
  };
  return std::visit(Visitor{}, rows);
}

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
  const query::ir::LogicalPlan plan = query::Planner::optimize(*compiled);
  // The cost report is for the optimizer's tests; the caller gets the rows.
  auto rows = without_gil([&] {
    // As find_similar, but with the interpreter lock released like the
    // rest of the statement.
    if (query::Interpreter::reads_text_index(plan)) store.settle(Store::kSearchSettle);
    // The dictionaries made of the objects hold only their shown parts.
    return query::Interpreter::execute_with_report(store.kernel(), plan, kernel::Subject::create(subject),
                                                   query::Interpreter::Returned::Shown);
  });
  if (!rows) return raise_kerror(rows.error());
  return rows_to_py(rows->first);
}

constexpr const char* kQueryParams[] = {"query", "subject"};

}  // namespace

const Method kQuery{{"zelkor", kQueryParams, 1}, run_query, "zelkor($self, query, subject=\"query-user\")\n--\n\n"};

}  // namespace zelkor::python
