// Mutated and random bytes for every decoder of the kernel's own row values:
// each either fails with a CODEC error or returns a value that encodes back
// to the same bytes (a short-form job row to its full form, which decodes to
// the same record). Bounded by default; ZELKOR_FUZZ_ITERS raises the count
// and ZELKOR_FUZZ_SEED varies the inputs.

#include <gtest/gtest.h>

#include <random>

#include "storage/fuzz_iters.h"
#include "kernel/jobs.h"
#include "kernel/repository.h"

namespace zelkor::kernel {
namespace {

// Builds valid row values, damages them and makes up noise, then hands each input to all five
// decoders, not just the one it was built for. Every random choice comes from one seeded engine,
// so a seed repeats a run only while the order of draws stays the same; adding a draw changes all
// later inputs. Gen supplies the bytes, feed() checks them and the test loop joins the two.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  uint64_t any() { return rng_(); }

  std::string text() {
    static const char* const kPieces[] = {"a", "/", "\u00e4", "\U0001F600", "", "admin"};
    std::string s;
    for (uint64_t i = below(4); i > 0; --i) s += kPieces[below(std::size(kPieces))];
    return s;
  }
  std::optional<std::string> opt_text() { return below(2) ? std::optional<std::string>(text()) : std::nullopt; }
  KOID koid() {
    KOID k;
    for (auto& b : k.bytes) b = static_cast<uint8_t>(below(256));
    return k;
  }
  model::Hash256 hash() {
    model::Hash256 h;
    for (auto& b : h) b = static_cast<uint8_t>(below(256));
    return h;
  }

  // A valid value of one of the five row kinds.
  Bytes valid_value() {
    switch (below(5)) {
      case 0:
        return encode_head(any(), any(), static_cast<model::LifecycleState>(below(model::kLifecycleStateCount)));
      case 1:
        return encode_journal(any(), hash(), any());
      case 2:
        return encode_idem(koid(), any(), any());
      case 3: {
        SubscriptionRecord r;
        if (below(2)) r.filter.koid = koid();
        if (below(2)) {
          std::vector<model::EventKind> kinds;
          for (uint64_t i = below(4); i > 0; --i) {
            kinds.push_back(static_cast<model::EventKind>(below(model::kEventKindCount)));
          }
          r.filter.kinds = kinds;
        }
        r.start_seq = any();
        return encode_subscription(r);
      }
      default: {
        JobRecord j;
        j.id = any();
        j.status = static_cast<JobStatus>(below(3));
        j.kind = static_cast<uint8_t>(below(3));
        j.digest = hash();
        j.error = opt_text();
        j.principal = text();
        for (uint64_t i = below(3); i > 0; --i) j.roles.push_back(text());
        j.tenant = opt_text();
        // The cut below comes down to short_form_size(j) bytes: 43 for a job without an error, 56
        // when the error is "admin". Principal, roles and tenant are dropped whole.
        Bytes full = encode_job(j);
        // Sometimes the short form: everything after the error.
        if (below(3) == 0) full.resize(full.size() - (encode_job(j).size() - short_form_size(j)));
        return full;
      }
    }
  }

  void mutate(Bytes& s) {
    if (s.empty()) {
      s.push_back(static_cast<char>(below(256)));
      return;
    }
    const size_t at = below(s.size());
    switch (below(6)) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
        break;
      case 1:
        s.resize(at);
        break;
      case 2:
        s.insert(at, 1, static_cast<char>(below(256)));
        break;
      case 3: {
        // A large count or length where one might be read.
        static const uint64_t kBig[] = {~0ull, 1ull << 40, 0xffffffffull, 4096};
        Bytes b;
        common::put_u64_be(b, kBig[below(std::size(kBig))]);
        // Near the end fewer than eight bytes are replaced but eight still go in, so the value
        // grows: at 12 of 17 bytes, five go and the result has 20.
        s.replace(at, std::min<size_t>(8, s.size() - at), b);
        break;
      }
      case 4:
        s[at] = static_cast<char>(below(14));  // plausible tags and states
        break;
      default:
        s.insert(at, s.substr(at, below(16)));
        break;
    }
  }

 private:
  // Id, status, kind and digest, then the error's tag with its length and text. This has to follow
  // encode_job's layout, or the short form would end inside a field.
  static size_t short_form_size(const JobRecord& j) {
    return 8 + 1 + 1 + 32 + (j.error ? 1 + 8 + j.error->size() : 1);
  }
  std::mt19937_64 rng_;
};

template <class T, class Encode>
void expect_exact_or_codec(const model::Result<T>& r, const Bytes& input, Encode encode) {
  if (!r) {
    ASSERT_EQ(r.error().code(), model::ErrorCode::Codec) << common::to_hex(input);
    return;
  }
  // Encoding back to the input shows that the decoder skipped no byte and accepts a single
  // spelling of each value.
  ASSERT_EQ(encode(*r), input) << common::to_hex(input);
}

void feed(const Bytes& input) {
  expect_exact_or_codec(decode_head(input), input,
                        [](const model::StoredHead& h) { return encode_head(h.version, h.commit_ts, h.lifecycle); });
  expect_exact_or_codec(decode_journal(input), input,
                        [](const JournalHead& j) { return encode_journal(j.seq, j.chain_hash, j.commit_ts); });
  expect_exact_or_codec(decode_idem(input), input,
                        [](const IdemRecord& i) { return encode_idem(i.koid, i.version, i.commit_ts); });
  expect_exact_or_codec(decode_subscription(input), input, encode_subscription);
  auto job = decode_job(input);
  if (!job) {
    ASSERT_EQ(job.error().code(), model::ErrorCode::Codec) << common::to_hex(input);
  } else {
    const Bytes full = encode_job(*job);
    // A short-form input may only be a prefix of the full encoding. An input longer than it
    // matches neither side and fails, as substr then returns just the full bytes.
    ASSERT_TRUE(full == input || input == full.substr(0, input.size())) << common::to_hex(input);
    ASSERT_EQ(*decode_job(full), *job) << common::to_hex(input);
  }
}

TEST(RowCodecFuzz, MutatedAndRandomValuesDecodeExactlyOrFail) {
  const uint64_t seed = zelkor::testing::fuzz_seed(0x6b31'3230);
  Gen g(seed);
  const uint64_t n = zelkor::testing::fuzz_iters(20000);
  for (uint64_t i = 0; i < n; ++i) {
    Bytes base = g.valid_value();
    feed(base);
    for (uint64_t m = g.below(3) + 1; m > 0; --m) g.mutate(base);
    feed(base);
    Bytes noise(g.below(64), '\0');
    for (char& c : noise) c = static_cast<char>(g.below(256));
    feed(noise);
    // A fatal assertion inside feed() leaves only that helper, so the loop has to look for it,
    // report the seed and iteration needed to repeat it, and stop.
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed << " iteration " << i;
      return;
    }
  }
}

}  // namespace
}  // namespace zelkor::kernel
