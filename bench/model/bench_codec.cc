// Object record codec benchmark: encode and decode throughput for a typical
// object (10 properties, a 384-float embedding, 3 relationships), and the
// partial read that candidate scoring does (skip to the embedding). The
// ceiling is a plain memcpy of the encoded bytes into a reused buffer.
//
// Every figure is the median of kReps repetitions of kObjects operations.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "model/codec.h"
#include "model/scoring.h"
#include "../support/timing.h"

namespace {

using namespace zelkor::model;
using zelkor::bench::Clock;
using zelkor::bench::time_it;
using zelkor::bench::median;

constexpr int kReps = 7;
constexpr int kObjects = 20000;

// Ids, commit_ts and embedding values come from rng; the other fields are the same in each object.
// The properties mix text, numbers, a boolean, a list, a map, bytes and a null, so the codec goes
// through many value kinds.
KnowledgeObject typical_object(std::mt19937_64& rng) {
  KnowledgeObject ko;
  for (auto& b : ko.koid.bytes) b = static_cast<uint8_t>(rng());
  ko.version = 4;
  ko.commit_ts = rng();
  ko.metadata.type_name = "Document";
  ko.metadata.tenant = "acme";
  ko.metadata.schema_version = 1;
  ko.metadata.tags = {"imported", "reviewed"};
  ko.properties["title"] = Value::text("Quarterly report on storage engine latency");
  ko.properties["author"] = Value::text("alice@example.com");
  ko.properties["pages"] = Value::integer(42);
  ko.properties["score"] = Value::floating(0.87);
  ko.properties["published"] = Value::boolean(true);
  ko.properties["body"] = Value::text(std::string(400, 'x'));
  ko.properties["keywords"] =
      Value::list({Value::text("latency"), Value::text("compaction"), Value::text("wal")});
  ko.properties["meta"] = Value::map({{"lang", Value::text("en")}, {"words", Value::integer(5120)}});
  ko.properties["checksum"] = Value::bytes(std::string(32, '\x5a'));
  ko.properties["draft_of"] = Value::null();
  SemanticBlock s;
  s.embedding_model = "minilm-l6";
  std::vector<float> e(384);
  std::normal_distribution<float> nd;
  for (auto& f : e) f = nd(rng);
  s.embedding = std::move(e);
  s.confidence = 0.9f;
  s.summary = "Latency figures of the storage engine for the last quarter.";
  ko.semantic = std::move(s);
  for (int i = 0; i < 3; ++i) {
    RelationshipRef r;
    r.rel_type = "cites";
    for (auto& b : r.target.bytes) b = static_cast<uint8_t>(rng());
    ko.relationships.push_back(r);
  }
  // Four entries to agree with version 4: the first is Created, 2 to 4 are Updated.
  for (uint64_t i = 1; i <= 4; ++i) ko.history.push_back({i, i == 1 ? EventKind::Created : EventKind::Updated, i});
  ko.security.owner = "alice";
  ko.security.acl = {{"team-a", Action::Read, Effect::Allow}};
  ko.lifecycle = LifecycleState::Active;
  ko.origin = Origin::human();
  ko.provenance["epistemic_status"] = Value::text("observed");
  ko.provenance["valid_from"] = Value::integer(1700000000000);
  return ko;
}

// Reads a stored version the way candidate scoring does: header skipped,
// fields up to the semantic block passed over, the embedding read.
Result<std::vector<float>> read_embedding(std::string_view stored) {
  // Needs at least kWireHeaderSize bytes, as substr throws when its start lies past the end. From
  // here the reads must keep to the encoder's field order, because nothing read here names a
  // field.
  Dec d(stored.substr(kWireHeaderSize));
  // Three fixed-width fields, 32 bytes in all, passed over in one step.
  ZK_CHECK(d.raw(16 + 8 + 8));
  ZK_CHECK(d.str_view());
  ZK_CHECK(d.opt_str());
  ZK_CHECK(d.u32());
  uint64_t tags = ZK_TRY(d.u64());
  for (uint64_t i = 0; i < tags; ++i) ZK_CHECK(d.str_view());
  uint64_t props = ZK_TRY(d.u64());
  // Each property is a key followed by a value whose length depends on its kind, so skip_value has
  // to walk it.
  for (uint64_t i = 0; i < props; ++i) {
    ZK_CHECK(d.str_view());
    ZK_CHECK(skip_value(d));
  }
  std::vector<float> out;
  // A missing semantic block gives an empty vector, not an error, and so does a missing embedding
  // below.
  if (ZK_TRY(d.u8()) != 1) return out;
  ZK_CHECK(d.opt_str());
  if (ZK_TRY(d.u8()) != 1) return out;
  uint64_t n = ZK_TRY(d.u64());
  // Dividing the remaining bytes avoids the overflow that n * 4 could hit with a corrupt count,
  // and the check comes before resize so that such a count cannot ask for a huge allocation. With
  // 1536 bytes left, 384 floats pass and 385 fail.
  if (n > d.remaining() / 4) return std::unexpected(KError::codec("truncated f32"));
  std::string_view raw = ZK_TRY(d.raw(n * 4));
  out.resize(n);
  // Floats are stored as big-endian bit patterns: the bytes 3F 80 00 00 become 0x3F800000, which
  // is 1.0f.
  for (size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(zelkor::common::get_u32_be(raw.data() + 4 * i));
  return out;
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  std::vector<KnowledgeObject> objects;
  objects.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) objects.push_back(typical_object(rng));
  // Encoded once ahead of the timing, so the decode, partial read and copy loops start from
  // finished bytes.
  std::vector<std::string> encoded;
  encoded.reserve(kObjects);
  size_t total_bytes = 0;
  for (const auto& ko : objects) {
    encoded.push_back(encode_ko_wire(ko));
    total_bytes += encoded.back().size();
  }
  // Megabytes of 10^6 bytes for one whole repetition, the base of each MB/s figure.
  const double mb = static_cast<double>(total_bytes) / 1e6;
  fmt::print("object record: {} bytes each, {} objects per repetition, {} repetitions\n",
             total_bytes / kObjects, kObjects, kReps);

  std::vector<double> enc_s, dec_s, copy_s, part_s;
  // Collects something from each result so that the compiler cannot drop the measured work as
  // unused.
  size_t sink = 0;
  std::string buf;
  // The four measurements take turns within a repetition, so a slow spell of the machine is not
  // borne by one of them alone.
  for (int r = 0; r < kReps; ++r) {
    enc_s.push_back(time_it([&] {
      // Includes allocating and freeing the returned string for each object.
      for (const auto& ko : objects) sink += encode_ko_wire(ko).size();
    }));
    dec_s.push_back(time_it([&] {
      for (const auto& e : encoded) {
        auto ko = decode_ko_stored(e);
        // A failed decode ends the run, so an early error return is never timed as a fast decode.
        if (!ko) std::abort();
        sink += ko->version;
      }
    }));
    part_s.push_back(time_it([&] {
      for (const auto& e : encoded) {
        auto v = read_embedding(e);
        if (!v) std::abort();
        sink += v->size();
      }
    }));
    copy_s.push_back(time_it([&] {
      for (const auto& e : encoded) {
        // A fresh buffer per object, as an encoder produces one.
        std::string out;
        // resize zero-fills the string before the copy, so the memcpy figure holds an allocation
        // and that fill as well.
        out.resize(e.size());
        std::memcpy(out.data(), e.data(), e.size());
        sink += static_cast<unsigned char>(out[e.size() / 2]);
      }
    }));
  }
  const double enc = median(enc_s), dec = median(dec_s), part = median(part_s), copy = median(copy_s);
  // secs is the time for all kObjects. The ratio is copy time over codec time: 2 ms against 10 ms
  // prints 0.200, and higher is better. The partial read's MB/s counts whole records, including
  // the bytes it skips or never reaches.
  auto line = [&](const char* measure, double secs) {
    fmt::print("{:<22} zelkor {:>10.0f} obj/s {:>8.1f} MB/s | memcpy {:>10.0f} obj/s {:>8.1f} MB/s | ratio {:.3f}\n",
               measure, kObjects / secs, mb / secs, kObjects / copy, mb / copy, copy / secs);
  };
  line("encode", enc);
  line("decode", dec);
  line("partial read (embed)", part);
  // Reading sink here keeps the sums above observable; at most it prints an empty line.
  if (sink == 42) fmt::print("\n");
  return 0;
}
