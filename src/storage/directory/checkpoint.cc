/*
 * Writes, reads and prunes checkpoints of the directory's identity, replica and placement maps,
 * and checks the delta logs that follow them. A state is copied into sorted records, streamed
 * through a hashing buffer to a sink and published atomically; decoding reverses this and ends
 * with the checksum. On loading, the newest checkpoint not past the current generation is chosen.
 * The coverage check then folds later log generations into the checkpoint's chains and compares
 * the results with the manifest's. Pruning deletes the logs a checkpoint replaces, so that
 * checkpoint must be in place first.
 */
#include "storage/directory/checkpoint.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>

namespace zelkor::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCheckpointMagic = "ZLCK";
constexpr size_t kStreamChunkBytes = 64 * 1024;

FormatError corrupt(std::string m) { return FormatError::corrupt(std::move(m)); }

// Buffers small pieces into chunks for the sink and digests everything sent.
class StreamWriter {
 public:
  explicit StreamWriter(const DirectoryCheckpoint::Sink& sink) : sink_(sink) {
    // A buffer just short of the chunk size still takes one more record, up to the size of a
    // placement record, without reallocating.
    buf_.reserve(kStreamChunkBytes + kPlacementRecordBytes);
  }
  Bytes& buffer() { return buf_; }
  Status maybe_flush() { return buf_.size() >= kStreamChunkBytes ? flush() : Status{}; }
  // Bytes are hashed before they reach the sink. After a sink error they are already part of the
  // digest, so the stream has to be abandoned, not resumed. The buffer object stays the same, so
  // references from buffer() survive a flush.
  Status flush() {
    if (buf_.empty()) return {};
    hash_.update(buf_);
    ZK_CHECK(sink_(buf_));
    buf_.clear();
    return {};
  }
  Status finish() {
    // The tail must be flushed first, or the digest would miss it. The checksum then goes straight
    // to the sink, outside the hash.
    ZK_CHECK(flush());
    common::Digest d = hash_.finish();
    // checksum64 is the first 8 digest bytes, stored as they are.
    buf_.assign(reinterpret_cast<const char*>(d.data()), 8);
    ZK_CHECK(sink_(buf_));
    buf_.clear();
    return {};
  }

 private:
  const DirectoryCheckpoint::Sink& sink_;
  common::Sha256 hash_;
  Bytes buf_;
};

// Writes a 32-bit count and then the records. The buffer is checked after each whole record, so a
// record is never split between two pieces, and a piece may run slightly over 64 KiB.
template <class Rec, class PutFn>
Status stream_records(StreamWriter& w, const std::vector<Rec>& records, PutFn put) {
  common::put_u32_le(w.buffer(), static_cast<uint32_t>(records.size()));
  for (const Rec& r : records) {
    put(w.buffer(), r);
    ZK_CHECK(w.maybe_flush());
  }
  return {};
}

template <class Rec, class ReadFn>
Result<std::vector<Rec>> read_counted(Cursor& c, std::string_view what, size_t record_bytes,
                                      ReadFn read) {
  uint32_t n = ZK_TRY(c.u32());
  const size_t remain = c.remaining();
  // Checked before reserving, so a damaged count cannot demand memory.
  if (remain / record_bytes < n) {
    return common::fail(corrupt(
        fmt::format("checkpoint {} {} cannot fit in {} remaining bytes", what, n, remain)));
  }
  std::vector<Rec> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(ZK_TRY(read(c)));
  return out;
}

}  // namespace

uint64_t CheckpointTrailer::chain(LogFamily f) const {
  switch (f) {
    case LogFamily::Identity: return identity_chain;
    case LogFamily::Replica: return replica_chain;
    case LogFamily::Placement: return placement_chain;
  }
  // Reached only for a value outside the three enumerators.
  return 0;
}

// Each list is sorted by its map key, so the encoded bytes depend on the state and not on the
// order in which a map happens to iterate.
DirectoryCheckpoint DirectoryCheckpoint::from_state(uint64_t generation,
                                                    const IdentityMap& identities,
                                                    const ReplicaMap& replicas,
                                                    const PlacementMap& placements,
                                                    const CheckpointTrailer& trailer) {
  DirectoryCheckpoint ck;
  ck.generation = generation;
  ck.trailer = trailer;
  ck.identities.reserve(identities.size());
  for (const auto& [o, l] : identities) ck.identities.push_back({o, l});
  std::sort(ck.identities.begin(), ck.identities.end(),
            [](const auto& a, const auto& b) { return a.object < b.object; });
  ck.replicas.reserve(replicas.size());
  // The map holds no node, so every record gets kLocalNode.
  for (const auto& [l, r] : replicas) ck.replicas.push_back({l, kLocalNode, r});
  std::sort(ck.replicas.begin(), ck.replicas.end(),
            [](const auto& a, const auto& b) { return a.logical < b.logical; });
  ck.placements.reserve(placements.size());
  for (const auto& [r, p] : placements) ck.placements.push_back({r, p});
  std::sort(ck.placements.begin(), ck.placements.end(),
            [](const auto& a, const auto& b) { return a.replica < b.replica; });
  return ck;
}

// The layout is magic, version, generation, three counted sections, six trailer numbers and the
// checksum. Without records that is 4 + 2 + 8 + 3 * 4 + 6 * 8 + 8 = 82 bytes. decode reads the
// same order, so a change here needs the same change there.
Status DirectoryCheckpoint::write_streamed(const Sink& sink) const {
  StreamWriter w(sink);
  Bytes& b = w.buffer();
  b.append(kCheckpointMagic);
  common::put_u16_le(b, version);
  common::put_u64_le(b, generation);
  ZK_CHECK(stream_records(w, identities, put_identity_record));
  ZK_CHECK(stream_records(w, replicas, put_replica_record));
  ZK_CHECK(stream_records(w, placements, put_placement_record));
  for (uint64_t v : {trailer.next_logical_id, trailer.next_replica_id,
                     trailer.next_placement_generation, trailer.identity_chain,
                     trailer.replica_chain, trailer.placement_chain}) {
    common::put_u64_le(b, v);
  }
  return w.finish();
}

Bytes DirectoryCheckpoint::encode() const {
  Bytes out;
  // Sized for the whole output up front, so appending the pieces need not regrow the string.
  out.reserve(kEmptyCheckpointBytes + kIdentityRecordBytes * identities.size() +
              kReplicaRecordBytes * replicas.size() + kPlacementRecordBytes * placements.size());
  // Appending to memory cannot fail.
  (void)write_streamed([&](BytesView piece) -> Status {
    out.append(piece);
    return {};
  });
  return out;
}

Status DirectoryCheckpoint::publish_staged_streamed(const fs::path& target,
                                                    const DirectoryCheckpoint& checkpoint,
                                                    std::optional<std::string_view> stage) {
  // The checkpoint is streamed while the file is being written, so it is never held in memory as
  // one encoded string. A failed write comes back through write_streamed to the publisher as the
  // callback's status.
  return publish_atomic_writer_staged(target, stage, [&](PublishSink& sink) {
    return checkpoint.write_streamed([&](BytesView piece) { return sink.write(piece); });
  });
}

Status DirectoryCheckpoint::publish_staged_streamed(const DirectoryHandle& dir, std::string_view name,
                                                    const DirectoryCheckpoint& checkpoint,
                                                    std::optional<std::string_view> stage) {
  return publish_atomic_writer_staged(dir, name, stage, [&](PublishSink& sink) {
    return checkpoint.write_streamed([&](BytesView piece) { return sink.write(piece); });
  });
}

// Structure is checked while parsing and the checksum last, so a damaged file may be reported by
// its first structural error and not as a checksum mismatch. Until that last check the fields are
// unverified, which is why read_counted bounds its counts.
Result<DirectoryCheckpoint> DirectoryCheckpoint::decode(BytesView bytes) {
  Cursor c(bytes);
  BytesView magic = ZK_TRY(c.take(4));
  if (magic != kCheckpointMagic) return common::fail(corrupt("checkpoint bad magic"));
  DirectoryCheckpoint ck;
  ck.version = ZK_TRY(c.u16());
  // Tested before the rest is parsed, since the layout that follows is that of this version.
  // Another version is reported as unsupported, not as corrupt.
  if (ck.version != kCheckpointVersion) {
    return common::fail(FormatError::unsupported(fmt::format(
        "checkpoint format version {} (this build: {})", ck.version, kCheckpointVersion)));
  }
  ck.generation = ZK_TRY(c.u64());
  ck.identities = ZK_TRY(read_counted<IdentityRecord>(c, "identity_count", kIdentityRecordBytes,
                                                      read_identity_record));
  ck.replicas = ZK_TRY(read_counted<ReplicaRecord>(c, "replica_count", kReplicaRecordBytes,
                                                   read_replica_record));
  ck.placements = ZK_TRY(read_counted<PlacementRecord>(
      c, "placement_count", kPlacementRecordBytes,
      [](Cursor& cur) { return read_placement_record(cur, "checkpoint "); }));
  ck.trailer.next_logical_id = ZK_TRY(c.u64());
  ck.trailer.next_replica_id = ZK_TRY(c.u64());
  ck.trailer.next_placement_generation = ZK_TRY(c.u64());
  ck.trailer.identity_chain = ZK_TRY(c.u64());
  ck.trailer.replica_chain = ZK_TRY(c.u64());
  ck.trailer.placement_chain = ZK_TRY(c.u64());
  uint64_t stored = ZK_TRY(c.u64());
  // Being at the end means that the value just read is the last 8 bytes, so the checksum below
  // covers exactly what precedes it. Having read it also ensures that size() - 8 cannot wrap.
  if (!c.at_end()) return common::fail(corrupt("checkpoint trailing bytes"));
  if (checksum64(bytes.substr(0, bytes.size() - 8)) != stored) {
    return common::fail(corrupt("checkpoint checksum mismatch"));
  }
  return ck;
}

Result<DirectoryCheckpoint> DirectoryCheckpoint::read(const fs::path& path) {
  // Grows with the store: only the kind of file is checked.
  auto bytes = read_own_file(path, kNoReadLimit);
  if (!bytes) {
    return common::fail(
        FormatError::io(fmt::format("read checkpoint {}: {}", path.string(), bytes.error().text())));
  }
  // Decoding errors are the decoder's texts, unchanged: callers match them.
  return decode(*bytes);
}

Result<DirectoryCheckpoint> DirectoryCheckpoint::read(const DirectoryHandle& dir, std::string_view name) {
  auto bytes = read_own_file(dir, name, kNoReadLimit);
  if (!bytes) {
    return common::fail(FormatError::io(
        fmt::format("read checkpoint {}: {}", (dir.path() / name).string(), bytes.error().text())));
  }
  return decode(*bytes);
}

fs::path checkpoint_path(const fs::path& dir, uint64_t generation) {
  // Six digits is a minimum width: generation 7 gives CHECKPOINT-000007.log, while 1234567 keeps
  // all seven digits.
  return dir / fmt::format("CHECKPOINT-{:06}.log", generation);
}

std::optional<uint64_t> checkpoint_generation(std::string_view name) {
  return parse_generation_name(name, "CHECKPOINT-", ".log");
}

// With checkpoints 5, 8 and 12 and a current generation of 10, 8 is loaded. Having none is an
// empty result, not an error. If the chosen file cannot be read or decoded, the error is returned
// and no older checkpoint is tried.
Result<std::optional<DirectoryCheckpoint>> load_newest(const fs::path& dir,
                                                       uint64_t current_generation) {
  auto names = list_directory_names(dir);
  if (!names) {
    return common::fail(FormatError::io(
        fmt::format("read checkpoints in {}: {}", dir.string(), names.error())));
  }
  std::optional<uint64_t> newest;
  std::string newest_name;  // as listed: CHECKPOINT-7.log names 7 as well
  for (const auto& n : *names) {
    auto g = checkpoint_generation(n);
    // The strict comparison keeps the first name listed when two names give the same generation.
    if (g && *g <= current_generation && (!newest || *g > *newest)) {
      newest = g;
      newest_name = n;
    }
  }
  if (!newest) return std::optional<DirectoryCheckpoint>{};
  DirectoryCheckpoint ck = ZK_TRY(DirectoryCheckpoint::read(dir / newest_name));
  // A file whose content belongs to another generation, for instance after a rename, is refused.
  if (ck.generation != *newest) {
    return common::fail(corrupt(
        fmt::format("CHECKPOINT-{:06}.log carries generation {}", *newest, ck.generation)));
  }
  return std::optional<DirectoryCheckpoint>(std::move(ck));
}

// Starts from the checkpoint's chain and advances it by the generation of each later log. With the
// checkpoint at 4, the manifest at 9 and logs 5 and 7, the chain is advanced by 5, then by 7, and
// must equal the manifest's. Gaps in the numbers are therefore allowed as long as the manifest's
// chain has them too. The chain and the floor test both rely on logs_among returning ascending
// generations.
Status validate_family_coverage(const fs::path& dir, LogFamily family,
                                uint64_t checkpoint_generation, uint64_t manifest_generation,
                                uint64_t checkpoint_chain, uint64_t manifest_chain,
                                uint64_t manifest_floor) {
  const std::string_view fam = family_name(family);
  auto names = list_directory_names(dir);
  if (!names) {
    return common::fail(
        FormatError::io(fmt::format("scan delta logs in {}: {}", dir.string(), names.error())));
  }
  std::vector<LogFile> files;
  for (auto& f : logs_among(*names, family)) {
    // The checkpoint's own generation is excluded because its state already contains that log;
    // logs beyond the manifest are not part of what it vouches for.
    if (f.generation > checkpoint_generation && f.generation <= manifest_generation) {
      files.push_back(std::move(f));
    }
  }
  auto missing = [&](uint64_t g) {
    return common::fail(corrupt(fmt::format(
        "required authoritative delta {}-{:06}.log missing (post-checkpoint coverage broken)", fam,
        g)));
  };
  uint64_t chain = checkpoint_chain;
  for (const auto& [g, file] : files) {
    const fs::path path = dir / file;
    // The padded name serves the messages; the path uses the name as listed, which may be padded
    // differently.
    const std::string name = fmt::format("{}-{:06}.log", fam, g);
    // A log that was listed but has no status by now is reported as missing coverage, not as a
    // read error.
    if (!file_system().status(path)) return missing(g);
    auto bytes = read_own_file(path, kNoReadLimit);
    if (!bytes) {
      return common::fail(
          FormatError::io(fmt::format("read {}: {}", path.string(), bytes.error().text())));
    }
    // Inside the lambda, ZK_TRY returns from the lambda only, so a decoding error ends up in
    // decoded_generation and can be given the file's name below. The whole log is decoded, though
    // only its generation is kept.
    Result<uint64_t> decoded_generation = [&]() -> Result<uint64_t> {
      switch (family) {
        case LogFamily::Identity: return ZK_TRY(IdentityLog::decode(*bytes)).generation;
        case LogFamily::Replica: return ZK_TRY(ReplicaLog::decode(*bytes)).generation;
        case LogFamily::Placement: break;
      }
      return ZK_TRY(PlacementLog::decode(*bytes)).generation;
    }();
    if (!decoded_generation) {
      FormatError e = std::move(decoded_generation).error();
      e.message = fmt::format("{}: {}", name, e.message);
      return common::fail(std::move(e));
    }
    if (*decoded_generation != g) {
      return common::fail(
          corrupt(fmt::format("{} carries generation {}", name, *decoded_generation)));
    }
    chain = advance_chain(chain, g);
  }
  // When the manifest's floor lies past the checkpoint, the newest log in range must be the
  // floor's. With the checkpoint at 4, the floor at 9 and logs 5 and 7, log 9 is reported by name,
  // which the chain comparison below could not do.
  if (manifest_floor > checkpoint_generation &&
      (files.empty() || files.back().generation != manifest_floor)) {
    return missing(manifest_floor);
  }
  // Catches a log lost in the middle, where the newest one is still present.
  if (chain == manifest_chain) return {};
  return common::fail(corrupt(
      fmt::format("post-checkpoint {} delta coverage incomplete (a published log is missing)", fam)));
}

Status validate_delta_coverage(const fs::path& dir,
                               const std::optional<DirectoryCheckpoint>& checkpoint,
                               uint64_t manifest_generation,
                               const DirectoryLogCounters& manifest_counters) {
  // Without a checkpoint, or with one at or past the manifest's generation, no delta range is left
  // to check.
  if (!checkpoint || checkpoint->generation >= manifest_generation) return {};
  for (LogFamily f : {LogFamily::Identity, LogFamily::Replica, LogFamily::Placement}) {
    ZK_CHECK(validate_family_coverage(dir, f, checkpoint->generation, manifest_generation,
                                      checkpoint->trailer.chain(f), manifest_counters.chain(f),
                                      manifest_counters.floor(f)));
  }
  return {};
}

// Adds up the regular log files of every family with a generation above `after`; a log of exactly
// that generation is left out. A file whose status cannot be read counts as nothing and does not
// fail the sum.
Result<uint64_t> directory_log_bytes(const fs::path& dir, uint64_t after) {
  auto names = list_directory_names(dir);
  if (!names) {
    return common::fail(FormatError::io(
        fmt::format("sum directory logs in {}: {}", dir.string(), names.error())));
  }
  uint64_t total = 0;
  for (const auto& n : *names) {
    auto fg = any_log_generation(n);
    if (!fg || fg->second <= after) continue;
    if (auto info = file_system().status(dir / n); info && info->regular) total += info->size;
  }
  return total;
}

Status prune_deltas_before(const DirectoryHandle& dir, uint64_t generation, const PinnedFiles& pinned) {
  auto entries = dir.list();
  if (!entries) {
    return common::fail(FormatError::io(
        fmt::format("prune directory logs in {}: {}", dir.path().string(), entries.error().text())));
  }
  for (const DirEntry& e : *entries) {
    const std::string& n = e.name;
    // Pinned names stay whatever their generation.
    if (pinned.contains(n)) continue;
    bool obsolete = false;
    if (auto fg = any_log_generation(n)) {
      // Logs go up to and including `generation`, but the checkpoint of that generation stays,
      // since it now stands in for them. For 8, logs up to 8 and checkpoints up to 7 are removed,
      // while checkpoint 8 and logs from 9 on remain.
      obsolete = fg->second <= generation;
    } else if (auto g = checkpoint_generation(n)) {
      obsolete = *g < generation;
    }
    if (!obsolete) continue;
    // A file that vanished meanwhile is as good as removed.
    if (auto removed = dir.remove(n); !removed && removed.error().code != ENOENT) {
      // A failed removal is only logged and the loop goes on, so one stubborn file does not keep
      // the others. Of all the steps here, only a failed listing returns an error.
      std::fprintf(stderr, "zelkor-v2: obsolete directory file %s not removed: %s\n",
                   (dir.path() / n).string().c_str(), removed.error().text().c_str());
    }
  }
  return {};
}

}  // namespace zelkor::storage
