/*
 * Splits node labels into KOID and model text, sharing the labels out among threads by position.
 * parse_labels sizes the result first and hands each part the same slice of input and output, so
 * the parts write disjoint elements and need no lock. The model texts are views, so the label
 * strings must outlive the result.
 */
#include "index/vector_labels.h"

#include <algorithm>
#include <future>
#include <system_error>

namespace zelkor::index {

namespace {

// Labels per part: fewer are read on one thread.
constexpr size_t kLabelsPerPart = 8192;

void parse_part(std::span<const std::string> labels, std::span<ParsedLabel> out) {
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string_view label = labels[i];
    // The last colon splits, so a model text may hold colons itself: "a:b:" followed by a KOID
    // gives model "a:b".
    const size_t colon = label.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto koid = model::KOID::from_hex(label.substr(colon + 1));
    if (!koid || *koid == model::KOID{}) continue;
    out[i] = ParsedLabel{*koid, label.substr(0, colon), true};
  }
}

}  // namespace

std::vector<ParsedLabel> parse_labels(std::span<const std::string> labels, unsigned threads) {
  std::vector<ParsedLabel> out(labels.size());
  // 20000 labels on 8 threads give 20000 / 8192 = 2 parts. The lower bound of 1 keeps a short or
  // empty list from dividing by zero in `read`.
  const size_t parts = std::clamp<size_t>(labels.size() / kLabelsPerPart, 1, std::max(1u, threads));
  const auto read = [&](size_t part) {
    const size_t lo = labels.size() * part / parts, hi = labels.size() * (part + 1) / parts;
    parse_part(labels.subspan(lo, hi - lo), std::span<ParsedLabel>(out).subspan(lo, hi - lo));
  };
  std::vector<std::future<void>> others;
  std::vector<size_t> here{0};
  for (size_t part = 1; part < parts; ++part) {
    try {
      others.push_back(std::async(std::launch::async, read, part));
    } catch (const std::system_error&) {
      here.push_back(part);
    }
  }
  for (size_t part : here) read(part);
  // get() rethrows what a part threw. The remaining futures then wait in their destructors, before
  // the locals that `read` refers to are gone.
  for (auto& f : others) f.get();
  return out;
}

}  // namespace zelkor::index
