// The kernel's rows. The first input byte picks the decoder; the rest is
// the row's value. A decoded row encodes again to the same bytes (the fixed
// layouts) or to bytes that decode to an equal row:
//   0  head            3  job              6  catalog statistics (an object
//   1  journal entry   4  subscription        record; parse_statistics over
//   2  idempotency     5  catalog index       its properties)
//                         declarations (an object record; index_decls)
// Every refusal is an error with a text. Version records and events are the
// model_codec target's.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "kernel/catalog.h"
#include "kernel/jobs.h"
#include "kernel/repository.h"
#include "kernel/statistics.h"
#include "kernel/subscription_record.h"
#include "model/codec.h"

using namespace zelkor;

namespace {

template <class R>
bool refused(const R& r) {
  if (r) return false;
  FUZZ_CHECK(!r.error().to_string().empty());
  return true;
}

// A fixed layout: the row encodes back to exactly its bytes.
template <class Decode, class Encode>
void exact(std::string_view in, Decode decode, Encode encode) {
  auto row = decode(in);
  if (refused(row)) return;
  FUZZ_CHECK(std::string_view(encode(*row)) == in);
}

// A layout with choices: the row encodes to bytes that decode equal.
template <class Decode, class Encode>
void round_trip(std::string_view in, Decode decode, Encode encode) {
  auto row = decode(in);
  if (refused(row)) return;
  const auto bytes = encode(*row);
  auto again = decode(bytes);
  FUZZ_CHECK(again.has_value() && *again == *row);
}

void statistics(std::string_view in) {
  auto ko = model::decode_ko(in);
  if (refused(ko)) return;
  auto name = ko->properties.find("name");
  const std::string type = name != ko->properties.end() && name->second.if_text() ? name->second.as_text() : "";
  auto s = kernel::parse_statistics(type, ko->properties);
  if (refused(s)) return;
  if (std::isnan(s->fanout) || std::isnan(s->vector_density) || std::isnan(s->temporal_density)) return;
  auto again = kernel::parse_statistics(type, kernel::statistics_props(*s));
  FUZZ_CHECK(again.has_value() && *again == *s);
}

void index_decls(std::string_view in) {
  auto ko = model::decode_ko(in);
  if (refused(ko)) return;
  auto decls = kernel::catalog::index_decls(std::span(&*ko, 1));
  if (refused(decls)) return;
  FUZZ_CHECK(decls->size() <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      exact(in, kernel::decode_head,
            [](const model::StoredHead& h) { return kernel::encode_head(h.version, h.commit_ts, h.lifecycle); });
      break;
    case 1:
      exact(in, kernel::decode_journal,
            [](const kernel::JournalHead& j) { return kernel::encode_journal(j.seq, j.chain_hash, j.commit_ts); });
      break;
    case 2:
      exact(in, kernel::decode_idem,
            [](const kernel::IdemRecord& r) { return kernel::encode_idem(r.koid, r.version, r.commit_ts); });
      break;
    case 3: round_trip(in, kernel::decode_job, kernel::encode_job); break;
    case 4: round_trip(in, kernel::decode_subscription, kernel::encode_subscription); break;
    case 5: index_decls(in); break;
    default: statistics(in); break;
  }
  return 0;
}
