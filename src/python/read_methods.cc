// get and traverse.
#include "graph/graph.h"
#include "python/convert.h"
#include "python/docstrings.h"
#include "python/methods.h"

namespace zelkor::python {
namespace {

// Arguments are converted in parameter order, so a bad subject is reported before a bad koid.
PyObject* get(const Store& store, const Bound& a) {
  auto subject = read_str(a[0], "subject");
  if (!subject) return nullptr;
  auto koid = read_koid(a[1], "koid");
  if (!koid) return nullptr;
  // The lambda runs without the interpreter lock, so it may touch only C++ values; the object
  // dictionary is built after the lock is back.
  auto ko = without_gil([&] {
    return store.kernel().get(kernel::KnowledgeContext::from(kernel::Subject::create(std::move(*subject))), *koid);
  });
  if (!ko) return raise_kerror(ko.error());
  return ko_to_py(*ko);
}

// The koid is read as text here and parsed only after rel_type and depth, so a depth that cannot
// be read is reported before malformed hex.
PyObject* traverse(const Store& store, const Bound& a) {
  auto subject = read_str(a[0], "subject");
  if (!subject) return nullptr;
  auto koid_text = read_str(a[1], "koid");
  if (!koid_text) return nullptr;
  std::optional<std::string> rel_type;
  if (!read_given(a[2], "rel_type", read_optional_str, rel_type)) return nullptr;
  // Stays 1 when the caller omits depth; the text signature in kTraverse states the same default
  // and must change with it.
  uint64_t depth = 1;
  if (!read_given(a[3], "depth", read_u64, depth)) return nullptr;
  auto koid = model::KOID::from_hex(*koid_text);
  if (!koid) return raise(PyExc_ValueError, koid.error().to_string());

  graph::TraverseQuery query{kernel::KnowledgeContext::from(kernel::Subject::create(std::move(*subject))),
                             std::move(rel_type), *koid, depth, std::nullopt};
  auto hits = without_gil([&] { return graph::GraphEngine::traverse(store.kernel(), std::move(query)); });
  if (!hits) return raise_kerror(hits.error());
  return list_of(*hits, [](const auto& hit) -> PyObject* {
    Ref d(PyDict_New());
    // Python dicts keep insertion order, so callers see koid, depth, rel_type, direction. The
    // chain stops at the first failure, and `d` then frees the partly filled dict.
    if (!d || !put(d.get(), "koid", text_to_py(hit.koid.to_hex())) ||
        !put(d.get(), "depth", PyLong_FromUnsignedLong(hit.depth)) ||
        !put(d.get(), "rel_type", text_to_py(hit.rel_type)) ||
        !put(d.get(), "direction",
             PyUnicode_FromString(hit.direction == model::Direction::Outbound ? "outbound" : "inbound"))) {
      return nullptr;
    }
    // Gives up ownership, because list_of stores the reference in the list without adding one.
    return d.release();
  });
}

constexpr const char* kGetParams[] = {"subject", "koid"};
// The order fixes the indexes used in the body: a[2] is rel_type, a[3] is depth.
constexpr const char* kTraverseParams[] = {"subject", "koid", "rel_type", "depth"};

}  // namespace

const Method kGet{{"get", kGetParams, 2}, get, "get($self, subject, koid)\n--\n\n" ZELKOR_DOC_GET};
// The 2 makes subject and koid required; the other two may arrive as nullptr, hence read_given.
const Method kTraverse{{"traverse", kTraverseParams, 2}, traverse,
                       "traverse($self, subject, koid, rel_type=None, depth=1)\n--\n\n" ZELKOR_DOC_TRAVERSE};

}  // namespace zelkor::python
