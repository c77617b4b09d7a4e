// Fuzz target of the HTTP object fetch: a server on a loopback port of this process answers the
// client's requests from the input. In the raw mode the input after the mode byte is the whole
// answer to one fetch (status line, headers and body as they come). In the table mode the input
// is an archive of files (as in native_dir_fuzz: 16-bit length, name, 16-bit length, bytes), each
// served with a well-formed answer (a missing name gets 404), and the table directory they make
// is read through read_native over http://, so the fetched copies meet the native readers too.
// Every run fetches under a URL of its own, and the object cache (under a private temporary
// directory) is emptied after each run.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_common.h"
#include "fuzz_net.h"
#include "io/native.h"
#include "io/object_fetch.h"
#include "runtime.h"

namespace tarvik {
namespace {

struct Answers {
  std::mutex lock;
  bool raw = true;
  std::string raw_answer;
  std::map<std::string, std::string, std::less<>> files;
};

Answers& answers() {
  static Answers shared;
  return shared;
}

// The path of a request ("GET /<run>/<path> HTTP/1.1"), without the leading run component.
std::string requested_path(const std::string& request) {
  const size_t start = request.find(' ');
  if (start == std::string::npos) return {};
  const size_t end = request.find(' ', start + 1);
  std::string path = request.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  const size_t run_end = path.find('/', 1);
  return run_end == std::string::npos ? std::string() : path.substr(run_end + 1);
}

void answer(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < (1u << 16)) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 2000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  std::string reply;
  {
    Answers& shared = answers();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (shared.raw) {
      reply = shared.raw_answer;
    } else if (const auto file = shared.files.find(requested_path(request)); file != shared.files.end()) {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file->second.size()) + "\r\n\r\n" + file->second;
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
  }
  send_all_bytes(fd, reply);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Starts the server once; returns its port.
int server_port() {
  static const int port = listen_on_loopback(answer);
  return port;
}

}  // namespace
}  // namespace tarvik

std::string fuzz_last_outcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  static const bool ready = [] {
    // The object cache lives in this process's scratch directory, in memory where there is one.
    const std::filesystem::path memory = "/dev/shm";
    const std::filesystem::path base = std::filesystem::is_directory(memory) ? memory : fuzz_scratch_dir();
    const std::filesystem::path temp = base / ("tarvik-fuzz-fetch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    static const std::string removed = temp.string();
    std::atexit([] { std::filesystem::remove_all(removed); });
    set_workers(2);
    return true;
  }();
  (void)ready;
  static uint64_t run = 0;
  FuzzInput input(data, size);
  const uint8_t mode = input.byte();
  {
    Answers& shared = answers();
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.raw = mode % 2 == 0;
    shared.files.clear();
    if (shared.raw) {
      shared.raw_answer = std::string(input.rest());
    } else {
      for (int entry = 0; entry < 64; ++entry) {
        const std::string_view name = input.piece(64);
        if (name.empty()) break;
        shared.files.emplace("t/" + std::string(name), std::string(input.piece()));
      }
    }
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(server_port()) + "/" + std::to_string(++run);
  if (mode % 2 == 0) {
    Result<std::string> fetched = fetch_object(base + "/object");
    if (fetched) {
      Result<MappedFile> mapped = map_local_file(*fetched);
      if (mapped) unmap_file(*mapped);
    }
    fuzz_last_outcome = fetched ? "fetched" : outcome_of(fetched.error());
  } else {
    Result<CellRef> table = read_native(base + "/t");
    fuzz_last_outcome = outcome_of(table, "accepted");
  }
  std::error_code ignored;
  std::filesystem::remove_all(object_cache_dir(), ignored);
  return 0;
}
