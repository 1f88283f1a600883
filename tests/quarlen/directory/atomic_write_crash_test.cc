// A child process replaces meta.json again and again, alternating two
// contents, and is killed with SIGKILL at random points of that work. The
// target must always hold one content or the other, whole; temporary files
// that the kills leave are removed once a managed directory opens over the
// folder.
//
// A random point is a random number of completed writes plus a random short
// delay, so a slow machine kills at the same points of the work.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "directory_test_util.h"
#include "quarlen/directory/managed_directory.h"
#include "quarlen/directory/mmap_directory.h"
#include "storage/fuzz_iters.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;

TEST(AtomicWriteCrashTest, TheTargetIsAlwaysOldOrNew) {
  testing::TempDir folder;
  const std::string a(256 * 1024, 'a');
  const std::string b = std::string(128 * 1024, 'b') + std::string(128 * 1024, 'B');
  {
    auto dir = MmapDirectory::open(folder.path());
    ASSERT_TRUE(dir);
    ASSERT_TRUE(dir->atomic_write("meta.json", bytes_of(a)));
  }
  std::mt19937_64 rng(testing::fuzz_seed(2424));
  const uint64_t rounds = testing::fuzz_iters(12);
  for (uint64_t round = 0; round < rounds; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(acks[0]);
      auto dir = MmapDirectory::open(folder.path());
      if (!dir) ::_exit(2);
      for (uint64_t i = 0;; ++i) {
        if (!dir->atomic_write("meta.json", bytes_of(i % 2 == 0 ? b : a))) ::_exit(3);
        char c = 'w';
        if (::write(acks[1], &c, 1) != 1) ::_exit(4);
      }
    }
    ::close(acks[1]);
    const int wait_acks = 1 + static_cast<int>(rng() % 4);
    char c;
    for (int i = 0; i < wait_acks; ++i) ASSERT_EQ(::read(acks[0], &c, 1), 1);
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    const int status = testing::kill_and_reap(pid);
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

    const std::string content = read_disk(folder / "meta.json");
    ASSERT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
  }
  int leftovers = 0;
  for (const auto& name : folder_names(folder.path())) leftovers += is_temporary_file_name(name);
  RecordProperty("leftover_temporary_files", leftovers);
  auto mmap = MmapDirectory::open(folder.path());
  ASSERT_TRUE(mmap);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
  ASSERT_TRUE(managed);
  EXPECT_EQ(folder_names(folder.path()), (std::vector<std::string>{"meta.json"}));
}

}  // namespace
}  // namespace zelkor::quarlen
