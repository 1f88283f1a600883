#pragma once
// The class's methods with arguments. Each converts its arguments with the
// interpreter lock held, releases it around the kernel's work and takes it
// back to build its result. module.cc registers them in the class's order;
// a new method is one more `Method` here and one more line in its table.

#include "python/boundary.h"
#include "python/store.h"

namespace zelkor::python {

struct Method {
  Signature sig;
  // A new reference, or nullptr with the exception set. `args` holds the
  // bound arguments in `sig`'s order, nullptr where a default applies.
  PyObject* (*body)(const Store& store, const Bound& args);
  // The text signature, "\n--\n\n" and any documentation.
  const char* doc;
};

extern const Method kRemember;
extern const Method kGet;
extern const Method kForget;
extern const Method kFindSimilar;
extern const Method kCreateIndex;
extern const Method kRelate;
extern const Method kTraverse;
extern const Method kQuery;

}  // namespace zelkor::python
