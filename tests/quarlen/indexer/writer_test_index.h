#pragma once
// The small index of the writer tests: documents with a key (one raw token,
// stored) and a body of words, and how to count what a commit holds.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/collector/index_reader.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/query/all_query.h"
#include "quarlen/query/term_query.h"

namespace zelkor::quarlen::indexer::wtest {

inline const Field kKey(0), kBody(1), kCount(2), kNote(3);

// key: raw, stored; body: words with positions; count: an indexed u64;
// note: stored only.
inline Schema writer_schema() {
  SchemaBuilder b;
  TextOptions key;
  key.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  key.stored = true;
  EXPECT_TRUE(b.add_field({"key", FieldType::str(key)}));
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  EXPECT_TRUE(b.add_field({"body", FieldType::str(body)}));
  EXPECT_TRUE(b.add_field({"count", FieldType::u64(NumericOptions{true, true, false, true, false})}));
  TextOptions note;
  note.stored = true;
  EXPECT_TRUE(b.add_field({"note", FieldType::str(note)}));
  return b.build();
}

inline CompactDoc keyed_doc(std::string_view key, std::string_view body = "some words") {
  CompactDoc d;
  EXPECT_TRUE(d.append_field_value(kKey, ReferenceValueLeaf(key)));
  EXPECT_TRUE(d.append_field_value(kBody, ReferenceValueLeaf(body)));
  return d;
}

inline Term key_term(std::string_view key) { return Term::from_field_text(kKey, key); }

// A searcher over the last commit, read from meta.json now.
inline collector::Searcher committed(const Index& index) {
  auto r = collector::reader_builder(index).reload_policy(collector::ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(r) << r.error().to_string();
  return r->searcher();
}

// Live documents of each key among `keys` in the last commit.
template <class Keys>
std::map<std::string, size_t> key_counts(const Index& index, const Keys& keys) {
  const collector::Searcher s = committed(index);
  std::map<std::string, size_t> out;
  for (const auto& k : keys) {
    auto n = s.count(query::TermQuery(key_term(k), IndexRecordOption::Basic));
    EXPECT_TRUE(n) << n.error().to_string();
    if (n && *n > 0) out[std::string(k)] = *n;
  }
  return out;
}

inline size_t live_docs(const Index& index) {
  auto n = committed(index).count(query::AllQuery());
  EXPECT_TRUE(n) << n.error().to_string();
  return n ? *n : 0;
}

}  // namespace zelkor::quarlen::indexer::wtest
