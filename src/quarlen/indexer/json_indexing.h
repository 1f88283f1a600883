#pragma once
// Indexing of JSON values: every leaf of a value becomes a term of the field
// under the path of object keys that leads to it,
//
//   [field id][path id, u32 big-endian][type code][value bytes]
//
//   leaf                                     code  value bytes (big-endian)
//   text                                     s     each token's text
//   i64; u64 below 2^63; integral f64        i     the i64, sign bit flipped
//     within [-2^63, 2^63] (2^63 saturates)
//   u64 from 2^63; integral f64 above 2^63   u     the u64 (2^64 saturates)
//     up to 2^64
//   any other finite f64                     f     the order-preserving u64
//   date-time                                d     nanoseconds truncated toward
//                                                  zero to whole seconds, as i
//   bool                                     o     0 or 1 as a u64
//
// Array elements share their array's path; an object entry whose key holds
// the byte 0 is skipped with its whole value; nulls and non-finite floats
// give nothing, not even a path id. Facets, byte strings, IP addresses and
// pre-tokenized texts cannot be held in JSON values and are refused.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "quarlen/common/error.h"
#include "quarlen/common/json_path.h"
#include "quarlen/document/value.h"
#include "quarlen/postings/postings_writer.h"
#include "quarlen/schema/schema.h"
#include "quarlen/tokenizer/token.h"

namespace zelkor::quarlen::indexer {

// The running token positions of the texts of each JSON path within one
// document's values of one field.
class IndexingPositionsPerPath {
 public:
  // The path's position state, zeroed on first use.
  postings::IndexingPosition& get_position_from_id(uint32_t path_id) { return positions_[path_id]; }
  void clear() { positions_.clear(); }

 private:
  std::unordered_map<uint32_t, postings::IndexingPosition> positions_;
};

// The refusal text of a leaf that JSON values cannot hold ("not implemented:
// Facet support in dynamic fields is not yet implemented" and its Bytes, IP
// address and Pre-tokenized string forms), or none.
std::optional<std::string_view> unsupported_json_leaf(const ReferenceValueLeaf& leaf);

// Indexes every leaf of `value` as a term of the field whose id opens
// `term`, the path of each leaf continuing `path` (the caller clears it and
// sets its dot expansion). Texts go through the writer's index_text with
// the positions of their path, so values of one field in one document
// continue each other's positions. Walks without recursion; on return the
// path is as it was and `term` holds the last term built. An unsupported
// leaf stops the walk with SchemaError "Field {:?}: " and its text.
[[nodiscard]] Result<void> index_json_value(DocId doc, Value value, const FieldEntry& entry, TextAnalyzer& analyzer,
                                            postings::IndexingTerm& term, JsonPathWriter& path,
                                            postings::PostingsWriter& writer, postings::IndexingContext& ctx,
                                            IndexingPositionsPerPath& positions);

// Refuses a value of a JSON field, with the text index_json_value gives,
// when it holds a leaf that the segment writer would refuse: for an indexed
// field any leaf index_json_value reaches; for a fast field a leaf inside
// an object that the fast-field writer reaches (fewer than 20 containers
// below the first object; a leaf outside every object is a column value of
// its own kind).
[[nodiscard]] Result<void> check_json_value(const FieldEntry& entry, Value value);

}  // namespace zelkor::quarlen::indexer
