#pragma once
// An independent check of the audit chain: every chain hash recomputed from
// the stored event and version rows with an encoder of the hash input
// written here, byte by byte, not the kernel's.

#include <gtest/gtest.h>

#include <string>

#include "common/sha256.h"
#include "kernel/repository.h"
#include "kernel/store_doubles.h"
#include "model/codec.h"

namespace zelkor::kernel::testing {

inline std::string hash_bytes(const model::Hash256& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

inline std::string chain_input(const model::KnowledgeEvent& ev) {
  std::string in = hash_bytes(ev.prev_hash);
  in += be64(ev.seq);
  in += ev.koid.raw();
  in += be64(ev.version);
  in.push_back(static_cast<char>(ev.kind));
  in += be64(ev.ts);
  in += hash_bytes(ev.content_hash);
  if (ev.mac) {
    in.push_back(1);
    in += hash_bytes(*ev.mac);
  } else {
    in.push_back(0);
  }
  in += be64(ev.principal.size());
  in += ev.principal;
  if (ev.note) {
    in.push_back(1);
    in += be64(ev.note->size());
    in += *ev.note;
  } else {
    in.push_back(0);
  }
  return in;
}

// Walks every event from sequence 1: the sequences have no gap, each
// version row's record digests to the event's content hash, each chain
// hash follows from the one before (32 zero bytes first), and the journal
// row names the last event. Returns the number of events.
inline uint64_t verify_audit_chain(storage::StorageEngine& store) {
  auto events = store.scan(kEventPrefix);
  EXPECT_TRUE(events.has_value());
  if (!events) return 0;
  model::Hash256 prev{};
  uint64_t seq = 0, last_ts = 0;
  for (const auto& [key, value] : *events) {
    auto ev = model::decode_ke(value);
    EXPECT_TRUE(ev.has_value()) << ev.error().to_string();
    if (!ev) return seq;
    SCOPED_TRACE(::testing::Message() << "event " << ev->seq);
    EXPECT_EQ(ev->seq, seq + 1);
    EXPECT_EQ(key, event_key(ev->seq));
    EXPECT_EQ(ev->prev_hash, prev);
    EXPECT_FALSE(ev->mac.has_value());
    EXPECT_GT(ev->ts, last_ts);
    auto stored = store.get(version_key(ev->koid, ev->ts));
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    if (stored && *stored) {
      const std::string& wire = **stored;
      EXPECT_EQ(wire.substr(0, 8), std::string("ZLW1\0\0\0\1", 8));
      EXPECT_EQ(common::sha256(std::string_view(wire).substr(8)), ev->content_hash);
      auto ko = model::decode_ko_stored(wire);
      EXPECT_TRUE(ko.has_value());
      if (ko) {
        EXPECT_EQ(ko->commit_ts, ev->ts);
        EXPECT_EQ(ko->version, ev->version);
        EXPECT_TRUE(!ko->history.empty() &&
                    ko->history.back() == (model::EventRef{ev->seq, ev->kind, ev->ts}));
      }
    }
    EXPECT_EQ(common::sha256(chain_input(*ev)), ev->chain_hash);
    prev = ev->chain_hash;
    seq = ev->seq;
    last_ts = ev->ts;
  }
  auto journal = store.get(kJournalKey);
  EXPECT_TRUE(journal.has_value());
  if (seq == 0) {
    EXPECT_FALSE(journal->has_value());
  } else if (journal && *journal) {
    EXPECT_EQ(**journal, encode_journal(seq, prev, last_ts));
  } else {
    ADD_FAILURE() << "no journal row after " << seq << " events";
  }
  return seq;
}

}  // namespace zelkor::kernel::testing
