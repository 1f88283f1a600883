// remember, relate and forget: each writes one version and returns its
// receipt.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "graph/graph.h"
#include "python/convert.h"
#include "python/docstrings.h"
#include "python/methods.h"

namespace zelkor::python {
namespace {

constexpr std::array<std::string_view, 5> kSemanticKeys = {"embedding_model", "embedding", "confidence", "source",
                                                          "summary"};

// The values of the five keys in a semantic dict, in kSemanticKeys' order
// (null where a key is absent). Each is the value of the very key whose
// text was checked: a key is known by its text, and a str subclass with a
// hash of its own would not be found again by that text. A key that is not
// one of the five is refused (a misspelt "embedding" would otherwise store
// the object without its embedding), and so is one given twice. Nullopt
// with ValueError set.
using SemanticEntries = std::array<Ref, kSemanticKeys.size()>;
std::optional<SemanticEntries> semantic_entries(PyObject* dict) {
  SemanticEntries entries;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  // Nothing in the loop runs Python code but the repr of a refused key,
  // after which it ends: the dict cannot change under it.
  while (PyDict_Next(dict, &pos, &k, &v)) {
    const char* problem = "is not one of: embedding_model, embedding, confidence, source, summary";
    if (PyUnicode_Check(k)) {
      Py_ssize_t len = 0;
      const char* data = PyUnicode_AsUTF8AndSize(k, &len);
      const auto known = data ? std::ranges::find(kSemanticKeys, std::string_view(data, static_cast<size_t>(len)))
                              : kSemanticKeys.end();
      if (known != kSemanticKeys.end()) {
        Ref& slot = entries[static_cast<size_t>(known - kSemanticKeys.begin())];
        if (!slot) {
          slot = Ref(Py_NewRef(v));
          continue;
        }
        problem = "is given twice";
      }
      PyErr_Clear();
    }
    Ref key(Py_NewRef(k));  // repr may run Python code
    Ref shown(PyObject_Repr(key.get()));
    if (!shown) return std::nullopt;
    const char* text = PyUnicode_AsUTF8(shown.get());
    if (!text) return std::nullopt;
    raise(PyExc_ValueError, fmt::format("semantic key {} {}", text, problem));
    return std::nullopt;
  }
  return entries;
}

// An entry's value as a new reference, nullptr when missing or None.
Ref given_entry(const Ref& value) {
  if (!value || value.get() == Py_None) return Ref();
  return Ref(Py_NewRef(value.get()));
}

// The semantic block read from a dict: the five keys, each optional; any
// other key is refused.
std::optional<model::SemanticBlock> semantic_from_py(PyObject* dict) {
  auto entries = semantic_entries(dict);
  if (!entries) return std::nullopt;
  const auto entry = [&](std::string_view key) -> const Ref& {
    return (*entries)[static_cast<size_t>(std::ranges::find(kSemanticKeys, key) - kSemanticKeys.begin())];
  };
  model::SemanticBlock block;
  auto model_name = optional_string_value(entry("embedding_model").get());
  if (!model_name) return std::nullopt;
  block.embedding_model = std::move(*model_name);
  if (Ref embedding = given_entry(entry("embedding"))) {
    auto v = read_f32_list(embedding.get(), "embedding");
    if (!v) return std::nullopt;
    block.embedding = std::move(*v);
  }
  if (Ref confidence = given_entry(entry("confidence"))) {
    const double c = PyFloat_AsDouble(confidence.get());
    if (c == -1.0 && PyErr_Occurred()) return std::nullopt;
    // NaN fails both comparisons.
    if (!(c >= 0.0 && c <= 1.0)) {
      raise(PyExc_ValueError, fmt::format("confidence must be from 0 to 1, got {}", c));
      return std::nullopt;
    }
    block.confidence = static_cast<float>(c);
  }
  auto source = optional_string_value(entry("source").get());
  if (!source) return std::nullopt;
  block.source = std::move(*source);
  auto summary = optional_string_value(entry("summary").get());
  if (!summary) return std::nullopt;
  block.summary = std::move(*summary);
  return block;
}

// A dict argument, borrowed; TypeError with the argument's note otherwise.
std::optional<PyObject*> read_dict(PyObject* obj, const char* name) {
  if (PyDict_Check(obj)) return obj;
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'dict' while processing '{}'",
                                     Py_TYPE(obj)->tp_name, name));
  return std::nullopt;
}

PyObject* finish(const model::Result<kernel::Receipt>& r) {
  if (!r) return raise_kerror(r.error());
  return receipt_to_py(*r);
}

PyObject* remember(const Store& store, const Bound& a) {
  auto subject = read_str(a[0], "subject");
  if (!subject) return nullptr;
  auto type_name = read_str(a[1], "type_name");
  if (!type_name) return nullptr;
  if (!read_dict(a[2], "properties")) return nullptr;
  PyObject* semantic = nullptr;
  if (!read_given(a[3], "semantic", read_dict, semantic, NoneGiven::Absent)) return nullptr;
  std::vector<std::string> roles;
  if (!read_given(a[4], "roles", read_str_list, roles, NoneGiven::Absent)) return nullptr;
  std::optional<std::string> koid_text;
  if (!read_given(a[5], "koid", read_str, koid_text, NoneGiven::Absent)) return nullptr;

  auto properties = map_from_py(a[2]);
  if (!properties) return nullptr;
  std::optional<model::SemanticBlock> block;
  if (semantic) {
    block = semantic_from_py(semantic);
    if (!block) return nullptr;
  }
  std::optional<model::KOID> koid;
  if (koid_text) {
    auto parsed = model::KOID::from_hex(*koid_text);
    if (!parsed) return raise(PyExc_ValueError, parsed.error().to_string());
    koid = *parsed;
  }

  kernel::RememberRequest req;
  req.context = kernel::KnowledgeContext::from(kernel::Subject::with_roles(std::move(*subject), std::move(roles)));
  req.metadata.type_name = std::move(*type_name);
  req.metadata.schema_version = 1;
  req.properties = std::move(*properties);
  req.semantic = std::move(block);
  req.origin = model::Origin::human();
  // A create must find no object under the new KOID; an update takes the
  // current version whatever its number.
  if (koid) {
    req.koid = koid;
  } else {
    req.expected_version = 0;
  }
  return finish(without_gil([&] { return store.kernel().remember(std::move(req)); }));
}

PyObject* relate(const Store& store, const Bound& a) {
  auto subject = read_str(a[0], "subject");
  if (!subject) return nullptr;
  auto from_text = read_str(a[1], "from_koid");
  if (!from_text) return nullptr;
  auto to_text = read_str(a[2], "to_koid");
  if (!to_text) return nullptr;
  auto rel_type = read_str(a[3], "rel_type");
  if (!rel_type) return nullptr;
  auto from = model::KOID::from_hex(*from_text);
  if (!from) return raise(PyExc_ValueError, from.error().to_string());
  auto to = model::KOID::from_hex(*to_text);
  if (!to) return raise(PyExc_ValueError, to.error().to_string());
  graph::RelateRequest req{kernel::KnowledgeContext::from(kernel::Subject::create(std::move(*subject))),
                           std::move(*rel_type), *from, *to};
  return finish(without_gil([&] { return graph::GraphEngine::relate(store.kernel(), std::move(req)); }));
}

PyObject* forget(const Store& store, const Bound& a) {
  auto subject = read_str(a[0], "subject");
  if (!subject) return nullptr;
  auto koid = read_koid(a[1], "koid");
  if (!koid) return nullptr;
  return finish(
      without_gil([&] { return store.kernel().forget(kernel::Subject::create(std::move(*subject)), *koid); }));
}

constexpr const char* kRememberParams[] = {"subject", "type_name", "properties", "semantic", "roles", "koid"};
constexpr const char* kRelateParams[] = {"subject", "from_koid", "to_koid", "rel_type"};
constexpr const char* kForgetParams[] = {"subject", "koid"};

}  // namespace

const Method kRemember{
    {"remember", kRememberParams, 3}, remember,
    "remember($self, subject, type_name, properties, semantic=None, roles=None, koid=None)\n--\n\n"
    ZELKOR_DOC_REMEMBER};
const Method kRelate{{"relate", kRelateParams, 4}, relate,
                     "relate($self, subject, from_koid, to_koid, rel_type)\n--\n\n" ZELKOR_DOC_RELATE};
const Method kForget{{"forget", kForgetParams, 2}, forget, "forget($self, subject, koid)\n--\n\n" ZELKOR_DOC_FORGET};

}  // namespace zelkor::python
