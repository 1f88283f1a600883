#pragma once
// The files of an index folder, each segment's id replaced by a name drawn
// from the segment's content: how tests show that two writers wrote the
// same index. Segment ids are random, and meta.json lists segments of one
// size in the order of a hash table, so the two metadata files are reduced
// to their lines in sorted order; every other file is compared byte for
// byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelkor::quarlen::qtest {

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// File name -> bytes, with segment ids replaced.
inline std::map<std::string, std::string> canonical_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files[e.path().filename().string()] = file_bytes(e.path());
  // A segment is named by its stored documents and its terms.
  std::map<std::string, std::string> names;  // 32-digit id -> name
  for (const auto& [name, bytes] : files) {
    const auto dot = name.find('.');
    if (dot != 32) continue;
    const std::string id = name.substr(0, 32);
    if (names.contains(id)) continue;
    const std::string content = files[id + ".store"] + files[id + ".term"];
    names[id] = fmt::format("segment-{:016x}-{}", std::hash<std::string>{}(content), content.size());
  }
  std::map<std::string, std::string> out;
  for (const auto& [file, content] : files) {
    std::string name = file;
    std::string bytes = content;
    for (const auto& [id, canonical] : names) {
      const std::string dashed = fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4),
                                             id.substr(16, 4), id.substr(20));
      replace_all(name, id, canonical);
      if (name == "meta.json" || name == ".managed.json") {
        replace_all(bytes, id, canonical);
        replace_all(bytes, dashed, canonical);
      }
    }
    if (name == "meta.json" || name == ".managed.json") {
      // The list's order is the ids'.
      replace_all(bytes, ",", "\n");
      replace_all(bytes, "[", "[\n");
      replace_all(bytes, "]", "\n]");
      std::vector<std::string> lines;
      std::istringstream in(bytes);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::sort(lines.begin(), lines.end());
      bytes.clear();
      for (const auto& line : lines) bytes += line + "\n";
    }
    out[name] = std::move(bytes);
  }
  return out;
}

// Fails the test at the first file that differs.
inline void expect_same_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto fa = canonical_files(a);
  const auto fb = canonical_files(b);
  std::vector<std::string> na, nb;
  for (const auto& [n, _] : fa) na.push_back(n);
  for (const auto& [n, _] : fb) nb.push_back(n);
  ASSERT_EQ(na, nb);
  for (const auto& [n, bytes] : fa) EXPECT_TRUE(bytes == fb.at(n)) << n << " differs";
}

}  // namespace zelkor::quarlen::qtest
