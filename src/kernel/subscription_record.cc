/*
 * Turns a subscription record into the bytes of its stored row and back. Both directions follow
 * one field order: object filter, kind filter, start sequence, with each filter behind a presence
 * byte of 0 or 1. The decoder refuses any other presence byte and any leftover input.
 */
#include "kernel/subscription_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "model/codec.h"

namespace zelkor::kernel {

using model::KError;

common::Bytes encode_subscription(const SubscriptionRecord& rec) {
  model::Enc e;
  if (rec.filter.koid) {
    e.u8(1);
    e.koid(*rec.filter.koid);
  } else {
    e.u8(0);
  }
  if (rec.filter.kinds) {
    e.u8(1);
    e.count(rec.filter.kinds->size());
    for (model::EventKind k : *rec.filter.kinds) e.tag(k);
  } else {
    e.u8(0);
  }
  e.u64(rec.start_seq);
  return std::move(e).finish();
}

model::Result<SubscriptionRecord> decode_subscription(std::string_view value) {
  model::Dec d(value);
  std::optional<model::KOID> koid;
  const uint8_t koid_tag = ZK_TRY(d.u8());
  if (koid_tag == 1) {
    koid = ZK_TRY(d.koid());
  } else if (koid_tag != 0) {
    return std::unexpected(KError::codec(fmt::format("invalid filter koid tag {}", koid_tag)));
  }
  const uint8_t kinds_tag = ZK_TRY(d.u8());
  std::vector<model::EventKind> kinds;
  if (kinds_tag == 1) {
    const uint64_t count = ZK_TRY(d.u64());
    // One byte per kind: a corrupt count reserves no more than is present.
    kinds.reserve(static_cast<size_t>(std::min<uint64_t>(count, d.remaining())));
    for (uint64_t i = 0; i < count; ++i) kinds.push_back(ZK_TRY(model::dec_tag<model::EventKind>(d)));
  } else if (kinds_tag != 0) {
    return std::unexpected(KError::codec(fmt::format("invalid filter kinds tag {}", kinds_tag)));
  }
  const uint64_t start_seq = ZK_TRY(d.u64());
  ZK_CHECK(d.finish());
  SubscriptionRecord rec;
  rec.filter.koid = koid;
  // Set by the tag, not by the list's length: a list that is present but empty passes nothing,
  // while an unset one does not filter by kind at all.
  if (kinds_tag == 1) rec.filter.kinds = std::move(kinds);
  rec.start_seq = start_seq;
  return rec;
}

}  // namespace zelkor::kernel
