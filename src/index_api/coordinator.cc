/*
 * Reads the fields that scoring needs from a stored version value, stepping over its header and
 * leaving the decoding to model::read_record_lead.
 */
#include "index_api/coordinator.h"

#include <fmt/format.h>

#include "model/codec.h"
#include "model/record_fields.h"

namespace zelkor::index {

using model::Dec;
using model::KError;

model::Result<ScoringRecord> read_scoring_record(const model::KOID& koid, std::string_view stored,
                                                 std::span<const std::string> wanted, bool with_embedding) {
  // substr below would throw std::out_of_range on a value shorter than the header.
  if (stored.size() < model::kWireHeaderSize) {
    return std::unexpected(KError::codec(fmt::format("scoring blob for {} under 8 bytes", koid)));
  }
  Dec d(stored.substr(model::kWireHeaderSize));
  model::RecordFields fields;
  ScoringRecord rec;
  // Without `with_embedding` the reader gets a null target, and rec.embedding stays nullopt.
  ZK_CHECK(model::read_record_lead(d, wanted, fields, with_embedding ? &rec.embedding : nullptr));
  rec.type_name = std::string(fields.type_name);
  rec.tenant = std::move(fields.tenant);
  rec.properties = std::move(fields.properties);
  rec.owner = std::string(fields.owner);
  rec.acl = std::move(fields.acl);
  return rec;
}

}  // namespace zelkor::index
