// The index facade: creating, opening and listing an index, meta.json as the
// new index writes it, the refusals of load_metas, and the order in which
// meta.json is synced and replaced on disk.

#include "quarlen/index/index.h"

#include <gtest/gtest.h>

#include "quarlen/directory/directory_test_util.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/metas.h"
#include "quarlen/index/segment.h"
#include "quarlen/support/text_index_meta.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using dtest::bytes_of;
using dtest::text_of;
using qtest::text_index_schema;

// meta.json holds the new index's meta and a newline.
const std::string kNewMetaJson = std::string(qtest::kNewIndexMeta) + "\n";

// A failed read becomes text in angle brackets, so a comparison fails with the error shown instead
// of stopping the program.
std::string meta_text(const Directory& d) {
  auto bytes = d.atomic_read("meta.json");
  return bytes ? text_of(*bytes) : "<" + bytes.error().debug() + ">";
}

MmapDirectory open_mmap(const std::filesystem::path& path, MmapDirectoryOptions options = {}) {
  auto d = MmapDirectory::open(path, std::move(options));
  EXPECT_TRUE(d) << d.error().debug();
  return std::move(*d);
}

TEST(IndexTest, CreateInRamWritesTheNewMetaJson) {
  auto index = Index::create_in_ram(text_index_schema());
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(meta_text(index->directory()), kNewMetaJson);
  auto segments = index->searchable_segments();
  ASSERT_TRUE(segments);
  EXPECT_TRUE(segments->empty());
  EXPECT_EQ(index->schema(), text_index_schema());
  EXPECT_EQ(index->settings(), IndexSettings{});
  EXPECT_TRUE(index->executor().is_single_thread());
  EXPECT_TRUE(index->tokenizers().get("raw"));
  EXPECT_TRUE(index->fast_field_tokenizers().get("default"));
  const auto& managed = index->directory().meta_informations();
  // The set of managed paths is shared state behind this mutex, so the lock is held while it is
  // read.
  std::shared_lock lock(managed->mu);
  // meta.json is itself registered as a managed file when the index is created.
  EXPECT_TRUE(managed->info.managed_paths.contains("meta.json"));
}

// Opens the folder through a second MmapDirectory, so what it learns about the index comes from
// the disk. Opening must leave meta.json byte for byte as it was.
TEST(IndexTest, CreateOnDiskThenOpen) {
  testing::TempDir tmp;
  auto created = IndexBuilder().schema(text_index_schema()).create(std::make_unique<MmapDirectory>(open_mmap(tmp.path())));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(dtest::read_disk(tmp.path() / "meta.json"), kNewMetaJson);
  auto opened = Index::open(std::make_unique<MmapDirectory>(open_mmap(tmp.path())));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->schema(), text_index_schema());
  EXPECT_EQ(dtest::read_disk(tmp.path() / "meta.json"), kNewMetaJson);
}

TEST(IndexTest, CreateOverAnExistingIndexLeavesItUntouched) {
  RamDirectory ram;
  // The content is no valid index meta. The mere presence of the file is enough for a refusal.
  ASSERT_TRUE(ram.atomic_write("meta.json", bytes_of("{\"mine\": 1}\n")));
  // The clone works on the same stored files, which lets the checks below see through `ram` what
  // create did.
  auto r = IndexBuilder().schema(text_index_schema()).create(ram.box_clone());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<QuarlenError::IndexAlreadyExists>());
  EXPECT_EQ(meta_text(ram), "{\"mine\": 1}\n");
  // The refusal must come before anything is written, the list of managed files included.
  EXPECT_FALSE(ram.exists(".managed.json").value());
}

// A missing schema is reported in two ways: get_expect_schema names the missing argument, while
// both create functions return InvalidArgument with a text.
TEST(IndexTest, BuilderRefusals) {
  IndexBuilder none;
  auto schema = none.get_expect_schema();
  ASSERT_FALSE(schema);
  ASSERT_TRUE(schema.error().is<QuarlenError::IndexBuilderMissingArgument>());
  EXPECT_EQ(schema.error().get_if<QuarlenError::IndexBuilderMissingArgument>()->name, "schema");
  for (auto r : {none.create_in_ram(), none.create(std::make_unique<RamDirectory>())}) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<QuarlenError::InvalidArgument>());
    EXPECT_EQ(r.error().get_if<QuarlenError::InvalidArgument>()->text, "no schema passed");
  }
}

TEST(IndexTest, SchemasOfEveryFieldKindAreAccepted) {
  SchemaBuilder b;
  ASSERT_TRUE(b.add_field({"title", FieldType::str(TextOptions{})}));
  ASSERT_TRUE(b.add_field({"n", FieldType::u64(NumericOptions{.fast = true})}));
  ASSERT_TRUE(b.add_field({"c", FieldType::facet({})}));
  // One JSON field is fast and not indexed, the other indexed and not fast, so both halves of the
  // options are tried separately.
  JsonObjectOptions fast_json;
  fast_json.fast = FastFieldTextOptions::is_enabled(true);
  ASSERT_TRUE(b.add_field({"fj", FieldType::json_object(fast_json)}));
  ASSERT_TRUE(b.add_field({"j", FieldType::json_object(JsonObjectOptions{.indexing = TextFieldIndexing{}, .fast = {}})}));
  const Schema schema = b.build();
  EXPECT_TRUE(Index::create_in_ram(schema));
  // The same schema goes through create_in_ram and through the builder with a directory of its
  // own.
  RamDirectory ram;
  EXPECT_TRUE(IndexBuilder().schema(schema).create(ram.box_clone()));
  EXPECT_TRUE(ram.exists("meta.json").value());
}

TEST(IndexTest, OpenOfAnEmptyFolderNamesMetaJson) {
  testing::TempDir tmp;
  auto r = Index::open(std::make_unique<MmapDirectory>(open_mmap(tmp.path())));
  ASSERT_FALSE(r);
  // The error is nested: QuarlenError holds an OpenReadError, which in turn holds the missing
  // file. The path is relative to the directory, without the temporary folder.
  const auto* e = r.error().get_if<OpenReadError>();
  ASSERT_NE(e, nullptr) << r.error().debug();
  const auto* missing = e->get_if<OpenReadError::FileDoesNotExist>();
  ASSERT_NE(missing, nullptr) << r.error().debug();
  EXPECT_EQ(missing->path, "meta.json");
}

TEST(IndexTest, LoadMetasRefusals) {
  struct Case {
    std::string content;
    // Only the start of the comment is compared; for "[" the parser's own message follows and is
    // left open.
    std::string comment_prefix;
  };
  // The contents fail at successive stages: decoding as UTF-8, a required field, the JSON syntax,
  // and numbers that parse but contradict each other.
  const Case cases[] = {
      {"{\"a\": \"\xff\"}", "Meta file does not contain valid utf8 file."},
      {"{}", "Meta file cannot be deserialized. Error(\"missing field `segments`\"). Content: \"{}\""},
      {"[", "Meta file cannot be deserialized. "},
      // More deleted documents than documents would make num_docs wrap.
      {R"({"index_settings": {"docstore_compression": "lz4", "docstore_blocksize": 16384},
           "segments": [{"segment_id": "00000000-0000-0000-0000-00000000000a", "max_doc": 10,
                         "deletes": {"num_deleted_docs": 11, "opstamp": 1}}],
           "schema": [], "opstamp": 2})",
       "Segment 00000000-0000-0000-0000-00000000000a lists 11 deleted documents but holds only 10"},
  };
  for (const Case& c : cases) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write("meta.json", bytes_of(c.content)));
    // Called directly first and then through Index::open, which must pass the same kind of error
    // on.
    auto r = load_metas(ram, SegmentMetaInventory());
    ASSERT_FALSE(r) << c.content;
    const auto* corruption = r.error().get_if<DataCorruption>();
    ASSERT_NE(corruption, nullptr) << r.error().debug();
    EXPECT_EQ(corruption->filepath, std::filesystem::path("meta.json"));
    EXPECT_TRUE(corruption->comment.starts_with(c.comment_prefix)) << corruption->comment;
    auto opened = Index::open(ram.box_clone());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<DataCorruption>());
    EXPECT_EQ(meta_text(ram), c.content);  // a failed open writes nothing
  }
}

// The list of segments must come from the current meta.json, not from what the handle saw when it
// was created.
TEST(IndexTest, SearchableSegmentsRereadsMetaJson) {
  auto index = Index::create_in_ram(text_index_schema());
  ASSERT_TRUE(index);
  Index other = *index;  // a second handle commits behind the first one's back
  auto before = index->searchable_segments();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());

  auto id = SegmentId::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(id);
  IndexMeta next = IndexMeta::with_schema(other.schema());
  // A segment of 3 documents without deletes. It exists only in the meta, as no component files
  // are written for it.
  next.segments.push_back(other.inventory().track(InnerSegmentMeta{*id, 3, std::nullopt}));
  next.opstamp = 5;
  // Replaces meta.json in the directory that both handles share.
  ASSERT_TRUE(save_metas(next, other.directory()));

  auto after = index->searchable_segments();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id(), *id);
  EXPECT_EQ((*after)[0].meta().max_doc(), 3u);
  // File names use the 32 hex digits of the id without its hyphens, followed by the component's
  // extension.
  EXPECT_EQ((*after)[0].relative_path(SegmentComponent::Store), "00112233445566778899aabbccddeeff.store");
}

// Writes one component through the segment and reads it back. The segment is tracked by the
// inventory but not listed in meta.json, which these calls do not need.
TEST(IndexTest, SegmentOpensItsComponentFiles) {
  auto index = Index::create_in_ram(text_index_schema());
  ASSERT_TRUE(index);
  Segment segment = index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({1}), 0, {}}));
  auto w = segment.open_write(SegmentComponent::Postings);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write_all(bytes_of("postings")));
  // The writer has to be terminated before the file is read back.
  ASSERT_TRUE((*w)->terminate_ref());
  auto r = segment.open_read(SegmentComponent::Postings);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->read_all_bytes()->as_string_view(), "postings");
  // Positions were not written, so opening them is an error and does not give an empty file.
  EXPECT_FALSE(segment.open_read(SegmentComponent::Positions));
  // with_max_doc changes the document count and keeps the id, so the files still belong to the
  // segment.
  Segment full = segment.with_max_doc(7);
  EXPECT_EQ(full.meta().max_doc(), 7u);
  EXPECT_EQ(full.id(), segment.id());
  // The name is managed: garbage collection will know it.
  const auto& managed = index->directory().meta_informations();
  std::shared_lock lock(managed->mu);
  EXPECT_TRUE(managed->info.managed_paths.contains(segment.relative_path(SegmentComponent::Postings)));
}

// Only the syncs and the renames, in order.
std::vector<std::string> syncs_and_renames(const dtest::FaultOps& ops) {
  std::vector<std::string> out;
  for (const std::string& e : ops.log()) {
    // Entries are cut at ".tmp" because the rest of a temporary file's name differs from run to
    // run: "fdatasync .tmpXYZ" becomes "fdatasync ". Entries without it, such as a sync of the
    // folder, stay whole.
    if (e.starts_with("fdatasync") || e.starts_with("rename")) out.push_back(e.substr(0, e.find(".tmp") == std::string::npos ? e.size() : e.find(".tmp")));
  }
  return out;
}

TEST(IndexTest, NewMetaJsonIsSyncedAroundItsReplacement) {
  testing::TempDir tmp;
  auto ops = std::make_shared<dtest::FaultOps>();
  MmapDirectoryOptions options;
  // FaultOps takes the place of the directory's file operations and logs them.
  options.ops = ops;
  const std::string folder = tmp.path().filename().string();
  MmapDirectory dir = open_mmap(tmp.path(), options);
  ASSERT_TRUE(save_new_metas(text_index_schema(), IndexSettings{}, dir));
  // The order is what makes the replacement durable. Were the temporary file renamed before its
  // sync, a crash could leave meta.json with incomplete content; without a directory sync
  // afterwards, the rename itself could be lost.
  const std::vector<std::string> want = {
      "fdatasync " + folder,  // the directory, before anything is written
      "fdatasync ",           // the temporary file
      "rename ",              // over meta.json
      "fdatasync " + folder,  // the rename made durable
      "fdatasync " + folder,  // the new index's extra sync
  };
  EXPECT_EQ(syncs_and_renames(*ops), want);
  EXPECT_EQ(dtest::read_disk(tmp.path() / "meta.json"), kNewMetaJson);
}

TEST(IndexTest, SaveMetasStopsAtTheFirstFailure) {
  // The directory sync before the write, the temporary file's sync, the
  // rename: each failure is an IoError and meta.json keeps its old content.
  for (const std::string failing : {"fdatasync dir", "fdatasync tmp", "rename"}) {
    testing::TempDir tmp;
    const std::string folder = tmp.path().filename().string();
    auto ops = std::make_shared<dtest::FaultOps>();
    MmapDirectoryOptions options;
    options.ops = ops;
    MmapDirectory dir = open_mmap(tmp.path(), options);
    // Done before `inject` is set, so it succeeds. It also leaves one rename in the log, which the
    // count at the end allows for.
    ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("old\n")));
    // Called with the operation and the file name; an errno value makes the operation fail, 0 lets
    // it pass. The lambda refers to `failing` and `folder`, which live as long as this round does.
    ops->inject = [&](const std::string& op, const std::string& name) {
      const bool on_dir = name == folder;
      if (failing == "fdatasync dir" && op == "fdatasync" && on_dir) return EIO;
      // Told apart from the directory's sync by the name, as both are fdatasync calls.
      if (failing == "fdatasync tmp" && op == "fdatasync" && name.starts_with(".tmp")) return EIO;
      if (failing == "rename" && op == "rename") return EIO;
      return 0;
    };
    auto r = save_new_metas(text_index_schema(), IndexSettings{}, dir);
    ASSERT_FALSE(r) << failing;
    EXPECT_TRUE(r.error().is<IoError>()) << r.error().debug();
    // Up to and including the rename, a failure may cost the new content but must not touch the
    // old one.
    EXPECT_EQ(dtest::read_disk(tmp.path() / "meta.json"), "old\n") << failing;
    if (failing == "fdatasync dir") {
      // Only the rename of the old file: nothing was written.
      const auto log = ops->log();
      // The one rename is that of the setup write; a second would mean that saving went on after
      // the failed sync.
      EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("rename"); }), 1);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen
