#pragma once
// What is searched. A query is immutable; Query::weight binds it, once per
// search, to a schema and, when scoring, to the statistics of the searcher.
// The provided count and explain over a whole searcher are the searcher's
// (collector/searcher.h), since they run over its segments.

#include <functional>
#include <memory>
#include <string>

#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/query/weight.h"
#include "quarlen/schema/schema.h"
#include "quarlen/schema/term.h"

namespace zelkor::quarlen::query {

using fieldnorm::Bm25StatisticsProvider;

// How a weight is built: with scoring, from the searcher's schema and a
// statistics source; or without, from the index schema alone. Both are
// borrowed for the duration of Query::weight.
class ScoringMode {
 public:
  static ScoringMode enabled(const Schema& schema, const Bm25StatisticsProvider& statistics) {
    return ScoringMode(&schema, &statistics);
  }
  static ScoringMode disabled(const Schema& schema) { return ScoringMode(&schema, nullptr); }

  const Schema& schema() const { return *schema_; }
  bool is_scoring_enabled() const { return statistics_ != nullptr; }
  // REQUIRES: is_scoring_enabled().
  const Bm25StatisticsProvider& statistics() const { return *statistics_; }

 private:
  ScoringMode(const Schema* schema, const Bm25StatisticsProvider* statistics)
      : schema_(schema), statistics_(statistics) {}
  const Schema* schema_;
  const Bm25StatisticsProvider* statistics_;
};

using TermVisitor = std::function<void(const Term& term, bool needs_positions)>;

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  // The debug text.
  virtual std::string fmt() const = 0;
  virtual Result<BoxedWeight> weight(const ScoringMode& mode) const = 0;
  // Calls the visitor once per term the query searches.
  virtual void query_terms(const TermVisitor& visitor) const = 0;
};

using BoxedQuery = std::unique_ptr<Query>;

template <class T>
const T* query_as(const Query& q) {
  return dynamic_cast<const T*>(&q);
}

}  // namespace zelkor::quarlen::query
