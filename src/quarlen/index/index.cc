/*
 * Builds and copies index handles. Opening wraps the directory, loads meta.json and keeps the
 * inventory that tracked its segments; creating wraps the directory, saves an empty meta.json and
 * only then makes the handle. Both end in open_from_metas, and segment lists are read afresh from
 * the directory rather than held in the handle.
 */
#include "quarlen/index/index.h"

#include <fmt/format.h>

#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/metas.h"
#include "quarlen/index/segment.h"

namespace zelkor::quarlen {

namespace {

std::unique_ptr<ManagedDirectory> clone_managed(const ManagedDirectory& d) {
  // A managed directory's clone is a managed directory sharing its state.
  return std::unique_ptr<ManagedDirectory>(static_cast<ManagedDirectory*>(d.box_clone().release()));
}

}  // namespace

// Leaves the executor and both registries at their member defaults; a caller wanting others sets
// them afterwards.
Index::Index(std::unique_ptr<ManagedDirectory> directory, Schema schema, IndexSettings settings,
             SegmentMetaInventory inventory)
    : directory_(std::move(directory)),
      schema_(std::move(schema)),
      settings_(settings),
      inventory_(std::move(inventory)) {}

// Written out because the directory is held by unique_ptr. A field added to the class must be
// listed here too, or copies silently get its default value.
Index::Index(const Index& other)
    : directory_(clone_managed(*other.directory_)),
      schema_(other.schema_),
      settings_(other.settings_),
      executor_(other.executor_),
      tokenizers_(other.tokenizers_),
      fast_field_tokenizers_(other.fast_field_tokenizers_),
      inventory_(other.inventory_) {}

Index& Index::operator=(const Index& other) {
  // Copies first and then move-assigns the temporary, so a copy that throws leaves this handle
  // unchanged. The temporary selects the move assignment, so this does not recurse.
  if (this != &other) *this = Index(other);
  return *this;
}

Result<Index> Index::create_in_ram(Schema schema) { return IndexBuilder().schema(std::move(schema)).create_in_ram(); }

Result<Index> Index::open(std::unique_ptr<Directory> directory) {
  ManagedDirectory managed = ZK_TRY(ManagedDirectory::wrap(std::move(directory)));
  SegmentMetaInventory inventory;
  // Segments are tracked in the same inventory that is then moved into the handle, so the handle
  // knows them from the start.
  IndexMeta metas = ZK_TRY(quarlen::load_metas(managed, inventory));
  return open_from_metas(std::move(managed), metas, std::move(inventory));
}

Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& metas, SegmentMetaInventory inventory) {
  return Index(std::make_unique<ManagedDirectory>(std::move(directory)), metas.schema, metas.index_settings,
               std::move(inventory));
}

// The qualified name is needed: a plain load_metas would find this member, which takes no
// arguments.
Result<IndexMeta> Index::load_metas() const { return quarlen::load_metas(*directory_, inventory_); }

Result<std::vector<Segment>> Index::searchable_segments() const {
  IndexMeta metas = ZK_TRY(load_metas());
  std::vector<Segment> segments;
  segments.reserve(metas.segments.size());
  // Each meta is moved out of the local list, while every Segment gets its own copy of this
  // handle.
  for (SegmentMeta& meta : metas.segments) segments.push_back(segment(std::move(meta)));
  return segments;
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Segment Index::new_segment() const {
  return segment(inventory_.track(InnerSegmentMeta{SegmentId::generate_random(), 0, std::nullopt}));
}

IndexBuilder::IndexBuilder()
    : tokenizers_(TokenizerManager::default_manager()),
      fast_field_tokenizers_(TokenizerManager::default_manager()) {}

IndexBuilder& IndexBuilder::schema(Schema schema) {
  schema_ = std::move(schema);
  return *this;
}
IndexBuilder& IndexBuilder::settings(IndexSettings settings) {
  settings_ = settings;
  return *this;
}
IndexBuilder& IndexBuilder::tokenizers(TokenizerManager m) {
  tokenizers_ = std::move(m);
  return *this;
}
IndexBuilder& IndexBuilder::fast_field_tokenizers(TokenizerManager m) {
  fast_field_tokenizers_ = std::move(m);
  return *this;
}

Result<Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_) return std::unexpected(QuarlenError(QuarlenError::IndexBuilderMissingArgument{"schema"}));
  return *schema_;
}

Result<Index> IndexBuilder::create_in_ram() const { return create_on(std::make_unique<RamDirectory>()); }

Result<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  auto exists = directory->exists(std::string(META_FILEPATH));
  if (!exists) return std::unexpected(QuarlenError(std::move(exists).error()));
  // Checked before create_on, whose first steps wrap the directory and replace meta.json; refusing
  // here keeps an existing index's commit from being overwritten by an empty one.
  if (*exists) return std::unexpected(QuarlenError(QuarlenError::IndexAlreadyExists{}));
  return create_on(std::move(directory));
}

Result<Index> IndexBuilder::create_on(std::unique_ptr<Directory> directory) const {
  if (!schema_) return std::unexpected(QuarlenError::invalid_argument("no schema passed"));
  ManagedDirectory managed = ZK_TRY(ManagedDirectory::wrap(std::move(directory)));
  // A failed save returns here, so no handle exists without its meta.json. Schema and settings are
  // copied rather than moved, which leaves the builder usable for another index.
  ZK_CHECK(save_new_metas(*schema_, settings_, managed));
  Index index = Index::open_from_metas(std::move(managed), IndexMeta::with_schema(*schema_, settings_),
                                       SegmentMetaInventory());
  // The new handle holds the default registries until these calls put the builder's in place.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

}  // namespace zelkor::quarlen
