#pragma once
// The documents of the merger and delete tests and how they become
// segments, with the schema they are indexed under.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarlen/document/compact_doc.h"
#include "quarlen/index/segment.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen::indexer {

inline const Field kTitle(0), kTag(1), kNum(2), kNote(3);

// title: positions and norms, stored; tag: one raw token, norms, stored;
// num: an indexed u64 with norms, stored; note: no norms, not stored.
Schema merge_schema(IndexRecordOption note_record = IndexRecordOption::WithFreqs);

struct ModelDoc {
  std::vector<std::string> title;  // words, each one token
  std::optional<std::string> tag;
  std::optional<uint64_t> num;
  std::vector<std::string> note;
};

// The document a segment writer indexes for `m`.
CompactDoc to_doc(const ModelDoc& m);

// Writes `docs` through a segment writer into `segment`'s files.
void write_model_segment(const Segment& segment, const std::vector<ModelDoc>& docs);

}  // namespace zelkor::quarlen::indexer
