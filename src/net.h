// TCP connections and the worker protocol. The connection layer (address resolution, connect with a
// time limit, whole sends and receives) serves the object fetch and the worker client alike. The
// worker client speaks the protocol of the separate worker processes: a handshake, then exchanges
// of a serialized plan for progress frames, a header, one column frame per result column and a
// done frame. collect_on runs one exchange per connection.
//
// Workers are trusted peers: there is no authentication and no encryption, so a worker sees the
// plan (with its file paths) and supplies the result. Everything a worker sends is still treated
// as hostile bytes: frame lengths are capped, counts are bounded by the bytes that carry them,
// column images pass the column-record validator, and a peer that stalls inside a frame is an
// error after a time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// --- Connections ----------------------------------------------------------------------------------

// An owned socket descriptor, closed when dropped.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// Time limits of one connection: connecting, and each send or receive once it has begun (0: none),
// with the text of the io error a limit that runs out gives.
struct ConnectionLimits {
  int connect_ms = 10'000;
  int io_ms = 0;
  std::string_view timed_out = "connection timed out";
};

// Connects to "HOST:PORT": a numeric IPv4 address or a bracketed IPv6 address is used as it is;
// otherwise the text is split at its last colon ("invalid socket address" without one, "invalid
// port value" for a port that is not 0 to 65535) and the host resolved, each address tried in
// turn (the last failure reported; "could not resolve to any addresses" when there is none).
// TCP_NODELAY is set.
Result<Socket> connect_tcp(std::string_view address, const ConnectionLimits& limits);

// Sends every byte (MSG_NOSIGNAL, interrupted calls repeated; a call that sends nothing is
// "failed to write whole buffer"). A send time limit that runs out is the io error `timed_out`.
Result<void> send_all(int fd, std::span<const uint8_t> bytes, std::string_view timed_out);
// Receives exactly `count` bytes; the end of the stream first is "failed to fill whole buffer".
Result<void> receive_exact(int fd, uint8_t* into, uint64_t count, std::string_view timed_out);

// --- Worker protocol ------------------------------------------------------------------------------

inline constexpr std::string_view WORKER_MAGIC = "VX3W";
inline constexpr uint8_t PROTOCOL_VERSION = 2;
inline constexpr std::string_view ENGINE_VERSION = "0.1.0";
// Bytes a frame reader takes from the socket at a time.
inline constexpr uint64_t FRAME_READ_CHUNK = 65'536;

enum class FrameType : uint8_t {
  Request = 0,
  Header = 1,
  Column = 2,
  Done = 3,
  Progress = 4,
  Cancel = 5,
  Error = 255,
};

// The guards against a hostile or stalled worker. A handshake reply is tiny, every frame but a
// column frame is read whole and capped, a column image must fit the machine's memory, and a frame
// once begun must keep arriving. Waiting for a frame to begin has no limit (a query may run long);
// it looks at the cancel byte every poll interval. Tests shorten the limits.
struct WorkerLimits {
  uint64_t handshake_bytes = 64;
  uint64_t control_frame_bytes = 16ULL << 20;
  int connect_ms = 10'000;
  int handshake_ms = 10'000;
  int stall_ms = 60'000;
  int poll_ms = 50;
};
WorkerLimits& worker_limits();

// Connects to the worker at "HOST:PORT" and exchanges the handshake.
Result<Socket> connect_worker(std::string_view address);

// The first defect of a handshake body: "truncated body", "protocol mismatch", "varint
// overflow", "bad utf-8" or "engine version mismatch". Bytes after the version are ignored.
Result<void> check_worker_handshake(std::span<const uint8_t> body);

// A cursor over a body held in memory, failing short reads with "truncated body".
struct BodyCursor {
  std::span<const uint8_t> body;
  uint64_t position = 0;

  uint64_t left() const noexcept { return body.size() - position; }
};
Result<uint64_t> read_body_varint(BodyCursor& cursor);
Result<std::string> read_body_string(BodyCursor& cursor);

// One whole frame's body, refused with "frame too large" above `cap` bytes.
Result<std::vector<uint8_t>> read_frame(int fd, uint64_t cap);

// A frame read through a buffer of FRAME_READ_CHUNK bytes, for column and error frames, whose
// long fields go from the socket straight into their storage. It never reads past the frame.
class FrameReader {
 public:
  FrameReader(int fd, uint64_t length) : fd_(fd), remaining_(length) {}

  // Body bytes not yet parsed: buffered plus still on the socket.
  uint64_t left() const noexcept { return (filled_ - position_) + remaining_; }
  Result<uint8_t> next_byte();
  Result<uint64_t> read_varint();
  Result<std::string> read_string();
  // Fills `into` with the next `count` bytes (count <= left()).
  Result<void> read_into(uint8_t* into, uint64_t count);

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
  uint64_t filled_ = 0;
  uint64_t position_ = 0;
  uint64_t remaining_;
};

// Progress of the worker's query: blocks done, blocks total, rows out.
using ProgressCallback = void (*)(void* state, uint64_t blocks_done, uint64_t blocks_total, uint64_t rows_out);

// How many mappings the mapping registry holds (kept with the registry in alloc.cc); received
// column images are registered mappings, so tests watch it to see them released.
size_t registered_mapping_count();

// One exchange over a connected socket: the request, progress (with a cancel frame when the
// context's cancel byte is set), the header, the column frames and the done frame; the result
// table or the first failure. The socket is shut down only on cancellation and never closed.
Result<CellRef> exchange_worker_frames(int fd, std::span<const uint8_t> plan_bytes, QueryContext* context,
                                       void* progress_state, ProgressCallback on_progress);

}  // namespace tarvik
