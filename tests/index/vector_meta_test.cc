// The vector index's meta.json read by the scanner of the checkpoint's own
// form gives exactly what reading it as JSON gives, on files as the
// checkpoint writes them and on every near miss of that form.

#include "index/vector_meta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace zelkor::index {
namespace {

using nlohmann::json;

class MetaMaker {
 public:
  explicit MetaMaker(uint32_t seed) : rng_(seed) {}

  // A meta.json object: usually what a checkpoint writes, sometimes with a
  // member missing or of another kind.
  json make() {
    json m = json::object();
    if (pick(10)) m["capacity"] = number();
    if (pick(10)) m["dim"] = number();
    if (pick(10)) m["generation"] = number();
    if (pick(10)) m["models"] = pick(12) ? models() : odd();
    if (pick(10)) m["pending"] = pick(8) ? json(pick(2) == 1) : odd();
    if (pick(10)) m["physical"] = number();
    if (pick(3) == 0) m["stale"] = koid_list();
    if (pick(10)) m["tombstones"] = pick(12) ? koid_list() : odd();
    if (pick(30) == 0) m["zzz"] = 1;  // a member the checkpoint never writes
    return m;
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  json number() {
    switch (pick(12)) {
      case 0: return -static_cast<int64_t>(pick(5)) - 1;
      case 1: return 2.5;
      case 2: return UINT64_MAX;
      case 3: return 0;
      default: return pick(100000);
    }
  }
  json odd() {
    switch (pick(4)) {
      case 0: return "text";
      case 1: return json::array({1, "x"});
      case 2: return nullptr;
      default: return json::object();
    }
  }
  std::string koid_text() {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) s.push_back(kHex[pick(16)]);
    switch (pick(20)) {
      case 0: return s.substr(0, 31);
      case 1: return "g" + s.substr(1);
      case 2: return std::string(32, '0');
      case 3: s[5] = 'A'; return s;
      default: return s;
    }
  }
  std::string model_name() {
    switch (pick(10)) {
      case 0: return "";
      case 1: return "a\"b\\c";
      case 2: return "tab\there";
      case 3: return "caf\xc3\xa9";
      case 4: return "m:o:d";
      default: return "model-" + std::to_string(pick(4));
    }
  }
  json models() {
    json out = json::object();
    const uint64_t n = pick(8);
    for (uint64_t i = 0; i < n; ++i) {
      json names = json::array();
      const uint64_t k = pick(4);
      for (uint64_t j = 0; j < k; ++j) names.push_back(pick(15) ? json(model_name()) : json(7));
      out[koid_text()] = pick(15) ? names : json(model_name());
    }
    return out;
  }
  json koid_list() {
    json out = json::array();
    const uint64_t n = pick(6);
    for (uint64_t i = 0; i < n; ++i) out.push_back(pick(12) ? json(koid_text()) : json(3));
    return out;
  }

  std::mt19937 rng_;
};

void expect_same(const std::string& text) {
  const auto fast = read_vector_meta(text);
  const auto tree = read_vector_meta_as_json(text);
  ASSERT_EQ(fast.has_value(), tree.has_value()) << text;
  if (fast) EXPECT_TRUE(*fast == *tree) << text;
  else EXPECT_EQ(fast.error(), tree.error()) << text;
}

TEST(VectorMeta, TheScannerReadsEveryFileAsTheJsonReadingDoes) {
  MetaMaker maker(41);
  std::mt19937 rng(43);
  for (int n = 0; n < 3000; ++n) {
    const std::string compact = maker.make().dump();
    expect_same(compact);
    // Near misses of the checkpoint's form.
    expect_same(maker.make().dump(1));
    expect_same(compact + " ");
    expect_same(compact + "x");
    expect_same(compact.substr(0, std::uniform_int_distribution<size_t>(0, compact.size())(rng)));
    std::string flipped = compact;
    if (!flipped.empty()) flipped[std::uniform_int_distribution<size_t>(0, flipped.size() - 1)(rng)] ^= 0x20;
    expect_same(flipped);
  }
}

TEST(VectorMeta, HandMadeFilesOutsideTheForm) {
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "1123456789abcdef0123456789abcdef";
  for (const std::string& text : std::vector<std::string>{
           std::string(R"({"capacity":1,"dim":3,"generation":2,"models":{},"pending":false,"physical":0,"tombstones":[]})"),
           // Members out of order, twice, or models' KOIDs out of order or twice.
           std::string(R"({"dim":3,"capacity":1,"generation":2,"tombstones":[]})"),
           std::string(R"({"dim":3,"dim":4,"generation":2,"tombstones":[]})"),
           R"({"generation":2,"models":{")" + b + R"(":["x"],")" + a + R"(":["y"]},"tombstones":[]})",
           R"({"generation":2,"models":{")" + a + R"(":["x"],")" + a + R"(":["y"]},"tombstones":[]})",
           // Numbers the scanner leaves to the JSON reading.
           std::string(R"({"dim":03,"generation":2,"tombstones":[]})"),
           std::string(R"({"dim":3e0,"generation":2,"tombstones":[]})"),
           std::string(R"({"dim":18446744073709551616,"generation":2,"tombstones":[]})"),
           std::string(R"({"dim":18446744073709551615,"generation":2,"tombstones":[]})"),
           std::string(R"({"dim":-0,"generation":2,"tombstones":[]})"),
           // Bytes that are no UTF-8, and a valid non-ASCII name.
           R"({"generation":2,"models":{")" + a + "\":[\"\xff\"]},\"tombstones\":[]}",
           R"({"generation":2,"models":{")" + a + "\":[\"\xc3\"]},\"tombstones\":[]}",
           R"({"generation":2,"models":{")" + a + "\":[\"\xc3\xa9\"]},\"tombstones\":[]}",
           // Escapes, a byte order mark, whitespace, an empty object, not an object.
           R"({"generation":2,"models":{")" + a + R"(":["a\u0041"]},"tombstones":[]})",
           std::string("\xef\xbb\xbf{\"generation\":2,\"tombstones\":[]}"),
           std::string("{ \"generation\":2,\"tombstones\":[]}"),
           std::string("{}"),
           std::string("[]"),
           std::string(""),
       }) {
    expect_same(text);
  }
}

}  // namespace
}  // namespace zelkor::index
