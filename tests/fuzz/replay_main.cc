// Feeds every file named on the command line, or found under a directory
// named there (the seeds, and the grown corpus in its grown/ subdirectory),
// to the target once, in path order: the seed corpus as a test,
// without libFuzzer; a target of a checksummed format also gets each input
// with its checksums recomputed. A failed check aborts the process.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the targets of checksummed formats (fixing_mutator.h).
extern "C" __attribute__((weak)) void ZelkorFuzzFixChecksums(uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (ZelkorFuzzFixChecksums) {
      std::vector<uint8_t> fixed(bytes.begin(), bytes.end());
      ZelkorFuzzFixChecksums(fixed.data(), fixed.size());
      LLVMFuzzerTestOneInput(fixed.data(), fixed.size());
    }
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
