/*
 * Reports a breach and aborts; the explicit length is needed because a string_view may lack a
 * terminating NUL.
 */
#include "quarlen/columnar/column_values/column_values.h"

#include <cstdio>
#include <cstdlib>

namespace zelkor::quarlen::columnar {

void contract_breach(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zelkor::quarlen::columnar
