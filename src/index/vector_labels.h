#pragma once
// How a load finds each entry's current node among the graph's labels.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/koid.h"

namespace zelkor::index {

// A node's label "{model}:{koid hex}" read: the KOID and the model text
// (a view into the label), or not valid when there is no colon, the text
// after the last one is no KOID, or the KOID is all zeros.
struct ParsedLabel {
  model::KOID koid;
  std::string_view model;
  bool valid = false;
};

// Every label read, on up to `threads` threads (here alone when no other
// can be started). Each label is read alone, so the parts give what one
// pass gives.
std::vector<ParsedLabel> parse_labels(std::span<const std::string> labels, unsigned threads);

// What a load leaves beside the entries: nodes that stopped being current
// per KOID, the nodes a removal left per tombstoned KOID, and how many
// nodes are neither current nor removed.
struct LabelMatch {
  std::map<model::KOID, std::vector<uint32_t>> retired;
  std::map<model::KOID, uint64_t> removed;
  uint64_t superseded = 0;
};

// Sets each entry's `node` to the last node whose label names its KOID and
// model, in node order. Every other node with a valid label is retired
// under its KOID (in node order); one without an entry counts as removed
// when its KOID is tombstoned, else as superseded, as do the nodes whose
// label did not parse. `labels[n]` has `koid`, `model` (an index into
// `model_names`) and `valid`; `entries` is ordered by KOID, then model
// name, with values holding `node` (`no_node` when none yet).
//
// The nodes are taken KOID by KOID, each KOID's in node order, in one walk
// along the entries: nothing done for one KOID touches another's, so this
// leaves what taking them in node order, each looked up alone, leaves.
template <class Labels, class Entries, class Tombstones>
LabelMatch match_labels(const Labels& labels, std::span<const std::string> model_names, Entries& entries,
                        const Tombstones& tombstones, uint32_t no_node) {
  LabelMatch out;
  std::vector<uint32_t> order;
  order.reserve(labels.size());
  for (size_t node = 0; node < labels.size(); ++node) {
    if (labels[node].valid) order.push_back(static_cast<uint32_t>(node));
    else ++out.superseded;
  }
  // KOIDs are minted in time order, so nodes made one after the other
  // mostly come sorted already.
  const auto by_koid = [&](uint32_t a, uint32_t b) { return labels[a].koid < labels[b].koid; };
  if (!std::is_sorted(order.begin(), order.end(), by_koid)) std::stable_sort(order.begin(), order.end(), by_koid);

  auto entry = entries.begin();
  for (size_t at = 0; at < order.size();) {
    const model::KOID koid = labels[order[at]].koid;
    size_t end = at;
    while (end < order.size() && labels[order[end]].koid == koid) ++end;
    while (entry != entries.end() && entry->first.first < koid) ++entry;
    auto entry_end = entry;
    while (entry_end != entries.end() && entry_end->first.first == koid) ++entry_end;

    std::vector<uint32_t>* retired = nullptr;
    const auto retire = [&](uint32_t node) {
      if (retired == nullptr) retired = &out.retired.try_emplace(out.retired.end(), koid)->second;
      retired->push_back(node);
    };
    for (; at < end; ++at) {
      const uint32_t node = order[at];
      const std::string_view model = model_names[labels[node].model];
      auto own = entry;
      while (own != entry_end && std::string_view(own->first.second) != model) ++own;
      if (own != entry_end) {
        if (own->second.node != no_node) {
          ++out.superseded;
          retire(own->second.node);
        }
        own->second.node = node;
      } else {
        if (tombstones.contains(koid)) ++out.removed.try_emplace(out.removed.end(), koid, 0)->second;
        else ++out.superseded;
        retire(node);
      }
    }
  }
  return out;
}

}  // namespace zelkor::index
