/*
 * Checks how detect_memory_limit turns cgroup limit files and the physical memory size into a
 * memory budget. The table test builds a throwaway directory tree per case, writes a membership
 * file and limit files into it, and compares the budget with an exact byte count. The smallest
 * usable limit or the physical size becomes the base, and the budget is four fifths of it, rounded
 * down to a multiple of 8. Two more tests call read_cgroup_memory_limit on single directories and
 * detect_memory_limit with its default inputs on the running machine.
 */
#include "budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The 64-bit type matters in the table: 16 * GIB is 17,179,869,184, which does not fit in 32 bits.
constexpr uint64_t GIB = uint64_t{1} << 30;

// A fake machine: <tmp>/proc_cgroup is the membership file and <tmp>/cgroup the hierarchy root,
// so <tmp> itself plays "/sys/fs", whose files must never be read.
class FakeCgroupTree {
 public:
  FakeCgroupTree() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a mutable string.
    // The pointer it returns refers into that string, and top_ takes its own copy before the
    // string goes away.
    std::string pattern = (fs::temp_directory_path() / "tarvik-budget-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    top_ = made;
    // Both the hierarchy root and the memory controller root exist even in cases that write no
    // files, so those cases test missing limit files and not missing roots.
    fs::create_directories(top_ / "cgroup" / "memory");
  }
  ~FakeCgroupTree() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor would end the test program.
    fs::remove_all(top_, ignored);
  }

  // Writes a file at a path relative to the temporary top directory.
  void write(const std::string& relative, const std::string& content) const {
    const fs::path path = top_ / relative;
    fs::create_directories(path.parent_path());
    // Binary mode keeps bytes such as CRLF and 0xff exactly as the case gives them. The temporary
    // stream is closed at the end of the statement, so the content is on disk before the budget is
    // read.
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string path(const std::string& relative) const { return (top_ / relative).string(); }

  // Passing nullopt stands for a machine whose physical memory size is unknown, leaving the limit
  // files as the only source of a base.
  uint64_t budget(std::optional<uint64_t> physical) const {
    return detect_memory_limit(MemoryBudgetInputs{path("proc_cgroup"), path("cgroup"), physical});
  }

 private:
  fs::path top_;
};

TEST(MemoryBudget, AgainstAFakeTree) {
  struct Case {
    const char* name;
    std::string membership;  // none written when empty
    // Keys are relative to the temporary top directory: those under cgroup/ lie inside the
    // hierarchy, and others, such as a bare memory.max, lie outside it and must have no effect.
    std::map<std::string, std::string> files;
    std::optional<uint64_t> physical;
    uint64_t expected;
  };
  // Lets limits come from cgroup/user.slice/app.scope, its parent cgroup/user.slice, and cgroup
  // itself.
  const std::string unified = "0::/user.slice/app.scope\n";
  // Places the process at cgroup/memory/docker/abc, so the search climbs through docker and the
  // controller root to the hierarchy root.
  const std::string split = "4:memory:/docker/abc\n";
  // Expected values equal base / 10 * 8 in integer arithmetic. A limit of 4096 gives 409 * 8 =
  // 3272, a base of 19 gives 1 * 8 = 8, and a base of 9 gives 0. With limits 3000, 2000 and 2500
  // the base is 2000, so the budget is 1600 wherever the smallest one sits. Where a file must be
  // ignored, physical memory is usually 10,000, so 8,000 shows that no limit was taken. In the
  // '..' case the value 4,000 comes from the 5000 inside cgroup/outside, not from the 1000 in the
  // outer directory of that name.
  const Case cases[] = {
      {"unified, no limits anywhere", unified,
       {{"cgroup/user.slice/app.scope/memory.max", "max\n"},
        {"cgroup/user.slice/memory.max", "max\n"},
        {"cgroup/memory.max", "max"}},
       16 * GIB, 13'743'895'344},
      {"1 GiB in the process directory", unified,
       {{"cgroup/user.slice/app.scope/memory.max", "1073741824\n"}}, 16 * GIB, 858'993'456},
      {"limit in an ancestor", unified, {{"cgroup/user.slice/memory.max", "1000\n"}}, 16 * GIB,
       800},
      {"split: the process directory", split,
       {{"cgroup/memory/docker/abc/memory.limit_in_bytes", "1000"}}, 16 * GIB, 800},
      {"split: its parent", split, {{"cgroup/memory/docker/memory.limit_in_bytes", "1000"}},
       16 * GIB, 800},
      {"split: the controller root", split, {{"cgroup/memory/memory.limit_in_bytes", "1000"}},
       16 * GIB, 800},
      {"split: the hierarchy root", split, {{"cgroup/memory.max", "1000"}}, 16 * GIB, 800},
      {"nothing above the hierarchy root is read", split,
       {{"memory.max", "1000"}, {"memory.limit_in_bytes", "1000"}}, 10'000, 8'000},
      {"siblings and children are not read", split,
       {{"cgroup/memory/docker/other/memory.max", "1000"},
        {"cgroup/memory/docker/abc/child/memory.max", "1000"}},
       10'000, 8'000},
      {"roots are read without a membership file", "",
       {{"cgroup/memory/memory.limit_in_bytes", "5000"}}, 10'000, 4'000},
      {"cpu,memory is the memory controller", "3:cpu,memory:/job\n",
       {{"cgroup/memory/job/memory.limit_in_bytes", "1000"}}, 10'000, 800},
      {"memory_recursive is not", "3:memory_recursive:/job\n",
       {{"cgroup/memory/job/memory.limit_in_bytes", "1000"}}, 10'000, 8'000},
      {"a huge split-hierarchy value is no limit", split,
       {{"cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}}, 10'000,
       8'000},
      {"2^60 is no limit, 2^60 - 1 is", split,
       {{"cgroup/memory/docker/abc/memory.limit_in_bytes", "1152921504606846976"},
        {"cgroup/memory/docker/memory.limit_in_bytes", "1152921504606846975"}},
       std::nullopt, 922'337'203'685'477'576},
      {"a leading plus counts", split, {{"cgroup/memory/docker/abc/memory.max", "+4096\n"}},
       16 * GIB, 3'272},
      {"white space around the number counts", unified,
       {{"cgroup/user.slice/app.scope/memory.max", " \t4096 \r\n"}}, 16 * GIB, 3'272},
      {"malformed numbers are ignored", split,
       {{"cgroup/memory/docker/abc/memory.max", "-4096"},
        {"cgroup/memory/docker/abc/memory.limit_in_bytes", "4096 bytes"},
        {"cgroup/memory/docker/memory.max", "bytes"},
        {"cgroup/memory/docker/memory.limit_in_bytes", "+"},
        {"cgroup/memory/memory.max", ""},
        {"cgroup/memory/memory.limit_in_bytes", "18446744073709551616"},
        {"cgroup/memory.max", "4k"},
        {"cgroup/memory.limit_in_bytes", "1 000"}},
       10'000, 8'000},
      {"a limit file that is not UTF-8 is ignored", split,
       {{"cgroup/memory/docker/abc/memory.max", "1000\xff"}}, 10'000, 8'000},
      {"the smaller of two limits wins", split,
       {{"cgroup/memory/docker/abc/memory.limit_in_bytes", "3000"},
        {"cgroup/memory/docker/memory.limit_in_bytes", "2000"},
        {"cgroup/memory.max", "2500"}},
       16 * GIB, 1'600},
      {"a limit above physical memory leaves physical memory", unified,
       {{"cgroup/user.slice/memory.max", "20000"}}, 10'000, 8'000},
      {"no physical memory, a limit of 2e9", unified,
       {{"cgroup/user.slice/app.scope/memory.max", "2000000000"}}, std::nullopt,
       1'600'000'000},
      {"nothing known", unified, {}, std::nullopt, MEMORY_BUDGET_DEFAULT},
      {"a base of 19 bytes", "", {}, 19, 8},
      {"a base of 9 bytes", "", {}, 9, 0},
      {"lines: CRLF, a ':' inside the path, short and foreign lines skipped",
       "garbage\r\n1:cpu:/a\r\n\r\n0::/odd:name\r\n",
       {{"cgroup/odd:name/memory.max", "1000"}, {"cgroup/a/memory.max", "10"}}, 10'000, 800},
      {"an empty path stands for the root itself", "0::/\n", {{"cgroup/memory.max", "1000"}},
       10'000, 800},
      {"repeated separators name the same directory", "0::/user.slice//app.scope/\n",
       {{"cgroup/user.slice/app.scope/memory.max", "1000"}}, 10'000, 800},
      {"'..' components never leave the hierarchy", "0::/../outside\n5:memory:/../../up\n",
       {{"outside/memory.max", "1000"}, {"memory.max", "1000"}, {"up/memory.limit_in_bytes", "1000"},
        {"cgroup/outside/memory.max", "5000"}},
       10'000, 4'000},
      {"a membership file that is not UTF-8 is ignored", "0::/a\xff\n",
       {{"cgroup/a\xff/memory.max", "1000"}}, 10'000, 8'000},
      {"candidates in several hierarchies all count", "0::/a\n5:memory:/b\n",
       {{"cgroup/a/memory.max", "7000"}, {"cgroup/memory/b/memory.limit_in_bytes", "3000"}},
       10'000, 2'400},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    // A fresh tree per case keeps limit files of one case from lowering the budget of the next.
    const FakeCgroupTree tree;
    // An empty membership means that the file is absent, which is a different input from an empty
    // file.
    if (!c.membership.empty()) tree.write("proc_cgroup", c.membership);
    for (const auto& [path, content] : c.files) tree.write(path, content);
    EXPECT_EQ(tree.budget(c.physical), c.expected);
  }
}

TEST(MemoryBudget, OneDirectoryLowersTheLimit) {
  const FakeCgroupTree tree;
  // Both file names sit in one directory, so the "max" in the first must not stop the second from
  // being read.
  tree.write("cgroup/d/memory.max", "max");
  tree.write("cgroup/d/memory.limit_in_bytes", "5000");
  const std::string directory = tree.path("cgroup/d");

  struct Case {
    std::optional<uint64_t> before;
    std::optional<uint64_t> after;
  };
  // The limit is both input and output, and reading can only lower it: no limit becomes 5000, 3000
  // stays, and 9000 drops to 5000.
  for (const Case& c : {Case{std::nullopt, 5000}, Case{3000, 3000}, Case{9000, 5000}}) {
    std::optional<uint64_t> limit = c.before;
    read_cgroup_memory_limit(limit, directory);
    EXPECT_EQ(limit, c.after);
  }
  // A missing directory leaves the limit unset instead of turning it into zero or an error.
  std::optional<uint64_t> untouched;
  read_cgroup_memory_limit(untouched, tree.path("cgroup/missing"));
  EXPECT_EQ(untouched, std::nullopt);
}

// The real amount of memory differs between machines, so only properties of the rounding are
// checked: the budget is above zero and divisible by 8.
TEST(MemoryBudget, ThisMachineGivesAPositiveBudget) {
  const uint64_t budget = detect_memory_limit();
  EXPECT_GT(budget, 0u);
  EXPECT_EQ(budget % 8, 0u);
}

}  // namespace
}  // namespace tarvik
