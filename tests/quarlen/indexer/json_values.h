#pragma once
// Short spellings of JSON values for the JSON indexing tests, and the
// big-endian bytes a u64 takes in a term.

#include <cstdint>
#include <string>
#include <utility>

#include "quarlen/document/value.h"

namespace zelkor::quarlen::indexer::jtest {

using Obj = OwnedValue::Object;
using Arr = OwnedValue::Array;

inline OwnedValue obj(Obj entries) { return OwnedValue(std::move(entries)); }
inline OwnedValue arr(Arr items) { return OwnedValue(std::move(items)); }
inline OwnedValue s(const char* v) { return OwnedValue(std::string(v)); }

inline std::string be64(uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

}  // namespace zelkor::quarlen::indexer::jtest
