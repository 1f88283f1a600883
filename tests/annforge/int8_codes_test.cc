// One-byte codes: the bound they give on the exact cosine holds for vectors
// of many shapes, the integer dot product is the same in every kernel, and
// vectors that cannot be bounded say so.

#include "annforge/int8_codes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "annforge/simd.h"
#include "support/exact_cosine.h"

namespace zelkor::annforge {
namespace {

using zelkor::testing::exact_cosine;

// The bound from the codes of node and query, the tighter one from the
// query coded wide (estimate) and the tightest from both codes of the node
// against it (fine_estimate) hold against the exact cosine, for vectors of many
// shapes: random, nearly
// parallel, very uneven, dominated by one component, on a grid (codes that
// are exact, fine codes that are zero), tiny and huge (the ends of the
// bounded range), and halfway between code steps (rounding ties in both
// codes).
// x moved half a unit away from zero.
float away_from_zero(float x) { return x + std::copysign(0.5f, x); }

// The kernels of products: the literal loop, AVX2, AVX-VNNI and AVX-512
// VNNI. On a processor without a kernel's instructions the code quietly
// takes the best kernel below it, so a test of that kernel is skipped
// rather than passed on another one.
struct Path {
  const char* name;
  bool generic;
  simd::Vnni vnni;
  const char* needs;  // the instructions the processor lacks when !present()
  bool (*present)();
};
constexpr Path kPaths[] = {{"generic", true, simd::Vnni::kNone, "", [] { return true; }},
                           {"avx2", false, simd::Vnni::kNone, "AVX2 and FMA", simd::has_avx2},
                           {"avx_vnni", false, simd::Vnni::kAvx, "AVX-VNNI", simd::has_avx_vnni},
                           {"avx512_vnni", false, simd::Vnni::kAvx512, "AVX-512-VNNI", simd::has_avx512_vnni}};
void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }
void use(const Path& path) {
  simd::force_generic(path.generic);
  simd::cap_vnni(path.vnni);
}
void use_best() { use(kPaths[3]); }
// f's result under the literal loop; the path is taken again afterwards.
template <class F>
auto literally(const Path& path, F f) {
  use(kPaths[0]);
  auto result = f();
  use(path);
  return result;
}

// A test run once on each kernel (its parameter), with that kernel in use.
class OnPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!GetParam().present()) GTEST_SKIP() << "the processor lacks " << GetParam().needs;
    use(GetParam());
  }
  void TearDown() override { use_best(); }
};
std::string path_name(const ::testing::TestParamInfo<Path>& info) { return info.param.name; }

// The coders: the literal one and AVX2's, which the VNNI paths code with too.
class Int8CodesCoder : public OnPath {};
INSTANTIATE_TEST_SUITE_P(Paths, Int8CodesCoder, ::testing::ValuesIn(kPaths, kPaths + 2), path_name);
// The products.
class Int8CodesKernel : public OnPath {};
INSTANTIATE_TEST_SUITE_P(Paths, Int8CodesKernel, ::testing::ValuesIn(kPaths), path_name);

TEST(Int8Codes, BoundTheExactCosine) {
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-20.0f, 20.0f);
  std::uniform_int_distribution<int> tick(-254, 254);
  for (size_t dim : {1, 3, 31, 32, 33, 100, 384}) {
    for (int shape = 0; shape < 8; ++shape) {
      auto make = [&](const std::vector<float>* near) {
        std::vector<float> v(dim);
        for (size_t i = 0; i < dim; ++i) {
          switch (shape) {
            case 0: v[i] = normal(rng); break;
            case 1: v[i] = near ? (*near)[i] + 0.01f * normal(rng) : normal(rng); break;  // nearly parallel
            case 2: v[i] = normal(rng) * std::pow(2.0f, exponent(rng)); break;  // very uneven components
            case 3: v[i] = i == 0 ? 1e6f : normal(rng); break;  // one dominant component
            case 4: v[i] = std::round(normal(rng) * 3.0f) / 3.0f; break;  // on a grid
            case 5: v[i] = away_from_zero(normal(rng)) * 0x1p-48f; break;  // tiny: a norm near 2^-50
            case 6: v[i] = away_from_zero(normal(rng)) * 0x1p42f; break;   // huge: a norm near 2^50
            default: v[i] = i == 0 ? 127.0f : static_cast<float>(tick(rng)) / 2.0f; break;  // ties
          }
        }
        return v;
      };
      Int8Codes codes(dim);
      const std::vector<float> q = make(nullptr);
      std::vector<std::vector<float>> stored;
      for (int n = 0; n < 50; ++n) {
        stored.push_back(make(&q));
        codes.append(stored.back());
      }
      const Int8Codes::Query cq = codes.code_query(q);
      ASSERT_TRUE(cq.bounded);
      const Int8Codes::WideQuery wq = codes.code_wide_query(q);
      ASSERT_TRUE(wq.bounded);
      for (size_t n = 0; n < stored.size(); ++n) {
        const Int8Codes::Factors& f = codes.factors(n);
        if (f.kind == Int8Codes::Kind::kZero) {  // a point of the grid may be the origin
          EXPECT_EQ(stored[n], std::vector<float>(dim, 0.0f));
          continue;
        }
        ASSERT_EQ(f.kind, Int8Codes::Kind::kBounded);
        const double estimate = cq.scale * f.scale * codes.dot(cq, n);
        const double bound = cq.residual * f.code + f.residual + 1e-6;
        const long double c = exact_cosine(q, stored[n]);
        EXPECT_LE(std::fabs(static_cast<double>(c) - estimate), bound)
            << "dim " << dim << " shape " << shape << " node " << n;
        const int64_t wide_dot = codes.dot(wq, n);
        const Int8Codes::Estimate wide = codes.estimate(wq, n, wide_dot);
        EXPECT_LE(std::fabs(static_cast<double>(c) - wide.value), wide.width + 1e-6)
            << "wide, dim " << dim << " shape " << shape << " node " << n;
        const Int8Codes::Estimate fine = codes.fine_estimate(wq, n, wide_dot);
        EXPECT_LE(std::fabs(static_cast<double>(c) - fine.value), fine.width + 1e-6)
            << "fine, dim " << dim << " shape " << shape << " node " << n;
        // Not vacuous: the bound is well below the range of a cosine, the
        // wide one about half of it and the fine one far below that.
        if (shape == 0) {
          EXPECT_LT(bound, 0.1);
          if (dim >= 32) {
            EXPECT_LT(wide.width, 0.7 * bound) << dim;
            EXPECT_LT(fine.width, f.residual / 10) << dim;
          }
        }
      }
    }
  }
}

// The kernel's products, one node at a time, many at once and in runs,
// equal the literal loop's, up to the extremes of both codes.
TEST_P(Int8CodesKernel, GivesTheLiteralProducts) {
  const Path& path = GetParam();
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (size_t dim : {1, 7, 32, 65, 384, 512, 513, 4100}) {
    Int8Codes codes(dim);
    std::vector<float> v(dim), q(dim);
    for (int n = 0; n < 20; ++n) {
      for (float& x : v) x = normal(rng);
      codes.append(v);
    }
    // Extreme codes on both sides: ±127 everywhere.
    for (size_t i = 0; i < dim; ++i) v[i] = i % 2 ? 1.0f : -1.0f;
    codes.append(v);
    for (float& x : q) x = normal(rng);
    q[0] = 100.0f;
    const Int8Codes::Query cq = codes.code_query(q);
    for (size_t n = 0; n < codes.size(); ++n) {
      const int32_t generic = literally(path, [&] { return codes.dot(cq, n); });
      EXPECT_EQ(codes.dot(cq, n), generic) << dim << " " << n;
    }
    const Int8Codes::Query flipped = codes.code_query(v);
    EXPECT_EQ(codes.dot(flipped, codes.size() - 1), static_cast<int32_t>(127 * 127 * dim));
    // The wide products with codes and fine codes likewise, up to
    // ±32767·127 everywhere.
    const Int8Codes::WideQuery wq = codes.code_wide_query(q);
    const Int8Codes::WideQuery wide_flipped = codes.code_wide_query(v);
    std::vector<int64_t> literal(codes.size()), literal_flipped(codes.size());
    for (size_t n = 0; n < codes.size(); ++n) {
      const auto [generic, fine_generic, flipped_generic] = literally(path, [&] {
        return std::tuple{codes.dot(wq, n), codes.fine_dot(wq, n), codes.dot(wide_flipped, n)};
      });
      EXPECT_EQ(codes.dot(wq, n), generic) << dim << " " << n;
      EXPECT_EQ(codes.fine_dot(wq, n), fine_generic) << dim << " " << n;
      literal[n] = generic;
      literal_flipped[n] = flipped_generic;
    }
    EXPECT_EQ(codes.dot(wide_flipped, codes.size() - 1), int64_t{32767} * 127 * static_cast<int64_t>(dim));
    // Many at once, every other node and the extreme one, lists of every
    // length (four at a time and the rest one by one).
    std::vector<uint32_t> nodes;
    for (uint32_t n = 0; n < codes.size(); n += 2) nodes.push_back(n);
    nodes.push_back(static_cast<uint32_t>(codes.size() - 1));
    for (const auto& [query, expected] : {std::pair{&wq, &literal}, {&wide_flipped, &literal_flipped}}) {
      for (size_t count = 1; count <= nodes.size(); ++count) {
        const std::span<const uint32_t> some(nodes.data() + nodes.size() - count, count);
        std::vector<int64_t> together(count);
        codes.dots(*query, some, together.data());
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(together[i], (*expected)[some[i]]) << dim << " " << i;
      }
    }
    // Runs in order, of every length from every start (four at a time and
    // the rest one by one), the extreme node among them.
    for (const auto& [query, expected] : {std::pair{&wq, &literal}, {&wide_flipped, &literal_flipped}}) {
      for (size_t first = 0; first < codes.size(); first += 3) {
        const size_t count = codes.size() - first;
        std::vector<int64_t> run(count);
        codes.dots_run(*query, first, count, run.data());
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(run[i], (*expected)[first + i]) << dim << " " << first;
      }
    }
  }
}

// The kernel's wide products, one node at a time, scattered and in runs,
// with codes and fine codes, equal the literal loop's, on the extremes of
// both codes: queries of ±32767 everywhere or alternating, of small
// negative components (a high byte of -1 under a low one of 255), zero;
// nodes of ±127 everywhere or alternating, zero vectors, random ones. The
// strides run from 32 to past the longest that the byte kernels sum in
// 32-bit lanes, where the scattered and run products take the AVX2 ones.
TEST_P(Int8CodesKernel, WideProductsAtTheExtremes) {
  const Path& path = GetParam();
  std::mt19937 rng(41);
  std::normal_distribution<float> normal;
  for (size_t dim : {1, 32, 64, 96, 100, 384, 512, 544, 1000, 65537}) {
    Int8Codes codes(dim);
    std::vector<float> v(dim);
    auto fill = [&](int shape) {
      for (size_t i = 0; i < dim; ++i) {
        switch (shape) {
          case 0: v[i] = 1.0f; break;
          case 1: v[i] = -1.0f; break;
          case 2: v[i] = i % 2 ? 1.0f : -1.0f; break;
          case 3: v[i] = i % 3 ? -1.0f : 1.0f; break;
          case 4: v[i] = 0.0f; break;
          // One large component and small ones of both signs.
          case 5: v[i] = i == dim / 2 ? 1000.0f : normal(rng) * 0.05f; break;
          default: v[i] = normal(rng); break;
        }
      }
    };
    const size_t count = dim > 4096 ? 11 : 23;  // not a multiple of four
    for (size_t n = 0; n < count; ++n) {
      fill(static_cast<int>(n % 8));
      codes.append(v);
    }
    std::vector<Int8Codes::WideQuery> queries;
    for (int shape = 0; shape < 8; ++shape) {
      fill(shape);
      queries.push_back(codes.code_wide_query(v));
    }
    // All +32767 or all -32767 against all +127 or all -127.
    const int64_t top = int64_t{32767} * 127 * static_cast<int64_t>(dim);
    for (const auto& [query, node, product] : {std::tuple{0, 0, top}, {0, 1, -top}, {1, 0, -top}, {1, 1, top}}) {
      EXPECT_EQ(codes.dot(queries[query], node), product) << dim;
    }
    std::vector<uint32_t> scattered;
    for (uint32_t n = 0; n < codes.size(); ++n) {
      if (n % 3 != 1) scattered.push_back(n);
    }
    for (const Int8Codes::WideQuery& q : queries) {
      const auto [first, fine] = literally(path, [&] {
        std::vector<int64_t> first(codes.size()), fine(codes.size());
        for (size_t n = 0; n < codes.size(); ++n) {
          first[n] = codes.dot(q, n);
          fine[n] = codes.fine_dot(q, n);
        }
        return std::pair{first, fine};
      });
      const std::string at = "dim " + std::to_string(dim);
      for (size_t n = 0; n < codes.size(); ++n) {
        EXPECT_EQ(codes.dot(q, n), first[n]) << at << " node " << n;
        EXPECT_EQ(codes.fine_dot(q, n), fine[n]) << at << " node " << n;
      }
      std::vector<int64_t> out(codes.size());
      codes.dots(q, scattered, out.data());
      for (size_t i = 0; i < scattered.size(); ++i) EXPECT_EQ(out[i], first[scattered[i]]) << at << " " << i;
      codes.fine_dots(q, scattered, out.data());
      for (size_t i = 0; i < scattered.size(); ++i) EXPECT_EQ(out[i], fine[scattered[i]]) << at << " " << i;
      for (size_t from : {size_t{0}, size_t{1}, size_t{6}}) {
        for (size_t length : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, codes.size() - from}) {
          codes.dots_run(q, from, length, out.data());
          for (size_t i = 0; i < length; ++i) EXPECT_EQ(out[i], first[from + i]) << at << " " << from << "+" << i;
        }
      }
    }
  }
}

// The kernel's coder, alone and with many nodes coded at once on threads,
// gives exactly the literal coder's codes and factors (whose sums run in
// component order), on vectors that hit rounding ties, the clamp, tiny and
// huge components and tails shorter than a vector register.
TEST_P(Int8CodesCoder, AloneAndManyAtOnceCodesAsTheLiteralCoder) {
  const Path& path = GetParam();
  std::mt19937 rng(23);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> tick(-254, 254);
  std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
  for (size_t dim : {1, 2, 3, 4, 5, 7, 8, 9, 31, 33, 100, 384}) {
    std::vector<std::vector<float>> vectors;
    for (int n = 0; n < 300; ++n) {
      std::vector<float> v(dim);
      const int shape = n % 4;
      for (size_t i = 0; i < dim; ++i) {
        switch (shape) {
          case 0: v[i] = normal(rng); break;
          // Halves of the scale 1 that a component of 127 sets: ties.
          case 1: v[i] = i == 0 ? 127.0f : static_cast<float>(tick(rng)) / 2.0f; break;
          case 2: v[i] = normal(rng) * std::pow(2.0f, exponent(rng)); break;
          default: v[i] = i == dim / 2 ? 3e4f : normal(rng) * 1e-3f; break;
        }
      }
      vectors.push_back(std::move(v));
    }
    auto coded = [&](const Path& coder, unsigned threads) {
      use(coder);
      Int8Codes codes(dim);
      if (threads == 0) {
        for (const auto& v : vectors) codes.append(v);
      } else {
        codes.append(vectors[0]);  // appended after a node already there
        codes.append_many(vectors.size() - 1, [&](size_t i) { return std::span<const float>(vectors[i + 1]); },
                          threads);
      }
      std::vector<Int8Codes::Query> queries;
      for (size_t n = 0; n < 10; ++n) queries.push_back(codes.code_query(vectors[n]));
      use(path);
      return std::pair{std::move(codes), std::move(queries)};
    };
    const auto [literal, literal_queries] = coded(kPaths[0], 0);
    for (unsigned threads : {0u, 3u, 4u}) {
      const auto [codes, queries] = coded(path, threads);
      ASSERT_EQ(codes.size(), literal.size());
      for (size_t n = 0; n < codes.size(); ++n) {
        const auto& a = codes.factors(n);
        const auto& b = literal.factors(n);
        ASSERT_EQ(a.kind, b.kind) << dim << " " << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(a.scale), std::bit_cast<uint32_t>(b.scale)) << dim << " " << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(a.code), std::bit_cast<uint32_t>(b.code)) << dim << " " << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(a.residual), std::bit_cast<uint32_t>(b.residual)) << dim << " " << n;
        EXPECT_EQ(std::memcmp(codes.code_of(n), literal.code_of(n), dim), 0) << dim << " " << n;
        const auto& g = codes.fine(n);
        const auto& h = literal.fine(n);
        EXPECT_EQ(std::bit_cast<uint32_t>(g.scale), std::bit_cast<uint32_t>(h.scale)) << dim << " " << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(g.code), std::bit_cast<uint32_t>(h.code)) << dim << " " << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(g.residual), std::bit_cast<uint32_t>(h.residual)) << dim << " " << n;
        EXPECT_EQ(std::memcmp(codes.fine_code_of(n), literal.fine_code_of(n), dim), 0) << dim << " " << n;
      }
      for (size_t n = 0; n < queries.size(); ++n) {
        EXPECT_EQ(queries[n].code, literal_queries[n].code);
        EXPECT_EQ(std::bit_cast<uint64_t>(queries[n].scale), std::bit_cast<uint64_t>(literal_queries[n].scale));
        EXPECT_EQ(std::bit_cast<uint64_t>(queries[n].residual),
                  std::bit_cast<uint64_t>(literal_queries[n].residual));
      }
    }
  }
}

TEST(Int8Codes, KindsOfVectorsThatCannotBeBounded) {
  const float inf = std::numeric_limits<float>::infinity();
  Int8Codes codes(3);
  codes.append(std::vector<float>{0, 0, 0});
  codes.append(std::vector<float>{1e-30f, 0, 0});  // its square sums to 0: a zero vector
  codes.append(std::vector<float>{1e-20f, 0, 0});  // below the bounded range
  codes.append(std::vector<float>{1e20f, 1, 0});   // above it
  codes.append(std::vector<float>{inf, 1, 0});
  codes.append(std::vector<float>{std::nanf(""), 1, 0});
  codes.append(std::vector<float>{1, 2, 3});
  using K = Int8Codes::Kind;
  const K kinds[] = {K::kZero, K::kZero, K::kUnbounded, K::kUnbounded, K::kUnbounded, K::kUnbounded, K::kBounded};
  for (size_t n = 0; n < codes.size(); ++n) EXPECT_EQ(codes.factors(n).kind, kinds[n]) << n;
  for (const auto& [q, bounded] : std::vector<std::pair<std::vector<float>, bool>>{
           {{0, 0, 0}, false}, {{1e20f, 0, 0}, false}, {{1, 2}, false}, {{1, 2, 3}, true}}) {
    EXPECT_EQ(codes.code_query(q).bounded, bounded);
    EXPECT_EQ(codes.code_wide_query(q).bounded, bounded);
  }
}

}  // namespace
}  // namespace zelkor::annforge
