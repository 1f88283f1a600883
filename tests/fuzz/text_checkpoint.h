#pragma once
// A text index checkpoint of 60 documents written once into the process's
// scratch directory, its files' names and contents, and the answers of a
// few searches on it. The writer names the segment at random; the
// checkpoint's segment is renamed to a fixed id (its files, and the id in
// meta.json and .managed.json), so that every run writes the same files and
// the seeds written from it load in any run.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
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
    std::string id;  // the segment's id, 32 hex digits
    for (const auto& f : files) {
      if (f.size() > 33 && f[32] == '.') id = f.substr(0, 32);
    }
    FUZZ_CHECK(id.size() == 32);
    const auto dashed = [](const std::string& hex) {
      return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
             hex.substr(20);
    };
    const std::string fixed = "00000000000040008000000000000001";
    const auto renamed = [&](std::string text) {
      for (const auto& [from, to] : {std::pair{id, fixed}, std::pair{dashed(id), dashed(fixed)}}) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
          text.replace(at, from.size(), to);
      }
      return text;
    };
    std::vector<std::pair<std::string, std::string>> renamed_files;
    for (const auto& f : files) {
      std::string body = read_file(dir / f);
      if (f.ends_with(".json")) body = renamed(std::move(body));
      fs::remove(dir / f);
      renamed_files.emplace_back(renamed(f), std::move(body));
    }
    std::sort(renamed_files.begin(), renamed_files.end());
    files.clear();
    for (auto& [name, body] : renamed_files) {
      write_file(dir / name, body);
      files.push_back(name);
      contents.push_back(std::move(body));
    }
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
