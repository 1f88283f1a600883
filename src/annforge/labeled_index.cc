#include "annforge/labeled_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "annforge/payload.h"
#include "common/bytes.h"

namespace zelkor::annforge {

static_assert(std::endian::native == std::endian::little, "index.hnsw is read and written as native floats");

// File "index.hnsw", little-endian, offsets absolute:
//
//   header, 256 bytes
//     0  8  magic "HNSWNDX\0"
//     8  4  u32 format version (1)
//    12  8  u64 node count n
//    20  8  u64 dimension (0 when none)
//    28  8  u64 M
//    36  8  u64 M0
//    44  8  u64 ef_construction
//    52  8  u64 entry point (all bits set when none)
//    60  8  u64 top level
//    68  4  heuristic, extend candidates, keep pruned, prune_strategy (u8 each)
//    72 184 zero
//   vectors        n·dim f32
//   levels         n u32
//   block offsets  n u64 (offset of each node's neighbour block)
//   neighbour blocks, per node, per layer 0..level: u32 k, k × (u32 id, f32 distance)
//   payloads       u64 count, u64 size (0: variable); variable form: count u64
//                  offsets, then the encoded labels; fixed form: count × size bytes
namespace {

constexpr std::array<char, 8> kMagic = {'H', 'N', 'S', 'W', 'N', 'D', 'X', '\0'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 256;
constexpr uint64_t kNoEntry = std::numeric_limits<uint64_t>::max();
// The fewest nodes a thread of a parallel load takes.
constexpr uint64_t kNodesPerPart = 512;

class FileWriter {
 public:
  static constexpr size_t kBuffer = 8192;

  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return common::fail(Error::os(errno));
    buf_.reserve(kBuffer);
    return {};
  }
  uint64_t position() const { return written_ + buf_.size(); }
  Result<void> write(const void* data, size_t n) {
    if (buf_.size() + n <= kBuffer) {
      buf_.append(static_cast<const char*>(data), n);
      return {};
    }
    ZK_CHECK(flush());
    if (n >= kBuffer) return write_all(static_cast<const char*>(data), n);
    buf_.append(static_cast<const char*>(data), n);
    return {};
  }
  Result<void> write(const std::string& s) { return write(s.data(), s.size()); }
  Result<void> flush() {
    ZK_CHECK(write_all(buf_.data(), buf_.size()));
    buf_.clear();
    return {};
  }
  Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return common::fail(Error::os(errno));
    return {};
  }

 private:
  Result<void> write_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::write(fd_, p, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return common::fail(Error::os(errno));
      }
      p += r;
      n -= static_cast<size_t>(r);
      written_ += static_cast<uint64_t>(r);
    }
    return {};
  }

  int fd_ = -1;
  std::string buf_;
  uint64_t written_ = 0;
};

// Sequential reads of a file whose length is known up front, so that every
// count can be checked against the bytes that remain before it is trusted.
class FileReader {
 public:
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Only a regular file, reached without a link: its size is what the
  // counts are checked against, and a FIFO or device would block or never
  // end.
  Result<void> open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) return common::fail(Error::os(errno));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return common::fail(Error::os(errno));
    if (!S_ISREG(st.st_mode))
      return common::fail(Error::invalid_input(fmt::format("{} is not a regular file", path.string())));
    size_ = static_cast<uint64_t>(st.st_size);
    return {};
  }
  uint64_t size() const { return size_; }
  uint64_t position() const { return pos_; }
  int fd() const { return fd_; }
  // Reading goes on from `pos` (at most the size).
  void seek(uint64_t pos) {
    pos_ = file_pos_ = pos;
    buf_.clear();
    buf_pos_ = 0;
  }
  uint64_t remaining() const { return size_ - pos_; }

  Result<void> read(void* dst, uint64_t n) {
    if (n > remaining()) return common::fail(Error::eof());
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (buf_pos_ == buf_.size()) {
        if (n >= kBuffer) {
          // Large runs go straight to their destination.
          ZK_CHECK(read_raw(out, n));
          pos_ += n;
          return {};
        }
        ZK_CHECK(fill());
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - buf_pos_));
      std::memcpy(out, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      out += take;
      n -= take;
      pos_ += take;
    }
    return {};
  }
  // The next n bytes (at most kBuffer) in place, valid until the next
  // read: small records are parsed without a copy or a call per field.
  Result<const char*> view(uint64_t n) {
    if (n > remaining()) return common::fail(Error::eof());
    if (buf_.size() - buf_pos_ < n) ZK_CHECK(refill());
    const char* p = buf_.data() + buf_pos_;
    buf_pos_ += static_cast<size_t>(n);
    pos_ += n;
    return p;
  }
  Result<uint32_t> u32() {
    uint32_t v;
    ZK_CHECK(read(&v, 4));
    return v;
  }
  Result<uint64_t> u64() {
    uint64_t v;
    ZK_CHECK(read(&v, 8));
    return v;
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;

  Result<void> fill() {
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(kBuffer, size_ - file_pos_)));
    buf_pos_ = 0;
    return read_raw(buf_.data(), buf_.size());
  }
  // Keeps the unread tail of the buffer and reads on behind it.
  Result<void> refill() {
    const size_t tail = buf_.size() - buf_pos_;
    std::memmove(buf_.data(), buf_.data() + buf_pos_, tail);
    const size_t more = static_cast<size_t>(std::min<uint64_t>(kBuffer - tail, size_ - file_pos_));
    buf_.resize(tail + more);
    buf_pos_ = 0;
    return read_raw(buf_.data() + tail, more);
  }
  Result<void> read_raw(char* out, uint64_t n) {
    while (n > 0) {
      ssize_t r = ::pread(fd_, out, static_cast<size_t>(std::min<uint64_t>(n, 1 << 30)),
                          static_cast<off_t>(file_pos_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return common::fail(Error::os(errno));
      }
      // The file shrank under us.
      if (r == 0) return common::fail(Error::eof());
      out += r;
      n -= static_cast<uint64_t>(r);
      file_pos_ += static_cast<uint64_t>(r);
    }
    return {};
  }

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;       // logical position of the next byte handed out
  uint64_t file_pos_ = 0;  // position of the next byte read from the file
  std::string buf_;
  size_t buf_pos_ = 0;
};

Error bad(std::string message) { return Error::invalid_data(std::move(message)); }

// The header's fields, unchecked.
struct Header {
  uint64_t n, dim, entry, top;
  HnswParams params;  // capacity: the node count
};

Header header_fields(const char* h) {
  Header out;
  out.n = common::get_u64_le(h + 12);
  out.dim = common::get_u64_le(h + 20);
  out.entry = common::get_u64_le(h + 52);
  out.top = common::get_u64_le(h + 60);
  out.params.m = common::get_u64_le(h + 28);
  out.params.m0 = common::get_u64_le(h + 36);
  out.params.ef_construction = common::get_u64_le(h + 44);
  out.params.heuristic = h[68] != 0;
  out.params.extend_candidates = h[69] != 0;
  out.params.keep_pruned = h[70] != 0;
  out.params.prune_strategy = static_cast<uint8_t>(h[71]);
  out.params.capacity = out.n;
  return out;
}

// Every byte of [pos, pos + n) of `fd` into `out`, or false.
bool pread_all(int fd, char* out, uint64_t n, uint64_t pos) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, out, static_cast<size_t>(std::min<uint64_t>(n, 1 << 30)), static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<uint64_t>(r);
    pos += static_cast<uint64_t>(r);
  }
  return true;
}

// Reads forward from a position through a buffer of its own: one per
// thread of a parallel load. Any failure is only "no".
class RangeReader {
 public:
  RangeReader(int fd, uint64_t pos, uint64_t size) : fd_(fd), pos_(pos), size_(size) {}
  uint64_t position() const { return pos_; }
  // The next n bytes (at most kBuffer) in place, valid until the next call;
  // null past the end or on a read failure.
  const char* view(uint64_t n) {
    if (n > size_ - pos_) return nullptr;
    if (end_ - at_ < n) {
      const size_t tail = end_ - at_;
      std::memmove(buf_.data(), buf_.data() + at_, tail);
      const size_t more = static_cast<size_t>(std::min<uint64_t>(kBuffer - tail, size_ - (pos_ + tail)));
      if (!pread_all(fd_, buf_.data() + tail, more, pos_ + tail)) return nullptr;
      at_ = 0;
      end_ = tail + more;
    }
    const char* p = buf_.data() + at_;
    at_ += static_cast<size_t>(n);
    pos_ += n;
    return p;
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;
  int fd_;
  uint64_t pos_, size_;
  std::vector<char> buf_ = std::vector<char>(kBuffer);
  size_t at_ = 0, end_ = 0;
};

// The labels of the payload section that starts at `in`'s position, n of
// them. A graph without nodes has none, and is taken only when `empty` says
// so, and only as save writes it: nothing after the section's two words.
Result<void> read_payloads(FileReader& in, uint64_t n, std::vector<std::string>& labels,
                           LabeledIndex::Empty empty = LabeledIndex::Empty::kRefused) {
  const uint64_t count = ZK_TRY(in.u64());
  const uint64_t size = ZK_TRY(in.u64());
  if (count == 0) {
    if (empty != LabeledIndex::Empty::kAccepted || n != 0)
      return common::fail(bad("file contains no payload section"));
    if (size != 0 || in.remaining() != 0)
      return common::fail(bad(fmt::format("empty payload section of size {} followed by {} bytes", size,
                                          in.remaining())));
    return {};
  }
  if (count != n) return common::fail(bad(fmt::format("payload count {} != index size {}", count, n)));

  labels.reserve(static_cast<size_t>(count));
  auto decode = [&](std::string_view run) -> Result<void> {
    auto decoded = payload::Payload<std::string>::decode(run);
    if (!decoded) return common::fail(bad(decoded.error().message));
    labels.push_back(std::move(decoded->first));
    return {};
  };
  if (size == 0) {
    if (count > in.remaining() / 8) return common::fail(Error::eof());
    std::vector<uint64_t> offsets(static_cast<size_t>(count));
    ZK_CHECK(in.read(offsets.data(), offsets.size() * 8));
    const uint64_t base = in.position();
    const uint64_t end = in.size();
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t lo = offsets[i];
      const uint64_t hi = i + 1 < offsets.size() ? offsets[i + 1] : end;
      if (lo < base || lo > hi || hi > end)
        return common::fail(bad(fmt::format("payload {} runs from {} to {}, outside {}..{}", i, lo, hi, base, end)));
    }
    std::string rest(static_cast<size_t>(end - base), '\0');
    ZK_CHECK(in.read(rest.data(), rest.size()));
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t lo = offsets[i] - base;
      const uint64_t hi = (i + 1 < offsets.size() ? offsets[i + 1] : end) - base;
      ZK_CHECK(decode(std::string_view(rest).substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo))));
    }
  } else {
    if (size > in.remaining() / count) return common::fail(Error::eof());
    std::string runs(static_cast<size_t>(count * size), '\0');
    ZK_CHECK(in.read(runs.data(), runs.size()));
    for (uint64_t i = 0; i < count; ++i)
      ZK_CHECK(decode(std::string_view(runs).substr(static_cast<size_t>(i * size), static_cast<size_t>(size))));
  }
  return {};
}

}  // namespace

Result<uint64_t> LabeledIndex::insert(std::span<const float> vector, std::string label) {
  uint64_t id = ZK_TRY(graph_.insert(vector));
  labels_.push_back(std::move(label));
  return id;
}

Result<uint64_t> LabeledIndex::insert_batch(std::span<const std::span<const float>> vectors,
                                            std::vector<std::string> labels, common::WorkerPool* workers) {
  if (labels.size() != vectors.size())
    return common::fail(Error::invalid_input(
        fmt::format("{} labels for {} vectors: a batch takes one label per vector", labels.size(), vectors.size())));
  auto batch = graph_.prepare_batch(vectors, workers);
  if (!batch) return common::fail(std::move(batch.error()));
  return commit_batch(*batch, std::move(labels), workers);
}

uint64_t LabeledIndex::commit_batch(const HnswBatch& batch, std::vector<std::string> labels,
                                    common::WorkerPool* workers) {
  const uint64_t first = graph_.commit_batch(batch, workers);
  labels_.insert(labels_.end(), std::make_move_iterator(labels.begin()), std::make_move_iterator(labels.end()));
  return first;
}

Result<void> LabeledIndex::save(const std::filesystem::path& path) const { return save(path, labels_); }

Result<void> LabeledIndex::save(const std::filesystem::path& path, std::span<const std::string> labels) const {
  const Hnsw& g = graph_;
  const uint64_t n = g.size();
  if (labels.size() != n)
    return common::fail(
        Error::invalid_input(fmt::format("payload count ({}) must match index size ({})", labels.size(), n)));
  const uint64_t dim = g.dim().value_or(0);

  FileWriter out;
  ZK_CHECK(out.open(path));

  std::string header;
  header.reserve(kHeaderSize);
  header.append(kMagic.data(), kMagic.size());
  common::put_u32_le(header, kVersion);
  common::put_u64_le(header, n);
  common::put_u64_le(header, dim);
  common::put_u64_le(header, g.m());
  common::put_u64_le(header, g.m0());
  common::put_u64_le(header, g.ef_construction());
  common::put_u64_le(header, g.entry_point().value_or(kNoEntry));
  common::put_u64_le(header, g.entry_point() ? g.top_level() : 0);
  common::put_u8(header, g.heuristic() ? 1 : 0);
  common::put_u8(header, g.extend_candidates() ? 1 : 0);
  common::put_u8(header, g.keep_pruned() ? 1 : 0);
  common::put_u8(header, g.prune_strategy());
  header.resize(kHeaderSize, '\0');
  ZK_CHECK(out.write(header));

  for (uint64_t i = 0; i < n; ++i) ZK_CHECK(out.write(g.vec_ptr(i), static_cast<size_t>(dim) * sizeof(float)));

  std::string section;
  section.reserve(static_cast<size_t>(n) * 8);
  for (uint64_t i = 0; i < n; ++i) common::put_u32_le(section, g.level(i));
  ZK_CHECK(out.write(section));

  section.clear();
  uint64_t offset = kHeaderSize + n * (4 * dim + 12);
  for (uint64_t i = 0; i < n; ++i) {
    common::put_u64_le(section, offset);
    for (size_t layer = 0; layer <= g.level(i); ++layer) offset += 4 + 8 * g.neighbour_ids(i, layer).size();
  }
  ZK_CHECK(out.write(section));

  for (uint64_t i = 0; i < n; ++i) {
    section.clear();
    for (size_t layer = 0; layer <= g.level(i); ++layer) {
      auto ids = g.neighbour_ids(i, layer);
      auto dists = g.neighbour_distances(i, layer);
      common::put_u32_le(section, static_cast<uint32_t>(ids.size()));
      for (size_t k = 0; k < ids.size(); ++k) {
        common::put_u32_le(section, ids[k]);
        common::put_u32_le(section, std::bit_cast<uint32_t>(dists[k]));
      }
    }
    ZK_CHECK(out.write(section));
  }

  section.clear();
  common::put_u64_le(section, labels.size());
  common::put_u64_le(section, 0);  // variable-size payloads
  ZK_CHECK(out.write(section));
  ZK_CHECK(out.flush());
  const uint64_t p = out.position();

  section.clear();
  uint64_t payload_offset = p + 8 * labels.size();
  for (const std::string& label : labels) {
    common::put_u64_le(section, payload_offset);
    payload_offset += payload::Payload<std::string>::encoded_size(label);
  }
  ZK_CHECK(out.write(section));
  for (const std::string& label : labels) {
    section.clear();
    payload::Payload<std::string>::encode(label, section);
    ZK_CHECK(out.write(section));
  }
  ZK_CHECK(out.flush());
  return out.close();
}

Result<LabeledIndex> LabeledIndex::load(const std::filesystem::path& path, unsigned threads, Empty empty) {
  if (threads > 1) {
    if (auto loaded = load_in_parallel(path, threads)) return std::move(*loaded);
  }
  return load_in_order(path, empty);
}

std::optional<LabeledIndex> LabeledIndex::load_in_parallel(const std::filesystem::path& path, unsigned threads) {
  FileReader in;
  if (!in.open(path) || in.size() < kHeaderSize) return std::nullopt;
  std::array<char, kHeaderSize> header;
  if (!pread_all(in.fd(), header.data(), kHeaderSize, 0)) return std::nullopt;
  const char* h = header.data();
  if (std::memcmp(h, kMagic.data(), kMagic.size()) != 0 || common::get_u32_le(h + 8) != kVersion) return std::nullopt;
  const Header hd = header_fields(h);
  const HnswParams& params = hd.params;
  const uint64_t n = hd.n, dim = hd.dim, entry = hd.entry, top = hd.top;
  // The one-thread reading decides every file these checks refuse.
  const uint64_t remaining = in.size() - kHeaderSize;
  if (params.prune_strategy > 1 || Hnsw::validate_params(params) || n == 0 || n > uint64_t{1} << 32 || dim == 0 ||
      dim > (remaining / n) / 4 || n * (4 * dim + 16) > remaining || entry >= n || 4 * dim > (1 << 16))
    return std::nullopt;

  LabeledIndex index(params);
  Hnsw& g = index.graph_;
  g.set_dim(dim);
  g.reserve_records(n);

  const uint64_t levels_at = kHeaderSize + n * dim * 4;
  std::vector<uint32_t> levels(static_cast<size_t>(n));
  std::vector<uint64_t> offsets(static_cast<size_t>(n));
  if (!pread_all(in.fd(), reinterpret_cast<char*>(levels.data()), n * 4, levels_at) ||
      !pread_all(in.fd(), reinterpret_cast<char*>(offsets.data()), n * 8, levels_at + n * 4))
    return std::nullopt;
  const uint64_t lists_at = levels_at + n * 12;
  if (top != levels[entry] || offsets[0] != lists_at) return std::nullopt;
  // Where each node's upper lists start, as adding the nodes in order
  // places them.
  std::vector<uint64_t> upper_at(static_cast<size_t>(n));
  uint64_t layers = 0, upper = 0;
  const uint64_t budget = (in.size() - lists_at) / 4;
  for (uint64_t i = 0; i < n; ++i) {
    if (levels[i] > top || offsets[i] > in.size()) return std::nullopt;
    layers += uint64_t{levels[i]} + 1;
    if (layers > budget) return std::nullopt;
    upper_at[i] = upper;
    upper += uint64_t{levels[i]} * g.strideu_;
  }
  g.upper_.assign(static_cast<size_t>(upper), 0);

  // Each part reads the vectors and then the lists of its own nodes; the
  // lists of node i must start at offsets[i] and the part's last list end
  // where the next part's first starts.
  const size_t parts = static_cast<size_t>(std::clamp<uint64_t>(n / kNodesPerPart, 1, threads));
  std::vector<uint64_t> ends(parts, 0);
  std::atomic<bool> failed{false};
  const uint64_t limit0 = g.m0(), limit_upper = g.m();
  auto run = [&](size_t part) {
    const uint64_t lo = n * part / parts, hi = n * (part + 1) / parts;
    RangeReader vectors(in.fd(), kHeaderSize + lo * dim * 4, levels_at);
    for (uint64_t i = lo; i < hi; ++i) {
      const char* v = vectors.view(dim * 4);
      if (!v) return failed.store(true);
      std::memcpy(g.vec_ptr(i), v, dim * 4);
      const float norm = std::sqrt(distance::sum_squares(g.vec_ptr(i), static_cast<size_t>(dim)));
      // The record as add_node leaves it.
      std::byte* rec = g.record(i);
      std::memset(rec, 0, g.vector_offset_);
      std::memcpy(rec + Hnsw::kNormOffset, &norm, sizeof norm);
      std::memcpy(rec + Hnsw::kLevelOffset, &levels[i], sizeof levels[i]);
      if (levels[i] > 0) std::memcpy(rec + Hnsw::kUpperOffset, &upper_at[i], sizeof upper_at[i]);
    }
    RangeReader lists(in.fd(), offsets[lo], in.size());
    for (uint64_t i = lo; i < hi; ++i) {
      if (lists.position() != offsets[i]) return failed.store(true);
      for (size_t layer = 0; layer <= levels[i]; ++layer) {
        const char* count = lists.view(4);
        if (!count) return failed.store(true);
        uint32_t k;
        std::memcpy(&k, count, 4);
        if (k > (layer == 0 ? limit0 : limit_upper)) return failed.store(true);
        const char* pairs = lists.view(8 * uint64_t{k});
        if (!pairs) return failed.store(true);
        uint32_t* block = g.link_block(i, layer);
        for (uint32_t j = 0; j < k; ++j) {
          uint32_t id;
          std::memcpy(&id, pairs + 8 * j, 4);
          if (id >= n || levels[id] < layer) return failed.store(true);
          block[1 + j] = id;
        }
        block[0] = k;
      }
      if (failed.load(std::memory_order_relaxed)) return;
    }
    ends[part] = lists.position();
    if (hi < n && ends[part] != offsets[hi]) failed.store(true);
  };
  std::vector<std::thread> workers;
  std::vector<size_t> here;
  for (size_t part = 1; part < parts; ++part) {
    try {
      workers.emplace_back(run, part);
    } catch (const std::system_error&) {
      here.push_back(part);
    }
  }
  run(0);
  for (size_t part : here) run(part);
  for (auto& w : workers) w.join();
  if (failed.load()) return std::nullopt;
  g.size_ = n;
  g.restart_level_draws(n);
  g.entry_point_ = entry;
  g.top_level_ = top;

  in.seek(ends.back());
  if (!read_payloads(in, n, index.labels_)) return std::nullopt;
  return index;
}

Result<LabeledIndex> LabeledIndex::load_in_order(const std::filesystem::path& path, Empty empty) {
  FileReader in;
  ZK_CHECK(in.open(path));

  std::array<char, kHeaderSize> header;
  ZK_CHECK(in.read(header.data(), header.size()));
  if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0)
    return common::fail(bad(fmt::format("invalid magic bytes — expected [{}]",
                                        fmt::join(std::array<int, 8>{72, 78, 83, 87, 78, 68, 88, 0}, ", "))));
  const char* h = header.data();
  const uint32_t version = common::get_u32_le(h + 8);
  if (version != kVersion)
    return common::fail(bad(fmt::format("unsupported file version {} (expected {})", version, kVersion)));
  const Header hd = header_fields(h);
  const HnswParams& params = hd.params;
  const uint64_t n = hd.n, dim = hd.dim, entry = hd.entry, top = hd.top;
  if (params.prune_strategy > 1)
    return common::fail(bad(fmt::format("unknown prune_strategy byte {}", params.prune_strategy)));

  if (auto why = Hnsw::validate_params(params)) return common::fail(bad(*why));
  if (n > uint64_t{1} << 32) return common::fail(bad(fmt::format("node count {} exceeds 2^32", n)));
  if (n > 0 && dim == 0) return common::fail(bad(fmt::format("node count {} without a dimension", n)));
  // Each node needs at least its vector, its level, its offset and one
  // layer's count; checked before anything is allocated.
  if (n > 0 && (dim > (in.remaining() / n) / 4 || n * (4 * dim + 16) > in.remaining()))
    return common::fail(Error::eof());
  if (n == 0 ? entry != kNoEntry : entry >= n)
    return common::fail(bad(fmt::format("entry point {} out of range for {} nodes", entry, n)));
  if (n == 0 && top != 0) return common::fail(bad(fmt::format("top level {} without an entry point", top)));

  LabeledIndex index(params);
  Hnsw& g = index.graph_;

  // The vectors go straight into the node records; the nodes are completed
  // once their levels are known.
  if (n > 0) {
    g.set_dim(dim);
    g.reserve_records(n);
  }
  // Each norm is measured while its vector is still in cache.
  std::vector<float> norms(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    ZK_CHECK(in.read(g.vec_ptr(i), static_cast<size_t>(dim) * sizeof(float)));
    norms[i] = std::sqrt(distance::sum_squares(g.vec_ptr(i), static_cast<size_t>(dim)));
  }

  std::vector<uint32_t> levels(static_cast<size_t>(n));
  ZK_CHECK(in.read(levels.data(), levels.size() * sizeof(uint32_t)));
  if (n > 0) {
    if (top != levels[entry])
      return common::fail(
          bad(fmt::format("top level {} differs from the entry point's level {}", top, levels[entry])));
    // Every layer of every node needs at least its 4-byte count.
    uint64_t layers = 0;
    const uint64_t budget = in.remaining() / 4;
    for (uint64_t i = 0; i < n; ++i) {
      if (levels[i] > top)
        return common::fail(bad(fmt::format("node {} has level {} above the top level {}", i, levels[i], top)));
      layers += uint64_t{levels[i]} + 1;
      if (layers > budget) return common::fail(Error::eof());
    }
    g.upper_.reserve(static_cast<size_t>(layers - n) * g.strideu_);
  }
  {
    // The block offsets are read and not used.
    uint64_t skip = n * 8;
    char sink[4096];
    while (skip > 0) {
      uint64_t take = std::min<uint64_t>(skip, sizeof sink);
      ZK_CHECK(in.read(sink, take));
      skip -= take;
    }
  }

  // Each node is completed just before its lists are read, so that its
  // record is brought into cache once.
  const uint64_t limit0 = g.m0(), limit_upper = g.m();
  for (uint64_t i = 0; i < n; ++i) {
    g.add_node(g.vec_ptr(i), levels[i], norms[i]);
    for (size_t layer = 0; layer <= levels[i]; ++layer) {
      uint32_t k;
      std::memcpy(&k, ZK_TRY(in.view(4)), 4);
      const uint64_t limit = layer == 0 ? limit0 : limit_upper;
      if (k > limit)
        return common::fail(
            bad(fmt::format("node {} holds {} neighbours on layer {} (limit {})", i, k, layer, limit)));
      // k is at most 64, so the pairs fit the reader's buffer.
      const char* pairs = ZK_TRY(in.view(8 * uint64_t{k}));
      // The distances are not kept: the graph measures them again from the
      // vectors when it needs them.
      uint32_t* block = g.link_block(i, layer);
      for (uint32_t j = 0; j < k; ++j) {
        uint32_t id;
        std::memcpy(&id, pairs + 8 * j, 4);
        if (id >= n)
          return common::fail(
              bad(fmt::format("node {} links to node {} on layer {}, beyond the node count {}", i, id, layer, n)));
        if (levels[id] < layer)
          return common::fail(
              bad(fmt::format("node {} links on layer {} to node {} of level {}", i, layer, id, levels[id])));
        block[1 + j] = id;
      }
      block[0] = k;
    }
  }
  g.restart_level_draws(n);
  if (n > 0) {
    g.entry_point_ = entry;
    g.top_level_ = top;
  }

  ZK_CHECK(read_payloads(in, n, index.labels_, empty));
  return index;
}

}  // namespace zelkor::annforge
