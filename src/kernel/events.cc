/*
 * Fans events out to one channel per subscription and keeps the rows of named subscriptions. At
 * start load fills the persisted map; subscribe writes a row and then the live entry; broadcast
 * walks the live entries only. A subscription read back from its row therefore receives nothing
 * until subscribe is called for its name again.
 */
#include "kernel/events.h"

#include <algorithm>

namespace zelkor::kernel {

bool passes(const EventFilter& filter, const model::KnowledgeEvent& ev) {
  if (filter.koid && *filter.koid != ev.koid) return false;
  if (filter.kinds && std::ranges::find(*filter.kinds, ev.kind) == filter.kinds->end()) return false;
  return true;
}

Result<EventManager> EventManager::load(KnowledgeRepository& repo) {
  auto rows = ZK_TRY(repo.scan_subscriptions());
  EventManager m;
  storage::WriteBatch stale;
  for (auto& row : rows) {
    if (row.name.starts_with(kAnonPrefix)) {
      stale.remove(subscription_key(row.name));
    } else {
      m.persisted_.insert_or_assign(std::move(row.name), std::move(row.record));
    }
  }
  if (!stale.empty()) ZK_CHECK(repo.store()->write_batch(stale));
  return m;
}

Result<EventReceiver> EventManager::subscribe(KnowledgeRepository& repo, const std::string& name,
                                              EventFilter filter) {
  auto [tx, rx] = common::channel<model::KnowledgeEvent>();
  SubscriptionRecord rec{.filter = std::move(filter), .start_seq = 0};
  if (auto it = persisted_.find(name); it != persisted_.end()) {
    // Only the start sequence is carried over; `rec` keeps the new filter.
    rec.start_seq = it->second.start_seq;
  } else {
    rec.start_seq = ZK_TRY(repo.current_seq());
  }
  storage::WriteBatch batch;
  KnowledgeRepository::put_subscription(batch, name, rec);
  ZK_CHECK(repo.store()->write_batch(batch));
  // The filter is copied here because `rec` is moved into persisted_ next.
  live_.insert_or_assign(name, ActiveSub{rec.filter, std::move(tx)});
  persisted_.insert_or_assign(name, std::move(rec));
  return std::move(rx);
}

EventReceiver EventManager::subscribe_unrecorded(const std::string& name, EventFilter filter) {
  auto [tx, rx] = common::channel<model::KnowledgeEvent>();
  live_.insert_or_assign(name, ActiveSub{std::move(filter), std::move(tx)});
  return std::move(rx);
}

void EventManager::broadcast(const model::KnowledgeEvent& ev) {
  std::erase_if(live_, [&](const auto& entry) {
    const ActiveSub& sub = entry.second;
    // The filter is tested first, so a closed receiver is noticed only at an event that would have
    // reached it.
    return passes(sub.filter, ev) && !sub.sender.send(ev);
  });
}

}  // namespace zelkor::kernel
