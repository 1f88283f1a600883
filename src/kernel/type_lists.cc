/*
 * Keeps a few sorted KOID lists in memory so that a repeated type scan need not read the index
 * rows again. A scan calls find; on null it takes the generation, reads the rows and hands the
 * result to keep, while commits report through written. The lists are immutable and shared, so a
 * caller can go on using one after its entry has changed or gone; the mutex guards just the
 * entries and counters.
 */
#include "kernel/type_lists.h"

#include <algorithm>
#include <iterator>

namespace zelkor::kernel {

using model::KOID;

TypeLists::List TypeLists::find(std::string_view type_name) {
  List koids;
  List added;
  {
    std::lock_guard lock(mu_);
    const auto it = std::ranges::find(entries_, type_name, &Entry::type_name);
    if (it == entries_.end()) return nullptr;
    // Most recently used last.
    std::rotate(it, it + 1, entries_.end());
    koids = entries_.back().koids;
    added = entries_.back().added;
  }
  if (!added) return koids;
  return fold(type_name, koids, added);
}

TypeLists::List TypeLists::fold(std::string_view type_name, const List& koids, const List& added) {
  // Merged without the lock: a scan of a long list takes a while.
  std::vector<KOID> merged;
  merged.reserve(koids->size() + added->size());
  std::ranges::merge(*koids, *added, std::back_inserter(merged));
  auto list = std::make_shared<const std::vector<KOID>>(std::move(merged));
  std::lock_guard lock(mu_);
  const auto it = std::ranges::find(entries_, type_name, &Entry::type_name);
  // Both held here, so neither address can have been reused for another.
  if (it != entries_.end() && it->koids == koids && it->added == added) {
    // The two parts share no KOID, so the merged length equals their sum and kept_ stays right.
    it->koids = list;
    it->added = nullptr;
  }
  return list;
}

uint64_t TypeLists::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void TypeLists::keep(std::string_view type_name, List koids, uint64_t generation) {
  std::lock_guard lock(mu_);
  // A changed generation means a commit was reported during the read, and the list may lack its
  // row.
  if (generation != generation_ || koids->size() > kMaxKoids) return;
  if (const auto it = std::ranges::find(entries_, type_name, &Entry::type_name); it != entries_.end()) {
    kept_ -= size(*it);
    entries_.erase(it);
  }
  // Ends at the latest with no entries left, when kept_ is 0 and the new list is known to fit.
  while (!entries_.empty() && (entries_.size() >= kMaxTypes || kept_ + koids->size() > kMaxKoids)) {
    kept_ -= size(entries_.front());
    entries_.erase(entries_.begin());
  }
  kept_ += koids->size();
  entries_.push_back(Entry{std::string(type_name), std::move(koids), nullptr});
}

void TypeLists::written(std::string_view type_name, const KOID& koid, bool row_written) {
  List koids;
  List added;
  {
    std::lock_guard lock(mu_);
    // Counted even for a failed write or a type without an entry, so that a scan now reading
    // cannot keep its list.
    ++generation_;
    const auto it = std::ranges::find(entries_, type_name, &Entry::type_name);
    if (it == entries_.end()) return;
    if (!row_written || kept_ >= kMaxKoids) {
      kept_ -= size(*it);
      entries_.erase(it);
      return;
    }
    // Most commits are updates, whose row the list already holds.
    if (std::ranges::binary_search(*it->koids, koid)) return;
    std::vector<KOID> more;
    if (it->added) {
      if (std::ranges::binary_search(*it->added, koid)) return;
      more.reserve(it->added->size() + 1);
      more.assign(it->added->begin(), it->added->end());
    }
    more.insert(std::ranges::upper_bound(more, koid), koid);
    it->added = std::make_shared<const std::vector<KOID>>(std::move(more));
    ++kept_;
    if (it->added->size() < kMaxAdded) return;
    koids = it->koids;
    added = it->added;
  }
  // Called after the lock is released, since fold locks the same non-recursive mutex.
  fold(type_name, koids, added);
}

}  // namespace zelkor::kernel
