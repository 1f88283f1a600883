#pragma once
// The summary a benchmark prints last: a line per measure with each side's
// figure, then zelkor's ratio to every other side.

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace zelkor::bench {

struct Line {
  std::string measure;
  std::string unit;
  std::map<std::string, double> figures;  // by side: "zelkor", its peers, ceilings
};

// The widths of the measure and unit columns, and the significant digits of
// each figure.
struct SummaryLayout {
  int measure_width;
  int unit_width;
  int digits;
};

// Prints `heading` after a blank line, then one row per line: every figure,
// then zelkor/<side> for each other side whose figure is positive. Every
// line holds a "zelkor" figure.
inline void print_summary(const std::string& heading, const std::vector<Line>& lines, const SummaryLayout& layout) {
  fmt::print("\n{}\n", heading);
  for (const auto& l : lines) {
    std::string out = fmt::format("{:<{}} {:>{}}", l.measure, layout.measure_width, l.unit, layout.unit_width);
    for (const auto& [name, v] : l.figures) out += fmt::format("  {}={:.{}g}", name, v, layout.digits);
    const double z = l.figures.at("zelkor");
    for (const auto& [name, v] : l.figures) {
      if (name != "zelkor" && v > 0) out += fmt::format("  zelkor/{}={:.2f}", name, z / v);
    }
    fmt::print("{}\n", out);
  }
}

}  // namespace zelkor::bench
