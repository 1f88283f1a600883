#pragma once
// Events and subscriptions. Every committed version's KnowledgeEvent goes to
// each live subscriber whose filter passes it, through one unbounded channel
// per subscription. Named subscriptions are recorded in "sub/" rows so that
// their name, filter and start sequence survive a restart; anonymous ones
// ("__anon__" + the hex of a fresh KOID, one per start of the index
// maintainer) live only as long as their receiver, since their name is
// never used again.

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/channel.h"
#include "kernel/repository.h"
#include "kernel/subscription_record.h"
#include "model/event.h"

namespace zelkor::kernel {

using EventSender = common::Sender<model::KnowledgeEvent>;
using EventReceiver = common::Receiver<model::KnowledgeEvent>;

inline constexpr std::string_view kAnonPrefix = "__anon__";

// Whether `filter` lets `ev` through: the KOID, when given, must be the
// event's; the kind list, when given, must hold the event's kind (an empty
// list passes nothing).
bool passes(const EventFilter& filter, const model::KnowledgeEvent& ev);

// Not thread-safe: the kernel keeps it behind its event mutex.
class EventManager {
 public:
  // Reads every named subscription row into the persisted map; the live map
  // starts empty. "__anon__" rows, which earlier versions of the store left
  // at every start, are deleted in one batch.
  static Result<EventManager> load(KnowledgeRepository& repo);

  // Registers `name` with `filter` and returns the new channel's receiving
  // end. A name seen before keeps its first start sequence and takes the
  // new filter. The row is written in a batch of its own before anything
  // changes here: when the journal read or the write fails, the error is
  // returned and both maps are as they were. A live subscription of the
  // same name is replaced, so its receiver sees its channel close after the
  // events already queued.
  Result<EventReceiver> subscribe(KnowledgeRepository& repo, const std::string& name, EventFilter filter);

  // A live subscription without a row: nothing outlives its receiver.
  EventReceiver subscribe_unrecorded(const std::string& name, EventFilter filter);

  // Sends a copy of `ev` to every live subscription whose filter passes it,
  // without waiting; a subscription whose receiver is gone is dropped from
  // the live map (its row stays).
  void broadcast(const model::KnowledgeEvent& ev);

  const std::unordered_map<std::string, SubscriptionRecord>& persisted() const { return persisted_; }
  size_t live_count() const { return live_.size(); }
  bool is_live(const std::string& name) const { return live_.contains(name); }

 private:
  struct ActiveSub {
    EventFilter filter;
    EventSender sender;
  };

  std::unordered_map<std::string, ActiveSub> live_;
  std::unordered_map<std::string, SubscriptionRecord> persisted_;
};

}  // namespace zelkor::kernel
