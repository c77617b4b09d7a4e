#include "io/object_fetch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net.h"
#include "utf8.h"

namespace tarvik {

namespace {

constexpr std::string_view HTTP_PREFIX = "http://";
constexpr const char* CACHE_DIR_PREFIX = "tarvik-objects-";
// Upper bound for the header string in receive_header, so an answer that never sends an empty line
// ends in an error instead of growing memory.
constexpr uint64_t MAX_RESPONSE_HEADER_BYTES = 65'536;
constexpr uint64_t COPY_CHUNK_BYTES = 1'048'576;
// 64 GiB. The uint64_t operand is needed because the shifted value does not fit a 32-bit int.
constexpr uint64_t MAX_CACHE_BUDGET = uint64_t{64} << 30;
// Time limits of the exchange with the object server: connecting, and each send or receive.
constexpr int CONNECT_TIMEOUT_MS = 10'000;
// Serves twice: as the limit of a single send or receive, and in receive_header as the limit for
// the whole header.
constexpr int IO_TIMEOUT_SECONDS = 30;
// How deep trimming walks below the cache directory.
constexpr int MAX_CACHE_DEPTH = 16;

constexpr const char* MSG_EMPTY_FILE = "empty file";
constexpr const char* MSG_NUL_IN_PATH = "file name contained an unexpected NUL byte";
constexpr const char* MSG_BAD_URL = "bad object url ";
constexpr const char* MSG_OVERSIZED_HEADER = "oversized response header";
constexpr const char* MSG_BAD_CACHE_PATH = "bad cache path";
constexpr const char* MSG_WRITE_ZERO = "failed to write whole buffer";
constexpr const char* MSG_TIMED_OUT = "object fetch timed out";
constexpr const char* MSG_NOT_PRIVATE = " is not a private directory of this user";

EngineError io_message(IoErrorKind kind, std::string message) {
  return EngineError::io(IoError(kind, std::move(message)));
}
// Reads the last system error, so it must be called before any other system call, such as close or
// unlink, can replace errno.
EngineError fetch_os_error() { return EngineError::io(IoError::last_os_error()); }
EngineError fetch_error(std::string_view url, std::string_view what) {
  return io_message(IoErrorKind::Other, "object fetch " + std::string(url) + ": " + std::string(what));
}

// The environment is read again on each call, so the cache directory and the budget both follow
// the current value of TMPDIR.
std::string temp_dir() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr ? value : "/tmp";
}

// Creates the directory and every missing one above it (mode 0777 before the umask).
bool make_parent_dirs(const std::string& path) {
  // The search starts at index 1 so that the leading "/" of an absolute path never yields an empty
  // prefix. For "/a/b" the loop creates "/a" and the last mkdir creates "/a/b". EEXIST counts as
  // success, which also covers another process creating the same directory in between.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

// The cache directory, made private on first use. An existing one serves only as a real directory
// (not a link) of this user that no one else may enter.
Result<std::string> private_cache_dir(bool create) {
  // With create false nothing is made on disk, and a missing directory comes back as the lstat
  // error. With create true a fresh mkdir returns at once, since mode 0700 and this user's
  // ownership already hold; an existing entry goes on to the checks below.
  const std::string dir = object_cache_dir();
  if (create) {
    const std::string parent = temp_dir();
    if (!make_parent_dirs(parent)) return fetch_os_error();
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fetch_os_error();
  }
  struct stat status;
  // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
  // proper directory.
  if (::lstat(dir.c_str(), &status) != 0) return fetch_os_error();
  // The mask 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) {
    return io_message(IoErrorKind::PermissionDenied, "object cache directory " + dir + MSG_NOT_PRIVATE);
  }
  return dir;
}

// The name is 64 hex digits whatever the URL holds, so slashes or long queries in a URL cannot
// affect the path. URLs that differ in one byte get separate cache files, even if the server
// treats them alike.
std::string cache_path_of(const std::string& dir, std::string_view url) { return dir + "/" + sha256_hex(url); }

// Uses lstat, so a link or directory under a cache name does not count as a cached copy.
bool is_regular_file(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// --- The connection -----------------------------------------------------------------------------

constexpr ConnectionLimits OBJECT_SERVER_LIMITS{CONNECT_TIMEOUT_MS, IO_TIMEOUT_SECONDS * 1000, MSG_TIMED_OUT};

// Connects to "host:port" (":80" added when the authority names no port).
Result<Socket> connect_authority(std::string_view authority) {
  std::string address(authority);
  if (address.find(':') == std::string::npos) address += ":80";
  return connect_tcp(address, OBJECT_SERVER_LIMITS);
}

// The qualified call reaches the function declared directly in tarvik, which takes the time-out
// message as well. An unqualified call would find only this wrapper, because the inner name hides
// the outer one.
Result<void> send_all(int fd, std::string_view bytes) {
  return ::tarvik::send_all(fd, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, MSG_TIMED_OUT);
}

Result<void> receive_exact(int fd, uint8_t* into, uint64_t count) {
  return ::tarvik::receive_exact(fd, into, count, MSG_TIMED_OUT);
}

// The response header up to and including its empty line, read a byte at a time so that no body
// byte leaves the connection.
// The whole header must arrive within one receive time limit, so that a server trickling bytes
// cannot hold the fetch for up to 65,536 limits.
Result<std::string> receive_header(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(IO_TIMEOUT_SECONDS);
  std::string header;
  // The size test comes first because size() - 4 would wrap around for a shorter header. The loop
  // condition is also tested before the limit, so a header that ends exactly at 65,536 bytes is
  // still accepted.
  while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
    if (header.size() == MAX_RESPONSE_HEADER_BYTES) return io_message(IoErrorKind::InvalidData, MSG_OVERSIZED_HEADER);
    if (std::chrono::steady_clock::now() > deadline) return io_message(IoErrorKind::TimedOut, MSG_TIMED_OUT);
    uint8_t byte;
    Result<void> got = receive_exact(fd, &byte, 1);
    if (!got) return std::move(got).error();
    header.push_back(static_cast<char>(byte));
  }
  return header;
}

// The second argument must already be lower case: only characters of `text` are folded, so an
// upper-case letter in `lower` could never match.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The result is a view into the argument and lives no longer than the text behind it.
std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// An unsigned decimal with an optional leading "+", no other character, no overflow.
std::optional<uint64_t> parse_length(std::string_view text) {
  // "+12" gives 12, while "+", "" and "-1" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins report overflow instead of wrapping: 18446744073709551615 is accepted, and
    // 18446744073709551616 fails at the addition of its last digit.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The split of a header into lines at LF, one CR before each dropped.
std::vector<std::string_view> header_lines(std::string_view header) {
  // The lines are views into the header, which must outlive them. "A\r\nB\r\n\r\n" gives "A", "B"
  // and an empty line; nothing follows the last LF, because the remaining header is then empty and
  // the loop ends.
  std::vector<std::string_view> lines;
  while (!header.empty()) {
    const size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return lines;
}

// "HTTP/1.x 200 ": the only answer whose body is the object.
bool is_ok_status(std::string_view line) {
  // 13 is the length of "HTTP/1.1 200 ", so the size test keeps line[7] and both substr calls in
  // range. The space after 200 is required, even when no reason phrase follows.
  return line.size() >= 13 && line.substr(0, 7) == "HTTP/1." && line[7] >= '0' && line[7] <= '9' &&
         line.substr(8, 5) == " 200 ";
}

// The body length the header announces, refusing what could make the copy differ from the object.
Result<uint64_t> body_length(std::string_view url, std::string_view header, uint64_t budget) {
  const std::vector<std::string_view> lines = header_lines(header);
  // The status is checked before the fields, so the body length of an error page is never taken
  // for that of the object.
  if (lines.empty() || !is_ok_status(lines[0])) return fetch_error(url, lossy_utf8(lines.empty() ? "" : lines[0]));
  std::optional<uint64_t> length;
  for (std::string_view line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    // With a transfer encoding the body carries framing between its data, and download copies body
    // bytes unchanged, so the framing would end up in the cached file.
    if (equals_ignoring_ascii_case(trim_ascii(name), "transfer-encoding")) {
      return fetch_error(url, "transfer encodings are not supported");
    }
    if (!is_content_length_name(name)) continue;
    const std::optional<uint64_t> value = parse_length(trim_ascii(line.substr(colon + 1)));
    if (!value) continue;
    // Repeated equal lengths are accepted: 5 and 5 gives 5, while 5 and 6 is refused because
    // either could cut the object short or wait for bytes that never come.
    if (length && *length != *value) return fetch_error(url, "conflicting content lengths");
    length = value;
  }
  if (!length) return object_fetch_length_error(url);
  // Refused here, before download creates its temporary file, so an object that is too large costs
  // no disk space.
  if (*length > budget) {
    return fetch_error(url, "object of " + std::to_string(*length) + " bytes exceeds the cache budget of " +
                                std::to_string(budget) + " bytes");
  }
  return *length;
}

std::optional<uint64_t> available_bytes_of(const std::string& path) {
  struct statvfs status;
  if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
  // the product 64 bits wide.
  return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

// Measured anew at each call, so the limit applied to a download and the one applied by the
// trimming after it can differ.
uint64_t cache_budget() { return object_cache_budget(available_bytes_of(temp_dir())); }

// A temporary name beside the cache file that no other download shares.
std::string unique_temp_path(const std::string& cache_path) {
  // The process id separates processes and the counter separates threads and repeated downloads
  // within one. Relaxed order is enough, since only the uniqueness of each number matters and no
  // other data is published through it.
  static std::atomic<uint64_t> counter{0};
  return cache_path + ".fetch-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// Downloads the URL into the cache path: header checks, then the body into a fresh temporary file
// (exclusive, 0600) that a rename moves into place, so a reader sees no copy or a whole one.
Result<void> download(std::string_view url, const std::string& cache_path) {
  const std::string_view rest = url.substr(HTTP_PREFIX.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  Result<Socket> socket = connect_authority(authority);
  if (!socket) return std::move(socket).error();
  const std::string request =
      "GET /" + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(authority) + "\r\nConnection: close\r\n\r\n";
  Result<void> sent = send_all(socket->fd(), request);
  if (!sent) return sent;
  Result<std::string> header = receive_header(socket->fd());
  if (!header) return std::move(header).error();
  Result<uint64_t> length = body_length(url, *header, cache_budget());
  if (!length) return std::move(length).error();

  const std::string temp_path = unique_temp_path(cache_path);
  // O_EXCL makes the open fail if the name exists in any form, so this download never writes into
  // a file made by someone else.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fetch_os_error();
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(*length, COPY_CHUNK_BYTES)));
  Result<void> copied;
  // A length of 2.5 MiB is copied in steps of 1, 1 and 0.5 MiB. receive_exact fills a whole step
  // or fails, so a connection that closes early ends in an error and not in a short copy.
  for (uint64_t remaining = *length; remaining > 0 && copied.ok();) {
    const uint64_t step = std::min(remaining, COPY_CHUNK_BYTES);
    copied = receive_exact(socket->fd(), chunk.data(), step);
    if (copied.ok()) copied = write_whole_file(fd, {chunk.data(), static_cast<size_t>(step)});
    remaining -= step;
  }
  // With an empty object the loop never runs; this call writes nothing but still syncs the new
  // file before the rename.
  if (copied.ok() && *length == 0) copied = write_whole_file(fd, {});
  ::close(fd);
  // The rename comes last, after every step has been synced, so the cache name never refers to a
  // partly written body. If another process has stored the same URL meanwhile, its copy is
  // replaced in one step.
  if (copied.ok() && ::rename(temp_path.c_str(), cache_path.c_str()) != 0) copied = fetch_os_error();
  if (!copied.ok()) ::unlink(temp_path.c_str());
  return copied;
}


// Adds a record for each entry that is not a directory, leftover temporary files included.
// Directories and entries that cannot be read are skipped without an error, so the records may be
// incomplete.
void collect_below(const std::string& directory, int depth, std::vector<CacheFileRecord>& records) {
  // The cache directory itself has depth 0, so directories down to depth 16 are read. Each level
  // keeps its listing open during the recursion, and the limit therefore also bounds the open
  // descriptors to 17.
  if (depth > MAX_CACHE_DEPTH) return;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + std::string(name);
    struct stat status;
    // A symbolic link is recorded as itself, with its own size, and never followed; the walk
    // cannot leave the cache directory through one.
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      collect_below(path, depth + 1, records);
      continue;
    }
    records.push_back(CacheFileRecord{status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
                                      static_cast<uint64_t>(status.st_size), path});
  }
  ::closedir(listing);
}

}  // namespace

Result<void> write_all_bytes(int fd, std::span<const uint8_t> bytes, WriteCall write) {
  // The kernel may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with
  // the remaining 6. A call interrupted by a signal is repeated with the same bytes.
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fetch_os_error();
    }
    // Zero bytes written for a non-empty span would repeat forever without progress, so it counts
    // as a failure.
    if (written == 0) return io_message(IoErrorKind::WriteZero, MSG_WRITE_ZERO);
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

// Writes at the descriptor's current position, which lets download call it once per chunk to
// extend the same file. Success means that fsync has returned for the bytes written so far.
Result<void> write_whole_file(int fd, std::span<const uint8_t> bytes) {
  Result<void> written = write_all_bytes(fd, bytes);
  if (!written) return written;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fetch_os_error();
  }
  return {};
}

std::string object_cache_dir() { return temp_dir() + "/" + CACHE_DIR_PREFIX + std::to_string(::getuid()); }

// A quarter of the free space, at most 64 GiB: 40 GiB free gives 10 GiB, and from 256 GiB upwards
// the cap applies. When the free space is unknown the cap itself is used.
uint64_t object_cache_budget(std::optional<uint64_t> available_bytes) {
  if (!available_bytes) return MAX_CACHE_BUDGET;
  return std::min(*available_bytes / 4, MAX_CACHE_BUDGET);
}

bool is_content_length_name(std::string_view name) { return equals_ignoring_ascii_case(name, "content-length"); }

EngineError object_fetch_length_error(std::string_view url) { return fetch_error(url, "no content length"); }

bool is_fetchable_url(std::string_view url) {
  if (url.substr(0, HTTP_PREFIX.size()) != HTTP_PREFIX) return false;
  // Refuses the space, all control characters and DEL. CR and LF are among them, so the URL text
  // cannot end a line of the request early. The cast keeps bytes from 0x80 up from comparing as
  // negative numbers.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<uint8_t>(c) < 0x21 || c == 0x7F; })) {
    return false;
  }
  const std::string_view rest = url.substr(HTTP_PREFIX.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view path = rest.substr(slash + 1);
  // Only the part before "?" or "#" is checked for dot segments: "a/../b" is refused, while
  // "a?x=/../b" passes.
  path = path.substr(0, path.find_first_of("?#"));
  while (true) {
    const size_t end = path.find('/');
    const std::string_view segment = path.substr(0, end);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

Result<std::string> fetch_object(std::string_view path) {
  if (path.substr(0, HTTP_PREFIX.size()) != HTTP_PREFIX) return std::string(path);
  if (!is_fetchable_url(path)) return io_message(IoErrorKind::InvalidInput, MSG_BAD_URL + std::string(path));
  // Cache names are hex, so only a temporary directory that is not UTF-8 makes a path we refuse.
  if (!is_valid_utf8(object_cache_dir())) return io_message(IoErrorKind::Other, MSG_BAD_CACHE_PATH);
  Result<std::string> dir = private_cache_dir(true);
  if (!dir) return std::move(dir).error();
  const std::string cache_path = cache_path_of(*dir, path);
  // An existing copy is returned without contacting the server, so a changed object is not noticed
  // while its cache file remains. Its modification time is left alone too, so the order of removal
  // follows download time and not last use.
  if (is_regular_file(cache_path)) return cache_path;
  Result<void> fetched = download(path, cache_path);
  if (!fetched) return std::move(fetched).error();
  // Trimming runs only after a download and is given the new path, so the file about to be
  // returned is not removed by this call.
  evict_object_cache(cache_path);
  return cache_path;
}

// Answers from the disk alone: it opens no connection and creates no directory. A malformed URL,
// an unusable cache directory and an object not yet stored all give an empty result.
std::optional<std::string> object_cache_name(std::string_view path) {
  if (path.substr(0, HTTP_PREFIX.size()) != HTTP_PREFIX) return std::string(path);
  if (!is_fetchable_url(path)) return std::nullopt;
  Result<std::string> dir = private_cache_dir(false);
  if (!dir) return std::nullopt;
  std::string cache_path = cache_path_of(*dir, path);
  if (!is_regular_file(cache_path)) return std::nullopt;
  return cache_path;
}

EngineError nul_in_path_error() { return io_message(IoErrorKind::InvalidInput, MSG_NUL_IN_PATH); }

Result<MappedFile> map_object_file(std::string_view path) {
  Result<std::string> local = fetch_object(path);
  if (!local) return std::move(local).error();
  return map_local_file(*local);
}

Result<MappedFile> map_local_file(std::string_view path) {
  // c_str() would end at the NUL, and open would then act on a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  const std::string local(path);
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fetch_os_error();
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    // The error is built before close, which may overwrite errno.
    EngineError error = fetch_os_error();
    ::close(fd);
    return error;
  }
  // mmap refuses a length of zero, so an empty file is reported here as a format error instead of
  // as an unclear system error.
  if (status.st_size == 0) {
    ::close(fd);
    return EngineError::format(MSG_EMPTY_FILE);
  }
  void* address = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved because the close that follows may change errno. The mapping itself does not need the
  // descriptor and stays valid after it is closed, until unmap_file is called with the same
  // address and length.
  const int map_errno = errno;
  ::close(fd);
  if (address == MAP_FAILED) return EngineError::io(IoError::from_os_error(map_errno));
  return MappedFile{static_cast<const uint8_t*>(address), static_cast<uint64_t>(status.st_size)};
}

void unmap_file(const MappedFile& file) noexcept {
  ::munmap(const_cast<uint8_t*>(file.address), static_cast<size_t>(file.length));
}

void collect_cache_files(const std::string& directory, std::vector<CacheFileRecord>& records) {
  collect_below(directory, 0, records);
}

void evict_object_cache(const std::string& keep) {
  std::vector<CacheFileRecord> records;
  collect_cache_files(object_cache_dir(), records);
  trim_cache_files(std::move(records), cache_budget(), keep);
}

// Removes files from the oldest on until the total fits. With a budget of 100 and sizes 50, 40 and
// 30 from old to new, the total of 120 drops to 70 after the first removal and the other two stay.
void trim_cache_files(std::vector<CacheFileRecord> records, uint64_t budget, const std::string& keep) {
  uint64_t total = 0;
  for (const CacheFileRecord& record : records) total += record.size;
  if (total <= budget) return;
  std::stable_sort(records.begin(), records.end(), [](const CacheFileRecord& a, const CacheFileRecord& b) {
    // Nanoseconds decide only between equal seconds; files with the same time keep the order in
    // which they were collected.
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
  });
  for (const CacheFileRecord& record : records) {
    if (total <= budget) break;
    // The kept file still counts towards the total, so older and newer files may go in its place,
    // and the total can stay above the budget when it alone is too large.
    if (record.path == keep) continue;
    // Only a successful unlink lowers the total; after a failure the next file is tried. A file
    // that is mapped at this moment stays readable through its mapping until that is removed.
    if (::unlink(record.path.c_str()) == 0) total -= record.size;
  }
}

// --- SHA-256 ------------------------------------------------------------------------------------

std::string sha256_hex(std::string_view bytes) {
  static constexpr uint32_t ROUND[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(bytes);
  // Taken from the input before padding, since the trailer must hold the length of the original
  // message in bits.
  const uint64_t bit_length = uint64_t{bytes.size()} * 8;
  // Padding brings the size to 56 modulo 64, leaving 8 bytes for the big-endian length. A 3-byte
  // input fills one block of 64; a 56-byte input has no room left after the 0x80 byte and grows to
  // 128.
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back('\0');
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>(bit_length >> shift));
  // Valid for n from 1 to 31; with 0 the left shift would be by 32, which is undefined for a
  // 32-bit value.
  const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned bytes, because a negative char would spread its sign bits over the whole
      // word.
      const auto* p = reinterpret_cast<const uint8_t*>(message.data() + block + 4 * i);
      w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // The additions wrap modulo 2^32, as the algorithm requires. The variables move down from h to
    // a, so each is copied before it is overwritten.
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUND[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
  std::string hex;
  char digits[9];
  for (uint32_t word : state) {
    // Padding to eight digits keeps leading zeros, so the result always has 64 characters; the
    // ninth byte of the buffer holds the terminating NUL.
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

}  // namespace tarvik
