// The checkpoint's test of what is its own, over small trees built in a
// scratch folder from the input, against a model written out by hand: a
// tree passes exactly when every entry, at every depth, is one of the
// names a checkpoint writes there and of its kind (folders at the top,
// files below and beside them, never a link or a FIFO). A refusal names
// an entry the model refuses.
//
// Input: two bytes per entry, at most 24 entries. The first picks the
// folder it goes in (among the folders made so far, the top first) and
// its kind (file, folder, link, FIFO); the second its name from a list
// mixing a checkpoint's names with others.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "index/checkpoint_files.h"

using namespace zelkor;
namespace fs = std::filesystem;

namespace {

enum class Kind { kFile, kFolder, kLink, kFifo };

constexpr std::array<std::string_view, 20> kNames = {
    "vectors",    "text",          "properties", "water.txt",
    "chain.txt",  "digests.txt",   "COMPLETE",   "index.hnsw",
    "meta.json",  "manifest.json", ".managed.json", ".quarlen-writer.lock",
    ".tmpAb12Z9", "0123456789abcdef0123456789abcdef.store", "0123456789abcdef0123456789abcdef.3.del",
    "62795f6772", "mine.txt",      "6G",         "0123456789ABCDEF0123456789abcdef.idx",
    "Vectors",
};

// The model: what a checkpoint writes at each place, named in full.
bool ours(const std::string& rel, Kind kind) {
  static const std::vector<std::string> folders = {"vectors", "text", "properties"};
  static const std::vector<std::string> files = {
      "water.txt",
      "chain.txt",
      "digests.txt",
      "COMPLETE",
      "vectors/index.hnsw",
      "vectors/meta.json",
      "vectors/manifest.json",
      "text/meta.json",
      "text/.managed.json",
      "text/.quarlen-writer.lock",
      "text/.tmpAb12Z9",
      "text/0123456789abcdef0123456789abcdef.store",
      "text/0123456789abcdef0123456789abcdef.3.del",
      "properties/62795f6772",
  };
  const auto& names = kind == Kind::kFolder ? folders : files;
  return (kind == Kind::kFolder || kind == Kind::kFile) && std::ranges::find(names, rel) != names.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = fuzz::scratch_dir() / "ckpt";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);

  std::vector<std::string> folders = {""};
  std::vector<std::pair<std::string, Kind>> made;
  for (size_t i = 0; i + 1 < size && made.size() < 24; i += 2) {
    const std::string& in = folders[(data[i] >> 2) % folders.size()];
    const auto kind = static_cast<Kind>(data[i] & 3);
    const std::string rel = (in.empty() ? "" : in + "/") + std::string(kNames[data[i + 1] % kNames.size()]);
    const fs::path p = root / rel;
    if (fs::exists(fs::symlink_status(p))) continue;
    switch (kind) {
      case Kind::kFile: fuzz::write_file(p, "x"); break;
      case Kind::kFolder:
        fs::create_directory(p);
        folders.push_back(rel);
        break;
      case Kind::kLink: fs::create_symlink(data[i + 1] & 1 ? "/dev/zero" : ".", p); break;
      case Kind::kFifo: FUZZ_CHECK(::mkfifo(p.c_str(), 0600) == 0); break;
    }
    made.emplace_back(rel, kind);
  }

  std::vector<std::string> foreign;
  for (const auto& [rel, kind] : made)
    if (!ours(rel, kind)) foreign.push_back((root / rel).string());
  const auto checked = index::only_checkpoint_entries(root);
  FUZZ_CHECK(checked.has_value() == foreign.empty());
  if (!checked) {
    const std::string prefix = "checkpoint path holds what no checkpoint writes: ";
    const std::string& message = checked.error().message();
    FUZZ_CHECK(message.starts_with(prefix));
    FUZZ_CHECK(std::ranges::find(foreign, message.substr(prefix.size())) != foreign.end());
  }
  return 0;
}
