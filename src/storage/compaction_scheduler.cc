#include "storage/compaction_scheduler.h"

#include <exception>

#include <fmt/format.h>

namespace zelkor::storage {

using common::fail;

bool compaction_trigger_holds(const TriggerSettings& settings, const TriggerInputs& in) {
  if (settings.trigger == 0 || in.level0_count < settings.trigger) return false;
  if (in.level1_bytes == 0 || settings.ratio == 0) return true;
  return in.level0_bytes >= in.level1_bytes / settings.ratio;
}

// ---------------------------------------------------------------- signal --

bool CompactorSignal::raise() {
  std::lock_guard lock(mu_);
  const bool was = pending_;
  pending_ = true;
  cv_.notify_all();  // the thread and held-back writers share the variable
  return was;
}

bool CompactorSignal::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void CompactorSignal::wait_while_pending() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_ || shutdown_.load() || stopped_; });
}

bool CompactorSignal::wait_for_work() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || shutdown_.load(); });
  return !shutdown_.load();
}

void CompactorSignal::clear_pending() {
  std::lock_guard lock(mu_);
  pending_ = false;
  cv_.notify_all();
}

void CompactorSignal::mark_stopped(std::string why) {
  std::lock_guard lock(mu_);
  stopped_ = std::move(why);
  pending_ = false;
  cv_.notify_all();
}

void CompactorSignal::shutdown() {
  std::lock_guard lock(mu_);
  shutdown_.store(true);
  pending_ = false;
  cv_.notify_all();
}

// ------------------------------------------------------------- compactor --

Compactor::Compactor(TriggerSettings settings, Hooks hooks, std::shared_ptr<WriteStats> write_stats)
    : settings_(settings), hooks_(std::move(hooks)), write_stats_(std::move(write_stats)) {
  thread_ = std::thread([this] { run_thread(); });
}

Compactor::~Compactor() { shutdown(); }

void Compactor::shutdown() {
  signal_.shutdown();
  if (thread_.joinable()) thread_.join();
}

void Compactor::hold_back(const TriggerInputs& seen) {
  if (settings_.backpressure_bytes == 0 || seen.level0_bytes <= settings_.backpressure_bytes) return;
  signal_.wait_while_pending();
}

void Compactor::request() { signal_.raise(); }

void Compactor::run_thread() {
  try {
    while (signal_.wait_for_work()) {
      while (!signal_.is_shutdown()) {
        const TriggerInputs in = hooks_.read_inputs();
        if (in.segment_count < 2 || !compaction_trigger_holds(settings_, in)) break;
        // A discarded run (the store changed meanwhile) is retried at once
        // while the trigger still holds.
        auto report = hooks_.run();
        if (!report) {
          // Counted and ends the busy period; the next write over the
          // trigger starts a new one.
          add(write_stats_->failed_compactions, 1);
          break;
        }
      }
      signal_.clear_pending();
    }
  } catch (const std::exception& e) {
    // Writers held back behind this thread must not wait for it forever.
    signal_.mark_stopped(e.what());
  } catch (...) {
    signal_.mark_stopped("unknown failure");
  }
}

}  // namespace zelkor::storage
