#pragma once
// KnowledgeEvent: the record of one committed version, stored as an event
// record and broadcast to subscribers in journal order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "model/enums.h"
#include "model/koid.h"
#include "model/origin.h"

namespace zelkor::model {

using Hash256 = std::array<uint8_t, 32>;

struct KnowledgeEvent {
  uint64_t seq = 0;  // journal sequence; also the seq of the version's EventRef
  KOID koid;
  uint64_t version = 0;
  EventKind kind = EventKind::Created;
  Origin origin;
  std::string principal;  // on whose behalf the version was written
  uint64_t ts = 0;        // hybrid-clock stamp, equal to the version's commit_ts
  Hash256 content_hash{};  // sha256 of the version's bare object record
  Hash256 prev_hash{};     // audit-chain hash before this commit
  Hash256 chain_hash{};    // audit-chain hash after this commit
  std::optional<Hash256> mac;  // hmac_sha256 of the record, when an audit key is set
  std::optional<std::string> note;

  friend bool operator==(const KnowledgeEvent&, const KnowledgeEvent&) = default;
};

}  // namespace zelkor::model
