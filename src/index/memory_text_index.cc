// The checkpoint file, little-endian:
//
//   magic       8 bytes "ZKMTXI01"
//   documents   u64, then per document in ascending KOID order:
//     koid        16 bytes
//     tokens      u32, then per token in ascending byte order: u32 length, bytes
//   crc32       u32, zlib's CRC-32 of every byte before it
//
// Only the canonical form is accepted: KOIDs and tokens strictly ascending,
// tokens non-empty, nothing after the checksum.

#include "index/memory_text_index.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/bytes.h"
#include "index/checkpoint_files.h"

namespace zelkor::index {

namespace {

constexpr std::string_view kMagic = "ZKMTXI01";

// BM25's usual constants.
constexpr double kK1 = 1.2;
// How strongly length counts in the score: 0 would ignore it, 1 would scale fully by it.
constexpr double kB = 0.75;

model::KError bad(std::string_view why) {
  return model::KError::store(fmt::format("memory text index file: {}", why));
}

uint32_t crc_of(std::string_view bytes) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

}  // namespace

std::shared_ptr<MemoryTextIndex> MemoryTextIndex::make() { return std::make_shared<MemoryTextIndex>(); }

void MemoryTextIndex::put(const model::KOID& koid, const model::TokenSet& tokens) {
  // Takes the old tokens out of postings_ and total_tokens_ first. Without it they would stay
  // behind, and the emplace below would keep the old token set.
  drop(koid);
  for (const auto& t : tokens) postings_[t].insert(koid);
  total_tokens_ += tokens.size();
  docs_.emplace(koid, tokens);
}

void MemoryTextIndex::drop(const model::KOID& koid) {
  auto it = docs_.find(koid);
  if (it == docs_.end()) return;
  // Every token of a held document has a postings entry, as put adds both, so the lookup needs no
  // check for end. Erasing emptied sets keeps a found token's document count in search at 1 or
  // more.
  for (const auto& t : it->second) {
    auto p = postings_.find(t);
    p->second.erase(koid);
    if (p->second.empty()) postings_.erase(p);
  }
  total_tokens_ -= it->second.size();
  docs_.erase(it);
}

model::Result<void> MemoryTextIndex::upsert(const model::KOID& koid, const model::TokenSet& tokens) {
  std::unique_lock lock(mu_);
  put(koid, tokens);
  return {};
}

model::Result<void> MemoryTextIndex::remove(const model::KOID& koid) {
  std::unique_lock lock(mu_);
  drop(koid);
  return {};
}

model::Result<void> MemoryTextIndex::upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs) {
  // One lock spans the whole batch, so a search sees none of it or all of it.
  std::unique_lock lock(mu_);
  for (const auto& [koid, tokens] : docs) put(koid, tokens);
  return {};
}

model::Result<void> MemoryTextIndex::remove_many(std::span<const model::KOID> koids) {
  std::unique_lock lock(mu_);
  for (const auto& koid : koids) drop(koid);
  return {};
}

uint64_t MemoryTextIndex::len() const {
  std::shared_lock lock(mu_);
  return docs_.size();
}

model::Result<std::vector<TextHit>> MemoryTextIndex::search(const model::TokenSet& tokens, size_t k) const {
  std::shared_lock lock(mu_);
  std::vector<TextHit> hits;
  // Without documents the average length below would divide by zero.
  if (k == 0 || docs_.empty()) return hits;
  const double n = static_cast<double>(docs_.size());
  const double avgdl = static_cast<double>(total_tokens_) / n;
  std::map<model::KOID, double> scores;
  for (const auto& token : tokens) {
    auto p = postings_.find(token);
    if (p == postings_.end()) continue;
    const double df = static_cast<double>(p->second.size());
    // The 1 inside the logarithm keeps the weight positive even for a token that every document
    // holds: with n = 4, df = 4 gives ln(1 + 0.5 / 4.5), about 0.11, and df = 1 gives ln(1 + 3.5 /
    // 1.5), about 1.20.
    const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
    for (const auto& koid : p->second) {
      const double dl = static_cast<double>(docs_.find(koid)->second.size());
      const double norm = avgdl > 0 ? dl / avgdl : 1.0;
      // BM25 with a term frequency of 1. A document of average length has norm 1 and gets 2.2 /
      // 2.2, so exactly idf; one twice as long gets 2.2 / 3.1, about 0.71 of it.
      scores[koid] += idf * (kK1 + 1.0) / (1.0 + kK1 * (1.0 - kB + kB * norm));
    }
  }
  hits.reserve(scores.size());
  // Scores are narrowed to float before the sort, so two that differ only beyond float precision
  // count as equal and stay in KOID order.
  for (const auto& [koid, score] : scores) hits.push_back({koid, static_cast<float>(score)});
  // The map gives ascending KOIDs; a stable sort keeps them for equal scores.
  std::stable_sort(hits.begin(), hits.end(), [](const TextHit& a, const TextHit& b) { return a.score > b.score; });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::string MemoryTextIndex::encode() const {
  std::shared_lock lock(mu_);
  std::string out(kMagic);
  common::put_u64_le(out, docs_.size());
  // Both containers iterate in ascending order, which is the order decode insists on.
  for (const auto& [koid, tokens] : docs_) {
    out.append(koid.raw());
    common::put_u32_le(out, static_cast<uint32_t>(tokens.size()));
    for (const auto& t : tokens) {
      common::put_u32_le(out, static_cast<uint32_t>(t.size()));
      out.append(t);
    }
  }
  // The checksum is computed before its own four bytes are appended, so it covers everything from
  // the magic to the last token.
  common::put_u32_le(out, crc_of(out));
  return out;
}

model::Result<std::map<model::KOID, model::TokenSet>> MemoryTextIndex::decode(std::string_view bytes) {
  // The shortest file, an index without documents, has 8 + 8 + 4 = 20 bytes. With that length
  // assured, the checksum and the document count below can be read without a check.
  if (bytes.size() < kMagic.size() + 8 + 4 || bytes.substr(0, kMagic.size()) != kMagic)
    return common::fail(bad("not a memory text index"));
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  common::ByteReader crc_reader(bytes.substr(body.size()));
  if (*crc_reader.u32_le() != crc_of(body)) return common::fail(bad("checksum mismatch"));

  common::ByteReader r(body.substr(kMagic.size()));
  const uint64_t count = *r.u64_le();
  std::map<model::KOID, model::TokenSet> docs;
  // Nothing is reserved from the count, so one larger than the file holds ends at the first
  // document that is cut short.
  for (uint64_t i = 0; i < count; ++i) {
    auto raw = r.bytes(model::KOID::kSize);
    auto ntokens = r.u32_le();
    if (!raw || !ntokens) return common::fail(bad("truncated document"));
    auto koid = *model::KOID::from_raw(*raw);
    // The comparison is strict, so a repeated KOID fails here too.
    if (!docs.empty() && !(docs.rbegin()->first < koid)) return common::fail(bad("documents out of order"));
    model::TokenSet tokens;
    for (uint32_t j = 0; j < *ntokens; ++j) {
      auto len = r.u32_le();
      if (!len) return common::fail(bad("truncated token"));
      auto text = r.bytes(*len);
      if (!text) return common::fail(bad("truncated token"));
      if (text->empty()) return common::fail(bad("empty token"));
      if (!tokens.empty() && !(*tokens.rbegin() < *text)) return common::fail(bad("tokens out of order"));
      tokens.emplace_hint(tokens.end(), *text);
    }
    docs.emplace_hint(docs.end(), koid, std::move(tokens));
  }
  if (!r.at_end()) return common::fail(bad("bytes after the last document"));
  return docs;
}

model::Result<std::shared_ptr<MemoryTextIndex>> MemoryTextIndex::load(const std::filesystem::path& dir) {
  const auto path = dir / std::string(kFileName);
  auto bytes = read_file(path);
  if (!bytes)
    return common::fail(model::KError::store(fmt::format("read {}: {}", path.string(), os_text(bytes.error()))));
  auto docs = decode(*bytes);
  if (!docs) return common::fail(docs.error());
  auto index = make();
  // The file holds only the documents; put derives postings_ and total_tokens_ again. It runs
  // without mu_ because no other thread can reach the new index yet.
  for (const auto& [koid, tokens] : *docs) index->put(koid, tokens);
  return index;
}

model::Result<void> MemoryTextIndex::checkpoint(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return common::fail(model::KError::store(fmt::format("create {}: {}", dir.string(), os_text(ec.value()))));
  const auto path = dir / std::string(kFileName);
  // encode takes the read lock itself and releases it on return, so updates do not wait for the
  // disk.
  if (auto err = write_file(path, encode()))
    return common::fail(model::KError::store(fmt::format("write {}: {}", path.string(), os_text(*err))));
  return {};
}

}  // namespace zelkor::index
