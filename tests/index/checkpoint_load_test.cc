// The start of the indexes at open: from the checkpoint when every file of
// it is the one it wrote, else from the whole journal; and the checkpoint at
// release, which keeps that checkpoint as it is when nothing changed.

#include "index/checkpoint_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <ostream>
#include <string>

#include "index/checkpoint_digests.h"
#include "index/checkpoint_files.h"
#include "index/index_fixture.h"
#include "index/property_index.h"
#include "support/koid.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;
using kernel::Kernel;
using model::KOID;
using model::Value;
using testing::head;

KOID text_item_koid(uint32_t n) { return zelkor::testing::numbered_koid(0x31, n); }

// Writes `count` items from `first` on, titled by their parity, none with
// an embedding.
void write_text_items(const Kernel& k, uint32_t first, uint32_t count) {
  for (uint32_t n = first; n < first + count; ++n) {
    model::KnowledgeObject ko = kernel::testing::make_object(text_item_koid(n), "item");
    ko.lifecycle = model::LifecycleState::Active;
    ko.properties = {{"title", Value::text(n % 2 ? "alpha" : "beta")},
                     {"sku", Value::text("s" + std::to_string(n % 3))}};
    kernel::testing::commit(k, std::move(ko));
  }
}

// Changes one byte in the middle of the file at `p`.
void flip(const fs::path& p) {
  std::string bytes = *read_file(p);
  bytes[bytes.size() / 2] ^= 0x20;
  ASSERT_FALSE(write_file(p, bytes));
}

struct TextAndSkuAnswers {
  std::vector<std::vector<KOID>> text, properties;
  friend bool operator==(const TextAndSkuAnswers&, const TextAndSkuAnswers&) = default;
};

TextAndSkuAnswers text_and_sku_answers(const Kernel& k, const IndexMaintainer& m) {
  TextAndSkuAnswers a;
  for (const char* word : {"alpha", "beta"}) {
    std::vector<KOID> koids;
    for (const auto& hit : m.text()->search({word}, 1000).value_or(std::vector<TextHit>{})) koids.push_back(hit.koid);
    std::ranges::sort(koids);
    a.text.push_back(std::move(koids));
  }
  for (const auto& index : k.property_indexes()) {
    for (const char* sku : {"s0", "s1", "s2"}) {
      const Value probe[] = {Value::text(sku)};
      a.properties.push_back(*index->scan_eq(probe));
    }
  }
  return a;
}

class CheckpointLoadTest : public testing::IndexFixture {
 protected:
  void SetUp() override {
    const std::string props[] = {"sku"};
    ASSERT_TRUE(k_.catalog_create_index("by_sku", "item", props));
    write_text_items(k_, 1, 40);
    auto first = open_indexes(k_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->replayed_at_start(), head(k_));  // no checkpoint yet: all of it
    ASSERT_TRUE(first->stop());
    ASSERT_TRUE(first->checkpoint(k_, ckpt_));
  }
};

// No object has an embedding, so the vector index never got a dimension:
// its checkpoint is used all the same, and nothing is replayed.
TEST_F(CheckpointLoadTest, AStoreWithoutEmbeddingsRestartsWithoutReplay) {
  Kernel restarted = reopen();
  auto m = open_indexes(restarted);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->replayed_at_start(), 0u);
  EXPECT_EQ(m->applied_seq(), head(restarted));
  EXPECT_EQ(m->vector_dim(), 0u);

  // The first embedding after such a restart fixes the dimension.
  std::vector<float> v{1, 0};
  m->vectors()->upsert(text_item_koid(99), "m", v);
  EXPECT_EQ(m->vector_dim(), 2u);
  ASSERT_EQ(m->vectors()->search(v, 5, std::nullopt).size(), 1u);

  Kernel replayed = reopen();
  fs::remove_all(ckpt_);
  auto full = open_indexes(replayed);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->replayed_at_start(), head(replayed));
  EXPECT_EQ(text_and_sku_answers(restarted, *m), text_and_sku_answers(replayed, *full));
  EXPECT_FALSE(text_and_sku_answers(replayed, *full).text[0].empty());
}

// A checkpoint with any file that is not the one it wrote is not used at
// all: the start replays the whole journal, and answers as that replay.
TEST_F(CheckpointLoadTest, AnyFileNotTheCheckpointsOwnMeansAFullReplay) {
  write_text_items(k_, 41, 10);  // after the water mark
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"property file", [&](const fs::path& c) { flip(checkpoint_file(c / "properties", "by_sku")); }},
      {"property file deleted", [](const fs::path& c) { fs::remove(checkpoint_file(c / "properties", "by_sku")); }},
      {"vector meta", [&](const fs::path& c) { flip(c / "vectors" / "meta.json"); }},
      {"text meta", [&](const fs::path& c) { flip(c / "text" / "meta.json"); }},
      {"digest list deleted", [](const fs::path& c) { fs::remove(c / "digests.txt"); }},
      {"a file added", [](const fs::path& c) { ASSERT_FALSE(write_file(c / "text" / "extra", "")); }},
  };
  zelkor::testing::TempDir copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copies / c.name;
    fs::copy(ckpt_, copy, fs::copy_options::recursive);
    c.damage(copy);
    Kernel restarted = reopen();
    auto m = open_indexes(restarted, copy);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->replayed_at_start(), head(restarted));
    EXPECT_EQ(m->applied_seq(), head(restarted));

    Kernel replayed = reopen();
    auto full = open_indexes(replayed, copies / "none");
    ASSERT_TRUE(full);
    EXPECT_EQ(text_and_sku_answers(restarted, *m), text_and_sku_answers(replayed, *full));
  }
  // The undamaged checkpoint replays only what followed it.
  Kernel restarted = reopen();
  auto m = open_indexes(restarted);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->replayed_at_start(), 10u);
}

// The first file of a segment in the checkpoint's text folder.
fs::path segment_file(const fs::path& ckpt) {
  for (const auto& entry : fs::directory_iterator(ckpt / "text")) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 33 && name[32] == '.' && !name.ends_with(".del")) return entry.path();
  }
  ADD_FAILURE() << "no segment file in " << ckpt;
  return ckpt / "text" / "none";
}

// Loaders that count their calls before loading as a start does.
struct CountedLoads {
  std::atomic<int> vectors = 0, text = 0;
  CheckpointLoaders loaders() {
    return {[this](const fs::path& d) {
              ++vectors;
              return HnswVectorIndex::load(d);
            },
            [this](const fs::path& d) {
              ++text;
              return QuarlenTextIndex::load(d);
            }};
  }
};

// A file of every kind the start reads, grown far past the data it held (a
// sparse file, costing no disk), is refused from its size: no byte of it is
// read, neither index is loaded, and the start replays the whole journal.
// Where the list is made to claim that size as well, a kind with a bound
// is refused from the bound.
TEST_F(CheckpointLoadTest, AFileGrownFarPastItsDataIsRefusedBeforeAnyLoad) {
  constexpr uint64_t kHuge = uint64_t{3} << 30, kPastMeta = uint64_t{5} << 30;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> file;
    uint64_t listed = 0;  // the size the list is made to claim (0: as written)
  };
  const auto at = [](const char* rel) { return [rel](const fs::path& c) { return c / rel; }; };
  const Case cases[] = {
      {"a text segment file", segment_file},
      {"the text meta", at("text/meta.json")},
      {"a property index file", [](const fs::path& c) { return checkpoint_file(c / "properties", "by_sku"); }},
      {"the vector meta", at("vectors/meta.json")},
      {"the vector meta, listed so", at("vectors/meta.json"), kPastMeta},
      {"the graph", at("vectors/index.hnsw")},
      {"the vector manifest", at("vectors/manifest.json")},
      {"the chain", at("chain.txt")},
      {"the digest list", at("digests.txt")},
  };
  zelkor::testing::TempDir copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copies / c.name;
    fs::copy(ckpt_, copy, fs::copy_options::recursive);
    const fs::path file = c.file(copy);
    const std::string rel = file.lexically_relative(copy).generic_string();
    const uint64_t written = fs::file_size(file);
    std::string refusal = fmt::format("{}: {} bytes, listed {}", rel, kHuge, written);
    if (rel == kDigestsFile) refusal = fmt::format("{}: {}", rel, os_text(EFBIG));
    fs::resize_file(file, c.listed ? c.listed : kHuge);
    if (c.listed) {
      auto listed = parse_digests(*read_file(copy / kDigestsFile));
      ASSERT_TRUE(listed);
      for (FileDigest& f : *listed)
        if (f.path == rel) f.size = c.listed;
      ASSERT_FALSE(write_file(copy / kDigestsFile, format_digests(*listed)));
      refusal =
          fmt::format("{}: listed {} bytes, past the {} its kind holds", rel, c.listed, checkpoint_read_limit(rel));
    }

    CountedLoads counted;
    CheckpointLoad load(copy, counted.loaders());
    EXPECT_EQ(load.take(), std::nullopt);
    EXPECT_EQ(load.refused(), refusal);
    EXPECT_EQ(counted.vectors, 0);
    EXPECT_EQ(counted.text, 0);

    Kernel restarted = reopen();
    auto m = open_indexes(restarted, copy);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->replayed_at_start(), head(restarted));
  }
}

// An index is loaded only from files that match their digests: a byte
// changed in one index's folder keeps that index from loading at all, and
// a damaged file elsewhere keeps the start from using either.
TEST_F(CheckpointLoadTest, NoIndexIsLoadedFromFilesThatDoNotMatchTheirDigests) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> file;  // the file changed; none for the intact checkpoint
    bool vectors_loadable, text_loadable;
  };
  const Case cases[] = {
      {"intact", nullptr, true, true},
      {"a text segment file", segment_file, true, false},
      {"the vector meta", [](const fs::path& c) { return c / "vectors" / "meta.json"; }, false, true},
      {"a property index file", [](const fs::path& c) { return checkpoint_file(c / "properties", "by_sku"); }, true,
       true},
  };
  zelkor::testing::TempDir copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copies / c.name;
    fs::copy(ckpt_, copy, fs::copy_options::recursive);
    std::string refusal;
    if (c.file) {
      const fs::path file = c.file(copy);
      flip(file);
      refusal = file.lexically_relative(copy).generic_string() + ": digest differs";
    }
    CountedLoads counted;
    CheckpointLoad load(copy, counted.loaders());
    EXPECT_EQ(load.take().has_value(), !c.file);
    EXPECT_EQ(load.refused(), refusal);
    // A load may be cut short by a fault found beside it, never begun on
    // files not yet known.
    if (!c.vectors_loadable) {
      EXPECT_EQ(counted.vectors, 0);
    }
    if (!c.text_loadable) {
      EXPECT_EQ(counted.text, 0);
    }
    if (!c.file) {
      EXPECT_EQ(counted.vectors + counted.text, 2);
    }
  }
}

// A load that runs out of memory fails as any other: the start gets no
// indexes and replays, and nothing is thrown to the caller.
TEST_F(CheckpointLoadTest, ALoadOutOfMemoryIsAFailedLoad) {
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "vectors");
    CheckpointLoaders loaders;
    if (text) {
      loaders.text = [](const fs::path&) -> model::Result<std::shared_ptr<QuarlenTextIndex>> {
        throw std::bad_alloc();
      };
    } else {
      loaders.vectors = [](const fs::path&) -> model::Result<std::shared_ptr<HnswVectorIndex>> {
        throw std::bad_alloc();
      };
    }
    CheckpointLoad load(ckpt_, std::move(loaders));
    EXPECT_EQ(load.take(), std::nullopt);
    EXPECT_EQ(load.refused(), text ? "STORE: load text: out of memory" : "STORE: load vectors: out of memory");
  }
}

// Every file and directory of a checkpoint as the file system shows it: a
// rewrite, even of the same bytes, changes the times, and one through a
// staging directory and a rename changes the inodes too.
struct CheckpointEntryState {
  std::string bytes;
  ino_t inode = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const CheckpointEntryState&, const CheckpointEntryState&) = default;
  friend void PrintTo(const CheckpointEntryState& e, std::ostream* os) {
    *os << "{" << e.bytes.size() << " bytes, inode " << e.inode << ", mtime " << e.mtime_ns << ", ctime " << e.ctime_ns
        << "}";
  }
};

std::map<std::string, CheckpointEntryState> checkpoint_state(const fs::path& dir) {
  std::map<std::string, CheckpointEntryState> out;
  const auto note = [&out, &dir](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    CheckpointEntryState e;
    if (fs::is_regular_file(p)) e.bytes = *read_file(p);
    e.inode = st.st_ino;
    e.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    e.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    out[p.lexically_relative(dir).generic_string()] = std::move(e);
  };
  note(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) note(entry.path());
  return out;
}

class CheckpointKeptTest : public CheckpointLoadTest {
 protected:
  // Starts the indexes over `k` from the checkpoint, answers a search, makes
  // `change` (when given) and waits until the indexes hold it.
  std::shared_ptr<IndexMaintainer> open_and_search(const Kernel& k, const std::function<void(const Kernel&)>& change) {
    auto m = open_indexes(k);
    if (!m) return nullptr;
    EXPECT_TRUE(m->text()->search({"alpha"}, 10));
    if (change) change(k);
    EXPECT_TRUE(m->wait_caught_up(k, std::chrono::seconds(10)));
    return m;
  }
  // A release: the maintainer's checkpoint into `dir`.
  void release(IndexMaintainer& m, const Kernel& k, const fs::path& dir) {
    auto done = m.checkpoint(k, dir);
    ASSERT_TRUE(done) << done.error().to_string();
  }
};

// Open, search, release, many times over: the checkpoint stays the very
// files it was, and every open starts from it without a replay.
TEST_F(CheckpointKeptTest, AnUnchangedStoreKeepsItsCheckpointFileForFile) {
  const auto before = checkpoint_state(ckpt_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Kernel k = reopen();
    auto m = open_and_search(k, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->replayed_at_start(), 0u);
    release(*m, k, ckpt_);
    EXPECT_EQ(checkpoint_state(ckpt_), before);
    EXPECT_FALSE(fs::exists(ckpt_.string() + ".tmp"));
  }
}

// Whatever changed the indexes, or leaves the checkpoint unfit to keep, has
// the release write a new one: complete, every file matching its digest,
// and the next open starts from it, replaying nothing and answering as a
// replay of the whole journal.
TEST_F(CheckpointKeptTest, AnyChangeWritesACheckpointThatTheNextOpenLoads) {
  uint32_t next_item = 100;
  const auto add_item = [&](const Kernel& k) { write_text_items(k, next_item++, 1); };
  // Rewrites a checkpoint file and its digest list, so that the checkpoint
  // still verifies and loads.
  const auto rewrite = [](const fs::path& file, const std::string& bytes) {
    ASSERT_FALSE(write_file(file, bytes));
    const fs::path dir = file.parent_path().filename() == "vectors" ? file.parent_path().parent_path()
                                                                      : file.parent_path();
    ASSERT_TRUE(write_checkpoint_digests(dir));
  };
  struct Case {
    const char* name;
    // On the store (through the restarted kernel) or on its checkpoint,
    // before the indexes start.
    std::function<void(const Kernel&)> before_open;
    std::function<void(const Kernel&)> after_open;  // while the indexes run
  };
  const Case cases[] = {
      {"a remember", nullptr, add_item},
      {"a forget", nullptr,
       [](const Kernel& k) {
         model::KnowledgeObject gone = kernel::testing::make_object(text_item_koid(1), "item");
         gone.version = 2;
         gone.lifecycle = model::LifecycleState::Deleted;
         kernel::testing::commit(k, std::move(gone), model::EventKind::Forgotten);
       }},
      {"an index declared",
       nullptr,
       [](const Kernel& k) {
         const std::string props[] = {"title"};
         ASSERT_TRUE(k.catalog_create_index("by_title", "item", props));
       }},
      {"a commit the open replayed", add_item, nullptr},
      {"a property index rebuilt at open",
       [this](const Kernel&) {
         fs::remove(checkpoint_file(ckpt_ / "properties", "by_sku"));
         ASSERT_TRUE(write_checkpoint_digests(ckpt_));
       },
       nullptr},
      {"a checkpoint that fails its check",
       [this](const Kernel&) {
         std::string bytes = *read_file(ckpt_ / "water.txt");
         ASSERT_FALSE(write_file(ckpt_ / "water.txt", bytes + "0"));
       },
       nullptr},
      {"no checkpoint", [this](const Kernel&) { fs::remove_all(ckpt_); }, nullptr},
      {"a vector meta in another form",
       [&, this](const Kernel&) {
         const fs::path meta = ckpt_ / "vectors" / "meta.json";
         rewrite(meta, *read_file(meta) + "\n");
       },
       nullptr},
      {"a water mark in another form",
       [&, this](const Kernel&) { rewrite(ckpt_ / "water.txt", " " + *read_file(ckpt_ / "water.txt") + "\n"); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each kernel commits from the journal head it read at its open, so
      // every change goes through the one restarted last.
      Kernel k = reopen();
      if (c.before_open) c.before_open(k);
      const auto before = fs::exists(ckpt_) ? checkpoint_state(ckpt_) : std::map<std::string, CheckpointEntryState>{};
      auto m = open_and_search(k, c.after_open);
      ASSERT_TRUE(m);
      release(*m, k, ckpt_);
      for (const auto& [path, state] : checkpoint_state(ckpt_))
        EXPECT_NE(before.contains(path) ? before.at(path) : CheckpointEntryState{}, state) << path;
    }
    const auto after = checkpoint_state(ckpt_);
    EXPECT_EQ(checkpoint_files_mismatch(ckpt_), std::nullopt);

    Kernel restarted = reopen();
    auto m = open_indexes(restarted);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->replayed_at_start(), 0u);
    EXPECT_EQ(m->applied_seq(), head(restarted));
    Kernel replayed = reopen();
    auto full = open_indexes(replayed, dir_ / "none");
    ASSERT_TRUE(full);
    EXPECT_EQ(text_and_sku_answers(restarted, *m), text_and_sku_answers(replayed, *full));
    // Released unchanged, it stays.
    release(*m, restarted, ckpt_);
    EXPECT_EQ(checkpoint_state(ckpt_), after);
  }
}

}  // namespace
}  // namespace zelkor::index
