#pragma once
// The parts of a stored object version that a type scan tests before it
// decides to keep the version: its type name, access fields, lifecycle,
// validity bounds and the values of the properties it names. Read in one
// pass over the record without building the rest of the object, so a
// version the scan drops costs no allocation beyond what it tested.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "model/object.h"

namespace zelkor::model {

struct RecordFields {
  KOID koid;
  uint64_t version = 0;
  uint64_t commit_ts = 0;
  std::string_view type_name;  // views into the stored value
  std::optional<std::string> tenant;
  std::string_view owner;
  std::vector<AclEntry> acl;
  // The version's embedding as stored (4 bytes a float, big-endian, a
  // view into the stored value), when its semantic block holds one.
  std::optional<std::string_view> embedding;
  LifecycleState lifecycle = LifecycleState::Draft;
  // The provenance entries "valid_from" and "valid_to", when present.
  std::optional<Value> valid_from;
  std::optional<Value> valid_to;
  // The values of the wanted properties by position in the wanted list;
  // a name listed twice is filled at its first position only. Reused from
  // record to record, so a scan allocates only for what values need.
  std::vector<std::optional<Value>> values;
  // The same values as a map, filled (moved out of `values`) only by
  // read_record_fields and read_record_lead.
  PropertyMap properties;

  bool valid_at(uint64_t t_ms) const {
    return valid_between(valid_from ? &*valid_from : nullptr, valid_to ? &*valid_to : nullptr, t_ms);
  }
  // An object holding only the KOID, version, commit stamp, type name,
  // lifecycle and the read properties (moved out of `properties` and of
  // `values`, whose names are `wanted`).
  KnowledgeObject partial_object(std::span<const std::string> wanted = {});
  // The same into `ko`, which must be default-constructed.
  void partial_object_into(KnowledgeObject& ko, std::span<const std::string> wanted = {});
};

// Whether `stored` opens with the header of the current record format;
// any other value is decoded whole with decode_ko_stored.
bool has_record_header(std::string_view stored);

class Dec;

// Reads a stored record's fields from the KOID through the label (the part
// every partial read shares) into `out`, `d` standing just past the header;
// `embedding`, when given, receives the embedding if the record holds one,
// which is otherwise checked for length and skipped. Fields after the label
// are left unread.
Result<void> read_record_lead(Dec& d, std::span<const std::string> wanted, RecordFields& out,
                              std::optional<std::vector<float>>* embedding);

// As read_record_fields, but the wanted values stay in `out.values` and
// `out.properties` is left empty: the type scan's read, which allocates
// nothing for a version it drops beyond the values it tested.
// A fast path reads records without damage; anything else is read again by
// read_record_values_checked, which gives the error.
Result<void> read_record_values(std::string_view stored, std::span<const std::string> wanted, RecordFields& out);
// The same with every field read checked: the reference of the fast path,
// and the reader of any record the fast path gives up on.
Result<void> read_record_values_checked(std::string_view stored, std::span<const std::string> wanted,
                                        RecordFields& out);

// Reads `out` from a stored value that has_record_header accepts, decoding
// the values of the properties named in `wanted` (a repeated name keeps the
// later value, as the whole decode does) and skipping everything else; the
// views in `out` point into `stored`. Every count is checked against the
// bytes left before anything is looped over, and the record must end where
// its last field does, so damage is a CODEC error. `out` is overwritten, its
// buffers reused.
Result<void> read_record_fields(std::string_view stored, std::span<const std::string> wanted, RecordFields& out);

}  // namespace zelkor::model
