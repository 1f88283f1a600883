// Doc store bodies. The first input byte sets the block cache size, the
// rest is the body. A body is opened or refused; lookups and iteration fail
// with an error or give records. What iterates to the end without an error
// is written again as a store of its records, which reads back the same by
// number and in order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/common/test_writer.h"
#include "quarlen/store/store_reader.h"
#include "quarlen/store/store_writer.h"

using namespace zelkor::quarlen;
using namespace zelkor::quarlen::store;

namespace {

// A lying checkpoint may claim billions of documents: look at the start.
constexpr uint32_t kMaxDocs = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cache_blocks = data[0] % 4;
  const FileSlice body(std::vector<uint8_t>(data + 1, data + size));
  auto reader = StoreReader::open(body, cache_blocks);
  if (!reader) {
    FUZZ_CHECK(!reader.error().to_string().empty());
    return 0;
  }
  std::vector<std::string> records;
  bool whole = true;
  auto it = reader->iter_raw(nullptr);
  for (uint32_t d = 0;; ++d) {
    if (d == kMaxDocs) {
      whole = false;
      break;
    }
    auto item = it.next();
    if (!item) break;
    if (!*item) {
      FUZZ_CHECK(!item->error().to_string().empty());
      whole = false;
      break;
    }
    records.emplace_back((*item)->as_string_view());
  }
  for (uint32_t d = 0; d < records.size() + 2 && d < kMaxDocs; ++d) {
    auto got = reader->get_document_bytes(d);
    if (!got) FUZZ_CHECK(!got.error().to_string().empty());
  }
  if (!whole) return 0;

  auto out = std::make_shared<qtest::WriterLog>();
  auto writer = StoreWriter::create(std::make_unique<qtest::TestWriter>(out), reader->decompressor(), 64, false);
  FUZZ_CHECK(writer.has_value());
  for (const auto& r : records) {
    FUZZ_CHECK(writer->push_document_bytes({reinterpret_cast<const uint8_t*>(r.data()), r.size()}).has_value());
  }
  FUZZ_CHECK(writer->close().has_value());
  auto again = StoreReader::open(FileSlice(std::vector<uint8_t>(out->bytes.begin(), out->bytes.end())), 1);
  FUZZ_CHECK(again.has_value());
  for (uint32_t d = 0; d < records.size(); ++d) {
    auto got = again->get_document_bytes(d);
    FUZZ_CHECK(got.has_value() && got->as_string_view() == records[d]);
  }
  FUZZ_CHECK(!again->get_document_bytes(static_cast<uint32_t>(records.size())).has_value());
  auto it2 = again->iter_raw(nullptr);
  for (const auto& r : records) {
    auto item = it2.next();
    FUZZ_CHECK(item.has_value() && item->has_value() && (*item)->as_string_view() == r);
  }
  FUZZ_CHECK(!it2.next().has_value());
  return 0;
}
