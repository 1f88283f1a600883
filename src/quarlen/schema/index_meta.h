#pragma once
// Index metadata: the settings of an index, the identity and counts of its
// segments, the names of their component files, the registry of live
// segment metas, and meta.json, the one file that says what the index is.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/common/meta_filepath.h"
#include "quarlen/schema/json_read.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen {

enum class Compressor : uint8_t { None = 0, Lz4 = 1 };

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  uint64_t docstore_blocksize = 16384;  // target size in bytes of a doc-store block
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

// A segment's identity, a 128-bit UUID (not the storage engine's segment
// numbers). Ordered by its bytes.
class SegmentId {
 public:
  SegmentId() = default;
  static SegmentId from_bytes(const std::array<uint8_t, 16>& bytes) { return SegmentId(bytes); }
  // A fresh random UUID (version 4).
  static SegmentId generate_random();
  // The 36-character hyphenated form or the 32 hex digits, either case;
  // the error is the parser's reason.
  static std::expected<SegmentId, std::string> parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // 32 lower-case hex digits: the stem of the segment's file names.
  std::string uuid_string() const;
  // 8-4-4-4-12 lower-case hex digits, the form meta.json holds.
  std::string hyphenated() const;
  // The first 8 of the 32 hex digits.
  std::string short_uuid_string() const;
  // Seg("1a2b3c4d")
  std::string debug() const;

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  explicit SegmentId(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, 16> bytes_{};
};

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;  // never above the segment's max_doc
  uint64_t opstamp = 0;           // deletes applied up to here; names the .del file
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;  // deleted documents included
  std::optional<DeleteMeta> deletes;
  friend bool operator==(const InnerSegmentMeta&, const InnerSegmentMeta&) = default;
  std::string debug() const;
};

// The files a segment is made of.
enum class SegmentComponent : uint8_t { Postings, Positions, FastFields, FieldNorms, Terms, Store, Delete };

class SegmentMetaInventory;

// A shared handle to a tracked, immutable InnerSegmentMeta; while any copy
// lives, the inventory that tracks it lists it.
class SegmentMeta {
 public:
  const SegmentId& id() const { return inner_->segment_id; }
  uint32_t max_doc() const { return inner_->max_doc; }
  uint32_t num_deleted_docs() const { return inner_->deletes ? inner_->deletes->num_deleted_docs : 0; }
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  std::optional<uint64_t> delete_opstamp() const;
  const InnerSegmentMeta& inner() const { return *inner_; }

  // The 32 hex digits and the component's suffix: ".idx", ".pos", ".fast",
  // ".fieldnorm", ".term", ".store", or ".{opstamp}.del" (0 without deletes).
  std::string relative_path(SegmentComponent component) const;
  // The seven component file names.
  std::set<std::string> list_files() const;

  // A new meta in the same inventory with this identifier, `max_doc` and no
  // deletes. REQUIRES: this meta is fresh (max_doc 0, no deletes).
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  // A new meta in the same inventory recording the deletes. REQUIRES:
  // num_deleted_docs <= max_doc(); otherwise the program stops.
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, uint64_t opstamp) const;

  // Same value (the inventory is not compared).
  friend bool operator==(const SegmentMeta& a, const SegmentMeta& b) { return *a.inner_ == *b.inner_; }

 private:
  friend class SegmentMetaInventory;
  struct Registry;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> inner, std::shared_ptr<Registry> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}
  std::shared_ptr<const InnerSegmentMeta> inner_;
  std::shared_ptr<Registry> registry_;
};

// The registry of live segment metas of one index: it keeps only weak
// references, so a meta is listed exactly while some holder keeps it.
// Copies share one registry. Thread-safe.
class SegmentMetaInventory {
 public:
  SegmentMetaInventory();
  SegmentMeta track(InnerSegmentMeta inner) const;
  // Every tracked meta still alive, in tracking order.
  std::vector<SegmentMeta> all() const;

 private:
  friend class SegmentMeta;
  explicit SegmentMetaInventory(std::shared_ptr<SegmentMeta::Registry> r) : registry_(std::move(r)) {}
  std::shared_ptr<SegmentMeta::Registry> registry_;
};

// What meta.json holds, its segments not yet tracked: what the reader makes.
struct UntrackedIndexMeta {
  IndexSettings index_settings;
  std::vector<InnerSegmentMeta> segments;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  friend bool operator==(const UntrackedIndexMeta&, const UntrackedIndexMeta&) = default;
};

// The committed state of an index.
struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // A new index: no segments, opstamp 0, no payload.
  static IndexMeta with_schema(Schema schema, IndexSettings settings = {});
};

// Tracks every segment in `inventory`, keeping their order.
IndexMeta track(UntrackedIndexMeta meta, const SegmentMetaInventory& inventory);

// meta.json's JSON, indented by two blanks, without the final line feed
// (the save step appends it).
std::string to_json(const IndexMeta& meta);
std::string to_json(const UntrackedIndexMeta& meta);

// Reads meta.json's JSON with the reader's messages ("missing field `{}`",
// "duplicate field `{}`", the zstd refusal, "UUID parsing failed: {}").
JsonResult<UntrackedIndexMeta> parse_index_meta(std::string_view text);

// Reads the text of meta.json (already checked to be UTF-8) for opening an
// index; every refusal is DataCorruption of "meta.json", which the caller
// passes on unchanged:
// - a text the JSON reader refuses: "Meta file cannot be deserialized. {}.
//   Content: {}" with the reader's error in its debug form and the whole
//   text quoted;
// - counts that cannot hold, which would otherwise underflow the document
//   count or count one segment twice: a segment with more deleted documents
//   than documents, or a segment listed twice.
Result<UntrackedIndexMeta> read_index_meta(std::string_view text);

}  // namespace zelkor::quarlen
