// .managed.json, the list of files a managed directory created. The input
// is the file's content. It is refused as corruption naming .managed.json,
// or read into a set that saves and reads back unchanged.

#include <cstdint>
#include <set>

#include "fuzz/fuzz_check.h"
#include "quarlen/directory/managed_directory.h"
#include "quarlen/directory/ram_directory.h"

using namespace zelkor::quarlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RamDirectory ram;
  FUZZ_CHECK(ram.atomic_write(".managed.json", std::span<const uint8_t>(data, size)).has_value());
  auto managed = ManagedDirectory::wrap(ram.box_clone());
  if (!managed) {
    const auto* corrupt = managed.error().get_if<DataCorruption>();
    FUZZ_CHECK(corrupt != nullptr);
    FUZZ_CHECK(corrupt->filepath == std::filesystem::path(".managed.json"));
    return 0;
  }
  const std::set<std::filesystem::path> paths = managed->meta_informations()->info.managed_paths;
  FUZZ_CHECK(save_managed_paths(ram, paths).has_value());
  auto again = ManagedDirectory::wrap(ram.box_clone());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->meta_informations()->info.managed_paths == paths);
  return 0;
}
