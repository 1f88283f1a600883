/*
 * Checks how an index checkpoint is written, replaced, read back and cleaned up around one
 * directory D. A new checkpoint is built in "{D}.tmp", the old one is moved aside, the new one is
 * renamed to D, and then the aside copy is removed; a reader takes whichever of D and the aside
 * copy is complete. Tests break into this sequence with hooks in fake indexes, with obstacles
 * placed on disk, or by parking the writer in a second thread at a named phase. Parking works
 * through environment variables, which the whole process shares, so tests that use it must not
 * overlap within one process.
 */
#include "index/index_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "index/checkpoint_files.h"
#include "index/checkpoint_water.h"
#include "index/hnsw_vector_index.h"
#include "index/index_adapters.h"
#include "index/quarlen_text_index.h"
#include "index/property_index.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;

// An unreadable file turns into a marker text, so a comparison fails with something legible.
// Waiting for the writer relies on it too: a missing file simply does not end in a newline yet.
std::string slurp(const fs::path& p) {
  auto bytes = read_file(p);
  return bytes ? *bytes : "<unreadable>";
}

// Indexes whose checkpoint runs a hook: it can fail, or plant an obstacle
// for a later step.
using Hook = std::function<model::Result<void>(const fs::path& dir)>;

// Holds no vectors. Its part is to make its folder as a real index would and then let the hook act
// in the middle of the checkpoint.
class HookedVectors final : public VectorIndex {
 public:
  void upsert(const model::KOID&, std::string_view, std::span<const float>) override {}
  void remove(const model::KOID&) override {}
  std::vector<VectorHit> search(std::span<const float>, size_t, std::optional<std::string_view>) const override {
    return {};
  }
  uint64_t len() const override { return 0; }
  model::Result<void> checkpoint(const fs::path& dir) override {
    // Made before the hook runs, so the folder and its parent, the staging directory, exist by the
    // time a hook plants something there.
    fs::create_directories(dir);
    // Calling an empty std::function throws, so a test that sets no hook gets plain success.
    return hook ? hook(dir) : model::Result<void>{};
  }
  std::optional<VectorHealth> health() const override { return std::nullopt; }
  bool maybe_rebuild() override { return false; }
  Hook hook;
};

// Its checkpoint runs before the properties folder is created, so a hook here can block that step
// by occupying the name.
class HookedText final : public TextIndex {
 public:
  model::Result<void> upsert(const model::KOID&, const model::TokenSet&) override { return {}; }
  model::Result<void> remove(const model::KOID&) override { return {}; }
  model::Result<std::vector<TextHit>> search(const model::TokenSet&, size_t) const override {
    return std::vector<TextHit>{};
  }
  uint64_t len() const override { return 0; }
  model::Result<void> checkpoint(const fs::path& dir) override {
    fs::create_directories(dir);
    return hook ? hook(dir) : model::Result<void>{};
  }
  model::Result<void> upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>>) override { return {}; }
  model::Result<void> remove_many(std::span<const model::KOID>) override { return {}; }
  Hook hook;
};

// Runs its hook without testing it and writes nothing itself. A hook must be set before the index
// joins the list, because calling an empty std::function throws.
class HookedProperty final : public FollowerAdapter {
 public:
  HookedProperty() : FollowerAdapter("hooked") {}
  model::Result<void> upsert(const model::KOID&, const model::KnowledgeObject&) override { return {}; }
  model::Result<void> remove(const model::KOID&) override { return {}; }
  model::Result<void> commit_batch() override { return {}; }
  uint64_t len() const override { return 0; }
  model::Result<void> checkpoint(const fs::path& dir) override { return hook(dir); }
  Hook hook;
};

// Has the shape of a Hook and can be assigned directly. Its error appears behind the step's own
// prefix, as in "checkpoint text: STORE: refused".
model::Result<void> refuse(const fs::path&) { return common::fail(model::KError::store("refused")); }

// A place for one checkpoint with indexes that succeed until a test gives them a hook. The
// temporary directory is declared first because the paths after it are built from it, and members
// are initialized in the order of their declaration.
struct Fixture {
  zelkor::testing::TempDir tmp;
  fs::path d = tmp / "db.ckpt";
  // Computed once from the starting name. A test that points d elsewhere must derive the staging
  // name again, as the test of the failing steps does.
  fs::path t = tmp / "db.ckpt.tmp";
  HookedVectors vectors;
  HookedText text;
  std::vector<std::shared_ptr<Index>> properties;

  // Only the first two bytes are set, the rest are zero, so the expected hex text starts with
  // ab01.
  model::Hash256 chain{0xab, 0x01};
  // Takes the place from d at each call, so a test may change d or what stands there between two
  // runs.
  model::Result<void> run(uint64_t water) {
    auto place = ZK_TRY(CheckpointPlace::at(d));
    return write_checkpoint(place, water, chain, vectors, text, properties);
  }
};

TEST(IndexCheckpoint, WritesTheLayoutWithDigitsAndMarker) {
  Fixture f;
  f.properties.push_back(std::make_shared<PropertyIndex>("by_name", "Person", std::vector<std::string>{"name"}));
  ASSERT_TRUE(f.run(42).has_value());
  EXPECT_EQ(slurp(f.d / "water.txt"), "42");
  EXPECT_EQ(slurp(f.d / "COMPLETE"), "1");
  // Two bytes give the four digits ab01, and the other 30 bytes of the hash give 60 zeros, 64
  // digits in all.
  EXPECT_EQ(slurp(f.d / "chain.txt"), "ab01" + std::string(60, '0'));
  EXPECT_TRUE(fs::is_directory(f.d / "vectors"));
  EXPECT_TRUE(fs::is_directory(f.d / "text"));
  // A property index is stored under the hex of its name's bytes: b is 62, y is 79, _ is 5f and so
  // on, 14 digits for 7 characters. Any index name thus becomes a plain file name.
  EXPECT_TRUE(fs::is_regular_file(f.d / "properties" / "62795f6e616d65"));  // "by_name"
  EXPECT_FALSE(fs::exists(f.t));
  EXPECT_EQ(checkpoint_water(f.d), model::Result<std::optional<uint64_t>>(42));
}

// The folder is written even when there is nothing to put in it. The water mark 0 is an ordinary
// value here and does not mean that no checkpoint exists.
TEST(IndexCheckpoint, WithoutPropertyIndexesThePropertiesDirectoryIsEmpty) {
  Fixture f;
  ASSERT_TRUE(f.run(0).has_value());
  EXPECT_TRUE(fs::is_directory(f.d / "properties"));
  EXPECT_TRUE(fs::is_empty(f.d / "properties"));
}

TEST(IndexCheckpoint, AStaleStagingDirectoryIsReplacedAndTheOldCheckpointToo) {
  Fixture f;
  ASSERT_TRUE(f.run(7).has_value());
  // Files a checkpoint writes, left by one cut short and by an older one.
  const std::string stale_segment = std::string(32, 'a') + ".idx";
  fs::create_directories(f.t / "text");
  // write_file returns an error that tests false when all went well, so ASSERT_FALSE is the check
  // for success.
  ASSERT_FALSE(write_file(f.t / "text" / stale_segment, "x"));
  ASSERT_FALSE(write_file(f.t / "water.txt", "x"));
  // The hex of "old", a valid name for a property file although no such index is given to the next
  // run. It has to vanish, which shows that D is replaced as a whole and not merged.
  ASSERT_FALSE(write_file(f.d / "properties" / "6f6c64", "x"));
  ASSERT_TRUE(f.run(9).has_value());
  EXPECT_FALSE(fs::exists(f.t));
  EXPECT_FALSE(fs::exists(f.d / "properties" / "6f6c64"));
  EXPECT_FALSE(fs::exists(f.d / "text" / stale_segment));
  EXPECT_EQ(slurp(f.d / "water.txt"), "9");
}

// What stands at one of the checkpoint's names and holds anything a
// checkpoint does not write is left exactly as it is, and nothing is
// written; an empty folder, or one holding only some of a checkpoint's
// entries (a staging folder cut short), is the checkpoint's own.
TEST(IndexCheckpoint, OnlyItsOwnFoldersAreRemovedMovedAsideOrReplaced) {
  // where picks one of the three names, make puts something there, and refusal is a part of the
  // expected message. A null refusal means the checkpoint must accept the folder as its own and go
  // on.
  struct Case {
    const char* name;
    std::function<fs::path(const Fixture&)> where;
    std::function<void(const fs::path&)> make;
    const char* refusal;  // nullptr: the checkpoint's own
  };
  // Builds an action that writes a small file at a relative path and creates the folders above it.
  // With "COMPLETE/x" it therefore turns COMPLETE into a folder, the wrong kind for that name.
  auto file = [](const char* rel) {
    return [rel](const fs::path& p) {
      fs::create_directories((p / rel).parent_path());
      ASSERT_FALSE(write_file(p / rel, "x"));
    };
  };
  const auto staging = [](const Fixture& f) { return f.t; };
  const auto aside = [](const Fixture& f) { return checkpoint_aside(f.d); };
  const auto current = [](const Fixture& f) { return f.d; };
  const std::vector<Case> cases = {
      {"a user's folder at the aside name", aside, file("notes.txt"), "holds what no checkpoint writes"},
      {"a user's folder at the staging name", staging, file("notes.txt"), "holds what no checkpoint writes"},
      {"a user's folder at the checkpoint's name", current, file("notes.txt"), "holds what no checkpoint writes"},
      {"our entries beside a foreign one", staging,
       [&](const fs::path& p) {
         // A genuine entry next to the foreign one: a single stranger is enough to refuse the
         // whole folder.
         file("vectors/meta.json")(p);
         file("notes.txt")(p);
       },
       "holds what no checkpoint writes"},
      {"a folder at a file's name", aside, file("COMPLETE/x"), "holds what no checkpoint writes"},
      {"a file at a folder's name", staging, file("vectors"), "holds what no checkpoint writes"},
      {"a store", aside, file("CURRENT"), "holds a store"},
      {"a plain file", staging,
       [](const fs::path& p) { ASSERT_FALSE(write_file(p, "x")); }, "is not a folder"},
      {"a link to a folder", aside,
       [](const fs::path& p) {
         // The target is a real folder, so a check that followed the link would take it for one.
         // The link itself has to be judged.
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       "is not a folder"},
      // At every depth: each entry of the name and kind a checkpoint
      // writes there.
      {"a user's file deep in a checkpoint's folder", current, file("vectors/mine.txt"),
       "holds what no checkpoint writes"},
      {"a user's folder inside the text folder", staging, file("text/notes/x"), "holds what no checkpoint writes"},
      {"a folder at a deep file's name", aside, file("vectors/meta.json/x"), "holds what no checkpoint writes"},
      {"a property file of a name no index has", current, file("properties/Notes"),
       "holds what no checkpoint writes"},
      {"a link deep inside", staging,
       [](const fs::path& p) {
         // The name is one a checkpoint writes, so only the kind of entry gives it away. The
         // target never ends, and a check that read through the link would not come back.
         fs::create_directories(p / "vectors");
         fs::create_symlink("/dev/zero", p / "vectors" / "meta.json");
       },
       "holds what no checkpoint writes"},
      {"a FIFO deep inside", aside,
       [](const fs::path& p) {
         // Opening a FIFO for reading waits for a writer, so the entry has to be refused by its
         // kind without being opened.
         fs::create_directories(p / "text");
         ASSERT_EQ(::mkfifo((p / "text" / "meta.json").c_str(), 0600), 0);
       },
       "holds what no checkpoint writes"},
      {"an empty folder", aside, [](const fs::path& p) { fs::create_directories(p); }, nullptr},
      {"a staging folder cut short", staging, file("text/meta.json"), nullptr},
      {"a staging folder cut short in the text engine's write", staging,
       [&](const fs::path& p) {
         // Names the text engine may leave when it is stopped in mid-write: a temporary file,
         // segment files and its lock. Together with a hex-named property file and a vector file
         // they still count as the checkpoint's own.
         file("text/.tmpAb12Z9")(p);
         file("text/0123456789abcdef0123456789abcdef.store")(p);
         file("text/0123456789abcdef0123456789abcdef.12.del")(p);
         file("text/.quarlen-writer.lock")(p);
         file("properties/62795f6772")(p);
         file("vectors/index.hnsw")(p);
       },
       nullptr},
  };
  // A snapshot for comparing before and after: relative path to content, with an empty text for
  // whatever is not a regular file. If the root is not itself a folder the map is empty, which is
  // why the kind of the root is compared separately.
  auto tree = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    // Looks at the entry itself, so a link to a folder is not walked as if it were that folder.
    if (!fs::is_directory(fs::symlink_status(root))) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      out[fs::relative(it->path(), root).string()] = it->is_regular_file() ? slurp(it->path()) : "";
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Each case starts beside a complete checkpoint at 5, so a refusal can be shown to leave that
    // one readable.
    ASSERT_TRUE(f.run(5).has_value());
    const fs::path at = c.where(f);
    // Clears the name before something else is put there. When the name is D itself this takes
    // away the checkpoint at 5, and the last checks are then skipped.
    fs::remove_all(at);
    c.make(at);
    const bool was_file = fs::is_regular_file(fs::symlink_status(at));
    const auto before = tree(at);
    auto written = f.run(7);
    // Runs after the write attempt, on whatever it left, so the cleanup has to keep to the same
    // rules of ownership as the writer.
    auto removed = remove_checkpoint_leftovers(CheckpointPlace::at(f.d).value());
    if (c.refusal == nullptr) {
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      EXPECT_TRUE(removed.has_value());
      EXPECT_EQ(checkpoint_water(f.d), model::Result<std::optional<uint64_t>>(7));
      // Once accepted, nothing may be left at the staging or aside name, not even a dangling link,
      // which a plain exists would miss. D is exempt because the new checkpoint stands there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)) && at != f.d);
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message().find(c.refusal), std::string::npos) << written.error().message();
    // The refusal must come before anything is touched: same entries, same contents.
    EXPECT_EQ(tree(at), before);
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(at)), was_file);
    EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    if (at != f.d) {
      // The checkpoint in place stays as it was.
      EXPECT_EQ(checkpoint_water(f.d), model::Result<std::optional<uint64_t>>(5));
      // The cleanup refuses as well, rather than passing over the foreign folder in silence.
      EXPECT_FALSE(removed.has_value());
    }
  }
}

// Real indexes instead of fakes: both are written, loaded again from their folders and compared
// with what went in. The chain is left at its default and there are no property indexes.
TEST(IndexCheckpoint, RealIndexesRoundTrip) {
  zelkor::testing::TempDir tmp;
  auto vectors = std::make_shared<HnswVectorIndex>();
  model::KOID k;
  k.bytes[0] = 1;
  const std::vector<float> v = {1, 0};
  vectors->upsert(k, "m", v);
  auto text = *QuarlenTextIndex::make();
  ASSERT_TRUE(text->upsert(k, {"alpha"}).has_value());
  ASSERT_TRUE(write_checkpoint(CheckpointPlace::at(tmp / "c").value(), 3, {}, *vectors, *text, {}).has_value());
  auto vectors_back = HnswVectorIndex::load(tmp / "c" / "vectors");
  ASSERT_TRUE(vectors_back.has_value()) << vectors_back.error();
  EXPECT_EQ((*vectors_back)->len(), 1u);
  auto text_back = QuarlenTextIndex::load(tmp / "c" / "text");
  ASSERT_TRUE(text_back.has_value()) << text_back.error();
  EXPECT_EQ((*text_back)->len(), 1u);
  // Compares whole hits with those of the index still in memory, not just the number of documents.
  EXPECT_EQ(*(*text_back)->search({"alpha"}, 10), *text->search({"alpha"}, 10));
}

// One failure per step. The old checkpoint stays whole; the staging
// directory the checkpoint made goes with it, unless it holds what no
// checkpoint writes (a user's file, or one of its names of the wrong kind),
// which stays with it.
TEST(IndexCheckpoint, EachStepReportsItsFailureAndLeavesTheOldCheckpoint) {
  // The hook is given the folder of its own index, so the parent of that path is the staging
  // directory. A file planted there meets the checkpoint at a later step.
  const auto plant_file = [](const char* name) {
    return [name](const fs::path& dir) -> model::Result<void> {
      (void)write_file(dir.parent_path() / name, "in the way");
      return {};
    };
  };
  // Puts a folder where a later step wants to write a file; opening a directory for writing fails
  // with EISDIR.
  const auto plant_dir = [](const char* name) {
    return [name](const fs::path& dir) -> model::Result<void> {
      fs::create_directories(dir.parent_path() / name);
      return {};
    };
  };
  // text is the complete message, compared for equality. When kept is null, the staging directory
  // must be gone after the failure.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string text;
    const char* kept = nullptr;  // what is not the checkpoint's and keeps the staging directory
  };
  // Built with os_text because the wording of system errors differs between platforms.
  const std::string eisdir = os_text(EISDIR);
  const std::string eexist = os_text(EEXIST);
  const std::string enotdir = os_text(ENOTDIR);
  const Case cases[] = {
      {"create tmp",
       [](Fixture& f) { ASSERT_FALSE(write_file(f.tmp / "file", "x")); f.d = f.tmp / "file" / "db.ckpt"; },
       "create checkpoint tmp: " + enotdir},
      {"vectors", [](Fixture& f) { f.vectors.hook = refuse; }, "checkpoint vectors: STORE: refused"},
      {"vectors, a user's file in the staging directory",
       [&](Fixture& f) {
         // The note is planted first and the refusal follows, so the cleanup after the failure
         // finds a foreign file and has to leave the staging directory standing.
         f.vectors.hook = [&](const fs::path& dir) {
           (void)plant_file("my-notes.txt")(dir);
           return refuse(dir);
         };
       },
       "checkpoint vectors: STORE: refused", "my-notes.txt"},
      {"text", [](Fixture& f) { f.text.hook = refuse; }, "checkpoint text: STORE: refused"},
      {"properties dir", [&](Fixture& f) { f.text.hook = plant_file("properties"); },
       "create properties checkpoint dir: " + eexist, "properties"},
      {"property index",
       [](Fixture& f) {
         auto p = std::make_shared<HookedProperty>();
         p->hook = refuse;
         f.properties.push_back(p);
       },
       "checkpoint property index: STORE: refused"},
      {"water",
       [&](Fixture& f) {
         auto p = std::make_shared<HookedProperty>();
         // A property index is handed the properties folder, so the planted water.txt lands in the
         // staging directory itself, ahead of the write of the water mark.
         p->hook = plant_dir("water.txt");
         f.properties.push_back(p);
       },
       "write checkpoint water: " + eisdir, "water.txt"},
      {"complete",
       [&](Fixture& f) {
         auto p = std::make_shared<HookedProperty>();
         // The same trick at the marker's name. Without COMPLETE the staged folder is not a
         // checkpoint, and the run has to fail instead of publishing it.
         p->hook = plant_dir("COMPLETE");
         f.properties.push_back(p);
       },
       "write checkpoint complete marker: " + eisdir, "COMPLETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.run(5).has_value());  // the old checkpoint
    c.arrange(f);
    auto failed = f.run(6);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), model::KError::store(c.text));
    // Derived from d anew, because the first case moves d beneath a plain file while t still holds
    // the earlier name.
    EXPECT_EQ(fs::exists(fmt::format("{}.tmp", f.d.string())), c.kept != nullptr);
    if (c.kept) {
      EXPECT_TRUE(fs::exists(f.t / c.kept));
    }
    // Spelled out for the same reason: the old checkpoint stands at the first name even where d
    // has been changed.
    EXPECT_EQ(checkpoint_water(f.tmp / "db.ckpt"), model::Result<std::optional<uint64_t>>(5));
  }
}

// Tells the writer at which phase to stop, which file to write once it is there and which file to
// wait for. Create it before the writer's thread starts and keep it until the thread is joined,
// since the destructor clears the variables and environment access is not synchronized between
// threads.
struct ParkEnv {
  explicit ParkEnv(const zelkor::testing::TempDir& tmp, const char* at) : ack(tmp / "ack"), release(tmp / "release") {
    ::setenv("CHECKPOINT_PARK_AT", at, 1);
    ::setenv("CHECKPOINT_PARK_ACK", ack.c_str(), 1);
    ::setenv("CHECKPOINT_PARK_RELEASE", release.c_str(), 1);
  }
  ~ParkEnv() {
    ::unsetenv("CHECKPOINT_PARK_AT");
    ::unsetenv("CHECKPOINT_PARK_ACK");
    ::unsetenv("CHECKPOINT_PARK_RELEASE");
  }
  // Until the whole line is in: the file exists a moment before it is written.
  void wait_parked() const {
    // Polls every 10 ms up to 6000 times, about a minute. It then returns without reporting
    // anything, and the checks after it show that the writer never parked.
    for (int i = 0; i < 6000 && !slurp(ack).ends_with('\n'); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::path ack, release;
};

// Parked at "publish", the old checkpoint is aside and the new one not yet
// in place: a start reads the old one there. A directory put in place
// meanwhile makes the final rename fail: the old one stays readable, and
// the new one goes.
TEST(IndexCheckpoint, ParkedAtPublishTheOldCheckpointIsReadAsideAndAFailedRenameKeepsIt) {
  Fixture f;
  ASSERT_TRUE(f.run(5).has_value());
  ParkEnv env(f.tmp, "publish");
  model::Result<void> result;
  // The thread writes result and the test reads it only after join, so no lock is needed.
  std::thread writer([&] { result = f.run(6); });
  env.wait_parked();
  EXPECT_EQ(slurp(env.ack), "parked publish\n");
  EXPECT_FALSE(fs::exists(f.d));
  // With D gone there is no water mark, and that is a successful empty answer, not an error. A
  // start goes through checkpoint_to_read, which leads to the aside copy.
  EXPECT_EQ(checkpoint_water(f.d), model::Result<std::optional<uint64_t>>(std::nullopt));
  EXPECT_EQ(checkpoint_to_read(f.d), checkpoint_aside(f.d));
  EXPECT_EQ(checkpoint_water(checkpoint_to_read(f.d)), model::Result<std::optional<uint64_t>>(5));
  // The folder needs something inside it: rename may replace an empty directory but fails on one
  // with entries.
  fs::create_directories(f.d / "squatter");
  ASSERT_FALSE(write_file(env.release, ""));
  writer.join();
  ASSERT_FALSE(result.has_value());
  // A search from the back limited to position 0 asks whether the message starts with this text;
  // the system's own wording after it is left open.
  EXPECT_EQ(result.error().message().rfind("finalize checkpoint: ", 0), 0u) << result.error();
  EXPECT_FALSE(fs::exists(f.t));
  // D exists again but holds only the squatter. Existence alone does not make it the one to read,
  // so the aside copy at 5 is still chosen.
  EXPECT_EQ(checkpoint_water(checkpoint_to_read(f.d)), model::Result<std::optional<uint64_t>>(5));
}

// What a user puts at one of the checkpoint's names while a checkpoint is
// parked at any of its steps stays, and is never published as part of a
// checkpoint: the steps after it refuse to act on it, and a start still
// reads a complete checkpoint. Once the user takes it back, the next
// checkpoint goes through and leaves only D.
TEST(IndexCheckpoint, WhatAUserPutsAtItsNamesWhileItIsWrittenStaysAtEveryStep) {
  // Adds a note at the chosen name. If a folder already stands there the note goes in beside its
  // entries, otherwise it is alone in a new folder.
  const auto note = [](fs::path (*where)(const Fixture&)) {
    return [where](Fixture& f) {
      fs::create_directories(where(f));
      ASSERT_FALSE(write_file(where(f) / "my-notes.txt", "mine"));
    };
  };
  // The plus turns the lambda into a plain function pointer, the type that the helpers and Action
  // take.
  const auto aside = +[](const Fixture& f) { return checkpoint_aside(f.d); };
  const auto current = +[](const Fixture& f) { return f.d; };
  const auto staging = +[](const Fixture& f) { return f.t; };
  // A folder moved away and a copy of it, of a checkpoint's entries only,
  // put in its place.
  const auto copy = [](fs::path (*where)(const Fixture&)) {
    // Names and contents come out the same but the folder is a new one with another inode. Only a
    // check of the folder's identity can notice the swap, not a look at its entries.
    return [where](Fixture& f) {
      fs::rename(where(f), f.tmp / "moved");
      fs::copy(f.tmp / "moved", where(f), fs::copy_options::recursive);
    };
  };
  // where is kept beside make so that the test can look at the same name after the run. is_copy
  // selects the proof that the user's entry survived: the inode for a copy, the note's text
  // otherwise.
  struct Action {
    const char* name;
    std::function<void(Fixture&)> make;
    fs::path (*where)(const Fixture&);
    bool is_copy;
  };
  const Action aside_note{"a note in a folder at the aside name", note(aside), aside, false};
  const Action current_note{"a note in the checkpoint", note(current), current, false};
  const Action staging_note{"a note in the staging folder", note(staging), staging, false};
  const Action current_copy{"the checkpoint replaced by a copy", copy(current), current, true};
  const Action aside_copy{"the aside copy replaced by a copy", copy(aside), aside, true};
  // action is a reference, so the cases must name the actions declared above, which live as long
  // as the list does.
  struct Case {
    const char* phase;
    const Action& action;
    uint64_t water;        // what a start then reads: 5 the old checkpoint, 6 the new one
    const char* refusal;   // the checkpoint's failure when it is not published
    // Over a replacement cut short: the old checkpoint aside, a partial D.
    bool cut = false;
  };
  // Two different refusals: the first for a folder that looks right but is not the one seen
  // before, the second for an entry that no checkpoint writes.
  const char* kChanged = "checkpoint path changed while the checkpoint was written";
  const char* kStranger = "checkpoint path holds what no checkpoint writes";
  // The phase decides the outcome. Up to "finalize", a change in the first rows stops the run and
  // 5 stays readable. At "publish" the old checkpoint is already aside: a note there does no harm
  // and 6 is published, while a folder at D blocks the rename and 5 is read aside. At "retire" 6
  // is in place, so only the removal of leftovers is affected and the run succeeds.
  const std::vector<Case> cases = {
      {"water", aside_note, 5, kStranger},         {"vectors", aside_note, 5, kStranger},
      {"text", aside_note, 5, kStranger},          {"properties", aside_note, 5, kStranger},
      {"finalize", aside_note, 5, kStranger},      {"publish", aside_note, 6, nullptr},
      {"retire", aside_note, 6, nullptr},         {"water", current_note, 5, kStranger},
      {"vectors", current_note, 5, kStranger},    {"text", current_note, 5, kStranger},
      {"properties", current_note, 5, kStranger}, {"finalize", current_note, 5, kStranger},
      {"publish", current_note, 5, "finalize checkpoint"},
      {"retire", current_note, 6, nullptr},       {"water", staging_note, 5, kStranger},
      {"vectors", staging_note, 5, kStranger},    {"text", staging_note, 5, kStranger},
      {"properties", staging_note, 5, kStranger}, {"finalize", staging_note, 5, kStranger},
      {"publish", staging_note, 5, kStranger},    {"retire", staging_note, 6, nullptr},
      {"water", current_copy, 5, kChanged},       {"finalize", current_copy, 5, kChanged},
      {"retire", aside_copy, 6, nullptr},
      {"water", aside_note, 6, nullptr, true},    {"finalize", aside_copy, 6, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}{}", c.action.name, c.phase, c.cut ? " over a cut replacement" : ""));
    Fixture f;
    f.properties.push_back(std::make_shared<PropertyIndex>("p", "T", std::vector<std::string>{"k"}));
    ASSERT_TRUE(f.run(5).has_value());
    // Sets up by hand what a replacement cut short leaves: the complete checkpoint aside and a D
    // without its marker.
    if (c.cut) {
      fs::rename(f.d, checkpoint_aside(f.d));
      fs::create_directories(f.d / "vectors");
    }
    model::Result<void> result;
    uint64_t made_inode = 0;
    {
      // Lives in a block of its own so that the variables are cleared before the later run at 7,
      // which would otherwise go through parking again.
      ParkEnv env(f.tmp, c.phase);
      std::thread writer([&] { result = f.run(6); });
      env.wait_parked();
      c.action.make(f);
      struct stat st {};
      ASSERT_EQ(::lstat(c.action.where(f).c_str(), &st), 0);
      // Remembered while the writer still stands, to prove later that the same folder is there and
      // not one the checkpoint wrote in its place.
      made_inode = st.st_ino;
      ASSERT_FALSE(write_file(env.release, ""));
      writer.join();
    }
    const fs::path at = c.action.where(f);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      ADD_FAILURE() << "what the user made is gone";
      continue;
    }
    if (c.action.is_copy) {
      EXPECT_EQ(st.st_ino, made_inode) << "the user's copy stays in place";
    } else {
      EXPECT_EQ(slurp(at / "my-notes.txt"), "mine");
    }
    if (c.refusal) {
      EXPECT_FALSE(result.has_value());
      if (!result) {
        EXPECT_NE(result.error().message().find(c.refusal), std::string::npos) << result.error();
      }
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(checkpoint_water(checkpoint_to_read(f.d)), model::Result<std::optional<uint64_t>>(c.water));
    // Where the note lies in the very checkpoint that is read, finding it there is right.
    // Everywhere else it must not have travelled along with the published files.
    if (at != checkpoint_to_read(f.d)) {
      EXPECT_FALSE(fs::exists(checkpoint_to_read(f.d) / "my-notes.txt")) << "published with the user's note";
    }
    // A copy has no note to take back, so the second half does not apply to it.
    if (c.action.is_copy) continue;
    // The user takes the note back: nothing of it holds up the next one.
    fs::remove(at / "my-notes.txt");
    // With the note gone, what remains at that name is empty or made of a checkpoint's entries
    // only, so the next run may clear or replace it.
    ASSERT_TRUE(f.run(7).has_value());
    EXPECT_EQ(checkpoint_water(f.d), model::Result<std::optional<uint64_t>>(7));
    EXPECT_FALSE(fs::exists(f.t));
    EXPECT_FALSE(fs::exists(checkpoint_aside(f.d)));
  }
}

// Beside a store, parked after its text: a store renamed meanwhile gets no
// checkpoint and nothing is left beside its old name; a folder moved with
// the store in it gets the checkpoint beside the store where it went, and a
// folder put at the old name gets nothing.
TEST(IndexCheckpoint, BesideAStoreItFollowsTheStoresFolderAndStopsOnceTheStoreLeavesIt) {
  // A null ckpt_in means that no checkpoint is expected. old_folder lists everything in the folder
  // at the old name, so a forgotten staging directory would show up as an extra entry.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> move;
    const char* error;               // the checkpoint's failure, or none
    const char* ckpt_in;             // the folder the new checkpoint stands in, or none
    std::set<std::string> old_folder;  // what then stands in the folder at the old name
  } cases[] = {
      {"the store renamed", [](const fs::path& root) { fs::rename(root / "a" / "db", root / "a" / "db2"); },
       "index checkpoint not written: ", nullptr, {"db2"}},
      {"the store replaced",
       [](const fs::path& root) {
         // The path leads to a folder again, but to another one. The writer has to compare the
         // directory it opened, not the name.
         fs::rename(root / "a" / "db", root / "a" / "db2");
         fs::create_directory(root / "a" / "db");
       },
       "index checkpoint not written: ", nullptr, {"db", "db2"}},
      {"its folder moved",
       [](const fs::path& root) {
         // The store keeps its place within its folder and only the path to it changes. The new
         // a/db is a decoy, beside which nothing may be written.
         fs::rename(root / "a", root / "b");
         fs::create_directories(root / "a" / "db");
       },
       nullptr, "b", {"db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const fs::path root = f.tmp.path();
    fs::create_directories(root / "a" / "db");
    // Opened before the move, so the store can be recognized afterwards by the directory itself
    // rather than by its path.
    const auto store = storage::OpenedDirectory::take(root / "a" / "db").value();
    const auto place = CheckpointPlace::beside(store, root / "a" / "db.ckpt").value();
    ParkEnv env(f.tmp, "text");
    model::Result<void> result;
    std::thread writer([&] { result = write_checkpoint(place, 6, f.chain, f.vectors, f.text, f.properties); });
    env.wait_parked();
    c.move(root);
    ASSERT_FALSE(write_file(env.release, ""));
    writer.join();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error();
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    std::set<std::string> old_folder;
    // Read only after the writer is joined, when it has finished its own cleanup.
    for (const auto& e : fs::directory_iterator(root / "a")) old_folder.insert(e.path().filename());
    EXPECT_EQ(old_folder, c.old_folder) << "nothing is left beside the old name";
    if (c.ckpt_in) {
      EXPECT_EQ(checkpoint_water(root / c.ckpt_in / "db.ckpt"), model::Result<std::optional<uint64_t>>(6));
      EXPECT_FALSE(fs::exists(root / c.ckpt_in / "db.ckpt.tmp"));
    }
  }
}

// What a replacement cut short leaves, by the step it reached, and what
// the next checkpoint makes of it: the checkpoint a start reads stays
// complete throughout, and the next checkpoint leaves only D.
TEST(IndexCheckpoint, EveryStateACutReplacementLeavesIsReadAndThenReplaced) {
  // arrange builds the state left on disk by hand, without parking, starting from a complete
  // checkpoint at 5. aside_read and water then say which folder a start must choose and what it
  // finds there.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;  // over a checkpoint at 5
    bool aside_read;                        // a start reads "{D}.old"
    uint64_t water;                         // the water mark it reads
  };
  // Writes a complete checkpoint in a second fixture and copies it to the staging name. Running f
  // itself would publish it instead of leaving it staged.
  const auto staged = [](Fixture& f, uint64_t water) {
    Fixture other;
    ASSERT_TRUE(other.run(water).has_value());
    fs::copy(other.d, f.t, fs::copy_options::recursive);
  };
  const Case cases[] = {
      {"staging partial", [](Fixture& f) { fs::create_directories(f.t / "vectors"); }, false, 5},
      {"staging complete", [&](Fixture& f) { staged(f, 6); }, false, 5},
      {"old aside, new staged",
       [&](Fixture& f) {
         fs::rename(f.d, checkpoint_aside(f.d));
         staged(f, 6);
       },
       true, 5},
      {"old aside, D a partial directory",
       [&](Fixture& f) {
         fs::rename(f.d, checkpoint_aside(f.d));
         // D exists but lacks its marker, so the complete copy aside has to be preferred.
         fs::create_directories(f.d / "vectors");
       },
       true, 5},
      {"new in place, old aside",
       [&](Fixture& f) {
         fs::rename(f.d, checkpoint_aside(f.d));
         staged(f, 6);
         // The state just after the new checkpoint took its place: two complete ones side by side,
         // and D at 6 goes before the aside copy at 5.
         fs::rename(f.t, f.d);
       },
       false, 6},
      {"new in place, old aside partly removed",
       [&](Fixture& f) {
         fs::rename(f.d, checkpoint_aside(f.d));
         // Makes the aside copy incomplete, as if its removal had been interrupted. It can no
         // longer serve as a checkpoint, yet still counts as the checkpoint's own and may be
         // cleared.
         fs::remove(checkpoint_aside(f.d) / "COMPLETE");
         staged(f, 6);
         fs::rename(f.t, f.d);
       },
       false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.run(5).has_value());
    c.arrange(f);
    EXPECT_EQ(checkpoint_to_read(f.d), c.aside_read ? checkpoint_aside(f.d) : f.d);
    EXPECT_EQ(checkpoint_water(checkpoint_to_read(f.d)), model::Result<std::optional<uint64_t>>(c.water));
    // Whatever state it starts from, one ordinary run has to bring things back to a single D with
    // nothing beside it.
    ASSERT_TRUE(f.run(7).has_value());
    EXPECT_EQ(checkpoint_water(f.d), model::Result<std::optional<uint64_t>>(7));
    EXPECT_FALSE(fs::exists(f.t));
    EXPECT_FALSE(fs::exists(checkpoint_aside(f.d)));
  }
}

// The leftovers of a cut replacement go once D holds a checkpoint; an aside
// copy that a start would read stays.
TEST(IndexCheckpoint, LeftoversAreRemovedOnlyBesideACompleteCheckpoint) {
  Fixture f;
  ASSERT_TRUE(f.run(5).has_value());
  // D stays complete, so the aside copy is not needed and may go, together with the partial
  // staging folder.
  fs::copy(f.d, checkpoint_aside(f.d), fs::copy_options::recursive);
  fs::create_directories(f.t / "vectors");
  ASSERT_TRUE(remove_checkpoint_leftovers(CheckpointPlace::at(f.d).value()).has_value());
  EXPECT_FALSE(fs::exists(f.t));
  EXPECT_FALSE(fs::exists(checkpoint_aside(f.d)));
  EXPECT_EQ(checkpoint_water(f.d), model::Result<std::optional<uint64_t>>(5));

  // Now the aside copy is the only complete checkpoint. The cleanup reports success but has to
  // leave it, or a start would have nothing to read.
  fs::rename(f.d, checkpoint_aside(f.d));
  ASSERT_TRUE(remove_checkpoint_leftovers(CheckpointPlace::at(f.d).value()).has_value());
  EXPECT_EQ(checkpoint_water(checkpoint_aside(f.d)), model::Result<std::optional<uint64_t>>(5));
}

TEST(IndexCheckpoint, EveryPhaseParksInOrderAndWithoutReleaseTheCheckpointFails) {
  // Each phase gets a fresh fixture and is tried alone, first with a release file and then without
  // one.
  for (const char* phase : {"water", "vectors", "text", "properties", "finalize", "publish", "retire"}) {
    SCOPED_TRACE(phase);
    Fixture f;
    f.properties.push_back(std::make_shared<PropertyIndex>("p", "T", std::vector<std::string>{"k"}));
    {
      ParkEnv env(f.tmp, phase);
      // With the release file there beforehand the writer does not have to wait, so the run needs
      // no second thread. It still writes its acknowledgement, which proves that it passed through
      // the phase.
      ASSERT_FALSE(write_file(env.release, ""));  // released already: passes straight through
      ASSERT_TRUE(f.run(1).has_value());
      EXPECT_EQ(slurp(env.ack), fmt::format("parked {}\n", phase));
    }
    ::setenv("CHECKPOINT_PARK_AT", phase, 1);
    // ParkEnv has cleared the release variable and only the phase is set again. The run is refused
    // with an error, where waiting for a file without a name would never end.
    auto failed = f.run(2);
    ::unsetenv("CHECKPOINT_PARK_AT");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), model::KError::store("CHECKPOINT_PARK_RELEASE required with CHECKPOINT_PARK_AT"));
  }
}

}  // namespace
}  // namespace zelkor::index
