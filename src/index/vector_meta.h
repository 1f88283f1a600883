#pragma once
// What a load of the vector index reads of its "meta.json": the members the
// checkpoint writes, each as the load takes it (see HnswVectorIndex::load).
//
// The file is read as JSON. A file exactly as the checkpoint writes it
// (compact, members in ascending order, no escapes, ASCII texts) is read by
// a scanner of that form that builds no JSON tree; anything else is read as
// JSON and gives the same fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "model/koid.h"

namespace zelkor::index {

struct VectorMeta {
  // Each when the member is a non-negative integer (the whole file being an
  // object), else nullopt.
  std::optional<uint64_t> capacity, dim, generation, physical;
  // "pending" when it is a boolean, else false.
  bool pending = false;
  // Whether "tombstones" is an array; its string elements that are KOIDs,
  // in order (others are passed over).
  bool tombstones_array = false;
  std::vector<model::KOID> tombstones;
  // The members of "models" when it is an object, in ascending name order:
  // each name's KOID with its model names (a string value gives one, an
  // array its string elements, anything else none). The first name that is
  // no KOID stops the list, with the parse error's text in `bad_model_koid`.
  std::vector<std::pair<model::KOID, std::vector<std::string>>> models;
  std::optional<std::string> bad_model_koid;
  // The string elements of "stale" (an array) that are KOIDs, in order.
  std::vector<model::KOID> stale;

  friend bool operator==(const VectorMeta&, const VectorMeta&) = default;
};

// The fields of `text`, or the JSON parser's error text.
common::Result<VectorMeta, std::string> read_vector_meta(std::string_view text);

// The same through a JSON tree always: the reference for the scanner.
common::Result<VectorMeta, std::string> read_vector_meta_as_json(std::string_view text);

}  // namespace zelkor::index
