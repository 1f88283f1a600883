// Random and mutated bytes for every decoder of the object layer: nothing
// may crash or trip a sanitizer, and whatever decodes must re-encode
// consistently. Bounded by default; ZELKOR_FUZZ_ITERS raises the count and
// ZELKOR_FUZZ_SEED varies the inputs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <bit>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include "model/codec.h"
#include "model/schema_record.h"
#include "model/scoring.h"

namespace zelkor::model {
namespace {

// An unset or empty variable gives the fallback. Otherwise only a leading decimal number counts:
// "50x" reads as 50 and "abc" as 0, which as an iteration count means no rounds.
uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

uint64_t iterations(uint64_t fallback) { return env_or("ZELKOR_FUZZ_ITERS", fallback); }

// Long runs by hand vary the inputs with ZELKOR_FUZZ_SEED.
uint64_t seed(uint64_t fallback) { return fallback ^ env_or("ZELKOR_FUZZ_SEED", 0); }

// Builds random objects, events and values, and damages encoded bytes. One engine feeds all the
// methods, so the seed fixes the whole run; adding, dropping or reordering a single draw changes
// the inputs that follow it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool coin() { return below(2) == 0; }

  std::string text() {
    // The pieces are valid UTF-8, one to four bytes long or empty, because the decoders reject
    // text that is not. Up to five are joined, so a text has at most 20 bytes and may be empty.
    static const char* const kPieces[] = {"a", "Z", "0", " ", "_", "\u00e9", "\u03a3", "\u65e5",
                                          "\U0001F600", "\"", "\\", "\n", ""};
    std::string s;
    for (uint64_t i = below(6); i > 0; --i) s += kPieces[below(std::size(kPieces))];
    return s;
  }
  std::optional<std::string> opt_text() {
    if (coin()) return std::nullopt;
    return text();
  }
  KOID koid() {
    KOID k;
    for (auto& b : k.bytes) b = static_cast<uint8_t>(below(256));
    return k;
  }
  Value value(int depth) {
    // Past depth 3 only cases 0 to 5 can be drawn, which ends the recursion: from value(0) there
    // are at most four containers inside one another, far from kMaxValueDepth.
    switch (below(depth > 3 ? 6 : 8)) {
      case 0:
        return Value::null();
      case 1:
        return Value::boolean(coin());
      case 2:
        return Value::integer(static_cast<int64_t>(rng_()));
      case 3:
        // Any 64-bit pattern may come up, including NaN, which is not equal to itself. Comparing
        // encoded bytes, as the round trip of objects does, still works for such values.
        return Value::floating(std::bit_cast<double>(rng_()));
      case 4:
        return Value::text(text());
      case 5: {
        std::string b;
        for (uint64_t i = below(5); i > 0; --i) b.push_back(static_cast<char>(below(256)));
        return Value::bytes(b);
      }
      case 6: {
        Value::List l;
        for (uint64_t i = below(4); i > 0; --i) l.push_back(value(depth + 1));
        return Value::list(std::move(l));
      }
      default:
        return Value::map(map(depth + 1));
    }
  }
  Value::Map map(int depth) {
    Value::Map m;
    // The right side of the assignment is evaluated first, so the value is drawn before its key. A
    // key drawn twice overwrites the earlier entry, so the map can end up smaller than the number
    // of draws.
    for (uint64_t i = below(4); i > 0; --i) m[text()] = value(depth);
    return m;
  }
  KnowledgeObject object() {
    KnowledgeObject ko;
    ko.koid = koid();
    ko.version = rng_();
    ko.commit_ts = rng_();
    ko.metadata.type_name = text();
    ko.metadata.tenant = opt_text();
    ko.metadata.schema_version = static_cast<uint32_t>(rng_());
    for (uint64_t i = below(3); i > 0; --i) ko.metadata.tags.push_back(text());
    ko.properties = map(1);
    if (coin()) {
      SemanticBlock s;
      s.embedding_model = opt_text();
      if (coin()) {
        std::vector<float> e;
        for (uint64_t i = below(6); i > 0; --i) e.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng_())));
        s.embedding = e;
      }
      if (coin()) s.confidence = static_cast<float>(below(1000)) / 999.0f;
      s.source = opt_text();
      s.summary = opt_text();
      ko.semantic = s;
    }
    for (uint64_t i = below(3); i > 0; --i) {
      // The cast needs enumerators that run from 0 to count - 1 without gaps. Elements in braces
      // are evaluated left to right, so the order of draws is fixed here as well.
      ko.relationships.push_back({text(), koid(), static_cast<Direction>(below(kDirectionCount))});
    }
    for (uint64_t i = below(3); i > 0; --i) {
      ko.history.push_back({rng_(), static_cast<EventKind>(below(kEventKindCount)), rng_()});
    }
    ko.security.owner = text();
    for (uint64_t i = below(3); i > 0; --i) {
      ko.security.acl.push_back({text(), static_cast<Action>(below(kActionCount)),
                                 static_cast<Effect>(below(kEffectCount))});
    }
    ko.security.label = opt_text();
    ko.lifecycle = static_cast<LifecycleState>(below(kLifecycleStateCount));
    ko.origin = origin();
    ko.provenance = map(1);
    return ko;
  }
  Origin origin() {
    auto kind = static_cast<Origin::Kind>(below(Origin::kKindCount));
    // Only an agent carries a name here; the other kinds get an empty one. A human or system
    // origin, for example, is a single tag byte in the record, so a name given to it could not
    // come back.
    return kind == Origin::Kind::Agent ? Origin::agent(text()) : Origin{kind, {}};
  }
  KnowledgeEvent event() {
    KnowledgeEvent ev;
    ev.seq = rng_();
    ev.koid = koid();
    ev.version = rng_();
    ev.kind = static_cast<EventKind>(below(kEventKindCount));
    ev.origin = origin();
    ev.principal = text();
    ev.ts = rng_();
    for (auto* h : {&ev.content_hash, &ev.prev_hash, &ev.chain_hash}) {
      for (auto& b : *h) b = static_cast<uint8_t>(below(256));
    }
    if (coin()) {
      Hash256 mac;
      for (auto& b : mac) b = static_cast<uint8_t>(below(256));
      ev.mac = mac;
    }
    ev.note = opt_text();
    return ev;
  }

  // One random edit: flip a bit, set a byte, cut, insert, duplicate a run,
  // plant a large big-endian length somewhere, or plant a run of one-item
  // list or map headers around the limit of value nesting.
  void mutate(std::string& s) {
    if (s.empty()) {
      s.push_back(static_cast<char>(below(256)));
      return;
    }
    size_t at = below(s.size());
    switch (below(8)) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
        break;
      case 1:
        s[at] = static_cast<char>(below(256));
        break;
      case 2:
        s.resize(at);
        break;
      case 3:
        s.insert(at, 1, static_cast<char>(below(256)));
        break;
      case 4: {
        // The run is at most 32 bytes and stops at the end of the string. substr copies it first,
        // so the insertion does not read from the string it is changing.
        size_t len = below(std::min<size_t>(32, s.size() - at) + 1);
        s.insert(at, s.substr(at, len));
        break;
      }
      case 5: {
        static const uint64_t kBig[] = {~0ull, 1ull << 40, 1ull << 20, 0x7fffffffffffffffull, 4096, 1025};
        std::string b;
        common::put_u64_be(b, kBig[below(std::size(kBig))]);
        // Near the end fewer than eight bytes are replaced by eight, so the string grows: at
        // position 7 of 10 bytes, three go and the result has 15.
        s.replace(at, std::min<size_t>(8, s.size() - at), b);
        break;
      }
      case 6: {
        // The lengths are given because the literals contain zero bytes. A list head is tag 6 and
        // a count of 1; a map head is tag 7, a count of 1 and an empty key, so whatever follows is
        // read as the single element.
        static const std::string kList("\x06\0\0\0\0\0\0\0\x01", 9);
        static const std::string kMap("\x07\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0", 17);
        const std::string& head = coin() ? kList : kMap;
        std::string run;
        // Plants kMaxValueDepth - 2 to kMaxValueDepth + 2 heads, so runs fall on both sides of the
        // limit.
        for (uint64_t n = kMaxValueDepth - 2 + below(5); n > 0; --n) run += head;
        s.insert(at, run);
        break;
      }
      default:
        s[at] = static_cast<char>(below(9));  // plausible tag values
        break;
    }
  }

  std::string random_bytes(size_t max) {
    std::string s(below(max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(below(256));
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Decodes the input with every decoder and checks what succeeds.
void feed(const std::string& input) {
  if (auto ko = decode_ko(input)) {
    // The text index tokenizes every stored object it is given.
    (void)tokenize(ko_text(*ko));
    // Canonical form: re-encoding what decoded is a fixed point.
    std::string once = encode_ko(*ko);
    // The first encoding may differ from the input, because map pairs that were out of order or
    // repeated come back sorted and single. Hence the second encoding is compared with the first
    // and not with the input.
    auto again = decode_ko(once);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(encode_ko(*again), once);
  }
  if (auto ko = decode_ko_stored(input)) {
    ASSERT_TRUE(decode_ko(encode_ko(*ko)));
  }
  if (auto ev = decode_ke(input)) {
    // Every field of an event has exactly one encoding.
    ASSERT_EQ(encode_ke(*ev), input);
  }
  {
    // Two separate readers start at the same byte, so their end positions can be compared. When
    // dec_value fails, nothing is required of skip_value.
    Dec a(input);
    Dec b(input);
    auto v = dec_value(a);
    auto s = skip_value(b);
    if (v) {
      // skip_value checks less, so it accepts whatever dec_value accepts.
      ASSERT_TRUE(s) << s.error();
      ASSERT_EQ(a.position(), b.position());
    }
  }
  {
    Dec d(input);
    (void)dec_map(d);
    Dec o(input);
    (void)dec_origin(o);
    Dec h(input);
    (void)h.opt_hash256();
    Dec u(input);
    (void)dec_opt_u32(u);
  }
  // Query texts are arbitrary bytes too.
  (void)tokenize(input);
  // Schema rows are read from the same store with the same primitives, in
  // both of their forms.
  (void)decode_schema(input);
  (void)decode_schema(std::string(kSchemaMagic) + input);
}

TEST(CodecFuzz, RandomObjectsRoundTrip) {
  Gen g(seed(0x5eed0001));
  const uint64_t n = iterations(1000);
  for (uint64_t i = 0; i < n; ++i) {
    KnowledgeObject ko = g.object();
    std::string bytes = encode_ko(ko);
    auto back = decode_ko(bytes);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(encode_ko(*back), bytes);
    auto stored = decode_ko_stored(encode_ko_wire(ko));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(encode_ko(*stored), bytes);

    KnowledgeEvent ev = g.event();
    auto evb = decode_ke(encode_ke(ev));
    ASSERT_TRUE(evb) << evb.error();
    ASSERT_EQ(*evb, ev);
  }
}

TEST(CodecFuzz, MutatedAndRandomBytesNeverCrash) {
  Gen g(seed(0x5eed0002));
  const uint64_t n = iterations(20000);
  uint64_t tried = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::string base;
    switch (g.below(4)) {
      case 0:
        base = encode_ko(g.object());
        break;
      case 1:
        base = encode_ko_wire(g.object());
        break;
      case 2:
        base = encode_ke(g.event());
        break;
      default: {
        Enc e;
        enc_value(e, g.value(0));
        base = std::move(e).finish();
      }
    }
    // One to four edits usually leave much of a valid encoding intact, so decoding can get past
    // the first fields, which purely random bytes seldom do.
    for (uint64_t m = g.below(4) + 1; m > 0; --m) g.mutate(base);
    feed(base);
    feed(g.random_bytes(64));
    tried += 2;
    // An ASSERT inside feed returns from feed only, so the loop has to look for the failure itself
    // in order to stop.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << common::to_hex(base);
      return;
    }
  }
  RecordProperty("inputs", static_cast<int>(std::min<uint64_t>(tried, INT32_MAX)));
  if (std::getenv("ZELKOR_FUZZ_ITERS")) std::printf("codec fuzz: %llu inputs\n", static_cast<unsigned long long>(tried));
}

}  // namespace
}  // namespace zelkor::model
