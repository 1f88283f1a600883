/*
 * Turns the metadata of an index into JSON text and back, and hands out shared handles to
 * immutable segment records. Reading runs from text through parse_json to a value tree, from which
 * struct_members and the read helpers fill an UntrackedIndexMeta; read_index_meta then checks
 * counts and duplicates, and track() registers the segments with an inventory. Writing takes the
 * opposite path through one template that serves the tracked and untracked forms. Handles and
 * inventory share a registry guarded by a mutex, and a changed segment is a newly tracked record,
 * not an edit of the old one.
 */
#include "quarlen/schema/index_meta.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "quarlen/common/debug_text.h"

namespace zelkor::quarlen {

using ojson = nlohmann::ordered_json;

// Owned jointly by the inventory and the handles it gave out, so a handle can outlive the
// inventory object and still track successors in the same list.
struct SegmentMeta::Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<const InnerSegmentMeta>> metas;  // GUARDED_BY(mu)
};

namespace {

// Ends the process when a caller breaks a precondition; bad input is returned as an error instead.
// abort() runs no destructors, so nothing is cleaned up on the way out.
[[noreturn]] void broken_invariant(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so the sign must be tested before the
// result is shifted into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves out the dedicated-thread key when it is true, because read_settings takes an absent key
// for true. The two defaults must stay equal, or a round trip would flip the setting.
ojson settings_json(const IndexSettings& s) {
  ojson o = ojson::object();
  o["docstore_compression"] = s.docstore_compression == Compressor::Lz4 ? "lz4" : "none";
  if (!s.docstore_compress_dedicated_thread) o["docstore_compress_dedicated_thread"] = false;
  o["docstore_blocksize"] = s.docstore_blocksize;
  return o;
}

// Writes an explicit null when there are no deletes; read_segment takes null and a missing key
// alike.
ojson segment_json(const InnerSegmentMeta& m) {
  ojson o = ojson::object();
  o["segment_id"] = m.segment_id.hyphenated();
  o["max_doc"] = m.max_doc;
  if (m.deletes) {
    ojson d = ojson::object();
    d["num_deleted_docs"] = m.deletes->num_deleted_docs;
    d["opstamp"] = m.deletes->opstamp;
    o["deletes"] = std::move(d);
  } else {
    o["deletes"] = nullptr;
  }
  return o;
}

// `inner` maps a list element to its InnerSegmentMeta, which is all that differs between the two
// to_json overloads. The ordered JSON type keeps insertion order, so the assignments below fix the
// key order of the text. An empty payload is still written; only an absent one drops the key.
template <class Segments, class Inner>
std::string meta_json(const IndexSettings& settings, const Segments& segments, Inner inner,
                      const Schema& schema, uint64_t opstamp, const std::optional<std::string>& payload) {
  ojson o = ojson::object();
  o["index_settings"] = settings_json(settings);
  ojson segs = ojson::array();
  for (const auto& s : segments) segs.push_back(segment_json(inner(s)));
  o["segments"] = std::move(segs);
  o["schema"] = schema.to_json();
  o["opstamp"] = opstamp;
  if (payload) o["payload"] = *payload;
  // Texts that are not UTF-8 cannot be written as JSON strings; such bytes
  // become U+FFFD instead of failing the commit.
  return o.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// A null pointer means the key is absent and gives Lz4, as in a default IndexSettings. A JSON null
// arrives as a real value and is refused as the wrong type.
JsonResult<Compressor> read_compressor(const JsonValue* v) {
  if (v == nullptr) return Compressor::Lz4;
  if (v->kind != JsonValue::Kind::String) return std::unexpected(invalid_type(*v, "variant identifier"));
  if (v->s == "none") return Compressor::None;
  if (v->s == "lz4") return Compressor::Lz4;
  // Tests the prefix, so a longer name such as `zstd-9` gets this message too, not the list of
  // known variants.
  if (v->s.starts_with("zstd")) {
    return std::unexpected(
        JsonError{"unsupported variant `zstd`, please enable Quarlen's `zstd-compression` feature"});
  }
  return std::unexpected(unknown_variant(v->s, {"none", "lz4"}));
}

JsonResult<IndexSettings> read_settings(const JsonValue* v) {
  IndexSettings s;
  if (v == nullptr) return s;
  // The slots in m follow the order of this key list, not that of the text, so reordering the
  // names would make the indexes below read the wrong members.
  auto m = ZK_TRY(struct_members(*v, "struct IndexSettings",
                                 {"docstore_compression", "docstore_compress_dedicated_thread",
                                  "docstore_blocksize"}));
  s.docstore_compression = ZK_TRY(read_compressor(m[0]));
  s.docstore_compress_dedicated_thread = ZK_TRY(read_bool_or(m[1], true));
  if (m[2] != nullptr) {
    s.docstore_blocksize = ZK_TRY(read_uint(m[2], "docstore_blocksize",
                                            std::numeric_limits<size_t>::max(), "usize"));
  }
  return s;
}

// Fields are checked in the order segment_id, max_doc, deletes, so the first bad one decides the
// message. The deleted count is not compared with max_doc here; read_index_meta does that.
JsonResult<InnerSegmentMeta> read_segment(const JsonValue& v) {
  auto m = ZK_TRY(struct_members(v, "struct InnerSegmentMeta", {"segment_id", "max_doc", "deletes"}));
  InnerSegmentMeta out;
  if (m[0] == nullptr) return std::unexpected(missing_field("segment_id"));
  if (m[0]->kind != JsonValue::Kind::String) {
    return std::unexpected(invalid_type(*m[0], "a formatted UUID string"));
  }
  auto id = SegmentId::parse(m[0]->s);
  if (!id) return std::unexpected(JsonError{fmt::format("UUID parsing failed: {}", id.error())});
  out.segment_id = *id;
  // The limit given to read_uint makes the narrowing cast lossless: 4294967296 is refused before
  // it could wrap to 0.
  out.max_doc = static_cast<uint32_t>(ZK_TRY(read_uint(m[1], "max_doc", UINT32_MAX, "u32")));
  if (m[2] != nullptr && !m[2]->is_null()) {
    auto d = ZK_TRY(struct_members(*m[2], "struct DeleteMeta", {"num_deleted_docs", "opstamp"}));
    DeleteMeta del;
    del.num_deleted_docs = static_cast<uint32_t>(ZK_TRY(read_uint(d[0], "num_deleted_docs", UINT32_MAX, "u32")));
    del.opstamp = ZK_TRY(read_uint(d[1], "opstamp", UINT64_MAX, "u64"));
    out.deletes = del;
  }
  return out;
}

}  // namespace

// ---- SegmentId ----

std::expected<SegmentId, std::string> SegmentId::parse(std::string_view text) {
  // Hyphen positions of the 8-4-4-4-12 form.
  static constexpr std::array<size_t, 4> kHyphens = {8, 13, 18, 23};
  // Length alone picks the form. In a 32-character text no position expects a hyphen, so one found
  // there goes to hex_value and is refused as an invalid character.
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) {
    return std::unexpected(fmt::format(
        "invalid length: expected length 32 for simple format or 36 for hyphenated format, found {}",
        text.size()));
  }
  std::array<uint8_t, 16> bytes{};
  // Counts hex digits, not hyphens. Both forms leave at most 32 of them (36 - 4 = 32), so nibble /
  // 2 stays within byte 15.
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_here = hyphenated && std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end();
    if (hyphen_here) {
      if (text[i] != '-') {
        return std::unexpected(fmt::format("invalid group separator: expected `-`, found `{}` at {}",
                                           text[i], i + 1));
      }
      continue;
    }
    int h = hex_value(text[i]);
    if (h < 0) {
      // A byte of 0x80 or above is shown as an escape such as \xc3, since one byte cut out of a
      // multi-byte character would make the message invalid UTF-8. The reported position counts
      // bytes from 1.
      return std::unexpected(fmt::format(
          "invalid character: expected [0-9a-fA-F], found `{}` at {}",
          static_cast<unsigned char>(text[i]) < 0x80 ? std::string(1, text[i])
                                                     : fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i])),
          i + 1));
    }
    // The first digit of a pair fills the high half: for `a7`, 10 << 4 gives 0xa0, then OR with 7
    // gives 0xa7. This relies on the bytes starting at zero.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (h << (nibble % 2 == 0 ? 4 : 0)));
    ++nibble;
  }
  return SegmentId(bytes);
}

// Needs no lock, as the generator belongs to the calling thread. Two 64-bit draws fill the 16
// bytes, and six of the 128 bits are then overwritten, which leaves 122 random ones.
SegmentId SegmentId::generate_random() {
  // One generator per thread, seeded from the system's entropy.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 8) {
    const uint64_t word = rng();
    for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  // The low four bits survive: 0xb7 & 0x0f is 0x07, and OR with 0x40 gives 0x47, so the third
  // hyphenated group starts with 4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Two bits are fixed and six kept: 0xff becomes 0x3f, then 0xbf. The fourth group thus starts
  // with 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return SegmentId(bytes);
}

std::string SegmentId::uuid_string() const {
  return common::to_hex(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

// Cuts the 32 digits at 8, 12, 16 and 20, giving 36 characters that parse() accepts.
std::string SegmentId::hyphenated() const {
  std::string h = uuid_string();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::debug() const { return fmt::format("Seg(\"{}\")", short_uuid_string()); }

std::string InnerSegmentMeta::debug() const {
  // This local hides the member of the same name, hence the explicit this-> below.
  std::string deletes = "None";
  if (this->deletes) {
    deletes = fmt::format("Some(DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }})",
                          this->deletes->num_deleted_docs, this->deletes->opstamp);
  }
  return fmt::format("InnerSegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {} }}", segment_id.debug(),
                     max_doc, deletes);
}

// ---- SegmentMeta and the inventory ----

std::optional<uint64_t> SegmentMeta::delete_opstamp() const {
  // Keeps "no deletes recorded" apart from "recorded at opstamp 0"; relative_path maps both to 0.
  if (!inner_->deletes) return std::nullopt;
  return inner_->deletes->opstamp;
}

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  std::string path = id().uuid_string();
  switch (component) {
    case SegmentComponent::Postings: return path + ".idx";
    case SegmentComponent::Positions: return path + ".pos";
    case SegmentComponent::FastFields: return path + ".fast";
    case SegmentComponent::FieldNorms: return path + ".fieldnorm";
    case SegmentComponent::Terms: return path + ".term";
    case SegmentComponent::Store: return path + ".store";
    // Deletes recorded at a new opstamp get a new file name, while the other components keep
    // theirs for the same identifier. Opstamp 42 gives the 32 digits followed by `.42.del`.
    case SegmentComponent::Delete: return fmt::format("{}.{}.del", path, delete_opstamp().value_or(0));
  }
  return path;
}

// Works from the metadata alone and does not look at the disk. The delete file is named even when
// the segment has no deletes, so a listed file need not exist.
std::set<std::string> SegmentMeta::list_files() const {
  std::set<std::string> out;
  for (auto c : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
                 SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store,
                 SegmentComponent::Delete}) {
    out.insert(relative_path(c));
  }
  return out;
}

// This handle keeps its old record. While both are held, the inventory's all() lists two entries
// with the same identifier.
SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  if (inner_->max_doc != 0 || inner_->deletes) broken_invariant("assertion failed: self.max_doc() == 0");
  return SegmentMetaInventory(registry_).track(InnerSegmentMeta{id(), max_doc, std::nullopt});
}

// The check protects num_docs(), an unsigned subtraction: 5 documents less 6 deleted would wrap to
// 4294967295. Earlier deletes are replaced, not added to, so the count passed must be the
// segment's total.
SegmentMeta SegmentMeta::with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const {
  if (num_deleted_docs > max_doc()) broken_invariant("There cannot be more deleted docs than there are docs.");
  return SegmentMetaInventory(registry_).track(
      InnerSegmentMeta{id(), max_doc(), DeleteMeta{num_deleted_docs, opstamp}});
}

SegmentMetaInventory::SegmentMetaInventory() : registry_(std::make_shared<SegmentMeta::Registry>()) {}

// Makes no search for an equal record or identifier, so tracking one value twice gives two
// entries. The record is built before the lock is taken, and the lock then covers only work on the
// list.
SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) const {
  auto shared = std::make_shared<const InnerSegmentMeta>(std::move(inner));
  std::lock_guard lock(registry_->mu);
  auto& metas = registry_->metas;
  // Drop the references of metas that are gone, so the list stays as long
  // as the number of live metas, not of all metas ever tracked.
  std::erase_if(metas, [](const auto& w) { return w.expired(); });
  // Stores a weak reference and must come before the move below, which empties `shared`.
  metas.push_back(shared);
  return SegmentMeta(std::move(shared), registry_);
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<SegmentMeta> out;
  std::lock_guard lock(registry_->mu);
  for (const auto& w : registry_->metas) {
    // lock() yields a strong reference or null in one atomic step, so a record whose last handle
    // is dropped by another thread is skipped. Expired entries stay in the list until the next
    // track().
    if (auto s = w.lock()) out.push_back(SegmentMeta(std::move(s), registry_));
  }
  return out;
}

// ---- IndexMeta ----

IndexMeta IndexMeta::with_schema(Schema schema, IndexSettings settings) {
  IndexMeta m;
  m.index_settings = settings;
  m.schema = std::move(schema);
  return m;
}

// The returned value holds the strong handles that keep the segments listed. Each segment takes
// the registry lock separately, so a concurrent all() may see only some of them.
IndexMeta track(UntrackedIndexMeta meta, const SegmentMetaInventory& inventory) {
  IndexMeta out;
  out.index_settings = meta.index_settings;
  for (auto& s : meta.segments) out.segments.push_back(inventory.track(std::move(s)));
  out.schema = std::move(meta.schema);
  out.opstamp = meta.opstamp;
  out.payload = std::move(meta.payload);
  return out;
}

// The lambda returns a reference, so no record is copied while writing.
std::string to_json(const IndexMeta& meta) {
  return meta_json(meta.index_settings, meta.segments, [](const SegmentMeta& s) -> const auto& { return s.inner(); },
                   meta.schema, meta.opstamp, meta.payload);
}

std::string to_json(const UntrackedIndexMeta& meta) {
  return meta_json(meta.index_settings, meta.segments, [](const InnerSegmentMeta& s) -> const auto& { return s; },
                   meta.schema, meta.opstamp, meta.payload);
}

// Checks shape and types, not whether the counts agree. The settings may be absent, and the
// payload absent or null; segments, schema and opstamp are required. Unknown keys are ignored, as
// struct_members skips them.
JsonResult<UntrackedIndexMeta> parse_index_meta(std::string_view text) {
  JsonValue root = ZK_TRY(parse_json(text));
  auto m = ZK_TRY(struct_members(root, "struct UntrackedIndexMeta",
                                 {"index_settings", "segments", "schema", "opstamp", "payload"}));
  UntrackedIndexMeta out;
  out.index_settings = ZK_TRY(read_settings(m[0]));
  if (m[1] == nullptr) return std::unexpected(missing_field("segments"));
  if (m[1]->kind != JsonValue::Kind::Array) return std::unexpected(invalid_type(*m[1], "a sequence"));
  for (const JsonValue& s : m[1]->items) out.segments.push_back(ZK_TRY(read_segment(s)));
  if (m[2] == nullptr) return std::unexpected(missing_field("schema"));
  out.schema = ZK_TRY(Schema::from_json(*m[2]));
  out.opstamp = ZK_TRY(read_uint(m[3], "opstamp", UINT64_MAX, "u64"));
  if (m[4] != nullptr && !m[4]->is_null()) out.payload = ZK_TRY(read_string(m[4], "payload"));
  return out;
}

Result<UntrackedIndexMeta> read_index_meta(std::string_view text) {
  auto meta = parse_index_meta(text);
  if (!meta) {
    return std::unexpected(QuarlenError::data_corruption(
        std::string(META_FILEPATH), fmt::format("Meta file cannot be deserialized. {}. Content: {}",
                                                meta.error().debug(), debug_quoted(text))));
  }
  // Holds parsed identifiers, so one UUID written once with hyphens and once in upper case without
  // them still counts as a duplicate.
  std::set<SegmentId> seen;
  for (const InnerSegmentMeta& s : meta->segments) {
    // Equal counts pass: 5 deleted of 5 is a segment with no live documents. track() makes no such
    // check itself.
    if (s.deletes && s.deletes->num_deleted_docs > s.max_doc) {
      return std::unexpected(QuarlenError::data_corruption(
          std::string(META_FILEPATH), fmt::format("Segment {} lists {} deleted documents but holds only {}",
                                                  s.segment_id.hyphenated(), s.deletes->num_deleted_docs, s.max_doc)));
    }
    if (!seen.insert(s.segment_id).second) {
      return std::unexpected(QuarlenError::data_corruption(
          std::string(META_FILEPATH), fmt::format("Segment {} is listed twice", s.segment_id.hyphenated())));
    }
  }
  return std::move(*meta);
}

}  // namespace zelkor::quarlen
