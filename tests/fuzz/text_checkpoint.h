#pragma once
// A text index checkpoint of 60 documents written once into the process's
// scratch directory, its files' names and contents, and the answers of a
// few searches on it. The segment's name is random, so meta.json differs
// from run to run; the segment files do not.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "index/quarlen_text_index.h"

namespace zelkor::fuzz {

namespace fs = std::filesystem;
using index::QuarlenTextIndex;

inline const std::vector<model::TokenSet> kTextQueries = {{"every"}, {"w3", "x11"}, {"third", "heavy", "nothing"}};

struct TextCheckpoint {
  fs::path dir = scratch_dir() / "checkpoint";
  std::vector<std::string> files;  // names in order
  std::vector<std::string> contents;
  std::vector<std::vector<index::TextHit>> answers;

  TextCheckpoint() {
    auto index = QuarlenTextIndex::make();
    FUZZ_CHECK(index.has_value());
    for (uint8_t d = 0; d < 60; ++d) {
      model::KOID koid{};
      koid.bytes[0] = 0x10;
      koid.bytes[15] = d;
      model::TokenSet tokens{"every", "w" + std::to_string(d % 7), "x" + std::to_string(d % 40)};
      if (d % 3 == 0) tokens.insert("third");
      if (d == 30) tokens.insert("heavy");
      FUZZ_CHECK((*index)->upsert(koid, tokens).has_value());
    }
    FUZZ_CHECK((*index)->checkpoint(dir).has_value());
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) contents.push_back(read_file(dir / f));
    // The answers of the checkpoint as loaded (a fresh engine index: its
    // documents' order, and so the order of equal scores, is its own).
    auto loaded = QuarlenTextIndex::load(dir);
    FUZZ_CHECK(loaded.has_value());
    for (const auto& q : kTextQueries) {
      auto hits = (*loaded)->search(q, 10);
      FUZZ_CHECK(hits.has_value() && !hits->empty());
      answers.push_back(*hits);
    }
  }
};

}  // namespace zelkor::fuzz
