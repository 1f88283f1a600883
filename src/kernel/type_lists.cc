#include "kernel/type_lists.h"

#include <algorithm>

namespace zelkor::kernel {

TypeLists::List TypeLists::find(std::string_view type_name) {
  std::lock_guard lock(mu_);
  const auto it = std::ranges::find(entries_, type_name, &Entry::type_name);
  if (it == entries_.end()) return nullptr;
  // Most recently used last.
  std::rotate(it, it + 1, entries_.end());
  return entries_.back().koids;
}

uint64_t TypeLists::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void TypeLists::keep(std::string_view type_name, List koids, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || koids->size() > kMaxKoids) return;
  if (const auto it = std::ranges::find(entries_, type_name, &Entry::type_name); it != entries_.end()) {
    kept_ -= it->koids->size();
    entries_.erase(it);
  }
  while (!entries_.empty() && (entries_.size() >= kMaxTypes || kept_ + koids->size() > kMaxKoids)) {
    kept_ -= entries_.front().koids->size();
    entries_.erase(entries_.begin());
  }
  kept_ += koids->size();
  entries_.push_back(Entry{std::string(type_name), std::move(koids)});
}

void TypeLists::written(std::string_view type_name) {
  std::lock_guard lock(mu_);
  ++generation_;
  if (const auto it = std::ranges::find(entries_, type_name, &Entry::type_name); it != entries_.end()) {
    kept_ -= it->koids->size();
    entries_.erase(it);
  }
}

}  // namespace zelkor::kernel
