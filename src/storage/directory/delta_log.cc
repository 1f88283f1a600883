/*
 * Encodes, decodes, names and finds the per-generation directory logs of three families: identity,
 * replica and placement. One frame serves them all: a header, fixed-width records and a closing
 * checksum, with small put and read functions supplying the record layout. Loading lists a
 * directory, parses generations out of the file names, skips those above the caller's current
 * generation and decodes the rest; the orphan functions look at the skipped ones instead.
 * DirectoryLogCounters keeps, per family, the last recorded generation and a chained checksum of
 * the recorded generations, which must be advanced in publication order.
 */
#include "storage/directory/delta_log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>


namespace zelkor::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentityMagic = "ZLID";
constexpr std::string_view kReplicaMagic = "ZLRP";
constexpr std::string_view kPlacementMagic = "ZLPL";

FormatError corrupt_log(std::string m) { return FormatError::corrupt(std::move(m)); }

// Writes 4 + 2 + 8 + 4 = 18 bytes, the same fields in the same order as decode_log reads them. The
// count field is 32 bits wide, so the number of records has to fit in it.
void put_header(Bytes& out, std::string_view magic, uint64_t generation, size_t count) {
  out.append(magic);
  common::put_u16_le(out, kDirectoryLogVersion);
  common::put_u64_le(out, generation);
  common::put_u32_le(out, static_cast<uint32_t>(count));
}

// Shared by the three encode() methods. `put` must append exactly `record_bytes` bytes per record,
// because decode_log uses that width to judge whether a record count is plausible.
template <class Rec, class PutFn>
Bytes encode_log(std::string_view magic, uint64_t generation, const std::vector<Rec>& records,
                 size_t record_bytes, PutFn put) {
  Bytes out;
  out.reserve(kDirectoryLogOverheadBytes + record_bytes * records.size());
  put_header(out, magic, generation, records.size());
  for (const Rec& r : records) put(out, r);
  // The checksum is computed over header and records before its own 8 bytes are appended, so
  // decoding has to leave those last 8 bytes out.
  common::put_u64_le(out, checksum64(out));
  return out;
}

// Carries no version, since decode_log accepts a single one and the callers fill it in.
template <class Rec>
struct DecodedLog {
  uint64_t generation = 0;
  std::vector<Rec> records;
};

// `words` is "identity log" and so on; `read` reads one record.
template <class Rec, class ReadFn>
Result<DecodedLog<Rec>> decode_log(BytesView bytes, std::string_view magic, std::string_view words,
                                   size_t record_bytes, ReadFn read) {
  Cursor c(bytes);
  BytesView m = ZK_TRY(c.take(4));
  // Magic and version are judged before the rest because the meaning of the later bytes depends on
  // them. A damaged magic is therefore reported as such, not as a checksum mismatch.
  if (m != magic) return common::fail(corrupt_log(fmt::format("{} bad magic", words)));
  uint16_t version = ZK_TRY(c.u16());
  if (version != kDirectoryLogVersion) {
    return common::fail(FormatError::unsupported(fmt::format(
        "{} format version {} (this build: {})", words, version, kDirectoryLogVersion)));
  }
  DecodedLog<Rec> log;
  log.generation = ZK_TRY(c.u64());
  uint32_t n = ZK_TRY(c.u32());
  // Checked before reserving, so a damaged count cannot demand memory.
  const size_t remain = bytes.size() - kDirectoryLogHeaderBytes;
  // Dividing avoids multiplying an untested count. The remainder still includes the 8 checksum
  // bytes: two 24-byte records leave 56, and 56 / 24 = 2 accepts a count of 2 and refuses 3. A
  // count of 1 with just 24 bytes left passes here and fails later, when the checksum is read.
  if (remain / record_bytes < n) {
    return common::fail(
        corrupt_log(fmt::format("{} record_count {} cannot fit in {} remaining bytes", words, n, remain)));
  }
  log.records.reserve(n);
  for (uint32_t i = 0; i < n; ++i) log.records.push_back(ZK_TRY(read(c)));
  uint64_t stored = ZK_TRY(c.u64());
  // Must come before the checksum test: once the cursor is at the end, the value just read is
  // known to be the last 8 bytes, which is what the subtraction below relies on.
  if (!c.at_end()) return common::fail(corrupt_log(fmt::format("{} trailing bytes", words)));
  if (checksum64(bytes.substr(0, bytes.size() - 8)) != stored) {
    return common::fail(corrupt_log(fmt::format("{} checksum mismatch", words)));
  }
  return log;
}

std::string_view family_words(LogFamily f) {
  switch (f) {
    case LogFamily::Identity: return "identity log";
    case LogFamily::Replica: return "replica log";
    case LogFamily::Placement: return "placement log";
  }
  return "";
}

// Returns the decoded logs in the order of logs_among. The first unreadable or undecodable file
// fails the whole load; gaps between generations are not noticed here.
template <class Log>
Result<std::vector<Log>> load_logs(const fs::path& dir, uint64_t current_generation, LogFamily f) {
  auto names = list_directory_names(dir);
  if (!names) {
    return common::fail(FormatError::io(fmt::format("read {}s in {}: {}", family_words(f),
                                                    dir.string(), names.error())));
  }
  std::vector<Log> out;
  for (const auto& [g, file] : logs_among(*names, f)) {
    // Skipped before the file is opened, so a damaged log above the current generation cannot fail
    // the load.
    if (g > current_generation) continue;
    // Messages use the canonical name; the file read is the one listed
    // (IDENTITY-7.log names generation 7 as well).
    const std::string name = log_file_name(f, g);
    // Grows with the store: only the kind of file is checked.
    auto bytes = read_own_file(dir / file, kNoReadLimit);
    if (!bytes) {
      return common::fail(FormatError::io(fmt::format("read {}: {}", name, bytes.error().text())));
    }
    // Decoding errors are the decoder's texts, unchanged: callers match them.
    auto log = ZK_TRY(Log::decode(*bytes));
    // Catches a file stored under another generation's name: a log encoded for generation 5 but
    // named IDENTITY-000007.log has a valid checksum and is refused only here.
    if (log.generation != g) {
      return common::fail(corrupt_log(fmt::format("{} carries generation {}", name, log.generation)));
    }
    out.push_back(std::move(log));
  }
  return out;
}

// A directory that cannot be listed gives the same empty result as one without orphans.
std::vector<uint64_t> orphans(const fs::path& dir, uint64_t current_generation, LogFamily f) {
  auto names = list_directory_names(dir);
  if (!names) return {};
  std::vector<uint64_t> out;
  for (const auto& [g, _] : logs_among(*names, f)) {
    if (g > current_generation) out.push_back(g);
  }
  return out;
}

}  // namespace

// Names that do not parse for this family are dropped silently. Sorting makes the result
// independent of listing order. Two spellings of one generation, such as IDENTITY-7.log and
// IDENTITY-000007.log, both stay in the list.
std::vector<LogFile> logs_among(const std::vector<std::string>& names, LogFamily f) {
  std::vector<LogFile> out;
  const std::string prefix = family_prefix(f);
  for (const auto& n : names) {
    if (auto g = parse_generation_name(n, prefix, ".log")) out.push_back({*g, n});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The error is plain text so that each caller can wrap it in its own message.
common::Result<std::vector<std::string>, std::string> list_directory_names(const fs::path& dir) {
  auto entries = file_system().list(dir);
  if (!entries) return common::fail(entries.error().text());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

// The object id goes out as raw bytes with no endian conversion, followed by the logical id: 16 +
// 8 = 24 bytes.
void put_identity_record(Bytes& out, const IdentityRecord& r) {
  out.append(reinterpret_cast<const char*>(r.object.bytes.data()), r.object.bytes.size());
  common::put_u64_le(out, r.logical.value);
}

void put_replica_record(Bytes& out, const ReplicaRecord& r) {
  common::put_u64_le(out, r.logical.value);
  common::put_u64_le(out, r.node.value);
  common::put_u64_le(out, r.replica.value);
}

// Each record takes 8 + 1 + 16 + 8 = 33 bytes whatever its kind, which keeps the record count
// checkable against the file size.
void put_placement_record(Bytes& out, const PlacementRecord& r) {
  common::put_u64_le(out, r.replica.value);
  const Placement& p = r.placement;
  common::put_u8(out, static_cast<uint8_t>(p.kind()));
  if (p.kind() == Placement::Kind::InSegment) {
    common::put_u64_le(out, p.location().segment);
    common::put_u32_le(out, p.location().block);
    common::put_u32_le(out, p.location().entry);
  } else {
    // Zeros stand in for segment, block and entry (8 + 4 + 4 bytes), so the generation sits at the
    // same offset for every kind.
    out.append(16, '\0');
  }
  common::put_u64_le(out, p.generation());
}

Result<IdentityRecord> read_identity_record(Cursor& c) {
  BytesView raw = ZK_TRY(c.take(16));
  IdentityRecord r;
  std::copy(raw.begin(), raw.end(), r.object.bytes.begin());
  r.logical.value = ZK_TRY(c.u64());
  return r;
}

Result<ReplicaRecord> read_replica_record(Cursor& c) {
  ReplicaRecord r;
  r.logical.value = ZK_TRY(c.u64());
  r.node.value = ZK_TRY(c.u64());
  r.replica.value = ZK_TRY(c.u64());
  return r;
}

// The prefix goes in front of the tag error, letting another file format that shares this record
// layout word the message its own way; the placement log passes an empty one.
Result<PlacementRecord> read_placement_record(Cursor& c, std::string_view tag_error_prefix) {
  ReplicaId replica{ZK_TRY(c.u64())};
  uint8_t tag = ZK_TRY(c.u8());
  // Tested before the cast below, so the switch sees only tags 1 to 3.
  if (tag < 1 || tag > 3) {
    return common::fail(FormatError::unsupported(
        fmt::format("{}placement variant byte {}", tag_error_prefix, tag)));
  }
  // The location is read for every kind to move the cursor past its 16 bytes. For Unlocated and
  // Dropped the values are discarded, not checked for zero.
  SegmentLocation loc;
  loc.segment = ZK_TRY(c.u64());
  loc.block = ZK_TRY(c.u32());
  loc.entry = ZK_TRY(c.u32());
  uint64_t generation = ZK_TRY(c.u64());
  switch (static_cast<Placement::Kind>(tag)) {
    case Placement::Kind::Unlocated: return PlacementRecord{replica, Placement::unlocated(generation)};
    case Placement::Kind::InSegment:
      return PlacementRecord{replica, Placement::in_segment(loc, generation)};
    // Leaves the switch for the final return, so the function ends in a return on every path.
    case Placement::Kind::Dropped: break;
  }
  return PlacementRecord{replica, Placement::dropped(generation)};
}

// The header gets kDirectoryLogVersion, not the struct's own version field.
Bytes IdentityLog::encode() const {
  return encode_log(kIdentityMagic, generation, records, kIdentityRecordBytes, put_identity_record);
}

Result<IdentityLog> IdentityLog::decode(BytesView bytes) {
  auto d = ZK_TRY(decode_log<IdentityRecord>(bytes, kIdentityMagic, "identity log",
                                             kIdentityRecordBytes, read_identity_record));
  return IdentityLog{kDirectoryLogVersion, d.generation, std::move(d.records)};
}

Bytes ReplicaLog::encode() const {
  return encode_log(kReplicaMagic, generation, records, kReplicaRecordBytes, put_replica_record);
}

Result<ReplicaLog> ReplicaLog::decode(BytesView bytes) {
  auto d = ZK_TRY(decode_log<ReplicaRecord>(bytes, kReplicaMagic, "replica log",
                                            kReplicaRecordBytes, read_replica_record));
  return ReplicaLog{kDirectoryLogVersion, d.generation, std::move(d.records)};
}

Bytes PlacementLog::encode() const {
  return encode_log(kPlacementMagic, generation, records, kPlacementRecordBytes,
                    put_placement_record);
}

Result<PlacementLog> PlacementLog::decode(BytesView bytes) {
  auto d = ZK_TRY(decode_log<PlacementRecord>(
      bytes, kPlacementMagic, "placement log", kPlacementRecordBytes,
      [](Cursor& c) { return read_placement_record(c, ""); }));
  return PlacementLog{kDirectoryLogVersion, d.generation, std::move(d.records)};
}

// The log is encoded completely in memory before publishing. The overload below does the same for
// a name inside a directory held open.
Status PlacementLog::publish_staged(const fs::path& target, const PlacementLog& log,
                                    std::optional<std::string_view> stage) {
  return publish_atomic_staged(target, log.encode(), stage);
}

Status PlacementLog::publish_staged(const DirectoryHandle& dir, std::string_view name, const PlacementLog& log,
                                    std::optional<std::string_view> stage) {
  return publish_atomic_staged(dir, name, log.encode(), stage);
}

// These words form the file names and, through family_prefix, are what the parsers match, so
// changing one would stop existing logs from being found.
std::string_view family_name(LogFamily f) {
  switch (f) {
    case LogFamily::Identity: return "IDENTITY";
    case LogFamily::Replica: return "REPLICA";
    case LogFamily::Placement: return "PLACEMENT";
  }
  return "";
}

std::string family_prefix(LogFamily f) { return fmt::format("{}-", family_name(f)); }

// Six digits is a minimum width: 7 gives IDENTITY-000007.log and 1234567 gives
// IDENTITY-1234567.log. Text order of names is thus not generation order, and generations should
// be compared as numbers.
std::string log_file_name(LogFamily f, uint64_t generation) {
  return fmt::format("{}-{:06}.log", family_name(f), generation);
}

fs::path log_path(const fs::path& dir, LogFamily f, uint64_t generation) {
  return dir / log_file_name(f, generation);
}

fs::path placement_log_path(const fs::path& dir, uint64_t generation) {
  return log_path(dir, LogFamily::Placement, generation);
}

// Accepts any digit width and one leading plus: with prefix "PLACEMENT-" and suffix ".log", both
// PLACEMENT-000012.log and PLACEMENT-+12.log give 12.
std::optional<uint64_t> parse_generation_name(std::string_view name, std::string_view prefix,
                                              std::string_view suffix) {
  // The length test comes first so that prefix and suffix cannot overlap in a short name, which
  // would make the length subtraction below wrap around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view num = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  for (char ch : num) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  // Digits alone do not guarantee a value: 18446744073709551616 is one past the 64-bit range and
  // gives nullopt instead of a wrapped number.
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> log_generation(std::string_view name, std::string_view prefix) {
  return parse_generation_name(name, prefix, ".log");
}

std::optional<uint64_t> placement_log_generation(std::string_view name) {
  return parse_generation_name(name, "PLACEMENT-", ".log");
}

// The three prefixes differ, so at most one family matches and the order of trying them does not
// matter.
std::optional<std::pair<LogFamily, uint64_t>> any_log_generation(std::string_view name) {
  for (LogFamily f : {LogFamily::Identity, LogFamily::Replica, LogFamily::Placement}) {
    if (auto g = parse_generation_name(name, family_prefix(f), ".log")) return std::pair{f, *g};
  }
  return std::nullopt;
}

Result<std::vector<IdentityLog>> load_identity_logs(const fs::path& dir, uint64_t current_generation) {
  return load_logs<IdentityLog>(dir, current_generation, LogFamily::Identity);
}

Result<std::vector<ReplicaLog>> load_replica_logs(const fs::path& dir, uint64_t current_generation) {
  return load_logs<ReplicaLog>(dir, current_generation, LogFamily::Replica);
}

Result<std::vector<PlacementLog>> load_placement_logs(const fs::path& dir,
                                                      uint64_t current_generation) {
  return load_logs<PlacementLog>(dir, current_generation, LogFamily::Placement);
}

// Any prefix other than the two tested here is treated as the identity family.
std::vector<uint64_t> orphan_logs(const fs::path& dir, uint64_t current_generation,
                                  std::string_view prefix) {
  if (prefix == "REPLICA-") return orphans(dir, current_generation, LogFamily::Replica);
  if (prefix == "PLACEMENT-") return orphans(dir, current_generation, LogFamily::Placement);
  return orphans(dir, current_generation, LogFamily::Identity);
}

std::vector<uint64_t> orphan_placement_logs(const fs::path& dir, uint64_t current_generation) {
  return orphans(dir, current_generation, LogFamily::Placement);
}

// Gives the highest generation held inside the placement records, not the one in the file name:
// with current generation 5, a PLACEMENT-000006.log whose records carry 40 and 42 yields 42. The
// result is 0 when there are no orphans or the directory cannot be listed.
uint64_t orphan_placement_max_generation(const fs::path& dir, uint64_t current_generation) {
  uint64_t max_generation = 0;
  auto names = list_directory_names(dir);
  if (!names) return 0;
  for (const auto& [g, file] : logs_among(*names, LogFamily::Placement)) {
    if (g <= current_generation) continue;
    // Grows with the store: only the kind of file is checked.
    auto bytes = read_own_file(dir / file, kNoReadLimit);
    if (!bytes) {
      std::fprintf(stderr,
                   "zelkor-v2: orphan PLACEMENT-%06llu.log unreadable (%s); allocator cannot see "
                   "its generations\n",
                   static_cast<unsigned long long>(g), bytes.error().text().c_str());
      // One bad orphan is reported and passed over, so the maximum covers just the logs that could
      // be decoded.
      continue;
    }
    auto log = PlacementLog::decode(*bytes);
    if (!log) {
      std::fprintf(stderr,
                   "zelkor-v2: orphan PLACEMENT-%06llu.log not decodable (%s); allocator cannot "
                   "see its generations\n",
                   static_cast<unsigned long long>(g), log.error().display().c_str());
      continue;
    }
    for (const auto& r : log->records) {
      max_generation = std::max(max_generation, r.placement.generation());
    }
  }
  return max_generation;
}

uint64_t DirectoryLogCounters::floor(LogFamily f) const {
  switch (f) {
    case LogFamily::Identity: return identity_floor;
    case LogFamily::Replica: return replica_floor;
    case LogFamily::Placement: return placement_floor;
  }
  return 0;
}

uint64_t DirectoryLogCounters::chain(LogFamily f) const {
  switch (f) {
    case LogFamily::Identity: return identity_chain;
    case LogFamily::Replica: return replica_chain;
    case LogFamily::Placement: return placement_chain;
  }
  return 0;
}

void DirectoryLogCounters::record_publication(LogFamily f, uint64_t generation) {
  // A flush retried at the same generation replaces that log; the chain
  // covers each published file once, as the coverage check at open counts.
  if (floor(f) == generation && generation != 0) return;
  switch (f) {
    case LogFamily::Identity:
      identity_floor = generation;
      identity_chain = advance_chain(identity_chain, generation);
      break;
    case LogFamily::Replica:
      replica_floor = generation;
      replica_chain = advance_chain(replica_chain, generation);
      break;
    case LogFamily::Placement:
      placement_floor = generation;
      placement_chain = advance_chain(placement_chain, generation);
      break;
  }
}

// Hashes 16 bytes, the old chain and then the generation, so the result depends on which
// generations were recorded and in what order, not on log contents. Anything that recomputes a
// stored chain must use this exact byte layout.
uint64_t advance_chain(uint64_t chain, uint64_t generation) {
  Bytes b;
  common::put_u64_le(b, chain);
  common::put_u64_le(b, generation);
  return checksum64(b);
}

}  // namespace zelkor::storage
