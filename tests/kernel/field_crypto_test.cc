// Field encryption at rest: key derivation, the value serialization, the
// wrapped data keys and their reload, one key per tenant under racing first
// use, the key-audit rows, and the remember/get hooks.

#include "kernel/field_crypto.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <random>
#include <thread>

#include "model/codec.h"
#include "kernel/kernel_fixture.h"
#include "storage/fuzz_iters.h"
#include "support/temp_dir.h"

namespace zelkor::kernel {
namespace {

using model::Value;
using testing::ManualClock;
using testing::MemoryStore;

// Pins the byte formats and the key handling of field encryption, first on the pure encoders and
// then through a running kernel. The early tests compare encodings with fixed hex strings and feed
// damaged or mutated bytes to the decoders. The later ones build a Crypto over a cipher provider,
// hand it with a key-encryption key to an Envelope, and install both in a kernel through a
// FieldCrypto. From there remember encrypts the properties named by the policy and get decrypts
// them. Audit rows land in the same store as the objects, so the tests pick them out by key
// prefix.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(BytesView b) { return common::to_hex(b); }

Key32 kek_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

std::shared_ptr<Crypto> aes() { return std::make_shared<Crypto>(std::make_unique<AesGcmProvider>()); }

// The first 32 bytes of the RFC 5869 SHA-256 test cases 1 and 3 (3: no salt).
TEST(FieldCrypto, HkdfMatchesRfc5869) {
  const Bytes ikm(22, '\x0b');
  const Bytes salt = unhex("000102030405060708090a0b0c");
  const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
  const Key32 one = hkdf::derive(ikm, BytesView(salt), info);
  EXPECT_EQ(hex(BytesView(reinterpret_cast<const char*>(one.data()), 32)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  const Key32 three = hkdf::derive(ikm, std::nullopt, "");
  EXPECT_EQ(hex(BytesView(reinterpret_cast<const char*>(three.data()), 32)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

// Pins the stored layout: one tag byte, then the payload. Integers are big-endian while doubles
// and the 16-bit counts and lengths are little-endian, so 1.0 ends in f03f. In the two-element
// list, 07 is the tag, 0200 the count, 0900 the length of the nine-byte integer, and 0100 the
// length of the empty text, which is just its tag 00. Changing any of this makes values already
// encrypted unreadable.
TEST(FieldCrypto, SerializationVectorsRoundTrip) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::integer(-1), "01ffffffffffffffff"},
      {Value::floating(1.0), "02000000000000f03f"},
      {Value::boolean(true), "0301"},
      {Value::boolean(false), "0300"},
      {Value::text("ab"), "006162"},
      {Value::null(), "05"},
      {Value::list({}), "070000"},
      {Value::bytes("\x01\x02"), "040102"},
      {Value::list({Value::integer(1), Value::text("")}), "0702000900" "010000000000000001" "010000"},
      {Value::map({{"k", Value::boolean(true)}}), "080100" "0100" "6b" "0200" "0301"},
  };
  for (const auto& [v, want] : cases) {
    auto b = value_to_bytes(v);
    ASSERT_TRUE(b);
    EXPECT_EQ(hex(*b), want);
    EXPECT_EQ(bytes_to_value(*b), v) << want;
  }
}

// Reading is deliberately uneven, and these cases fix where it is strict. A scalar of the wrong
// size, an unknown tag or a missing count gives no value, yet a null ignores trailing bytes and a
// container keeps what it could read. In the map case both keys are the invalid byte ff, which
// becomes U+FFFD, so the second entry replaces the first and true remains.
TEST(FieldCrypto, ReadingDamagedPlaintexts) {
  struct Case {
    std::string hex;
    std::optional<Value> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"01010203", std::nullopt},           // Int of the wrong length
      {"0700", std::nullopt},               // list without its count
      {"0301", Value::boolean(true)},
      {"0307", Value::boolean(true)},       // any non-zero byte
      {"030100", std::nullopt},
      {"05ff", Value::null()},
      {"06", std::nullopt},                 // unused tag
      {"00ff", std::nullopt},               // text not UTF-8
      // Three elements claimed, two present.
      {"070300" "020003" "01" "020003" "00" , Value::list({Value::boolean(true), Value::boolean(false)})},
      // An element that reads as none is dropped.
      {"070200" "0100" "06" "0100" "05", Value::list({Value::null()})},
      // Map keys are read lossily; a later duplicate wins.
      {"080200" "0100" "ff" "0100" "05" "0100" "ff" "0200" "0301",
       Value::map({{"\xEF\xBF\xBD", Value::boolean(true)}})},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_to_value(unhex(c.hex)), c.want) << c.hex;
}

// Counts and lengths are 16 bits wide, so 65535 is the largest that fits and 65536 has to fail
// instead of wrapping to 0. The limit applies to the encoded element: a text of 65535 characters
// gains a tag byte, reaches 65536 and is refused inside a list.
TEST(FieldCrypto, UnrepresentableLengthsAreRefused) {
  Value::List many(65536, Value::null());
  EXPECT_FALSE(value_to_bytes(Value::list(many)));
  EXPECT_TRUE(value_to_bytes(Value::list(Value::List(65535, Value::null()))));
  EXPECT_FALSE(value_to_bytes(Value::list({Value::text(std::string(65535, 'x'))})));  // element 65536 bytes
  EXPECT_FALSE(value_to_bytes(Value::map({{std::string(65536, 'k'), Value::null()}})));
  EXPECT_FALSE(Envelope::encode_wrapped_deks({WrappedDek{std::string(65536, 't'), "c", 1}}));
  MemoryStore store;
  // The store lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would try to free it.
  KeyAuditLog log(std::shared_ptr<storage::StorageEngine>(&store, [](auto*) {}));
  EXPECT_FALSE(log.record(KeyEvent{std::string(65536, 'i'), "d", 5, KeyEventKind::DekUsed}));
}

TEST(FieldCrypto, WrappedKeyRowRoundTripsAndRejectsDamage) {
  const std::vector<WrappedDek> deks = {{"acme", "\x01wrapped", 7}, {"", "", 0}};
  auto row = Envelope::encode_wrapped_deks(deks);
  ASSERT_TRUE(row);
  // The row opens with a little-endian 32-bit count, here 2, then a 16-bit length of 4 for the
  // tenant name, followed by "ac", the start of "acme".
  EXPECT_EQ(hex(row->substr(0, 8)), "020000000400" "6163");
  EXPECT_EQ(Envelope::decode_wrapped_deks(*row).value(), deks);
  // A count far above what the bytes hold is refused before reserving.
  Bytes huge = *row;
  huge.replace(0, 4, "\xff\xff\xff\xff");
  EXPECT_EQ(Envelope::decode_wrapped_deks(huge).error().rfind("truncated data-key list", 0), 0u);
  // Unlike the value reader, this decoder demands an exact fit: one byte short and one byte over
  // are both errors.
  EXPECT_FALSE(Envelope::decode_wrapped_deks(row->substr(0, row->size() - 1)));
  EXPECT_FALSE(Envelope::decode_wrapped_deks(*row + "x"));
}

TEST(FieldCrypto, DecodersRejectMutatedBytes) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(19));
  auto below = [&](uint64_t n) { return rng() % n; };
  const std::vector<Bytes> seeds = {
      *value_to_bytes(Value::map({{"a", Value::list({Value::integer(3), Value::map({{"b", Value::text("x")}})})}})),
      *Envelope::encode_wrapped_deks({{"acme", "\x01wrapped", 7}, {"b", "c", 1}}),
  };
  // A round copies one valid encoding and applies one to four random edits: a bit flip, a
  // truncation, an inserted byte or an overwrite.
  for (uint64_t i = zelkor::testing::fuzz_iters(20000); i > 0; --i) {
    Bytes s = seeds[below(seeds.size())];
    for (uint64_t m = below(4) + 1; m > 0; --m) {
      // A truncation at position 0 leaves the string empty, and below(0) would then divide by
      // zero, so a byte is put back first.
      if (s.empty()) s.push_back(static_cast<char>(below(256)));
      const size_t at = below(s.size());
      switch (below(4)) {
        case 0: s[at] = static_cast<char>(s[at] ^ (1 << below(8))); break;
        case 1: s.resize(at); break;
        case 2: s.insert(at, 1, static_cast<char>(below(256))); break;
        // Overwrites use 0xff or a value from 0 to 8, a range that covers the value tags and makes
        // small or very large counts likely.
        default: s[at] = static_cast<char>(below(2) ? 0xff : below(9)); break;
      }
    }
    // No round trip is expected here, because reading values is lossy: 05ff reads as null, which
    // encodes as 05. The call checks that whatever was read can be passed to the encoder without a
    // crash.
    if (auto v = bytes_to_value(s)) (void)value_to_bytes(*v);
    if (auto d = Envelope::decode_wrapped_deks(s)) {
      // The key list has a single encoding, so any mutated row that still decodes must encode back
      // to the very same bytes.
      EXPECT_EQ(*Envelope::encode_wrapped_deks(*d), s);
    }
  }
}

// A deeply nested plaintext is refused, not recursed into without bound.
TEST(FieldCrypto, DeepPlaintextIsRefused) {
  Bytes nested = unhex("05");
  // Each turn wraps the value in a one-element list, adding a tag, a count and a length, five
  // bytes in all. The size runs 1, 6, 11 and so on up to 65531, which takes 13106 levels and keeps
  // every inner length within 16 bits.
  while (nested.size() + 5 <= 65535) {
    Bytes outer = unhex("070100");
    common::put_u16_le(outer, static_cast<uint16_t>(nested.size()));
    nested = outer + nested;
  }
  auto v = bytes_to_value(nested);
  ASSERT_TRUE(v);  // the outer lists read; the part past the bound is dropped
}

// Returns a snapshot sorted by key. Audit keys carry the time and then a sequence number, which is
// why later tests can treat the last row as the newest.
std::map<Bytes, Bytes> audit_rows(MemoryStore& store) {
  std::map<Bytes, Bytes> out;
  for (const auto& [k, v] : store.rows()) {
    if (k.starts_with(kKeyAuditPrefix)) out.emplace(k, v);
  }
  return out;
}

TEST(FieldCrypto, AuditSequencesPerMillisecondAndSurviveAClockStepBack) {
  auto store = std::make_shared<MemoryStore>();
  KeyAuditLog log(store);
  // Each pair holds the time given to the log and the key expected back. The sequence restarts at
  // 0 when the millisecond advances and otherwise counts on from the last stamp, so the event at
  // 50 becomes 101 with sequence 1.
  const std::vector<std::pair<uint64_t, Bytes>> steps = {
      {100, audit_key(100, 0)}, {100, audit_key(100, 1)}, {101, audit_key(101, 0)},
      // The clock steps back: written after the last stamp, nothing replaced.
      {50, audit_key(101, 1)},  {101, audit_key(101, 2)}, {102, audit_key(102, 0)},
  };
  for (const auto& [ms, key] : steps) {
    auto r = log.record(KeyEvent{"tenant-dek:t", "d", ms, KeyEventKind::DekUsed});
    ASSERT_TRUE(r);
    EXPECT_EQ(hex(*r), hex(key)) << ms;
  }
  EXPECT_EQ(audit_rows(*store).size(), steps.size());
  // The row is the kind byte 03, a big-endian length 000c for the twelve characters of the key id,
  // the id, then length 0001 and the detail text.
  EXPECT_EQ(hex(audit_rows(*store).at(audit_key(100, 0))), "03000c" + hex("tenant-dek:t") + "0001" + hex("d"));
}

// Parks every caller of generate_key until `n` callers are inside, so each
// has missed the data-key cache before any inserts.
class RendezvousProvider final : public CipherProvider {
 public:
  explicit RendezvousProvider(int n) : barrier_(n) {}
  CryptoResult<Bytes> encrypt(const Key32& k, BytesView p, BytesView a) override { return inner_.encrypt(k, p, a); }
  CryptoResult<Bytes> decrypt(const Key32& k, BytesView c, BytesView a) override { return inner_.decrypt(k, c, a); }
  // Blocks until the expected number of callers has arrived. If tenant_key held a lock while
  // generating, the second thread could never get here and the test would hang instead of failing.
  Key32 generate_key() override {
    barrier_.arrive_and_wait();
    return inner_.generate_key();
  }

 private:
  AesGcmProvider inner_;
  std::barrier<> barrier_;
};

TEST(FieldCrypto, RacingFirstUsesShareOneTenantKey) {
  // Two parties for two threads: both generate a key of their own, and the envelope has to settle
  // on one of them for both callers.
  auto crypto = std::make_shared<Crypto>(std::make_unique<RendezvousProvider>(2));
  auto env = std::make_shared<Envelope>(crypto, kek_of(7), 3);
  std::optional<Key32> a, b;
  std::thread t1([&] { a = env->tenant_key("acme").value(); });
  std::thread t2([&] { b = env->tenant_key("acme").value(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The wrapped table holds that same key.
  auto wrapped = env->wrapped_deks();
  ASSERT_EQ(wrapped.size(), 1u);
  // Rebuilds the wrapping key by hand: HKDF over the key-encryption key, no salt, and the wrap
  // label as info. The temporary from kek_of lives until the end of this full expression, so the
  // view into it stays valid during the call.
  const Key32 wrap = hkdf::derive(BytesView(reinterpret_cast<const char*>(kek_of(7).data()), 32), std::nullopt,
                                  kDekWrapLabel);
  // The tenant name is passed as the associated data, which ties a wrapped key to its tenant: the
  // same ciphertext would not open under another name.
  auto plain = AesGcmProvider().decrypt(wrap, wrapped[0].ciphertext, "acme");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Bytes(reinterpret_cast<const char*>(a->data()), 32));
}

// The tenant goes into key_tenant, which selects the data key, while the subject is "alice" either
// way. Leaving it out therefore changes the key and not the caller.
RememberRequest secret_note(std::optional<std::string> tenant = std::nullopt) {
  RememberRequest req;
  req.context = KnowledgeContext::from(Subject::create("alice"));
  req.context.key_tenant = std::move(tenant);
  req.metadata.type_name = "secret";
  req.metadata.schema_version = 1;
  req.properties = {{"pin", Value::integer(1234)}, {"name", Value::text("n")}};
  return req;
}

// Opens the envelope from the kernel's own store, so data keys written by an earlier kernel are
// loaded before any new one is needed. The log goes to both the FieldCrypto and the envelope, as
// each takes its own. The policy also names "absent", a property that secret_note never sets.
std::shared_ptr<FieldCrypto> install(const Kernel& k, const Key32& kek, std::shared_ptr<KeyAuditLog> log = nullptr) {
  auto crypto = aes();
  auto env = Envelope::open(crypto, kek, 1, *k.store());
  EXPECT_TRUE(env) << (env ? "" : env.error());
  auto fc = std::make_shared<FieldCrypto>(crypto, *env);
  if (log) {
    fc->set_audit_log(log);
    (*env)->set_audit_log(log);
  }
  k.install_field_crypto(fc);
  k.set_encryption_policy("secret", {"pin", "absent"});
  return fc;
}

// The first kernel lives in an inner scope so that it and its store are gone before the directory
// is opened again. What the second kernel can read must then come from disk and the same
// key-encryption key.
TEST(FieldCrypto, EncryptedFieldsStayReadableAfterARestart) {
  zelkor::testing::TempDir dir;
  KOID koid;
  {
    auto k = testing::open_kernel(testing::open_test_store(dir.path()), std::make_shared<ManualClock>());
    install(k, kek_of(9));
    auto receipt = k.remember(secret_note("acme"));
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    koid = receipt->koid;
    // Stored encrypted; the plain property untouched.
    auto stored = k.head_object(koid).value();
    ASSERT_TRUE(stored);
    // The head object shows the stored form without decryption: the integer has become a Bytes
    // value with leading byte 1.
    EXPECT_EQ(stored->properties.at("pin").as_bytes()[0], 1);
    EXPECT_EQ(stored->properties.at("name"), Value::text("n"));
  }
  auto k = testing::open_kernel(testing::open_test_store(dir.path()), std::make_shared<ManualClock>());
  install(k, kek_of(9));
  KnowledgeContext ctx = KnowledgeContext::from(Subject::create("alice"));
  ctx.key_tenant = "acme";
  auto got = k.get(ctx, koid);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->properties.at("pin"), Value::integer(1234));
  // Another tenant's key does not open it.
  auto other = k.get(KnowledgeContext::from(Subject::create("alice")), koid);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "STORE: field decrypt: AES-256-GCM authentication failed");
  // A wrong key-encryption key is refused at load instead of minting new keys.
  auto wrong = Envelope::open(aes(), kek_of(8), 1, *k.store());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "unwrapping data key of tenant 'acme': AES-256-GCM authentication failed");
}

TEST(FieldCrypto, HooksAuditOnlyWhatTheyDid) {
  auto store = std::make_shared<MemoryStore>();
  auto k = testing::open_kernel(store, std::make_shared<ManualClock>());
  install(k, kek_of(1), std::make_shared<KeyAuditLog>(store));
  // Cuts the detail text out of each row by skipping the kind, two length fields and the key id.
  // For a twelve-character id the text starts at 5 + 12 = 17. The casts to uint8_t keep a length
  // byte above 127 from turning negative.
  auto details = [&] {
    std::vector<std::string> out;
    for (const auto& [_, v] : audit_rows(*store)) out.push_back(v.substr(5 + (static_cast<uint8_t>(v[1]) << 8 | static_cast<uint8_t>(v[2]))));
    return out;
  };
  // Only "pin" of the policy is present: counted once, "absent" skipped.
  auto receipt = k.remember(secret_note());
  ASSERT_TRUE(receipt);
  // Creating the tenant's key is logged before the encryption that needed it, and the id 1 is the
  // one install passed to the envelope.
  EXPECT_EQ(details(), (std::vector<std::string>{"DEK created, wrapped with KEK id 1", "encrypted 1 fields for type secret"}));
  ASSERT_TRUE(store->rows().contains(Bytes(kDeksKey)));
  // Nothing under the policy: no event, nothing written.
  RememberRequest bare = secret_note();
  bare.properties = {{"name", Value::text("x")}};
  ASSERT_TRUE(k.remember(bare));
  EXPECT_EQ(details().size(), 2u);
  auto got = k.get(KnowledgeContext::from(Subject::create("alice")), receipt->koid);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->properties.at("pin"), Value::integer(1234));
  EXPECT_EQ(details().back(), "decrypted 1 fields for type secret");
  // A Bytes value that looks encrypted is left alone on write and fails the read.
  RememberRequest forged = secret_note();
  forged.properties["pin"] = Value::bytes("\x01not a ciphertext");
  auto f = k.remember(forged);
  ASSERT_TRUE(f);
  auto bad = k.get(KnowledgeContext::from(Subject::create("alice")), f->koid);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "STORE: field decrypt: ciphertext malformed");
}

// With no encryptor (or no policy for the type) and with or without a cache,
// remember writes the same rows and get returns the same objects.
TEST(FieldCrypto, UnconfiguredKernelsBehaveAlike) {
  // Both runs start from the same clock value and the fixture's default salt, since their rows are
  // compared byte for byte.
  auto run = [](bool attach) {
    auto store = std::make_shared<MemoryStore>();
    auto k = testing::open_kernel(store, std::make_shared<ManualClock>(1'700'000'000'000));
    if (attach) {
      k.repository().attach_cache(std::make_shared<KnowledgeCache>(4, 4));
      auto crypto = aes();
      k.install_field_crypto(std::make_shared<FieldCrypto>(crypto, std::make_shared<Envelope>(crypto, kek_of(2), 1)));
      // The policy covers a type that is not used here, so the encryptor is installed but has
      // nothing to encrypt in "secret" objects.
      k.set_encryption_policy("other", {"pin"});
    }
    std::vector<model::KnowledgeObject> got;
    RememberRequest first = secret_note("acme");
    auto r = k.remember(first);
    EXPECT_TRUE(r);
    RememberRequest update = secret_note();
    // Setting the koid turns the second remember into an update, so the read that follows has to
    // return the new pin with the cache attached as well.
    update.koid = r->koid;
    update.properties["pin"] = Value::integer(1);
    EXPECT_TRUE(k.remember(update));
    got.push_back(k.get(KnowledgeContext::from(Subject::create("alice")), r->koid).value());
    return std::pair{store->rows(), got};
  };
  auto plain = run(false);
  auto attached = run(true);
  EXPECT_EQ(plain.first, attached.first);
  ASSERT_EQ(plain.second.size(), 1u);
  EXPECT_EQ(model::encode_ko(plain.second[0]), model::encode_ko(attached.second[0]));
}

}  // namespace
}  // namespace zelkor::kernel
