/*
 * Checks the life of a spill directory: spill_file_path creates it under TMPDIR, spill_run_path
 * names the runs inside it, and SpillDir deletes the whole tree when it goes out of scope. The
 * directory name joins the process id, a label and a counter shared by the whole process, so the
 * tests depend on the environment and on that counter.
 */
#include "spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "native_fixtures.h"
#include "runtime.h"

namespace tarvik {
namespace {

using testing::TmpdirOverride;
using testing::path_exists;

TEST(Spill, RunNames) {
  EXPECT_EQ(spill_run_path("/d", 7), "/d/run-0007");
  // The number is padded to four digits but never cut, so 12345 keeps all five.
  EXPECT_EQ(spill_run_path("/d", 12345), "/d/run-12345");
  EXPECT_EQ(spill_run_path("/d", 0), "/d/run-0000");
}

TEST(Spill, DirectoriesFollowTmpdirAreFreshAndVanishOnDrop) {
  testing::TempDir root;
  const std::string base = root / "not/yet/there";
  TmpdirOverride tmpdir(base);
  const std::string pid = std::to_string(::getpid());
  // Earlier tests in the same process may have advanced the counter, so expected names are
  // relative to its current value.
  const uint64_t next = runtime().spill_counter.load();

  Result<std::string> first = spill_file_path("join");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, base + "/tarvik-spill-" + pid + "-join-" + std::to_string(next));
  struct stat status;
  // lstat does not follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(first->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Names planted at the next two counter values, a directory and a link, are skipped.
  const std::string planted_dir = base + "/tarvik-spill-" + pid + "-sort-" + std::to_string(next + 1);
  const std::string planted_link = base + "/tarvik-spill-" + pid + "-sort-" + std::to_string(next + 2);
  ASSERT_EQ(::mkdir(planted_dir.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(root.path().c_str(), planted_link.c_str()), 0);
  Result<std::string> second = spill_file_path("sort");
  ASSERT_TRUE(second.ok());
  // With next at 4, the first call took 4, the planted names hold 5 and 6, and this call lands on
  // 7.
  EXPECT_EQ(*second, base + "/tarvik-spill-" + pid + "-sort-" + std::to_string(next + 3));

  {
    SpillDir spill(*second);
    // A run table and a link to something outside: the drop removes the link, not its target.
    const std::string run = spill_run_path(spill.path(), 0);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    testing::write_bytes(run + "/c000.vx3", {1, 2, 3});
    testing::write_bytes(root / "keep.txt", {4});
    // The link leads back to root, so a removal that followed it would delete keep.txt and the
    // planted directory.
    ASSERT_EQ(::symlink(root.path().c_str(), (spill.path() + "/outside").c_str()), 0);
  }
  EXPECT_FALSE(path_exists(*second));
  EXPECT_TRUE(path_exists(root / "keep.txt"));
  EXPECT_TRUE(path_exists(planted_dir));
  { SpillDir gone(*first); }
  { SpillDir again(*first); }  // already gone: nothing to report
  EXPECT_FALSE(path_exists(*first));
}

TEST(Spill, UnsetTmpdirUsesTmp) {
  TmpdirOverride tmpdir("");
  ::unsetenv("TMPDIR");
  Result<std::string> path = spill_file_path("group");
  ASSERT_TRUE(path.ok());
  // rfind from position 0 is a prefix test, leaving out the varying process id and counter.
  EXPECT_EQ(path->rfind("/tmp/tarvik-spill-", 0), 0u);
  SpillDir drop(*path);
}

}  // namespace
}  // namespace tarvik
