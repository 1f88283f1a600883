#pragma once
// The in-memory builder of a segment's columnar file. It holds one column
// map per category, each with an arena of its own, a seventh arena for the
// columns' operation streams and dictionary entries, and the dictionaries.
// Arenas take their pages only when a byte is first stored, so an empty
// writer costs only its six 4-slot tables.
//
// Recording values comes with typed columns; until then every writer is
// empty and serializes to the file without columns.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarlen/arena/arena_hashmap.h"
#include "quarlen/arena/memory_arena.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

class ColumnarWriter {
 public:
  // Bytes held, for the segment writer's memory budget: the pages of all
  // seven arenas and 8 bytes per slot of the six maps and the dictionaries.
  size_t mem_usage() const;

  // Writes the file for `num_docs` rows to `output` and flushes it.
  [[nodiscard]] IoResult<void> serialize(uint32_t num_docs, Write& output);

 private:
  arena::ArenaHashMap numerical_columns_;
  arena::ArenaHashMap datetime_columns_;
  arena::ArenaHashMap bool_columns_;
  arena::ArenaHashMap ip_addr_columns_;
  arena::ArenaHashMap bytes_columns_;
  arena::ArenaHashMap str_columns_;
  arena::MemoryArena values_arena_;
  std::vector<arena::SharedArenaHashMap> dictionaries_;
};

}  // namespace zelkor::quarlen::columnar
