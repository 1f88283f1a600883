// find_similar and create_index.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "kernel/auth.h"
#include "kernel/embedding_check.h"
#include "kernel/remember.h"
#include "python/convert.h"
#include "python/docstrings.h"
#include "python/methods.h"

namespace zelkor::python {
namespace {

using namespace std::chrono_literals;

// How long create_index waits for the maintainer.
constexpr auto kDeclarationWait = 300000ms;

// The keys of a hit's dictionary, interned once for the life of the
// process (under the interpreter lock): a search's fixed cost is mostly
// its dictionaries, and a key made from a C string each time costs more
// than the value it keys.
struct HitKeys {
  PyObject* ko;
  PyObject* score;
  PyObject* index_lag_ms;
};

// nullptr with the exception set when the keys cannot be made.
const HitKeys* hit_keys() {
  static const HitKeys* made = nullptr;
  if (made) return made;
  Ref ko(PyUnicode_InternFromString("ko"));
  Ref score(PyUnicode_InternFromString("score"));
  Ref lag(PyUnicode_InternFromString("index_lag_ms"));
  if (!ko || !score || !lag) return nullptr;
  made = new HitKeys{ko.release(), score.release(), lag.release()};
  return made;
}

// Sets d[key] = value, taking the new reference `value`; false with an
// exception set when `value` is nullptr or the insertion fails.
bool put_keyed(PyObject* d, PyObject* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItem(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* find_similar(const Store& store, const Bound& a) {
  auto subject = read_str(a[0], "subject");
  if (!subject) return nullptr;
  std::optional<std::string> text;
  if (!read_given(a[1], "text", read_optional_str, text)) return nullptr;
  std::optional<std::vector<float>> vector;
  if (!read_given(a[2], "vector", read_f32_list, vector, NoneGiven::Absent)) return nullptr;
  std::optional<std::string> embedding_model;
  if (!read_given(a[3], "embedding_model", read_optional_str, embedding_model)) return nullptr;
  uint64_t k = 5;
  if (!read_given(a[4], "k", read_u64, k)) return nullptr;
  std::string fusion_name = "rrf";
  if (!read_given(a[5], "fusion", read_str, fusion_name)) return nullptr;
  kernel::SimilarityFusion fusion;
  if (fusion_name == "vector_only") {
    fusion = kernel::SimilarityFusion::vector_only();
  } else if (fusion_name == "text_only") {
    fusion = kernel::SimilarityFusion::text_only();
  } else if (fusion_name == "rrf") {
    fusion = kernel::SimilarityFusion::rrf(60);
  } else {
    return raise(PyExc_ValueError, "fusion must be one of: vector_only, text_only, rrf");
  }

  // Keeps the interpreter lock: the wait is bounded, and skipped while the
  // maintainer reports a failed batch. What waits on other searches, and
  // what outlasts Store::kSearchSettleHeld, is waited for once the lock is
  // released.
  const auto rest = store.settle(Store::kSearchSettle);

  kernel::SimilarityQuery query;
  query.context = kernel::KnowledgeContext::from(kernel::Subject::create(std::move(*subject)));
  query.text = std::move(text);
  query.vector = std::move(vector);
  query.embedding_model = std::move(embedding_model);
  query.k = k;
  query.fusion = fusion;
  query.shown = true;  // what the hit's object dictionary holds
  auto hits = without_gil([&]() -> model::Result<std::vector<kernel::ScoredKO>> {
    store.finish_settle(rest);
    // A query vector no index entry can match is refused, not answered
    // with nothing.
    if (query.vector) ZK_CHECK(kernel::check_query_vector(*query.vector, kernel::vector_index_dim(store.kernel())));
    return store.kernel().find_similar(std::move(query));
  });
  if (!hits) return raise_kerror(hits.error());
  const HitKeys* keys = hit_keys();
  if (!keys) return nullptr;
  ObjectDicts dicts;
  return list_of(*hits, [&](const auto& hit) -> PyObject* {
    Ref d(PyDict_New());
    if (!d || !put_keyed(d.get(), keys->ko, dicts(hit.ko)) ||
        !put_keyed(d.get(), keys->score, PyFloat_FromDouble(hit.score)) ||
        !put_keyed(d.get(), keys->index_lag_ms, PyLong_FromUnsignedLongLong(hit.index_lag))) {
      return nullptr;
    }
    return d.release();
  });
}

// What a declaration ends in: the type's row count, a name already
// declared with another shape, or a kernel error.
struct ShapeConflict {};
using Declared = std::variant<uint64_t, ShapeConflict, model::KError>;

// Declares the index, or rebuilds it when the same shape is declared, then
// waits for the maintainer and analyses the type. The whole sequence runs
// under the instance's declaration mutex, so two calls never both see a
// name as free, and two analyses of one type never race.
Declared declare(const Store& store, const std::string& name, const std::string& type_name,
                 const std::vector<std::string>& properties) {
  std::lock_guard lock(store.declarations());
  const kernel::Kernel& k = store.kernel();
  auto decls = k.catalog_list_indexes();
  if (!decls) return decls.error();
  auto same = std::find_if(decls->begin(), decls->end(), [&](const auto& d) { return d.name == name; });
  if (same == decls->end()) {
    if (auto r = k.catalog_create_index(name, type_name, properties); !r) return r.error();
  } else if (same->type_name == type_name && same->properties == properties) {
    if (auto r = k.rebuild_index(name); !r) return r.error();
  } else {
    return ShapeConflict{};
  }
  if (auto r = store.wait_caught_up(kDeclarationWait); !r) return r.error();
  auto stats = k.analyze(type_name);
  if (!stats) return stats.error();
  return stats->row_count;
}

// ValueError with the argument's note; false.
bool refuse_argument(const std::string& text, const char* name) {
  raise(PyExc_ValueError, text);
  note_argument(name);
  return false;
}

// Refuses a declaration no index can serve, before anything is written:
// empty names, no or repeated properties, the security types, whose
// objects only the authorization manager reads, and the catalog's reserved
// types, whose objects the maintainer never indexes. False with ValueError
// set.
bool declaration_usable(const std::string& name, const std::string& type_name,
                             const std::vector<std::string>& properties) {
  if (name.empty()) return refuse_argument("the index name is empty", "name");
  if (type_name.empty()) return refuse_argument("the type name is empty", "type_name");
  if (type_name == kernel::kRoleType || type_name == kernel::kPolicyType) {
    return refuse_argument(fmt::format("security type '{}' cannot be indexed", type_name), "type_name");
  }
  if (kernel::is_reserved_type(type_name)) {
    return refuse_argument(fmt::format("reserved type '{}' cannot be indexed", type_name), "type_name");
  }
  if (properties.empty()) return refuse_argument("the property list is empty", "properties");
  for (size_t i = 0; i < properties.size(); ++i) {
    if (properties[i].empty()) return refuse_argument("the property list holds an empty name", "properties");
    if (std::find(properties.begin(), properties.begin() + static_cast<std::ptrdiff_t>(i), properties[i]) !=
        properties.begin() + static_cast<std::ptrdiff_t>(i)) {
      return refuse_argument(fmt::format("property '{}' is listed twice", properties[i]), "properties");
    }
  }
  return true;
}

PyObject* create_index(const Store& store, const Bound& a) {
  auto name = read_str(a[0], "name");
  if (!name) return nullptr;
  auto type_name = read_str(a[1], "type_name");
  if (!type_name) return nullptr;
  auto properties = read_str_list(a[2], "properties");
  if (!properties) return nullptr;
  if (!declaration_usable(*name, *type_name, *properties)) return nullptr;
  Ref result(PyDict_New());
  if (!result) return nullptr;
  Ref names(list_of(*properties, text_to_py));
  if (!names) return nullptr;
  if (!put(result.get(), "name", text_to_py(*name)) || !put(result.get(), "type_name", text_to_py(*type_name)) ||
      !put(result.get(), "properties", names.release())) {
    return nullptr;
  }
  Declared outcome = without_gil([&] { return declare(store, *name, *type_name, *properties); });
  if (auto* e = std::get_if<model::KError>(&outcome)) return raise_kerror(*e);
  if (std::holds_alternative<ShapeConflict>(outcome)) {
    return raise(PyExc_ValueError, fmt::format("index '{}' already declared with a different shape", *name));
  }
  if (!put(result.get(), "rows", PyLong_FromUnsignedLongLong(std::get<uint64_t>(outcome)))) return nullptr;
  return result.release();
}

constexpr const char* kFindSimilarParams[] = {"subject", "text", "vector", "embedding_model", "k", "fusion"};
constexpr const char* kCreateIndexParams[] = {"name", "type_name", "properties"};

}  // namespace

const Method kFindSimilar{
    {"find_similar", kFindSimilarParams, 1},
    find_similar,
    "find_similar($self, subject, text=None, vector=None, embedding_model=None, k=5, fusion=\"rrf\")\n--\n\n"
    ZELKOR_DOC_FIND_SIMILAR};
const Method kCreateIndex{
    {"create_index", kCreateIndexParams, 3}, create_index,
    "create_index($self, name, type_name, properties)\n--\n\n" ZELKOR_DOC_CREATE_INDEX};

}  // namespace zelkor::python
