// The repository's row keys byte by byte, its decoders' exact CODEC texts,
// and its readers and writers against a real engine.

#include "kernel/repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "model/codec.h"
#include "store_doubles.h"
#include "support/temp_dir.h"

namespace zelkor::kernel {
namespace {

using model::KnowledgeObject;
using model::LifecycleState;
using testing::be64;
using testing::put_rows;
using zelkor::testing::TempDir;

// Pins the stored format from three sides: keys and values are compared with literal hex, damaged
// values with the decoder's error text, and reader results with rows placed in a fresh store for
// each test. Rows reach a store either as raw bytes through put_rows, which can plant damage, or
// through the repository's own writers, which stage into a WriteBatch that commit() then applies.
// The readers run after that on the same store. The fixed ids below are consecutive bytes from a
// given start, so a shifted, swapped or truncated id shows up in the hex at once.
KOID koid_seq(uint8_t first) {
  KOID k;
  for (size_t i = 0; i < KOID::kSize; ++i) k.bytes[i] = static_cast<uint8_t>(first + i);
  return k;
}
const KOID kA = koid_seq(0x00);  // 00 01 .. 0f
const KOID kB = koid_seq(0xf0);  // f0 f1 .. ff

// Only whether it failed, and how.
template <class T>
model::Result<void> status_of(const model::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}


KnowledgeObject object_of(const KOID& koid, uint64_t version, uint64_t commit_ts, std::string type) {
  KnowledgeObject ko;
  ko.koid = koid;
  ko.version = version;
  ko.commit_ts = commit_ts;
  ko.metadata.type_name = std::move(type);
  ko.properties["v"] = model::Value::integer(static_cast<int64_t>(version));
  ko.security.owner = "alice";
  return ko;
}

// ---- Keys -----------------------------------------------------------------

TEST(RepositoryKeys, EveryRowKindHasItsExactBytes) {
  // These must stay the hex of kA and kB, since the table below splices them in wherever an id
  // belongs.
  const std::string a_hex = "000102030405060708090a0b0c0d0e0f";
  const std::string b_hex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const std::string nonascii = "\xc3\xa4rger";  // "ärger"
  struct Case {
    const char* row;
    Bytes key;
    std::string hex;  // the expected bytes
  };
  // The hex literals are split at the parts of a key: prefix, name, 2f separator, id. Names go in
  // raw, with no escaping or length, so "a/b" keeps its own 2f and an empty name leaves two 2f
  // bytes side by side. Numbers are eight bytes, big-endian: event 258 ends in 0102.
  const std::vector<Case> cases = {
      {"head", head_key(kA), "686561642f" + a_hex},
      {"version", version_key(kA, 0x0102030405060708), "6b6f2f" + a_hex + "0102030405060708"},
      {"version prefix", version_prefix(kB), "6b6f2f" + b_hex},
      {"event", event_key(258), "6b652f" "0000000000000102"},
      {"type", type_key("Doc", kA), "747970652f" "446f63" "2f" + a_hex},
      {"type with '/'", type_key("a/b", kA), "747970652f" "612f62" "2f" + a_hex},
      {"type non-ASCII", type_key(nonascii, kB), "747970652f" "c3a472676572" "2f" + b_hex},
      {"type empty name", type_key("", kA), "747970652f" "2f" + a_hex},
      {"type prefix", type_prefix("a/b"), "747970652f" "612f62" "2f"},
      {"outbound", rel_out_key(kA, "knows", kB), "72656c6f2f" + a_hex + "2f" "6b6e6f7773" "2f" + b_hex},
      {"outbound empty type", rel_out_key(kA, "", kB), "72656c6f2f" + a_hex + "2f" "2f" + b_hex},
      {"outbound type with '/'", rel_out_key(kA, "x/y", kB), "72656c6f2f" + a_hex + "2f" "782f79" "2f" + b_hex},
      {"inbound", rel_in_key(kB, "knows", kA), "72656c692f" + b_hex + "2f" "6b6e6f7773" "2f" + a_hex},
      {"inbound non-ASCII", rel_in_key(kB, nonascii, kA), "72656c692f" + b_hex + "2f" "c3a472676572" "2f" + a_hex},
      {"idempotency", idem_key("req/1"), "6964656d2f" "7265712f31"},
      {"idempotency raw bytes", idem_key(Bytes("\x00\xff", 2)), "6964656d2f" "00ff"},
      {"subscription", subscription_key("__anon__x"), "7375622f" "5f5f616e6f6e5f5f78"},
      {"schema", schema_key(nonascii), "7379732f736368656d612f" "c3a472676572"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::to_hex(c.key), c.hex) << c.row;
    // The layout's length rule: one allocation of exactly this size.
    EXPECT_EQ(c.key.size(), c.hex.size() / 2) << c.row;
  }
  // The constants must agree with what the builders produce: "head/" and an id make 5 + 16 = 21
  // bytes, "ko/" with id and stamp 3 + 16 + 8 = 27, and "ke/" with a sequence number 3 + 8 = 11.
  EXPECT_EQ(head_key(kA).size(), kHeadKeySize);
  EXPECT_EQ(version_key(kA, 1).size(), kVersionKeySize);
  EXPECT_EQ(event_key(1).size(), kEventKeySize);
  // The fixed part of a type key is 22 bytes: 5 for "type/", 1 for the separator and 16 for the
  // id. A relationship key has 39: 5 for the prefix, two ids of 16 and two separators.
  EXPECT_EQ(type_key("abcd", kA).size(), 4u + 22u);
  EXPECT_EQ(rel_out_key(kA, "abcd", kB).size(), 4u + 39u);
  EXPECT_EQ(kJournalKey, "meta/journal");
  EXPECT_EQ(kTypeIndexMarkerKey, "meta/type_index");
}

// The scans' in-place writers give the same bytes into a buffer that held
// anything before.
TEST(RepositoryKeys, KeysRewrittenInPlaceAreTheKeys) {
  // The starting buffers are empty, shorter than a key, longer than a key, and a key of each kind
  // for another id. A writer that failed to grow the buffer, left an old tail behind or skipped a
  // byte would differ from the freshly built key.
  for (const Bytes& before : {Bytes(), Bytes("x"), Bytes(100, 'y'), head_key(kB), version_key(kB, 9)}) {
    Bytes head = before;
    set_head_key(head, kA);
    EXPECT_EQ(head, head_key(kA));
    Bytes version = before;
    set_version_key(version, kA, 0x0102030405060708);
    EXPECT_EQ(version, version_key(kA, 0x0102030405060708));
  }
}

TEST(RepositoryKeys, WritersStageExactlyTheirRowsInOrder) {
  using K = storage::WriteBatch::Kind;
  storage::WriteBatch b;
  KnowledgeRepository::write_rel_index(b, kA, "r", kB);
  KnowledgeRepository::del_rel_index(b, kA, "r", kB);
  // This name and the next one stage no row at all, while "zelkor:catalo", one letter shorter, is
  // stored like an ordinary type. That is why the seven rows one might expect from these calls
  // come down to five.
  KnowledgeRepository::put_type_row(b, "zelkor:catalog", kA);
  KnowledgeRepository::put_type_row(b, "zelkor:catalog/index", kA);
  KnowledgeRepository::put_type_row(b, "zelkor:catalo", kA);
  const std::vector<storage::WriteBatch::Op> want = {
      {K::Put, rel_out_key(kA, "r", kB), ""},  {K::Put, rel_in_key(kB, "r", kA), ""},
      {K::Delete, rel_out_key(kA, "r", kB), ""}, {K::Delete, rel_in_key(kB, "r", kA), ""},
      {K::Put, type_key("zelkor:catalo", kA), ""},
  };
  // Comparing the whole list checks order and count as well as content: the outbound row comes
  // before its inbound mirror for puts and deletes alike, and index rows carry an empty value
  // because the key says everything.
  EXPECT_EQ(b.ops(), want);
  // The inbound key holds the target first.
  EXPECT_EQ(rel_in_key(kB, "r", kA).substr(5, 16), kB.raw());
}

// ---- Values ---------------------------------------------------------------

TEST(RepositoryValues, FixedValuesRoundTrip) {
  model::Hash256 h;
  // Every byte gets a different value, up to 31 * 7 = 217, so a hash written reversed or shifted
  // cannot round-trip by accident.
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7);
  // A head is 17 bytes: version, commit stamp and one state byte. The literal fixes the number
  // stored for Deleted at 4, so renumbering the enum would break rows already on disk and fails
  // here.
  EXPECT_EQ(common::to_hex(encode_head(3, 0x1122, LifecycleState::Deleted)),
            "0000000000000003" "0000000000001122" "04");
  auto head = decode_head(encode_head(3, 0x1122, LifecycleState::Superseded));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->version, 3u);
  EXPECT_EQ(head->commit_ts, 0x1122u);
  EXPECT_EQ(head->lifecycle, LifecycleState::Superseded);
  EXPECT_EQ(encode_journal(9, h, 77).size(), kJournalValueSize);
  EXPECT_EQ(*decode_journal(encode_journal(9, h, 77)), (JournalHead{9, h, 77}));
  EXPECT_EQ(common::to_hex(encode_idem(kA, 2, 5)),
            "000102030405060708090a0b0c0d0e0f" "0000000000000002" "0000000000000005");
  EXPECT_EQ(*decode_idem(encode_idem(kB, 2, 5)), (IdemRecord{kB, 2, 5}));

  // With neither filter part set, the value is two zero tags and the start sequence, ten bytes in
  // all. Later tests use ten zero bytes as a valid subscription for this reason.
  const SubscriptionRecord bare{{}, 7};
  EXPECT_EQ(common::to_hex(encode_subscription(bare)), "0000" "0000000000000007");
  const SubscriptionRecord full{{kA, std::vector<model::EventKind>{model::EventKind::Created,
                                                                   model::EventKind::Reserved6}},
                                9};
  // A set part has tag 01 before it. The kinds follow an eight-byte count, one byte each, so this
  // value takes 1 + 16 + 1 + 8 + 2 + 8 = 36 bytes.
  EXPECT_EQ(common::to_hex(encode_subscription(full)),
            "01" "000102030405060708090a0b0c0d0e0f" "01" "0000000000000002" "0006" "0000000000000009");
  EXPECT_EQ(*decode_subscription(encode_subscription(full)), full);
  // A kinds list that is present but empty has to stay distinct from no list: it is stored as tag
  // 01 with count 0, not as tag 00. Folding the two together would change what the filter means
  // after a reload.
  const SubscriptionRecord nothing_passes{{std::nullopt, std::vector<model::EventKind>{}}, 0};
  EXPECT_EQ(*decode_subscription(encode_subscription(nothing_passes)), nothing_passes);

  // The object ids at the end have no count; they simply run to the end of the value. The flag
  // byte tells whether the optional id comes before them, so a value with no ids at all is just
  // nine bytes.
  const OpenState open{9, kB, {kA, kB}};
  EXPECT_EQ(common::to_hex(encode_open_state(open)),
            "0000000000000009" "01" "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
            "000102030405060708090a0b0c0d0e0f" "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(*decode_open_state(encode_open_state(open)), open);
  const OpenState empty{0, std::nullopt, {}};
  EXPECT_EQ(common::to_hex(encode_open_state(empty)), "0000000000000000" "00");
  EXPECT_EQ(*decode_open_state(encode_open_state(empty)), empty);
}

TEST(RepositoryValues, MalformedValuesGiveExactCodecTexts) {
  struct Case {
    const char* what;
    std::function<model::Result<void>()> decode;
    std::string error;
  };
  // Each inner lambda holds its own copy of the bytes, because the decode runs later, in the loop,
  // when the argument built for the table is long gone.
  auto head = [](Bytes v) { return [v] { return status_of(decode_head(v)); }; };
  auto journal = [](Bytes v) { return [v] { return status_of(decode_journal(v)); }; };
  auto idem = [](Bytes v) { return [v] { return status_of(decode_idem(v)); }; };
  auto sub = [](Bytes v) { return [v] { return status_of(decode_subscription(v)); }; };
  auto open = [](Bytes v) { return [v] { return status_of(decode_open_state(v)); }; };
  const Bytes head17 = encode_head(1, 2, LifecycleState::Active);
  const Bytes seq7 = be64(7);
  // Fields are read left to right and the text names the first one that cannot be read. A head of
  // 15 bytes loses its second u64, one of 16 only the state byte; a journal of 39 has 31 bytes
  // left for its hash. The huge kind count must run out of bytes after three kinds instead of
  // reserving room for 2^64 - 1. Literals holding a zero byte are given a length, since a plain C
  // string would end at the first zero.
  const std::vector<Case> cases = {
      {"head 15 bytes", head(head17.substr(0, 15)), "CODEC: truncated u64"},
      {"head 16 bytes", head(head17.substr(0, 16)), "CODEC: truncated u8"},
      {"head 18 bytes", head(head17 + "x"), "CODEC: trailing 1 bytes"},
      {"head state 12", head(head17.substr(0, 16) + "\x0c"), "CODEC: bad head state"},
      {"head empty", head(""), "CODEC: truncated u64"},
      {"journal 7 bytes", journal(Bytes(7, '\0')), "CODEC: truncated u64"},
      {"journal 39 bytes", journal(Bytes(39, '\0')), "CODEC: truncated hash256"},
      {"journal 47 bytes", journal(Bytes(47, '\0')), "CODEC: truncated u64"},
      {"journal 49 bytes", journal(Bytes(49, '\0')), "CODEC: trailing 1 bytes"},
      {"idem 15 bytes", idem(Bytes(15, '\0')), "CODEC: truncated koid"},
      {"idem 31 bytes", idem(Bytes(31, '\0')), "CODEC: truncated u64"},
      {"idem 33 bytes", idem(Bytes(33, '\0')), "CODEC: trailing 1 bytes"},
      {"sub empty", sub(""), "CODEC: truncated u8"},
      {"sub koid tag 2", sub("\x02"), "CODEC: invalid filter koid tag 2"},
      {"sub koid cut", sub("\x01" + Bytes(15, 'k')), "CODEC: truncated koid"},
      {"sub no kinds tag", sub(Bytes(1, '\0')), "CODEC: truncated u8"},
      {"sub no kinds tag after koid", sub("\x01" + Bytes(16, 'k')), "CODEC: truncated u8"},
      {"sub kinds tag 3", sub(Bytes("\x00\x03", 2)), "CODEC: invalid filter kinds tag 3"},
      {"sub kinds count cut", sub(Bytes("\x00\x01", 2) + Bytes(7, '\0')), "CODEC: truncated u64"},
      {"sub kind missing", sub(Bytes("\x00\x01", 2) + be64(2) + Bytes(1, '\0')), "CODEC: truncated u8"},
      {"sub kind 7", sub(Bytes("\x00\x01", 2) + be64(1) + "\x07" + seq7), "CODEC: invalid event kind tag 7"},
      {"sub huge kind count", sub(Bytes("\x00\x01", 2) + be64(~0ull) + Bytes(3, '\0')), "CODEC: truncated u8"},
      {"sub start cut", sub(Bytes("\x00\x00", 2) + Bytes(7, '\0')), "CODEC: truncated u64"},
      {"sub start missing after kinds", sub(Bytes("\x00\x01", 2) + be64(1) + Bytes(1, '\0')),
       "CODEC: truncated u64"},
      {"sub trailing", sub(Bytes("\x00\x00", 2) + seq7 + "x"), "CODEC: trailing 1 bytes"},
      {"open empty", open(""), "CODEC: truncated u64"},
      {"open no flag", open(seq7), "CODEC: truncated u8"},
      {"open flag 2", open(seq7 + "\x02"), "CODEC: bad open state flag"},
      {"open largest cut", open(seq7 + "\x01" + Bytes(15, 'k')), "CODEC: truncated koid"},
      {"open object cut", open(seq7 + Bytes(1, '\0') + Bytes(17, 'k')), "CODEC: truncated koid"},
  };
  for (const auto& c : cases) {
    auto r = c.decode();
    // The result is checked first because error() may only be read on a failed one.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  // The same tags and start sequence with nothing cut or added do decode, so the failures above
  // come from the damage and not from the way the test builds its bytes.
  auto plain = decode_subscription(Bytes("\x00\x00", 2) + seq7);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (SubscriptionRecord{{}, 7}));
}

// ---- Rows in a real store -------------------------------------------------

class RepositoryStoreTest : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so tests can use store_ and
  // repo_ without checking them.
  void SetUp() override {
    store_ = testing::open_test_store(dir_.path());
    ASSERT_TRUE(store_);
    repo_ = std::make_shared<KnowledgeRepository>(store_);
  }
  // Staged rows are invisible to the readers until this call succeeds. The assertion returns from
  // this helper only; the calling test is marked failed but carries on.
  void commit(const storage::WriteBatch& b) {
    auto r = store_->write_batch(b);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Members are destroyed in reverse order, so the repository and the store let go of their files
  // before the directory object is destroyed.
  TempDir dir_;
  std::shared_ptr<storage::ZelkorStorageEngineV2> store_;
  std::shared_ptr<KnowledgeRepository> repo_;
};

// Rows as damage or a foreign writer would leave them; each read fails with
// the exact text and returns no list, even beside good rows.
TEST_F(RepositoryStoreTest, DamagedRowsGiveExactCodecTexts) {
  struct Case {
    const char* what;
    std::vector<storage::KeyValue> rows;
    std::function<model::Result<void>(KnowledgeRepository&)> read;
    std::string error;
  };
  const KnowledgeObject ko = object_of(kA, 1, 100, "Doc");
  // The record without its wire header. Cases below put a chosen eight-byte header in front of it,
  // so the version number in that header is the only thing wrong with the row.
  const Bytes record = model::encode_ko(ko);
  auto ok = [](const auto& r) { return status_of(r); };
  // Each case spoils one thing and keeps the rest valid. The relationship keys of 38 bytes are 5 +
  // 16 + 1 + 16, one short of the 39 that even an empty type needs. The badly named subscription
  // has a valid ten-byte value, so only its name can fail. In the head scan the damaged row
  // belongs to kB, the highest id, so good heads have already been read when the error has to
  // replace the list.
  const std::vector<Case> cases = {
      {"wire version 2",
       {{version_key(kA, 100), Bytes("ZLW1\x00\x00\x00\x02", 8) + record}},
       [&](KnowledgeRepository& r) { return ok(r.get_object_version(kA, 100)); },
       "CODEC: unknown wire format version 2"},
      {"wire version 2 via get_version_at",
       {{version_key(kA, 100), Bytes("ZLW1\x00\x00\x00\x02", 8) + record}},
       [&](KnowledgeRepository& r) { return ok(r.get_version_at(kA, 500)); },
       "CODEC: unknown wire format version 2"},
      {"one bad version among good",
       {{version_key(kA, 50), model::encode_ko_wire(ko)},
        {version_key(kA, 100), Bytes("ZLW1\x00\x00\x00\x00", 8) + record},
        {version_key(kA, 150), model::encode_ko_wire(ko)}},
       [&](KnowledgeRepository& r) { return ok(r.scan_object_versions(kA)); },
       "CODEC: unknown wire format version 0"},
      {"one bad head among good",
       {{head_key(kA), encode_head(1, 1, LifecycleState::Active)},
        {head_key(kB), Bytes(16, '\0')},
        {head_key(koid_seq(0x80)), encode_head(1, 1, LifecycleState::Active)}},
       [&](KnowledgeRepository& r) { return ok(r.scan_heads()); },
       "CODEC: truncated u8"},
      {"head state 12",
       {{head_key(kA), Bytes(16, '\0') + "\x0c"}},
       [&](KnowledgeRepository& r) { return ok(r.get_head(kA)); },
       "CODEC: bad head state"},
      {"journal 47 bytes",
       {{Bytes(kJournalKey), Bytes(47, '\0')}},
       [&](KnowledgeRepository& r) { return ok(r.current_seq()); },
       "CODEC: truncated u64"},
      {"idem 31 bytes",
       {{idem_key("k"), Bytes(31, '\0')}},
       [&](KnowledgeRepository& r) { return ok(r.get_idem("k")); },
       "CODEC: truncated u64"},
      {"rel out key of 38 bytes",
       {{rel_out_key(kA, "ok", kB), ""}, {Bytes("relo/") + Bytes(kA.raw()) + "/" + Bytes(16, 'x'), ""}},
       [&](KnowledgeRepository& r) { return ok(r.scan_outbound(kA, std::nullopt)); },
       "CODEC: rel out key too short"},
      {"rel in key of 38 bytes",
       {{Bytes("reli/") + Bytes(kA.raw()) + "/" + Bytes(16, 'x'), ""}},
       [&](KnowledgeRepository& r) { return ok(r.scan_inbound(kA, std::nullopt)); },
       "CODEC: rel in key too short"},
      {"rel out type not UTF-8",
       {{rel_out_key(kA, "\xff", kB), ""}},
       [&](KnowledgeRepository& r) { return ok(r.scan_outbound(kA, std::nullopt)); },
       "CODEC: rel out key bad utf-8"},
      {"rel in type not UTF-8",
       {{rel_in_key(kA, "\xc3", kB), ""}},
       [&](KnowledgeRepository& r) { return ok(r.scan_inbound(kA, std::nullopt)); },
       "CODEC: rel in key bad utf-8"},
      {"schema key not UTF-8",
       {{schema_key("Good"), "x"}, {schema_key("\xfe"), "y"}},
       [&](KnowledgeRepository& r) { return ok(r.schema_rows()); },
       "CODEC: schema row key bad utf-8"},
      {"subscription name not UTF-8",
       {{subscription_key("\xff"), Bytes(10, '\0')}},
       [&](KnowledgeRepository& r) { return ok(r.scan_subscriptions()); },
       "CODEC: invalid subscription id bytes"},
      {"subscription value among good",
       {{subscription_key("a"), Bytes(10, '\0')}, {subscription_key("b"), Bytes(11, '\0')}},
       [&](KnowledgeRepository& r) { return ok(r.scan_subscriptions()); },
       "CODEC: trailing 1 bytes"},
      {"event record",
       {{event_key(1), "junk"}},
       [&](KnowledgeRepository& r) { return ok(r.scan_events()); },
       "CODEC: truncated u64"},
  };
  for (const auto& c : cases) {
    // A store of its own for each case keeps one case's damage out of the next one's scan. The
    // directory is declared before the store so that it outlives it.
    TempDir dir;
    auto store = testing::open_test_store(dir.path());
    ASSERT_TRUE(store);
    put_rows(*store, c.rows);
    KnowledgeRepository repo(store);
    auto r = c.read(repo);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
}

// The values "bad" could not be decoded as heads or subscriptions, so a scan that succeeds proves
// these rows were dropped by key length before their value was looked at. "head/" with 15 bytes is
// one short of a full key; the bare schema and subscription prefixes have an empty name. The type
// row is off the other way, with 17 bytes where an id has 16.
TEST_F(RepositoryStoreTest, LengthFiltersSkipShortKeysSilently) {
  put_rows(*store_, {{Bytes("head/") + Bytes(15, 'k'), "bad"},
                     {Bytes("head/"), "bad"},
                     {head_key(kA), encode_head(2, 9, LifecycleState::Deleted)},
                     {Bytes(kSchemaPrefix), "bad"},
                     {schema_key("T"), "rec"},
                     {Bytes(kSubscriptionPrefix), "bad"},
                     {type_key("a", kA) + "x", ""}});
  auto heads = repo_->scan_heads();
  ASSERT_TRUE(heads) << heads.error().to_string();
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].koid, kA);
  EXPECT_EQ((*heads)[0].head.lifecycle, LifecycleState::Deleted);
  // A schema row comes back as the name and the stored bytes unchanged; "rec" is not decoded here.
  EXPECT_EQ(*repo_->schema_rows(), (std::vector<SchemaRow>{{"T", "rec"}}));
  EXPECT_TRUE(repo_->scan_subscriptions()->empty());
  EXPECT_TRUE(repo_->scan_type("a")->empty());
}

TEST_F(RepositoryStoreTest, HeaderlessAndLookalikeRecordsReadAsBareRecords) {
  // A KOID whose bytes begin like the header but with 00 01 00 01: the value
  // is a bare record from its first byte.
  KOID tricky;
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and a
  // through f would be swallowed. The explicit 16 keeps the zero bytes and fills the id exactly.
  const Bytes lookalike("ZLW1\x00\x01\x00\x01" "abcdefgh", 16);
  std::memcpy(tricky.bytes.data(), lookalike.data(), 16);
  const KnowledgeObject ko = object_of(tricky, 4, 300, "Doc");
  const KnowledgeObject plain = object_of(kB, 1, 10, "Doc");
  // encode_ko writes no wire header, so both rows are bare records. Checking for "ZLW1" alone
  // would take the first one for a record with a header and cut into its id.
  put_rows(*store_, {{version_key(tricky, 300), model::encode_ko(ko)},
                     {version_key(kB, 10), model::encode_ko(plain)}});
  EXPECT_EQ(**repo_->get_object_version(tricky, 300), ko);
  EXPECT_EQ(**repo_->get_object_version(kB, 10), plain);
  // The stamp must match exactly here. A version exists at 10, yet asking for 11 finds nothing,
  // while get_version_at would fall back to the older one.
  EXPECT_EQ(*repo_->get_object_version(kB, 11), std::nullopt);
}

// The light type read against the full decode, over every layout a version
// row may have; a damaged one fails rather than naming a type.
TEST_F(RepositoryStoreTest, VersionTypeIsTheDecodedObjectsType) {
  KOID tricky;
  const Bytes lookalike("ZLW1\x00\x01\x00\x01" "abcdefgh", 16);
  std::memcpy(tricky.bytes.data(), lookalike.data(), 16);
  // This object carries an embedding of 384 floats and two tags, so the light read has to find the
  // type name in a record with large optional parts as well as in a small one.
  KnowledgeObject wide = object_of(kA, 2, 20, "sys/catalog");
  wide.semantic.emplace();
  wide.semantic->embedding_model = "m";
  wide.semantic->embedding = std::vector<float>(384, 0.5f);
  wide.metadata.tags = {"x", "y"};
  // The rows cover records with and without a header, the id that looks like a header, a non-ASCII
  // name and an empty one. kB has two versions with different types, so the answer has to come
  // from the requested stamp.
  const struct {
    KOID koid;
    uint64_t stamp;
    Bytes value;
  } rows[] = {
      {kA, 20, model::encode_ko_wire(wide)},
      {kB, 10, model::encode_ko(object_of(kB, 1, 10, "Doc"))},
      {tricky, 300, model::encode_ko(object_of(tricky, 4, 300, "\xc3\xa4rger"))},
      {kB, 11, model::encode_ko_wire(object_of(kB, 2, 11, ""))},
  };
  for (const auto& row : rows) put_rows(*store_, {{version_key(row.koid, row.stamp), row.value}});
  for (const auto& row : rows) {
    // The expected type is taken from the full decode and not written out, which ties the two read
    // paths together: a change to the record layout made in only one of them fails here.
    auto full = repo_->get_object_version(row.koid, row.stamp);
    ASSERT_TRUE(full && *full);
    auto light = repo_->version_type(row.koid, row.stamp);
    ASSERT_TRUE(light) << light.error().to_string();
    EXPECT_EQ(*light, (*full)->metadata.type_name);
  }
  // No row at that stamp gives an empty optional, whereas the truncated row below gives an error.
  // Callers can rely on the difference between absent and damaged.
  EXPECT_EQ(*repo_->version_type(kA, 21), std::nullopt);
  const Bytes cut = model::encode_ko_wire(object_of(kA, 3, 30, "Doc")).substr(0, 20);
  put_rows(*store_, {{version_key(kA, 30), cut}});
  EXPECT_FALSE(repo_->version_type(kA, 30));
}

TEST_F(RepositoryStoreTest, MissingRowsAreNotErrors) {
  EXPECT_EQ(*repo_->get_head(kA), std::nullopt);
  EXPECT_EQ(*repo_->get_object_version(kA, 1), std::nullopt);
  // With the largest possible stamp no version is ruled out for being too new, so an empty answer
  // means the object has no versions at all.
  EXPECT_FALSE(repo_->get_version_at(kA, ~0ull)->has_value());
  EXPECT_EQ(*repo_->journal_head(), std::nullopt);
  // The same missing journal row reads as an empty optional from journal_head but as 0 from
  // current_seq.
  EXPECT_EQ(*repo_->current_seq(), 0u);
  EXPECT_EQ(*repo_->get_idem("nope"), std::nullopt);
  EXPECT_TRUE(repo_->scan_heads()->empty());
  EXPECT_TRUE(repo_->scan_events()->empty());
  EXPECT_TRUE(repo_->scan_events_after(0)->empty());
}

TEST_F(RepositoryStoreTest, RelationshipListingsGiveExactTypes) {
  // This id runs from 80 to 8f and so sorts between kA and kB.
  const KOID c = koid_seq(0x80);
  // KOIDs chosen so that key order differs from (type, KOID) order: the row
  // "a" + "/" + kB (f0...) sorts after "a/b" + "/" + kA.
  storage::WriteBatch b;
  for (const auto& [type, target] : std::vector<std::pair<std::string, KOID>>{
           {"a", kB}, {"a/b", kA}, {"", c}, {"a", c}, {"b\xc3\xa4", kA}}) {
    KnowledgeRepository::write_rel_index(b, kA, type, target);
  }
  commit(b);
  using Rows = std::vector<RelRow>;
  // The result is ordered by type and then by id, which a plain key scan would not give: after
  // "a/" the next byte is 62 for the "a/b" row but 80 or f0 for the "a" rows, so in key order
  // "a/b" comes before them.
  EXPECT_EQ(*repo_->scan_outbound(kA, std::nullopt),
            (Rows{{"", c}, {"a", c}, {"a", kB}, {"a/b", kA}, {"b\xc3\xa4", kA}}));
  // The key prefix for type "a" also matches the "a/b" row, which has "b/" and an id after it, 18
  // bytes instead of 16. It has to be left out here.
  EXPECT_EQ(*repo_->scan_outbound(kA, "a"), (Rows{{"a", c}, {"a", kB}}));
  EXPECT_EQ(*repo_->scan_outbound(kA, "a/b"), (Rows{{"a/b", kA}}));
  // An empty string is a real type to filter by and gives only rows without a name; std::nullopt
  // is what asks for every type.
  EXPECT_EQ(*repo_->scan_outbound(kA, ""), (Rows{{"", c}}));
  EXPECT_EQ(*repo_->scan_outbound(kA, "b"), Rows{});
  // Inbound rows name the source.
  EXPECT_EQ(*repo_->scan_inbound(kB, std::nullopt), (Rows{{"a", kA}}));
  EXPECT_EQ(*repo_->scan_inbound(kA, std::nullopt), (Rows{{"a/b", kA}, {"b\xc3\xa4", kA}}));
  EXPECT_EQ(*repo_->scan_inbound(c, ""), (Rows{{"", kA}}));

  storage::WriteBatch del;
  // One delete has to clear both directions. If the inbound mirror stayed behind, c would still
  // list kA as a source of type "a" in the last check.
  KnowledgeRepository::del_rel_index(del, kA, "a", c);
  commit(del);
  EXPECT_EQ(*repo_->scan_outbound(kA, "a"), (Rows{{"a", kB}}));
  EXPECT_EQ(*repo_->scan_inbound(c, std::nullopt), (Rows{{"", kA}}));
}

TEST_F(RepositoryStoreTest, TypeListingNeverReturnsALongerTypeName) {
  storage::WriteBatch b;
  KnowledgeRepository::put_type_row(b, "a", kB);
  KnowledgeRepository::put_type_row(b, "a/b", kA);
  KnowledgeRepository::put_type_row(b, "a", kA);
  KnowledgeRepository::put_type_row(b, "", kA);
  commit(b);
  // kB was staged first, yet the ids come back in ascending order. The "a/b" row shares the prefix
  // "type/a/" and is told apart by its longer remainder.
  EXPECT_EQ(*repo_->scan_type("a"), (std::vector<KOID>{kA, kB}));
  EXPECT_EQ(*repo_->scan_type("a/b"), (std::vector<KOID>{kA}));
  // An empty type name is stored and listed like any other, under "type//".
  EXPECT_EQ(*repo_->scan_type(""), (std::vector<KOID>{kA}));
  EXPECT_TRUE(repo_->scan_type("b")->empty());
}

TEST_F(RepositoryStoreTest, VersionAtAStampAgreesWithTheVersionList) {
  // The stamps differ in which bytes are set, so they sort correctly only when keys hold them
  // big-endian. Little-endian, 0x10000 would start with two zero bytes and come before 100.
  const std::vector<uint64_t> stamps = {100, 200, 0x10000, 0xffff0000};
  for (size_t i = 0; i < stamps.size(); ++i) {
    storage::WriteBatch b;
    KnowledgeRepository::put_object_version(b, kA, stamps[i], object_of(kA, i + 1, stamps[i], "Doc"));
    // Another object's versions around it must not leak in.
    KnowledgeRepository::put_object_version(b, kB, stamps[i] + 1, object_of(kB, i + 1, stamps[i] + 1, "Doc"));
    commit(b);
    // Flushing halfway leaves the first two stamps flushed and the last two written afterwards, so
    // the lookups have to work across both sets of rows.
    if (i == 1) {
      ASSERT_TRUE(store_->db().flush());
    }
  }
  auto versions = repo_->scan_object_versions(kA);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), stamps.size());
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ((*versions)[i].commit_ts, stamps[i]);
  // The probes sit just below, on and just above the stamps, plus both ends of the range. For
  // example 199 must give version 100, 200 must give 200, and 99 must give nothing.
  for (uint64_t probe : {0ull, 99ull, 100ull, 101ull, 199ull, 200ull, 0xffffull, 0x10000ull, 0x10001ull,
                         0xffff0000ull, 0xffff0001ull, ~0ull}) {
    const StoredVersion* want = nullptr;
    // The last match wins, which picks the newest version not later than the probe only because
    // the list is in ascending order, as checked just above.
    for (const auto& v : *versions) {
      if (v.commit_ts <= probe) want = &v;
    }
    auto got = repo_->get_version_at(kA, probe);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->has_value(), want != nullptr) << probe;
    if (want) {
      EXPECT_EQ((*got)->commit_ts, want->commit_ts) << probe;
      EXPECT_EQ((*got)->object, want->object) << probe;
    }
  }
}

TEST_F(RepositoryStoreTest, StagedVersionRowsReadBack) {
  model::Hash256 chain{};
  chain[0] = 0xab;
  storage::WriteBatch b;
  const KnowledgeObject ko = object_of(kA, 1, 0x5000, "Doc");
  KnowledgeRepository::put_object_version(b, kA, 0x5000, ko);
  KnowledgeRepository::put_head(b, kA, 1, 0x5000, LifecycleState::Active);
  KnowledgeRepository::put_type_row(b, "Doc", kA);
  std::vector<model::KnowledgeEvent> events;
  // The jump to 256 tests key order as well as gaps: its low byte is 00, so little-endian keys
  // would list it before 1.
  for (uint64_t seq : {1, 2, 3, 256}) {
    model::KnowledgeEvent ev;
    ev.seq = seq;
    ev.koid = kA;
    ev.version = 1;
    ev.principal = "alice";
    ev.ts = 0x5000 + seq;
    KnowledgeRepository::put_event(b, seq, ev);
    events.push_back(ev);
  }
  KnowledgeRepository::put_journal(b, 256, chain, 0x5100);
  KnowledgeRepository::put_idem(b, "req-1", kA, 1, 0x5000);
  KnowledgeRepository::put_subscription(b, "sub\xc3\xa4", SubscriptionRecord{{kB, std::nullopt}, 3});
  KnowledgeRepository::put_subscription(b, "a", SubscriptionRecord{{}, 0});
  commit(b);

  EXPECT_EQ(**repo_->get_object_version(kA, 0x5000), ko);
  auto head = **repo_->get_head(kA);
  EXPECT_EQ(head.version, 1u);
  EXPECT_EQ(head.commit_ts, 0x5000u);
  EXPECT_EQ(head.lifecycle, LifecycleState::Active);
  EXPECT_EQ(*repo_->scan_type("Doc"), std::vector<KOID>{kA});
  EXPECT_EQ(*repo_->scan_events(), events);
  EXPECT_EQ(*repo_->scan_events_after(0), events);
  // The bound is exclusive: asking after 2 starts at 3. Asking after 3 then has to step over the
  // gap to 256.
  EXPECT_EQ(*repo_->scan_events_after(2), (std::vector<model::KnowledgeEvent>{events[2], events[3]}));
  EXPECT_EQ(*repo_->scan_events_after(3), (std::vector<model::KnowledgeEvent>{events[3]}));
  EXPECT_TRUE(repo_->scan_events_after(256)->empty());
  // Nothing can follow the largest number. A reader that began its scan at the argument plus one
  // would wrap round to 0 here and return every event.
  EXPECT_TRUE(repo_->scan_events_after(~0ull)->empty());
  EXPECT_EQ(**repo_->journal_head(), (JournalHead{256, chain, 0x5100}));
  EXPECT_EQ(*repo_->current_seq(), 256u);
  EXPECT_EQ(**repo_->get_idem("req-1"), (IdemRecord{kA, 1, 0x5000}));
  // Subscriptions come back in name order, not in the order they were staged.
  EXPECT_EQ(*repo_->scan_subscriptions(),
            (std::vector<NamedSubscription>{{"a", {{}, 0}}, {"sub\xc3\xa4", {{kB, std::nullopt}, 3}}}));
  // The uniqueness check reads the store through the same repository.
  model::StoredObjectReader& reader = *repo_;
  EXPECT_EQ((*reader.scan_heads()).size(), 1u);
  EXPECT_EQ(**reader.get_object_version(kA, 0x5000), ko);
}

TEST_F(RepositoryStoreTest, StoreFailuresPassThroughEveryReaderUnchanged) {
  auto faulty = std::make_shared<testing::FaultyStore>(store_);
  KnowledgeRepository repo(faulty);
  // Reads fail only from here on, after the repository has been built on the wrapped store.
  faulty->fail_reads = true;
  auto ok = [](const auto& r) { return status_of(r); };
  const std::vector<std::pair<const char*, std::function<model::Result<void>()>>> readers = {
      {"get_head", [&] { return ok(repo.get_head(kA)); }},
      {"get_object_version", [&] { return ok(repo.get_object_version(kA, 1)); }},
      {"get_version_at", [&] { return ok(repo.get_version_at(kA, 1)); }},
      {"scan_object_versions", [&] { return ok(repo.scan_object_versions(kA)); }},
      {"scan_heads", [&] { return ok(repo.scan_heads()); }},
      {"scan_type", [&] { return ok(repo.scan_type("a")); }},
      {"scan_outbound", [&] { return ok(repo.scan_outbound(kA, std::nullopt)); }},
      {"scan_inbound", [&] { return ok(repo.scan_inbound(kA, "a")); }},
      {"scan_events", [&] { return ok(repo.scan_events()); }},
      {"scan_events_after", [&] { return ok(repo.scan_events_after(3)); }},
      {"journal_head", [&] { return ok(repo.journal_head()); }},
      {"current_seq", [&] { return ok(repo.current_seq()); }},
      {"get_idem", [&] { return ok(repo.get_idem("k")); }},
      {"schema_rows", [&] { return ok(repo.schema_rows()); }},
      {"scan_subscriptions", [&] { return ok(repo.scan_subscriptions()); }},
  };
  for (const auto& [name, read] : readers) {
    auto r = read();
    ASSERT_FALSE(r) << name;
    // The whole error is compared, not just the fact of failure. A reader that reworded it as a
    // CODEC error, or took a failed read for a missing row and returned an empty result, would
    // hide a store problem from its caller.
    EXPECT_EQ(r.error(), faulty->error) << name;
  }
}

}  // namespace
}  // namespace zelkor::kernel
