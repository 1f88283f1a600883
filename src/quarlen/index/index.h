#pragma once
// Index: the handle through which the engine reaches one full-text index:
// its managed directory, schema, settings, analyzer registries, executor and
// the inventory of live segment metas. Copies are cheap: the directory
// handle is cloned (sharing its state and managed-file set), the schema,
// registries, executor and inventory are shared, the settings copied. Any
// number of threads may use an Index and its copies.
//
// A new index always has a meta.json of no segments and opstamp 0, written
// before the handle is returned; only the indexer's commits rewrite it, and
// opening never writes it.

#include <memory>
#include <optional>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/directory/directory.h"
#include "quarlen/directory/managed_directory.h"
#include "quarlen/index/executor.h"
#include "quarlen/schema/index_meta.h"
#include "quarlen/schema/schema.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::quarlen {

class Segment;

class Index {
 public:
  // A new index in memory with the default registries and settings (LZ4,
  // compression on its own thread, 16384-byte blocks). Fails only for a
  // schema this engine cannot index yet (SchemaError naming the field).
  static Result<Index> create_in_ram(Schema schema);
  // Opens the index in `directory`: meta.json is read, nothing is written.
  static Result<Index> open(std::unique_ptr<Directory> directory);
  // Assembles the handle from loaded metadata; the metadata's segments,
  // opstamp and payload are not kept (meta.json is read again when needed).
  static Index open_from_metas(ManagedDirectory directory, const IndexMeta& metas, SegmentMetaInventory inventory);

  Index(const Index& other);
  Index& operator=(const Index& other);
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;

  // The segments of the last commit, in the order of meta.json, which is
  // read again at every call.
  Result<std::vector<Segment>> searchable_segments() const;
  // A segment of this index: a copy of the handle and `meta`.
  Segment segment(SegmentMeta meta) const;
  // A segment to write: a fresh random id, tracked with max_doc 0 and no
  // deletes, so its files count as living from now on.
  Segment new_segment() const;
  // Reads meta.json into this index's inventory.
  Result<IndexMeta> load_metas() const;

  const ManagedDirectory& directory() const { return *directory_; }
  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const Executor& executor() const { return executor_; }
  // Analyzers for indexing text fields.
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  // Analyzers for normalizing text fast fields.
  const TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }

  // Where searches over this index run their per-segment work; the
  // single-thread form unless a pool is set here.
  void set_executor(Executor executor) { executor_ = std::move(executor); }
  void set_tokenizers(TokenizerManager m) { tokenizers_ = std::move(m); }
  void set_fast_field_tokenizers(TokenizerManager m) { fast_field_tokenizers_ = std::move(m); }

 private:
  Index(std::unique_ptr<ManagedDirectory> directory, Schema schema, IndexSettings settings,
        SegmentMetaInventory inventory);

  std::unique_ptr<ManagedDirectory> directory_;
  Schema schema_;
  IndexSettings settings_;
  Executor executor_ = Executor::single_thread();
  TokenizerManager tokenizers_ = TokenizerManager::default_manager();
  TokenizerManager fast_field_tokenizers_ = TokenizerManager::default_manager();
  SegmentMetaInventory inventory_;
};

// Creates new indexes.
class IndexBuilder {
 public:
  // No schema, two default registries, the default settings.
  IndexBuilder();

  IndexBuilder& schema(Schema schema);
  IndexBuilder& settings(IndexSettings settings);
  IndexBuilder& tokenizers(TokenizerManager m);
  IndexBuilder& fast_field_tokenizers(TokenizerManager m);

  // The schema, or IndexBuilderMissingArgument "schema".
  Result<Schema> get_expect_schema() const;

  // A new index in a new in-memory directory.
  Result<Index> create_in_ram() const;
  // A new index in `directory`. A directory that already holds meta.json is
  // refused with IndexAlreadyExists and left untouched; a failed existence
  // check is an OpenReadError.
  Result<Index> create(std::unique_ptr<Directory> directory) const;

 private:
  Result<Index> create_on(std::unique_ptr<Directory> directory) const;

  std::optional<Schema> schema_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  IndexSettings settings_;
};

}  // namespace zelkor::quarlen
