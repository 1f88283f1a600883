// The digest list of an index checkpoint. It parses into lines that format
// back to the same bytes, or is refused with a reason; and put beside a
// small checkpoint, it passes the check only when it is exactly the list
// that the checkpoint's own writer gives.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "index/checkpoint_digests.h"
#include "index/checkpoint_files.h"

using namespace zelkor;

namespace {

// A checkpoint of two files and its true list, written once.
const std::string& true_list() {
  static const std::string list = [] {
    const auto dir = fuzz::scratch_dir() / "ckpt";
    std::filesystem::create_directories(dir / "vectors");
    fuzz::write_file(dir / "water.txt", "42");
    fuzz::write_file(dir / "vectors" / "meta.json", "{}");
    FUZZ_CHECK(index::write_checkpoint_digests(dir).has_value());
    auto text = index::read_file(dir / index::kDigestsFile);
    FUZZ_CHECK(text.has_value());
    return *text;
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = index::parse_digests(input);
  if (parsed) {
    FUZZ_CHECK(index::format_digests(*parsed) == input);
  } else {
    FUZZ_CHECK(!parsed.error().empty());
  }

  const std::string& expected = true_list();
  const auto dir = fuzz::scratch_dir() / "ckpt";
  fuzz::write_file(dir / index::kDigestsFile, input);
  const auto mismatch = index::checkpoint_files_mismatch(dir);
  FUZZ_CHECK(mismatch.has_value() == (input != expected));
  return 0;
}
