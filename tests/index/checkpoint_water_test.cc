/*
 * Tests how a checkpoint's water mark is written, read back and tied to a journal. Each case
 * builds a small checkpoint folder by hand and compares one of three outcomes: a number, nullopt
 * for no usable mark, or an error. checkpoint_water needs COMPLETE and a number in water.txt;
 * bound_checkpoint_water also compares chain.txt with the journal entry at that number.
 */
#include "index/checkpoint_water.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index/checkpoint_files.h"
#include "kernel/kernel_fixture.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

TEST(CheckpointWater, WrittenAsDigitsOnly) {
  EXPECT_EQ(format_water(42), "42");
  EXPECT_EQ(format_water(0), "0");
  EXPECT_EQ(format_water(UINT64_MAX), "18446744073709551615");
}

// nullopt marks "no water mark": the start replays the whole journal.
TEST(CheckpointWater, Table) {
  struct Case {
    const char* name;
    bool complete;
    // nullopt writes no water.txt at all, which is a different case from an empty file.
    std::optional<std::string> water;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"no COMPLETE", false, "42", std::nullopt},
      {"COMPLETE without water.txt", true, std::nullopt, std::nullopt},
      {"empty water.txt", true, "", std::nullopt},
      {"white space only", true, " \n", std::nullopt},
      {"plain", true, "42", 42},
      {"white space around", true, " 42\n", 42},
      {"unicode white space", true, "\u00a042\u2003", 42},
      {"one plus", true, "+42", 42},
      {"two pluses", true, "++42", std::nullopt},
      {"minus", true, "-1", std::nullopt},
      {"letters", true, "abc", std::nullopt},
      {"digits then letters", true, "42abc", std::nullopt},
      {"inner space", true, "4 2", std::nullopt},
      {"largest", true, "18446744073709551615", UINT64_MAX},
      {"2^64", true, "18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelkor::testing::TempDir d;
    if (c.complete) {
      ASSERT_FALSE(write_file(d / "COMPLETE", "1"));
    }
    if (c.water) {
      ASSERT_FALSE(write_file(d / "water.txt", *c.water));
    }
    auto got = checkpoint_water(d.path());
    // Unusable text must still come back as a successful result holding nullopt; an error here
    // would fail the case.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CheckpointWater, MissingDirectoryHasNoWaterMark) {
  zelkor::testing::TempDir d;
  EXPECT_EQ(checkpoint_water(d / "absent"), model::Result<std::optional<uint64_t>>(std::nullopt));
}

TEST(CheckpointWater, ReadErrorOtherThanAbsenceIsReported) {
  zelkor::testing::TempDir d;
  // Without COMPLETE the answer would be nullopt, as in the table above, and the failing read
  // would not show.
  ASSERT_FALSE(write_file(d / "COMPLETE", "1"));
  // A directory where the file should be: open succeeds, read fails (EISDIR),
  // as root too.
  std::filesystem::create_directory(d / "water.txt");
  auto got = checkpoint_water(d.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), model::KError::store("read checkpoint water: " + os_text(EISDIR)));
}

// A checkpoint is used only by the store whose journal entry at the water
// mark carries the chain hash recorded beside it.
TEST(CheckpointWater, BoundToTheJournalEntryAtTheWaterMark) {
  using namespace kernel::testing;
  const kernel::Kernel k = open_kernel(std::make_shared<MemoryStore>(), std::make_shared<ManualClock>());
  // An opened store may already hold entries, so positions count from here. Three commits reach
  // head + 3: head + 2 is the mark under test, head + 3 is a real entry with another chain, and
  // head + 9 lies past the end.
  const uint64_t head = k.repository().current_seq().value();
  for (uint8_t i = 1; i <= 3; ++i) commit(k, make_object(model::KOID{{i}}));
  auto chain_of = [&](uint64_t seq) { return format_chain(k.repository().get_event(seq).value()->chain_hash); };
  struct Case {
    const char* name;
    std::string water;
    std::optional<std::string> chain;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"bound", std::to_string(head + 2), chain_of(head + 2), head + 2},
      {"upper-case hex and a line end", std::to_string(head + 2), fmt::format("{:s}\n", [&] {
         auto t = chain_of(head + 2);
         // The cast to unsigned char is required, as std::toupper is undefined for negative
         // values. Digits come through unchanged.
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return t;
       }()), head + 2},
      {"written before the binding was kept", std::to_string(head + 2), std::nullopt, std::nullopt},
      {"another entry's chain", std::to_string(head + 2), chain_of(head + 3), std::nullopt},
      {"no entry at the water mark", std::to_string(head + 9), chain_of(head + 3), std::nullopt},
      {"short chain", std::to_string(head + 2), chain_of(head + 2).substr(2), std::nullopt},
      {"not hex", std::to_string(head + 2), std::string(64, 'g'), std::nullopt},
      {"water 0 before any commit", "0", std::string(64, '0'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelkor::testing::TempDir d;
    ASSERT_FALSE(write_file(d / "COMPLETE", "1"));
    ASSERT_FALSE(write_file(d / "water.txt", c.water));
    if (c.chain) {
      ASSERT_FALSE(write_file(d / "chain.txt", *c.chain));
    }
    auto got = bound_checkpoint_water(d.path(), k.repository());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace zelkor::index
