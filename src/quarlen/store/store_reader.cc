/*
 * Opens a doc store body and serves records out of its compressed blocks. Opening works from the
 * end: the footer names the compressor and gives the offset that splits the rest into data section
 * and skip index. A lookup goes from document number to checkpoint, then to a decompressed block
 * through the optional cache, then to a slice of that block. The raw iterator instead walks the
 * bottom layer's checkpoints in order and holds one block at a time.
 */
#include "quarlen/store/store_reader.h"

#include <fmt/format.h>

#include "quarlen/store/block.h"
#include "quarlen/store/doc_store_footer.h"

namespace zelkor::quarlen::store {

std::optional<SharedBytes> BlockCache::get(uint64_t byte_start) {
  std::lock_guard lock(mu_);
  auto it = index_.find(byte_start);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the list node without copying it, so the iterator stored in index_ stays
  // valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void BlockCache::put(uint64_t byte_start, SharedBytes block) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(byte_start); it != index_.end()) {
    it->second->second = std::move(block);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  // Capacity must be at least 1, since with 0 the first insertion would call back() on an empty
  // list; open creates a cache only for a positive count. The index entry goes first because its
  // key is read from the node that pop_back destroys.
  if (lru_.size() >= capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(byte_start, std::move(block));
  index_[byte_start] = lru_.begin();
}

IoResult<StoreReader> StoreReader::open(const FileSlice& body, size_t cache_num_blocks) {
  if (body.len() < DocStoreFooter::kSizeInBytes) {
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).", body.len()));
  }
  auto [rest, footer_slice] = ZK_TRY(body.split_from_end(DocStoreFooter::kSizeInBytes));
  const SharedBytes footer_bytes = ZK_TRY(footer_slice.read_all_bytes());
  const DocStoreFooter footer = ZK_TRY(DocStoreFooter::deserialize(footer_bytes.as_span()));
  const auto compressor = compressor_from_id(footer.compressor_id);
  if (!compressor) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("unknown compressor id {}", footer.compressor_id));
  }
  if (footer.skip_index_offset > rest.len()) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("doc store skip index offset {} is past the body of {} bytes",
                                                         footer.skip_index_offset, rest.len()));
  }
  auto [data, skip_slice] = ZK_TRY(rest.split(footer.skip_index_offset));
  const SharedBytes skip_bytes = ZK_TRY(skip_slice.read_all_bytes());
  StoreReader r;
  r.skip_index_ = std::make_shared<const SkipIndex>(ZK_TRY(SkipIndex::open(skip_bytes)));
  r.decompressor_ = *compressor;
  r.data_ = std::move(data);
  if (cache_num_blocks > 0) r.cache_ = std::make_shared<BlockCache>(cache_num_blocks);
  r.counters_ = std::make_shared<Counters>();
  r.space_usage_ = {r.data_.len(), skip_bytes.len()};
  r.doc_store_version_ = footer.doc_store_version;
  return r;
}

IoResult<SharedBytes> StoreReader::read_block(const Checkpoint& cp) const {
  if (cache_) {
    if (auto hit = cache_->get(cp.byte_start)) {
      counters_->hits.fetch_add(1, std::memory_order_relaxed);
      return *std::move(hit);
    }
  }
  // Counted before the read and also without a cache, so failed reads are misses too.
  counters_->misses.fetch_add(1, std::memory_order_relaxed);
  if (cp.byte_end < cp.byte_start || cp.byte_end > data_.len()) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("doc store block {} leaves the data section of {} bytes",
                                                         cp.debug(), data_.len()));
  }
  const SharedBytes stored = ZK_TRY(data_.read_bytes_slice({cp.byte_start, cp.byte_end}));
  SharedBytes block = ZK_TRY(decompress_block(decompressor_, stored));
  // Threads that miss the same block at once may each decompress it; the later put then replaces
  // the earlier entry.
  if (cache_) cache_->put(cp.byte_start, block);
  return block;
}

Result<SharedBytes> StoreReader::get_document_bytes(uint32_t doc) const {
  const auto cp = skip_index_->seek(doc);
  if (!cp) return std::unexpected(QuarlenError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc)));
  const SharedBytes block = ZK_TRY(read_block(*cp));
  // Records are numbered from 0 within a block: document 12 in a block starting at document 10 is
  // record 2.
  const ByteRange range = ZK_TRY(block_read_index(block.as_span(), doc - cp->doc_start));
  return ZK_TRY(block.slice(range));
}

StoreReader::RawDocIter::RawDocIter(const StoreReader* reader, const ReadOnlyBitSet* alive)
    : reader_(reader), alive_(alive), checkpoints_(reader->block_checkpoints()) {
  // A separate cursor runs through the whole bottom layer just to learn where its last span ends,
  // which bounds the iteration; checkpoints_ stays at the beginning for the real walk.
  LayerCursor all = reader->block_checkpoints();
  while (auto cp = all.next()) last_doc_ = cp->doc_end;
  current_ = checkpoints_.next();
  read_current_block();
}

void StoreReader::RawDocIter::read_current_block() {
  block_.reset();
  // A read failure is kept in block_ rather than reported here; next() then returns it for each
  // alive document of the block.
  if (current_) block_ = reader_->read_block(*current_);
}

std::optional<Result<SharedBytes>> StoreReader::RawDocIter::next() {
  for (; doc_ < last_doc_; ++doc_, ++pos_in_block_) {
    // This comes before the alive test so that the position restarts at a block boundary even when
    // the block's first document is deleted. A block is therefore read even if none of its
    // documents is alive.
    if (current_ && doc_ >= current_->doc_end) {
      current_ = checkpoints_.next();
      read_current_block();
      pos_in_block_ = 0;
    }
    if (alive_ != nullptr && !alive_->contains(doc_)) {
      // Nothing at or past the bitset's end is alive: a lying checkpoint's
      // billions of documents are not walked one by one.
      if (doc_ >= alive_->max_value()) {
        doc_ = last_doc_;
        return std::nullopt;
      }
      continue;
    }
    // Both counters advance before any of the returns below, so an error uses up just this
    // document and the next call goes on with the following one.
    const uint32_t pos = pos_in_block_;
    ++doc_;
    ++pos_in_block_;
    if (!current_) {
      return Result<SharedBytes>(std::unexpected(QuarlenError::data_corruption(
          "the current checkpoint in the doc store iterator is none, this should never happen")));
    }
    if (!*block_) {
      return Result<SharedBytes>(
          std::unexpected(QuarlenError(IoError(block_->error().kind(), "error when reading block in doc store"))));
    }
    const SharedBytes& block = **block_;
    auto range = block_read_index(block.as_span(), pos);
    if (!range) return Result<SharedBytes>(std::unexpected(std::move(range).error()));
    auto record = block.slice(*range);
    if (!record) return Result<SharedBytes>(std::unexpected(QuarlenError(std::move(record).error())));
    return Result<SharedBytes>(*std::move(record));
  }
  return std::nullopt;
}

}  // namespace zelkor::quarlen::store
