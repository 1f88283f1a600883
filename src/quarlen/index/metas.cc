/*
 * Turns meta.json into tracked index metadata and back. Reading checks the encoding, parses, then
 * tracks; writing serializes, syncs the directory, then replaces the file.
 */
#include "quarlen/index/metas.h"

#include <string>

#include "quarlen/common/utf8.h"

namespace zelkor::quarlen {

Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  auto bytes = directory.atomic_read(std::string(META_FILEPATH));
  if (!bytes) return std::unexpected(QuarlenError(std::move(bytes).error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        QuarlenError::data_corruption(std::string(META_FILEPATH), "Meta file does not contain valid utf8 file."));
  }
  // Tracking waits until the whole text has parsed, so bad metadata adds nothing to the inventory.
  UntrackedIndexMeta meta = ZK_TRY(read_index_meta(text));
  return track(std::move(meta), inventory);
}

Result<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  std::string buffer;
  buffer.reserve(128);
  buffer += to_json(meta);
  buffer += '\n';
  // Must come before the write, so that directory changes made so far are synced before a new
  // meta.json can refer to them.
  ZK_CHECK(directory.sync_directory());
  ZK_CHECK(directory.atomic_write(std::string(META_FILEPATH), byte_span(buffer)));
  return {};
}

Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings, const Directory& directory) {
  ZK_CHECK(save_metas(IndexMeta::with_schema(schema, settings), directory));
  // save_metas syncs only before its write; this covers the new meta.json.
  ZK_CHECK(directory.sync_directory());
  return {};
}

}  // namespace zelkor::quarlen
