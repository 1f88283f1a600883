#pragma once
// Composite files: several byte streams of a segment component (one or more
// per field) written one after another, with a table at the end that maps
// each (field, index) key to its byte range.
//
//   streams       the streams' bytes, in the order they were started
//   table         VInt n, then n entries:
//                   VInt  start offset minus the previous entry's (0 first)
//                   u32   field id
//                   VInt  index
//   table length  u32 LE, the table's bytes (not counting these 4)
//
// Stream i runs from its start to the next entry's start; the last one ends
// where the table begins. On disk the managed footer follows; readers are
// handed the file without it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarlen/common/file_slice.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen {

struct FileAddr {
  uint32_t field = 0;
  size_t idx = 0;
  bool operator==(const FileAddr&) const = default;
};

struct FileAddrHash {
  size_t operator()(const FileAddr& a) const { return std::hash<uint64_t>()((uint64_t{a.field} << 40) ^ a.idx); }
};

class CompositeWrite {
 public:
  // Over the writer a directory's open_write returned.
  explicit CompositeWrite(std::unique_ptr<TerminatingWrite> writer);

  // Starts the stream of (field, idx), ending the previous one; the caller
  // writes its bytes through the returned writer. REQUIRES: the key was not
  // started before.
  CountingWriter<std::unique_ptr<TerminatingWrite>>& open_write_with_idx(uint32_t field, size_t idx);
  // Writes the table and its length, then terminates the writer.
  [[nodiscard]] IoResult<void> close();

 private:
  CountingWriter<std::unique_ptr<TerminatingWrite>> write_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // No streams; every lookup yields none.
  static CompositeFile empty() { return CompositeFile(); }
  // Parses the table of a whole composite file. A table that does not fit
  // the file, holds more entries than its bytes allow, or whose offsets wrap
  // or pass the table's start is refused (InvalidData); a field id cut short
  // is UnexpectedEof "failed to fill whole buffer". Only the table is read.
  static IoResult<CompositeFile> open(const FileSlice& file);

  // The stream of (field, idx), sharing the file's handle, or none.
  std::optional<FileSlice> open_read_with_idx(uint32_t field, size_t idx) const;

 private:
  CompositeFile() = default;
  FileSlice data_;
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> offsets_;
};

}  // namespace zelkor::quarlen
