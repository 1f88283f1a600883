#pragma once
// The small index of the writer tests: documents with a key (one raw token,
// stored) and a body of words, and how to count what a commit holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/collector/index_reader.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/query/all_query.h"
#include "quarlen/query/term_query.h"

extern "C" char** environ;

namespace zelkor::quarlen::indexer::wtest {

// Starts this test binary again, running only `filter`, with `env` added to
// the environment and its report on stdout discarded; the child's pid, or
// -1.
inline pid_t spawn_self(const std::string& filter, const std::vector<std::string>& env) {
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    // The child runs its one test whatever share of the tests this process runs.
    const std::string_view var(*e);
    if (!var.starts_with("GTEST_TOTAL_SHARDS=") && !var.starts_with("GTEST_SHARD_INDEX=")) vars.emplace_back(var);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  return spawned == 0 ? pid : -1;
}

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
