// The text index's checkpoint loaded by QuarlenTextIndex::load: a
// checkpoint of 60 documents is written once; the first input byte picks
// one of its files (meta.json or a segment file, in name order) and the rest
// replaces that file. The load fails with an error, or the loaded index
// answers searches with at most k hits of finite scores, or an error; the
// intact file loads and answers as the checkpoint was written. Half the
// mutations get the file's footer CRC recomputed (when the file has a
// footer), so damaged bodies reach the decoders behind the load's CRC check.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fixing_mutator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/text_checkpoint.h"
#include "quarlen/common/footer.h"
#include "zlib.h"

namespace fs = std::filesystem;
using zelkor::fuzz::kTextQueries;
using zelkor::index::QuarlenTextIndex;

namespace {

// The footer's JSON rewritten with the body's CRC, padded with spaces to the
// old length (a longer one is left alone). Only the picked file is fixed.
void fix_footer(uint8_t* data, size_t size) {
  if (size < 1 + 8) return;
  uint8_t* file = data + 1;
  const size_t n = size - 1;
  if (zelkor::fuzz::get_u32_le(file + n - 4) != zelkor::quarlen::kFooterMagic) return;
  const uint32_t json_len = zelkor::fuzz::get_u32_le(file + n - 8);
  if (json_len > n - 8) return;
  const size_t body = n - 8 - json_len;
  auto footer = zelkor::quarlen::parse_footer_json(std::string_view(reinterpret_cast<const char*>(file + body), json_len));
  if (!footer) return;
  footer->crc = static_cast<uint32_t>(::crc32(0, file, static_cast<uInt>(body)));
  const std::string json = zelkor::quarlen::footer_json(*footer);
  if (json.size() > json_len) return;
  std::memcpy(file + body, json.data(), json.size());
  std::memset(file + body + json.size(), ' ', json_len - json.size());
}

}  // namespace

ZELKOR_FUZZ_FIXING_MUTATOR(fix_footer);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zelkor::fuzz::TextCheckpoint checkpoint;
  if (size == 0) return 0;
  const size_t which = data[0] % checkpoint.files.size();
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The checkpoint's files are written once; an input replaces one of them
  // for its load and puts the original back after.
  static const fs::path dir = [] {
    const fs::path d = zelkor::fuzz::scratch_dir() / "load";
    fs::create_directories(d);
    for (size_t i = 0; i < checkpoint.files.size(); ++i) zelkor::fuzz::write_file(d / checkpoint.files[i], checkpoint.contents[i]);
    return d;
  }();
  struct Restore {
    const fs::path path;
    const std::string& original;
    ~Restore() { zelkor::fuzz::write_file(path, original); }
  } restore{dir / checkpoint.files[which], checkpoint.contents[which]};
  zelkor::fuzz::write_file(restore.path, bytes);
  const bool intact = bytes == checkpoint.contents[which];
  auto loaded = QuarlenTextIndex::load(dir);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().to_string().empty());
    FUZZ_CHECK(!intact);
    return 0;
  }
  for (size_t q = 0; q < kTextQueries.size(); ++q) {
    auto hits = (*loaded)->search(kTextQueries[q], 10);
    if (!hits) {
      FUZZ_CHECK(!hits.error().to_string().empty());
      FUZZ_CHECK(!intact);
      continue;
    }
    FUZZ_CHECK(hits->size() <= 10);
    for (const auto& h : *hits) FUZZ_CHECK(std::isfinite(h.score));
    if (intact) FUZZ_CHECK(*hits == checkpoint.answers[q]);
  }
  return 0;
}
