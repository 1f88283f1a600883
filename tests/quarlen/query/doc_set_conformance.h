#pragma once
// The doc-set contract checked against a std::set model: random sequences
// of advance, seek, seek_danger, fill_buffer and doc, ended now and then by
// one of the two counts, each on a fresh doc set. Every scorer's tests run
// it.

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>

#include "quarlen/common/bitset.h"
#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query::conformance {

using MakeDocSet = std::function<std::unique_ptr<DocSet>()>;

// A target at or after `from`: a model member, a neighbour of one, any id
// up to `limit`, or TERMINATED.
inline DocId pick_target(const std::set<DocId>& model, DocId from, DocId limit, std::mt19937& rng) {
  auto at = model.lower_bound(from);
  switch (rng() % 6) {
    case 0: return TERMINATED;
    case 1: return from;
    case 2:
      if (at != model.end()) return *std::next(at, static_cast<long>(rng() % std::min<size_t>(4, std::distance(at, model.end()))));
      [[fallthrough]];
    case 3:
      if (at != model.end()) return *at + 1 < TERMINATED ? *at + 1 : *at;
      [[fallthrough]];
    default: return from + static_cast<DocId>(rng() % (std::max<DocId>(limit, from + 1) - from + 1));
  }
}

inline void expect_exhausted(DocSet& s) {
  EXPECT_EQ(s.doc(), TERMINATED);
  EXPECT_EQ(s.advance(), TERMINATED);
  EXPECT_EQ(s.seek(TERMINATED), TERMINATED);
  DocBuffer buf{};
  EXPECT_EQ(s.fill_buffer(buf), 0u);
  EXPECT_EQ(s.count_including_deleted(), 0u);
}

// `limit`: an id past every member, the range random targets come from.
inline void check(const MakeDocSet& make, const std::set<DocId>& model, DocId limit, std::mt19937& rng,
                  int sequences = 12) {
  for (int seq = 0; seq < sequences; ++seq) {
    SCOPED_TRACE(::testing::Message() << "sequence " << seq);
    std::unique_ptr<DocSet> s = make();
    auto cur = model.begin();
    auto model_doc = [&] { return cur == model.end() ? TERMINATED : *cur; };
    ASSERT_EQ(s->doc(), model_doc());
    // After Beyond: the position is unspecified until a seek at or past it.
    std::optional<DocId> pending_bound;
    bool ended = false;
    for (int step = 0; step < 40 && !ended; ++step) {
      const DocId from = pending_bound ? *pending_bound : model_doc();
      const int op = pending_bound ? 1 + static_cast<int>(rng() % 2) : static_cast<int>(rng() % 10);
      if (op == 0 || op >= 7) {
        if (cur != model.end()) ++cur;
        ASSERT_EQ(s->advance(), model_doc()) << "advance";
      } else if (op == 1) {
        const DocId t = from == TERMINATED ? TERMINATED : pick_target(model, from, limit, rng);
        cur = model.lower_bound(t);
        pending_bound.reset();
        ASSERT_EQ(s->seek(t), model_doc()) << "seek " << t;
        ASSERT_EQ(s->doc(), model_doc());
      } else if (op == 2) {
        const DocId t = from == TERMINATED ? TERMINATED : pick_target(model, from, limit, rng);
        const SeekProbe p = s->seek_danger(t);
        if (t >= TERMINATED) {
          ASSERT_EQ(p, SeekProbe::Beyond(t)) << "seek_danger to TERMINATED";
          pending_bound = t;
        } else if (model.contains(t)) {
          ASSERT_EQ(p, SeekProbe::Found()) << "seek_danger " << t;
          cur = model.find(t);
          pending_bound.reset();
          ASSERT_EQ(s->doc(), t);
        } else {
          ASSERT_FALSE(p.found) << "seek_danger " << t;
          ASSERT_GT(p.bound, t);
          // Nothing of the set lies in [t, bound).
          auto next = model.lower_bound(t);
          if (next != model.end()) {
            ASSERT_LE(p.bound, *next) << "seek_danger " << t;
          }
          pending_bound = p.bound;
          cur = model.lower_bound(p.bound);
        }
        if (pending_bound && *pending_bound >= TERMINATED) ended = true;
      } else if (op == 3) {
        DocBuffer buf{};
        const size_t n = s->fill_buffer(buf);
        size_t want = 0;
        for (; want < DOC_BUFFER_LEN && cur != model.end(); ++want, ++cur) ASSERT_EQ(buf[want], *cur) << want;
        ASSERT_EQ(n, want) << "fill_buffer";
        ASSERT_EQ(s->doc(), model_doc());
      } else if (op == 4) {
        ASSERT_EQ(s->doc(), model_doc());
      } else if (op == 5) {
        // A random alive set, larger than the ids.
        BitSet alive = BitSet::with_max_value(limit + 1);
        uint32_t want = 0;
        for (DocId d = 0; d <= limit; ++d) {
          if (rng() % 3 == 0) continue;
          alive.insert(d);
        }
        for (auto it = cur; it != model.end(); ++it) want += alive.contains(*it) ? 1 : 0;
        ASSERT_EQ(s->count(ReadOnlyBitSet::from(alive)), want) << "count";
        ended = true;
      } else {
        const auto want = static_cast<uint32_t>(std::distance(cur, model.end()));
        ASSERT_EQ(s->count_including_deleted(), want) << "count_including_deleted";
        ended = true;
      }
    }
    if (!ended) {
      while (s->doc() != TERMINATED) s->advance();
      expect_exhausted(*s);
    }
    EXPECT_TRUE(s->status());
  }
}

}  // namespace zelkor::quarlen::query::conformance
