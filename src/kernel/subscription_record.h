#pragma once
// What a subscriber asks for and where its subscription started: the value
// of a "sub/" row, so that a named subscription survives a restart.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "model/enums.h"
#include "model/error.h"
#include "model/koid.h"

namespace zelkor::kernel {

// Both parts optional: with `koid`, only that object's events pass; with
// `kinds`, only events of a listed kind (an empty list passes nothing).
struct EventFilter {
  std::optional<model::KOID> koid;
  std::optional<std::vector<model::EventKind>> kinds;

  friend bool operator==(const EventFilter&, const EventFilter&) = default;
};

struct SubscriptionRecord {
  EventFilter filter;
  // The journal sequence current when the name was first registered.
  uint64_t start_seq = 0;

  friend bool operator==(const SubscriptionRecord&, const SubscriptionRecord&) = default;
};

// Stored form, in order:
//
//   object filter   u8 0, or u8 1 + KOID (16)
//   kind filter     u8 0, or u8 1 + u64 count + count kind tags (u8, 0..6)
//   start_seq       u64
//
// so a record without filters is the 10 bytes 00 00 + start_seq.
common::Bytes encode_subscription(const SubscriptionRecord& rec);

// CODEC errors: "truncated u8" / "truncated koid" / "truncated u64",
// "invalid filter koid tag {}", "invalid filter kinds tag {}",
// "invalid event kind tag {}", "trailing {} bytes".
model::Result<SubscriptionRecord> decode_subscription(std::string_view value);

}  // namespace zelkor::kernel
