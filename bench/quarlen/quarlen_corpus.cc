// Writes the text benchmarks' corpus into the folder argv[1] (default
// ./bench-search-data), for the Python benchmarks that read it.

#include <filesystem>

#include "corpus.h"

int main(int argc, char** argv) {
  zelkor::bench::generate_corpus(argc > 1 ? std::filesystem::path(argv[1]) : "bench-search-data");
  return 0;
}
