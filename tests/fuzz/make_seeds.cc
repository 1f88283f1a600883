// Writes seed inputs for the fuzz targets of the text engine's files with
// the engine's own writers, of the storage engine's segments with its
// builder, and of the vector index's checkpoint with the index's own:
// `fuzz_make_seeds DIR` fills DIR/<target>/ for each target named here.
// scripts/fuzz-seeds runs it into tests/fuzz/corpus.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "index/hnsw_vector_index.h"
#include "kernel/catalog.h"
#include "kernel/field_crypto.h"
#include "kernel/jobs.h"
#include "kernel/repository.h"
#include "kernel/statistics.h"
#include "kernel/subscription_record.h"
#include "model/codec.h"
#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/common/bitset.h"
#include "quarlen/common/test_writer.h"
#include "quarlen/common/composite_file.h"
#include "quarlen/common/footer.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/fst/builder.h"
#include "quarlen/index/metas.h"
#include "quarlen/schema/schema.h"
#include "quarlen/sstable/writer.h"
#include "quarlen/termdict/term_info_store.h"
#include "storage/segment/builder.h"
#include "fuzz/text_checkpoint.h"
#include "fuzz/text_segment.h"

using namespace zelkor::quarlen;

namespace {

// Set once by main from its argument. The seed helpers resolve their paths against it, so it has
// to be assigned before the first seed is written.
std::filesystem::path out_dir;

// The file is opened with truncation, so a second seed of the same target and name replaces the
// first. Names have to differ within a target, which is why the loops below build a size into
// them.
void seed(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
  const auto dir = out_dir / target;
  std::filesystem::create_directories(dir);
  zelkor::fuzz::write_file(dir / name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// For targets whose first input byte picks a decoder or a file: `first` has to agree with that
// target's own numbering, or the payload reaches a different decoder.
void seed(const std::string& target, const std::string& name, uint8_t first, std::span<const uint8_t> bytes) {
  // Braces make a vector of one element holding `first`; parentheses would make `first` zero
  // bytes.
  std::vector<uint8_t> all{first};
  all.insert(all.end(), bytes.begin(), bytes.end());
  seed(target, name, all);
}

// Distinct keys in ascending byte order: words(3) is k1000x, k1007, k1014. The numbers keep four
// digits up to n = 1286; past that k10002 has to sort ahead of k1007, and the sort sees to it.
std::vector<std::string> words(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("k" + std::to_string(1000 + i * 7) + (i % 3 == 0 ? "x" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a composite file in memory. The writer is moved into the CompositeWrite, so the shared
// log is what still reaches the bytes afterwards; they are copied out once close has succeeded.
template <class F>
std::vector<uint8_t> composite(F fill) {
  auto log = std::make_shared<qtest::WriterLog>();
  CompositeWrite w(std::make_unique<qtest::TestWriter>(log));
  fill(w);
  FUZZ_CHECK(w.close().has_value());
  return {log->bytes.begin(), log->bytes.end()};
}

void write_all(Write& w, std::span<const uint8_t> b) { FUZZ_CHECK(w.write_all(b).has_value()); }

// A recipe for segment_ordered_fuzz: block size selector, replica ids,
// two strides and the walk's first position, then `keys` keys of 1 to 5
// letters, each with 1 to 8 versions and, every fourth, 17 more.
std::vector<uint8_t> segment_recipe(uint8_t block, bool replicas, uint8_t stride1, uint8_t stride2, size_t keys,
                                    uint32_t seed) {
  // The standard fixes mt19937's sequence, so the same arguments give the same recipe on every run
  // and platform. `% 5` is used rather than a distribution, whose results differ between
  // libraries.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out{block, replicas ? uint8_t{1} : uint8_t{0}, stride1, stride2, 0};
  for (size_t k = 0; k < keys; ++k) {
    // The byte stored is the key's length less one, 0 to 4, and the loop below runs to `i <= len`
    // to write one letter more than it says.
    const uint8_t len = static_cast<uint8_t>(rng() % 5);
    out.push_back(len);
    for (uint8_t i = 0; i <= len; ++i) out.push_back(static_cast<uint8_t>(rng() % 5));
    // The low three bits hold the version count less one. 0xC0 sets bits 6 and 7, so the flag for
    // every fourth key leaves that count alone.
    out.push_back(static_cast<uint8_t>(rng() % 8 | (k % 4 == 3 ? 0xC0 : 0)));
    // Read back from the byte just pushed, so the version bytes that follow match what it
    // declares. For k = 3 and a byte of 0xC5 that is 1 + 5 + 17 = 23 versions.
    const size_t versions = 1 + out.back() % 8 + (k % 4 == 3 ? 17 : 0);
    for (size_t v = 0; v < versions; ++v) out.push_back(static_cast<uint8_t>(rng()));
  }
  return out;
}

// vector_checkpoint: an index's meta.json, a NUL byte, then its index.hnsw.
void vector_checkpoint_seed(const std::string& name, zelkor::index::HnswVectorIndex& index) {
  // The directory is cleared before the checkpoint too, so files left by an interrupted run cannot
  // mix with the new ones.
  const auto dir = std::filesystem::temp_directory_path() / ("zelkor-seed-" + name);
  std::filesystem::remove_all(dir);
  FUZZ_CHECK(index.checkpoint(dir).has_value());
  // JSON text holds no raw NUL, so the first one marks where meta.json ends. It is appended as a
  // char: the string literal "\0" would append nothing.
  const std::string bytes = zelkor::fuzz::read_file(dir / "meta.json") + '\0' + zelkor::fuzz::read_file(dir / "index.hnsw");
  std::filesystem::remove_all(dir);
  seed("vector_checkpoint", name, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Ids that differ in the last byte alone. The same n names the same object, which is how the later
// upserts and removes below hit an object inserted earlier.
zelkor::model::KOID numbered(uint8_t n) {
  zelkor::model::KOID k;
  k.bytes[0] = 0x01;
  k.bytes[15] = n;
  return k;
}

void vector_checkpoint_seeds() {
  using zelkor::index::HnswVectorIndex;
  const auto v = [](float a, float b, float c, float d) { return std::vector<float>{a, b, c, d}; };
  {
    // Twelve objects under two models, one moved to a new vector, one
    // removed: superseded and removed nodes beside the live ones.
    HnswVectorIndex index;
    // Objects 3, 6, 9 and 12 go under "other", the remaining eight under "m". Objects 2 and 7,
    // changed below, are both among the latter.
    for (uint8_t n = 1; n <= 12; ++n)
      index.upsert(numbered(n), n % 3 ? "m" : "other", v(float(n % 4), float(n % 5), 1.0f, float(n) / 7));
    index.upsert(numbered(2), "m", v(-1, 0, 0, 1));
    index.remove(numbered(7));
    vector_checkpoint_seed("several", index);
  }
  {
    // Every object removed and rebuilt away: a graph without nodes under a
    // dimension kept.
    HnswVectorIndex index;
    for (uint8_t n = 1; n <= 3; ++n) index.upsert(numbered(n), "m", v(float(n), 1, 0, 0));
    for (uint8_t n = 1; n <= 3; ++n) index.remove(numbered(n));
    // The rebuild runs inside the check, which is compiled into all builds, unlike assert. If
    // nothing was rebuilt the run aborts rather than save a seed that is not the emptied state.
    FUZZ_CHECK(index.maybe_rebuild() && index.graph_size() == 0);
    vector_checkpoint_seed("emptied", index);
  }
  {
    // An object changed and changed back: its first node made current
    // again, the later one written with an empty label.
    HnswVectorIndex index;
    for (uint8_t n = 1; n <= 4; ++n) index.upsert(numbered(n), "m", v(float(n), 0, 1, 0));
    index.upsert(numbered(1), "m", v(0, 1, 0, 0));
    // The same vector the loop gave object 1, (1, 0, 1, 0); a different one would add a third node
    // instead of reviving the first.
    index.upsert(numbered(1), "m", v(1, 0, 1, 0));
    vector_checkpoint_seed("revived", index);
  }
  {
    // An object whose last vector had another length: its entry is stale.
    HnswVectorIndex index;
    index.upsert(numbered(1), "m", v(1, 0, 0, 0));
    index.upsert(numbered(2), "m", v(0, 1, 0, 0));
    // Two floats where the graph's earlier vectors have four.
    index.upsert(numbered(2), "m", std::vector<float>{1, 1});
    vector_checkpoint_seed("stale", index);
  }
  {
    HnswVectorIndex index;  // never took a vector
    vector_checkpoint_seed("new", index);
  }
}

}  // namespace

// Fills the directory target by target. A failed check aborts on the spot, so the seeds written
// before it stay on disk and the later ones are missing.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
    return 2;
  }
  out_dir = argv[1];
  vector_checkpoint_seeds();

  for (size_t n : {1, 5, 60}) {
    std::vector<std::pair<std::string, fst::Output>> keys;
    size_t i = 0;
    for (auto& k : words(n)) keys.emplace_back(k, i++ * 3);
    // The empty key sorts ahead of the others, so it goes in at the front. The seed keys5 thus
    // holds six keys, and its outputs, 9, 0, 3, 6, 9, 12, do not ascend with the keys.
    if (n == 5) keys.insert(keys.begin(), {"", 9});
    auto bytes = fst::build_in_memory(keys);
    FUZZ_CHECK(bytes.has_value());
    seed("fst", "keys" + std::to_string(n), *bytes);
  }

  for (size_t n : {0, 3, 700}) {
    for (bool ranges : {false, true}) {
      BytesWriter sink;
      auto w = ranges ? sstable::Writer::range_table(sink) : sstable::Writer::void_table(sink);
      uint64_t at = 0;
      for (auto& k : words(n)) {
        // Ranges lie end to end, each as long as its key: k1000x takes [0, 6), then k1007 takes
        // [6, 11). A void table stores the keys alone.
        FUZZ_CHECK((ranges ? w.insert(k, ByteRange{at, at + k.size()}) : w.insert(k)).has_value());
        at += k.size();
      }
      // finish consumes the writer, and the sink is read after it.
      FUZZ_CHECK(std::move(w).finish().has_value());
      seed("sstable", (ranges ? "range" : "void") + std::to_string(n), ranges ? 1 : 0, sink.bytes());
    }
  }

  for (size_t n : {0, 40}) {
    auto log = std::make_shared<qtest::WriterLog>();
    FooterProxy proxy(std::make_unique<qtest::TestWriter>(log));
    std::vector<uint8_t> body(n);
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 37);
    write_all(proxy, body);
    FUZZ_CHECK(proxy.terminate_ref().has_value());
    seed("footer", "body" + std::to_string(n), qtest::span_of(log->bytes));
  }

  // Covers a stream with no bytes, a second index under field 0, and a gap, since fields 1 and 2
  // have no stream.
  const auto streams = composite([](CompositeWrite& w) {
    write_all(w.open_write_with_idx(0, 0), std::vector<uint8_t>{1, 2, 3});
    write_all(w.open_write_with_idx(0, 1), std::vector<uint8_t>{});
    write_all(w.open_write_with_idx(3, 0), std::vector<uint8_t>(20, 7));
  });
  seed("composite", "three", streams);
  seed("composite", "empty", composite([](CompositeWrite&) {}));

  // One id byte per document per field: what the fieldnorm writer lays out.
  seed("fieldnorm", "two_fields", composite([](CompositeWrite& w) {
         std::vector<uint8_t> ids;
         // The largest id is 29 * 5 = 145, so none wraps. Field 1 is left out, so the target meets
         // a field without norms between two that have them.
         for (int d = 0; d < 30; ++d) ids.push_back(static_cast<uint8_t>(d * 5));
         write_all(w.open_write_with_idx(0, 0), ids);
         write_all(w.open_write_with_idx(2, 0), std::vector<uint8_t>(30, 1));
       }));

  for (uint32_t max : {0u, 10u, 130u}) {
    auto set = BitSet::with_max_value_and_full(max);
    // Removes every third value from a full set: for 10, the values 0, 3, 6 and 9 go and six
    // remain. For 0 the loop does not run and the set is empty.
    for (uint32_t d = 0; d < max; d += 3) set.remove(d);
    BytesWriter sink;
    FUZZ_CHECK(set.serialize(sink).has_value());
    seed("alive_bitset", "max" + std::to_string(max), sink.bytes());
  }

  {
    SchemaBuilder b;
    TextOptions text;
    text.stored = true;
    (void)b.add_field({"title", FieldType::str(text)});
    (void)b.add_field({"n", FieldType::u64(NumericOptions{})});
    RamDirectory dir;
    FUZZ_CHECK(save_new_metas(b.build(), IndexSettings{}, dir).has_value());
    auto bytes = dir.atomic_read("meta.json");
    FUZZ_CHECK(bytes.has_value());
    seed("index_meta", "new", *bytes);
  }

  {
    using zelkor::kernel::Envelope;
    std::vector<zelkor::kernel::WrappedDek> deks{{"acme", std::string(60, 'c'), 1}, {"", "x", 7}};
    auto table = Envelope::encode_wrapped_deks(deks);
    FUZZ_CHECK(table.has_value());
    // The leading byte tells the two kinds of input apart: 0 for the key table, 1 for the sealed
    // value below.
    seed("field_crypto", "deks", 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(table->data()), table->size()));
    const zelkor::kernel::Crypto crypto(std::make_unique<zelkor::kernel::AesGcmProvider>());
    zelkor::kernel::Key32 key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    auto sealed = crypto.encrypt(key, "a secret value", "aad");
    FUZZ_CHECK(sealed.has_value());
    seed("field_crypto", "sealed", 1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size()));
  }

  {
    const zelkor::fuzz::TextSegment segment;
    // In the order of the segment's own file indexes: `i` names the seed, picks the body and
    // becomes the selector byte, so the three have to stay in step.
    const char* names[] = {"terms", "postings", "positions", "fieldnorms", "store", "delete"};
    for (uint8_t i = 0; i < std::size(names); ++i) {
      const std::string& body = segment.original(i);
      const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
      seed("segment_reader", names[i], i, bytes);
      // The postings target numbers its files from 0, so index 1 becomes selector 0 and index 2
      // becomes 1.
      if (i == 1 || i == 2) seed("postings", names[i], static_cast<uint8_t>(i - 1), bytes);
    }
  }

  {
    namespace k = zelkor::kernel;
    namespace m = zelkor::model;
    // `kind` is the case number in kernel_rows_fuzz, which takes the first byte modulo 7.
    const auto row = [](uint8_t kind, const std::string& name, const std::string& bytes) {
      seed("kernel_rows", name, kind, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    row(0, "head", k::encode_head(3, 1'700'000'000'123, m::LifecycleState::Active));
    m::Hash256 chain{};
    for (size_t i = 0; i < chain.size(); ++i) chain[i] = static_cast<uint8_t>(i * 9);
    row(1, "journal", k::encode_journal(42, chain, 1'700'000'000'456));
    m::KOID koid{};
    for (size_t i = 0; i < koid.bytes.size(); ++i) koid.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    row(2, "idempotency", k::encode_idem(koid, 7, 1'700'000'000'789));
    k::JobRecord job{9, k::JobStatus::Running, 1, chain, std::string("failed once"), "alice", {"admin", "ops"}, std::string("acme")};
    row(3, "job", k::encode_job(job));
    // The same job again with its optional fields absent and no roles, to seed the other branch of
    // the row's layout.
    job.error.reset();
    job.tenant.reset();
    job.roles.clear();
    row(3, "job_plain", k::encode_job(job));
    k::SubscriptionRecord sub;
    sub.filter.koid = koid;
    sub.filter.kinds = std::vector<m::EventKind>{m::EventKind(0), m::EventKind(2)};
    sub.start_seq = 17;
    row(4, "subscription", k::encode_subscription(sub));
    row(4, "subscription_plain", k::encode_subscription(k::SubscriptionRecord{}));
    m::KnowledgeObject decl;
    decl.koid = koid;
    decl.metadata.type_name = "zelkor:catalog";
    decl.properties.emplace("kind", m::Value::text("index"));
    decl.properties.emplace("name", m::Value::text("by_sku"));
    decl.properties.emplace("type_name", m::Value::text("item"));
    decl.properties.emplace("properties", m::Value::list({m::Value::text("sku"), m::Value::text("size")}));
    decl.properties.emplace("state", m::Value::text("ready"));
    row(5, "index_decl", m::encode_ko(decl));
    k::Statistics stats;
    stats.type_name = "item";
    stats.row_count = 1200;
    stats.distinct = {{"sku", 1100}, {"size", 4}};
    stats.fanout = 1.5;
    stats.vector_density = 0.25;
    stats.tenants = 2;
    stats.watermark = 99;
    stats.captured_at = 1'700'000'000'000;
    m::KnowledgeObject entry = decl;
    // Replaces the index declaration's properties as a whole, keeping the id and metadata copied
    // from it. The two properties added below have to come after this, or they would be lost.
    entry.properties = k::statistics_props(stats);
    entry.properties.emplace("kind", m::Value::text("statistics"));
    // The target reads the type from this property and hands it to parse_statistics, so it matches
    // stats.type_name.
    entry.properties.emplace("name", m::Value::text("item"));
    row(6, "statistics", m::encode_ko(entry));
  }

  {
    const zelkor::fuzz::TextCheckpoint checkpoint;
    for (size_t i = 0; i < checkpoint.files.size(); ++i) {
      const std::string& body = checkpoint.contents[i];
      // A file by its kind: a segment file's seed name leaves out the id.
      const std::string& file = checkpoint.files[i];
      // With the first dot at position 32 the name is an id and an extension, and substr(33) keeps
      // the extension. Otherwise starts_with gives 1 or 0, dropping a leading dot or nothing:
      // meta.json stays whole.
      seed("text_index", file.substr(file.find('.') == 32 ? 33 : file.starts_with('.')), static_cast<uint8_t>(i),
           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
  }

  {
    termdict::TermInfoStoreWriter writer;
    uint64_t postings = 0, positions = 0;
    for (uint32_t t = 0; t < 300; ++t) {
      TermInfo info;
      info.doc_freq = 1 + t % 17;
      // Ranges follow one another without gaps: term 0 has postings [0, 3), term 1 [3, 7). Every
      // fifth term has an empty positions range, beginning with term 0 at [0, 0).
      info.postings_range = {postings, postings + 3 + t % 40};
      info.positions_range = {positions, positions + (t % 5 == 0 ? 0 : 9 + t)};
      postings = info.postings_range.end;
      positions = info.positions_range.end;
      writer.write_term_info(info);
      if (t == 0 || t == 4 || t == 299) {
        // Snapshots after 1, 5 and 300 terms. A copy is serialized, so the running writer goes on
        // taking terms unaffected.
        termdict::TermInfoStoreWriter copy = writer;
        BytesWriter sink;
        FUZZ_CHECK(copy.serialize(sink).has_value());
        seed("term_info", "terms" + std::to_string(t + 1), sink.bytes());
      }
    }
  }
  // Recipes of segments with several versions per key, walked at strides
  // below, at and past the restart interval, with and without replica ids;
  // and, for the segment target, such a segment as the builder writes it.
  seed("segment_ordered", "small_blocks", segment_recipe(0, false, 1, 2, 40, 1));
  seed("segment_ordered", "stride17", segment_recipe(9, false, 16, 40, 400, 2));
  seed("segment_ordered", "replicas", segment_recipe(8, true, 20, 200, 300, 3));
  {
    namespace st = zelkor::storage;
    const auto path = zelkor::fuzz::scratch_dir() / "SEGMENT-000001.seg";
    st::SegmentBuilder builder(st::SegmentBuilderOptions{.target_block_size = 8192}, path);
    std::mt19937 rng(4);
    // Counts down across the whole segment, so a key's versions are added newest first. At most
    // 120 * 6 + 12 * 17 = 924 entries are added, so it stays above zero.
    uint64_t seq = 1000;
    for (int k = 0; k < 120; ++k) {
      const int versions = 1 + static_cast<int>(rng() % 6) + (k % 10 == 9 ? 17 : 0);
      for (int v = 0; v < versions; ++v) {
        const bool deleted = rng() % 6 == 0;
        // The numbers run from 1000 to 1357, all of four digits, so the keys ascend as text too. A
        // deleted version carries an empty value.
        builder.add(st::SegmentEntry{"key" + std::to_string(1000 + k * 3), deleted ? "" : "v" + std::to_string(seq),
                                     seq, 0, deleted ? st::kEntryDelete : st::kEntryPut});
        --seq;
      }
    }
    FUZZ_CHECK(builder.finish().has_value());
    const std::string bytes = zelkor::fuzz::read_file(path);
    seed("segment", "versions", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // Columnar files with a column of every type and every cardinality.
  for (uint32_t rows : {0u, 40u, 6000u}) {
    columnar::ColumnarWriter w;
    // With 0 rows the loop below records nothing, so this is the one column that file is told of.
    w.record_column_type("declared", columnar::ColumnType::Str, true);
    for (uint32_t r = 0; r < rows; ++r) {
      w.record_numerical(r, "full_u64", columnar::NumericalValue(uint64_t{r} * 13));
      // Widened before the minus sign: negating the unsigned 32-bit `r` would wrap to a large
      // positive number.
      if (r % 3) w.record_numerical(r, "opt_i64", columnar::NumericalValue(-int64_t{r}));
      if (r % 7 == 0) w.record_numerical(r, "f64", columnar::NumericalValue(r / 4.0));
      // `r / 2 * 2` rounds down to an even row, so rows 0 and 1 both write to row 0: even rows
      // hold two dates, odd rows none.
      w.record_datetime(r / 2 * 2, "date", DateTime::from_timestamp_nanos(int64_t{r} * 1'000'000));
      if (r % 2) w.record_bool(r, "bool", r % 5 == 1);
      Ipv6Addr a;
      // The two octets together give 18 distinct addresses, repeating every 18 rows.
      a.octets[15] = static_cast<uint8_t>(r % 9);
      a.octets[3] = static_cast<uint8_t>(r % 2);
      w.record_ip_addr(r, "ip", a);
      // At 6000 rows the strings and bytes land on rows 0, 1000, up to 5000, six in all, which
      // makes these columns very sparse; at 40 rows every row has them.
      if (rows == 6000 && r % 1000 != 0) continue;
      // Two values per row: odd rows get b then a, out of order, and even rows get a twice.
      w.record_str(r, "declared", r % 2 ? "b" : "a");
      w.record_str(r, "declared", "a");
      // Lengths run from 0 to 3, so some rows hold an empty value, which is not the same as no
      // value: row 4 writes none of its bytes, row 7 three bytes of 7.
      w.record_bytes(r, "bytes", std::vector<uint8_t>(r % 4, static_cast<uint8_t>(r)));
    }
    BytesWriter sink;
    // The row count is passed on its own, since trailing rows may lack a value in some columns.
    FUZZ_CHECK(w.serialize(rows, sink).has_value());
    seed("columnar", "rows" + std::to_string(rows), sink.bytes());
    seed("columnar_merge", "rows" + std::to_string(rows), sink.bytes());
  }
  return 0;
}
