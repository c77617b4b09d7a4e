/*
 * Checks the object fetcher without a network: local paths are mapped or passed through, bad URLs
 * must fail with an error, and good URLs go only to the syntax check. The cache tests build real
 * files in temporary directories, list them with collect_cache_files and pass the records on to
 * trim_cache_files. The listing must come first, since the trim works from those records, and file
 * times are set before it because they decide what is removed.
 */
#include "io/object_fetch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "native_fixtures.h"

namespace tarvik {
namespace {

TEST(ObjectFetch, LocalPaths) {
  testing::TempDir dir;
  const std::string empty = dir / "empty";
  // A mapping of length zero is refused by mmap, so an empty file has its own format error instead
  // of a system one.
  testing::write_bytes(empty, {});
  Result<MappedFile> mapped = map_object_file(empty);
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error().to_string(), "format error: empty file");

  // The explicit length keeps the NUL and the b. Built from the bare literal, the string would end
  // at "a" and test an ordinary missing path.
  Result<MappedFile> nul = map_object_file(std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().io_error()->kind(), IoErrorKind::InvalidInput);

  const std::string file = dir / "f";
  testing::write_bytes(file, {7, 8, 9});
  Result<MappedFile> ok = map_object_file(file);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->length, 3u);
  EXPECT_EQ(ok->address[2], 9);
  // The caller gives the mapping back, so address must not be read after this.
  unmap_file(*ok);
  // Local paths and short paths never touch the cache.
  EXPECT_EQ(*fetch_object("x"), "x");
  // The upper-case scheme comes back unchanged, just as a local path does.
  EXPECT_EQ(*object_cache_name("HTTP://h/x"), "HTTP://h/x");
  EXPECT_EQ(*object_cache_name(""), "");
}

TEST(ObjectFetch, UrlsThatAreRefused) {
  // The cases are a host without an object path, an empty host, "." and ".." as whole path
  // segments, and spaces, control characters or DEL in the path.
  const std::vector<std::string> refused = {
      "http://h",          "http:///etc/passwd", "http://h/a/../b",   "http://h/..",     "http://h/./x",
      "http://h/a b",      "http://h/a\r\nX: y", "http://h/\x7f",     "http://h:1/a\tb",
  };
  for (const std::string& url : refused) {
    EXPECT_FALSE(is_fetchable_url(url)) << url;
    Result<std::string> fetched = fetch_object(url);
    ASSERT_FALSE(fetched.ok()) << url;
    EXPECT_EQ(fetched.error().to_string(), "io error: bad object url " + url);
  }
  // Dots count only as a whole path segment: "x=.." stands in the query and "a..b" is a longer
  // name. A port and a bracketed IPv6 host are accepted too.
  for (const char* url : {"http://h/a", "http://h:80/a/b.vx3?x=..", "http://[::1]:8/a..b"}) {
    EXPECT_TRUE(is_fetchable_url(url)) << url;
  }
}

TEST(ObjectFetch, BudgetHeaderNamesAndHash) {
  constexpr uint64_t GIB = uint64_t{1} << 30;
  // The numbers fit a quarter of the given size with a ceiling of 64 GiB: 400 would give 100 and
  // is cut to 64, while 100 gives 25. An unknown size gets the ceiling.
  EXPECT_EQ(object_cache_budget(std::nullopt), 64 * GIB);
  EXPECT_EQ(object_cache_budget(400 * GIB), 64 * GIB);
  EXPECT_EQ(object_cache_budget(100 * GIB), 25 * GIB);
  EXPECT_TRUE(is_content_length_name("content-length"));
  EXPECT_TRUE(is_content_length_name("CoNtEnT-LeNgTh"));
  // Letter case is ignored, as HTTP asks for header names, but a trailing space is not trimmed
  // away.
  EXPECT_FALSE(is_content_length_name("Content-Length "));
  EXPECT_EQ(object_fetch_length_error("http://h/x").to_string(),
            "io error: object fetch http://h/x: no content length");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 64 bytes fill one SHA-256 block exactly, so the padding has to go into a second block.
  EXPECT_EQ(sha256_hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(ObjectFetch, CollectDoesNotFollowLinks) {
  testing::TempDir dir;
  testing::TempDir outside;
  testing::write_bytes(outside / "victim", {1, 2, 3, 4});
  ::mkdir((dir / "sub").c_str(), 0700);
  testing::write_bytes(dir / "sub/a", {1});
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "link").c_str()), 0);
  std::vector<CacheFileRecord> records;
  collect_cache_files(dir.path(), records);
  ASSERT_EQ(records.size(), 2u);
  // The count alone does not settle it: a walk through the link could also end with two records,
  // sub/a and link/victim. The paths tell the two apart.
  for (const CacheFileRecord& record : records) EXPECT_EQ(record.path.find("victim"), std::string::npos);
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

TEST(ObjectFetch, TrimmingRemovesOldestFirstAndKeepsTheNewObject) {
  testing::TempDir dir;
  // Four 10-byte files aged 4, 3, 2 and 1 seconds; "newest" is the object just fetched.
  const std::vector<std::string> names = {"first", "second", "third", "newest"};
  for (size_t i = 0; i < names.size(); ++i) {
    testing::write_bytes(dir / names[i], testing::Bytes(10, 1));
    // Access and modification time are set alike, and a lower index means an older file.
    const timespec times[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / names[i]).c_str(), times, 0), 0);
  }
  std::vector<CacheFileRecord> records;
  collect_cache_files(dir.path(), records);
  // A budget of 5 bytes: every older file goes, and the object just fetched stays although the
  // total is still above the budget.
  trim_cache_files(records, 5, dir / "newest");
  const auto present = [&](const std::string& name) { return ::access((dir / name).c_str(), F_OK) == 0; };
  EXPECT_FALSE(present("first"));
  EXPECT_FALSE(present("second"));
  EXPECT_FALSE(present("third"));
  EXPECT_TRUE(present("newest"));

  // Four files aged in order, a budget of 20 bytes: the two oldest go, and trimming stops there.
  testing::TempDir ordered;
  for (int i = 0; i < 4; ++i) {
    const std::string path = ordered / std::to_string(i);
    testing::write_bytes(path, testing::Bytes(10, 1));
    // All four share the same second and the same access time. Only the nanoseconds of the
    // modification time order them, so comparing whole seconds would leave the order open.
    const timespec times[2] = {{2000, 0}, {2000, i}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::vector<CacheFileRecord> again;
  collect_cache_files(ordered.path(), again);
  trim_cache_files(again, 20, "");
  for (int i = 0; i < 4; ++i) {
    // The four files hold 40 bytes. Removing file 0 leaves 30 and removing file 1 leaves 20, which
    // meets the budget, so a total equal to the budget is enough to stop.
    EXPECT_EQ(::access((ordered / std::to_string(i)).c_str(), F_OK) == 0, i >= 2) << i;
  }
}

}  // namespace
}  // namespace tarvik
