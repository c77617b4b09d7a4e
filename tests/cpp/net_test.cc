// The worker protocol's byte readers: handshake checks, body varints and strings, and the frame
// reader's bounds, over bytes in memory and a socket pair; the worker threads of distributed
// collection when one cannot start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dist.h"
#include "net.h"
#include "pool.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::failure_of;

std::vector<uint8_t> bytes_of_text(std::string_view text) { return {text.begin(), text.end()}; }

TEST(WorkerHandshake, ChecksInOrder) {
  const std::string version = std::string("\x05", 1) + "0.1.0";
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {"VX3", "io error: truncated body"},
      {"VX3W", "io error: truncated body"},
      {"XX3W" + std::string("\x02", 1) + version, "io error: protocol mismatch"},
      {"VX3W" + std::string("\x01", 1) + version, "io error: protocol mismatch"},
      {"VX3W" + std::string("\x02\x05", 2) + "0.1.1", "io error: engine version mismatch"},
      {"VX3W" + std::string("\x02\x06", 2) + "0.1.0", "io error: truncated body"},
      {"VX3W" + std::string("\x02", 1) + version + "more", "ok"},
  };
  for (const auto& test : cases) EXPECT_EQ(failure_of(check_worker_handshake(bytes_of_text(test.body))), test.expected) << test.body;
}

TEST(WorkerVarints, TenthByteRules) {
  const auto read = [](std::vector<uint8_t> body) -> std::string {
    BodyCursor cursor{body};
    Result<uint64_t> value = read_body_varint(cursor);
    return value ? std::to_string(*value) : value.error().to_string();
  };
  std::vector<uint8_t> nine(9, 0xFF);
  const auto with = [&](std::initializer_list<uint8_t> tail) {
    std::vector<uint8_t> body = nine;
    body.insert(body.end(), tail);
    return body;
  };
  EXPECT_EQ(read(with({0x01})), std::to_string(UINT64_MAX));
  EXPECT_EQ(read(with({0x7F})), std::to_string(UINT64_MAX));
  EXPECT_EQ(read(with({0x00})), std::to_string(UINT64_MAX >> 1));
  EXPECT_EQ(read(with({0x81, 0x00})), "io error: varint overflow");
  EXPECT_EQ(read(with({0x81})), "io error: truncated body");
  EXPECT_EQ(read({0x80}), "io error: truncated body");
  EXPECT_EQ(read({0xAC, 0x02}), "300");
}

TEST(WorkerFrames, ReaderStaysInsideItsFrame) {
  FrameReader empty(-1, 0);
  EXPECT_EQ(empty.next_byte().error().to_string(), "io error: truncated frame");

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A string claiming 100 bytes in a frame of 3 fails at once, without waiting for more bytes.
  const uint8_t body[] = {100, 'a', 'b'};
  ASSERT_EQ(::write(pair[1], body, sizeof body), static_cast<ssize_t>(sizeof body));
  FrameReader reader(pair[0], sizeof body);
  EXPECT_EQ(reader.read_string().error().to_string(), "io error: truncated frame");
  ::close(pair[0]);
  ::close(pair[1]);
}

// The second thread cannot start: the call stops once the first one has ended (its connection to
// a closed port fails at once, so the join returns).
TEST(DistributedThreads, ASpawnFailureStopsAfterTheStartedThreadEnds) {
  QueryContext context;
  const std::vector<std::string> addresses = {"127.0.0.1:1", "127.0.0.1:1"};
  const std::vector<std::vector<uint8_t>> requests = {{0}};
  fail_thread_start_after(1, EAGAIN);
  const std::string message = stop_message([&] { (void)run_worker_threads(addresses, requests, context); });
  fail_thread_start_after(-1, 0);
  EXPECT_TRUE(message.starts_with("failed to spawn thread")) << message;
}

}  // namespace
}  // namespace tarvik
