/*
 * Opens TCP connections and runs the client side of the worker exchange over them. connect_tcp
 * yields a blocking Socket with its time limits set, and connect_worker adds the handshake; the
 * resulting descriptor is what exchange_worker_frames expects. Data then passes through two
 * readers: small frames are read whole by read_frame and parsed with a BodyCursor, while column
 * frames go through a FrameReader that puts the image straight into a mapping. Both share
 * decode_varint, and their bytes come from receive_exact. Frames must be consumed to their last
 * byte and in order, because the next length prefix follows directly on the stream.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "budget.h"
#include "io/native.h"
#include "kernels/table.h"
#include "utf8.h"

namespace tarvik {

namespace {

// Errors of the connection layer. MSG_LOOKUP ends in a space because the resolver's own text is
// appended to it.
constexpr const char* MSG_NO_ADDRESSES = "could not resolve to any addresses";
constexpr const char* MSG_BAD_ADDRESS = "invalid socket address";
constexpr const char* MSG_BAD_PORT = "invalid port value";
constexpr const char* MSG_LOOKUP = "failed to lookup address information: ";
constexpr const char* MSG_FILL = "failed to fill whole buffer";
constexpr const char* MSG_WRITE_ZERO = "failed to write whole buffer";

constexpr const char* MSG_FRAME_TOO_LARGE = "frame too large";
constexpr const char* MSG_TRUNCATED_BODY = "truncated body";
constexpr const char* MSG_TRUNCATED_FRAME = "truncated frame";
constexpr const char* MSG_VARINT_OVERFLOW = "varint overflow";
constexpr const char* MSG_BAD_UTF8 = "bad utf-8";
constexpr const char* MSG_PROTOCOL_MISMATCH = "protocol mismatch";
constexpr const char* MSG_VERSION_MISMATCH = "engine version mismatch";
constexpr const char* MSG_WORKER = "worker: ";
constexpr const char* MSG_UNEXPECTED_FRAME = "unexpected frame";
constexpr const char* MSG_COLUMN_ORDER = "column order mismatch";
constexpr const char* MSG_BAD_KIND = "bad column kind";
constexpr const char* MSG_IMAGE_LENGTH = "column image length disagrees with frame";
constexpr const char* MSG_MISSING_DONE = "missing done frame";
constexpr const char* MSG_EMPTY_IMAGE = "empty column image";
constexpr const char* MSG_IMAGE_TOO_LARGE = "column image larger than memory";
constexpr const char* MSG_WORKER_STALLED = "worker stalled inside a frame";

EngineError io_message(IoErrorKind kind, std::string message) { return EngineError::io(IoError(kind, std::move(message))); }
// Protocol failures have no kind of their own: they are io errors of kind Other, told apart by
// their text.
EngineError protocol_error(std::string message) { return io_message(IoErrorKind::Other, std::move(message)); }

// Must run directly after the failed call, since it reads errno. On a blocking socket EAGAIN means
// that SO_RCVTIMEO or SO_SNDTIMEO ran out, so it becomes a timeout with the caller's text instead
// of the system's message.
EngineError transfer_error(std::string_view timed_out) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return io_message(IoErrorKind::TimedOut, std::string(timed_out));
  return EngineError::io(IoError::last_os_error());
}

// The empty test is needed because all_of is true for an empty range.
bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Five digits at most, so strtoul cannot overflow, and the range test then refuses 65536 to 99999.
// Leading zeros pass ("00080" is 80), while signs and spaces, which strtoul alone would accept,
// are stopped by is_decimal.
std::optional<uint16_t> port_of(std::string_view text) {
  if (!is_decimal(text) || text.size() > 5) return std::nullopt;
  const unsigned long port = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// A numeric "a.b.c.d:port" or "[v6]:port" address, if the text is one.
std::optional<sockaddr_storage> numeric_address(std::string_view text, socklen_t& length) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:80" gives
  // the host "[::1]" and port 80. An unbracketed "::1:80" gives the host "::1", which fails as
  // IPv4 and is left to the name lookup.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const std::optional<uint16_t> port = port_of(text.substr(colon + 1));
  // A bad port gives nothing here, not an error; connect_tcp parses the text again and reports it.
  if (!port) return std::nullopt;
  sockaddr_storage storage{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // Strips the brackets, which inet_pton does not accept. The length is written only on success,
    // so it has meaning only together with a returned address.
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    length = sizeof(sockaddr_in6);
    return storage;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  length = sizeof(sockaddr_in);
  return storage;
}

// Connects within the time limit, then sets the send and receive limits and TCP_NODELAY (whose
// failure is ignored).
Result<Socket> connect_with_timeout(const sockaddr* address, socklen_t length, const ConnectionLimits& limits) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can apply
  // the limit. Each early return closes the descriptor through the Socket destructor.
  Socket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return EngineError::io(IoError::last_os_error());
  if (::connect(socket.fd(), address, length) != 0) {
    if (errno != EINPROGRESS) return EngineError::io(IoError::last_os_error());
    pollfd waiting{socket.fd(), POLLOUT, 0};
    int ready;
    do ready = ::poll(&waiting, 1, limits.connect_ms);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return EngineError::io(IoError::last_os_error());
    if (ready == 0) return io_message(IoErrorKind::TimedOut, std::string(limits.timed_out));
    // POLLOUT is reported for a refused connection as well as for an established one; SO_ERROR
    // tells which it was.
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) {
      return EngineError::io(IoError::last_os_error());
    }
    if (error != 0) return EngineError::io(IoError::from_os_error(error));
  }
  // Back to blocking mode: send_all and receive_exact take EAGAIN for an expired limit, so on a
  // non-blocking socket a mere lack of data would look like a timeout.
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK);
  if (limits.io_ms > 0) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The limit
    // covers one send or receive call, not a whole transfer, so a slow peer that keeps moving
    // bytes does not run into it.
    timeval limit{limits.io_ms / 1000, (limits.io_ms % 1000) * 1000};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  const int one = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

// Unsigned LEB128 of at most ten bytes, the tenth giving only bit 63; `next` yields the bytes.
template <class Next>
Result<uint64_t> decode_varint(Next next) {
  // The low seven bits of each byte are data, lowest group first, and the top bit says that more
  // follow. The bytes AC 02 give 0x2C, then 2 << 7, so 44 + 256 = 300.
  uint64_t value = 0;
  for (unsigned index = 0; index < 10; ++index) {
    Result<uint8_t> byte = next();
    if (!byte) return std::move(byte).error();
    // Nine bytes have filled bits 0 to 62, so one bit is left, and the tenth byte's bits 1 to 6
    // are dropped. If it asks for yet another byte, that byte is fetched before the overflow is
    // reported, so input that ends here gives the truncation error of next instead.
    if (index == 9) {
      value |= static_cast<uint64_t>(*byte & 1) << 63;
      if ((*byte & 0x80) == 0) return value;
      Result<uint8_t> further = next();
      if (!further) return std::move(further).error();
      return protocol_error(MSG_VARINT_OVERFLOW);
    }
    value |= static_cast<uint64_t>(*byte & 0x7f) << (7 * index);
    if ((*byte & 0x80) == 0) return value;
  }
  return value;
}

// Least significant byte first, the order load_u32 reads back: 300 is written as 2C 01 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Body layout: magic, protocol version byte, version length, version text. With the present
// constants that is 4 + 2 + 5 = 11 bytes after the length prefix. The version length is one plain
// byte, which check_worker_handshake reads as a varint; the two agree only below 128.
std::vector<uint8_t> handshake_frame() {
  std::vector<uint8_t> frame;
  put_u32(frame, static_cast<uint32_t>(WORKER_MAGIC.size() + 2 + ENGINE_VERSION.size()));
  frame.insert(frame.end(), WORKER_MAGIC.begin(), WORKER_MAGIC.end());
  frame.push_back(PROTOCOL_VERSION);
  frame.push_back(static_cast<uint8_t>(ENGINE_VERSION.size()));
  frame.insert(frame.end(), ENGINE_VERSION.begin(), ENGINE_VERSION.end());
  return frame;
}

// Sends a frame: the 4-byte length, then the body.
Result<void> send_frame(int fd, std::span<const uint8_t> body) {
  // The prefix has 32 bits, so a larger body would be sent with a wrapped length and the stream
  // would lose its frame boundaries.
  if (body.size() > UINT32_MAX) return protocol_error(MSG_FRAME_TOO_LARGE);
  std::vector<uint8_t> length;
  put_u32(length, static_cast<uint32_t>(body.size()));
  Result<void> sent = send_all(fd, length, MSG_WORKER_STALLED);
  if (!sent) return sent;
  return send_all(fd, body, MSG_WORKER_STALLED);
}

// The bytes are widened before shifting: a uint8_t promotes to int, and a value of 0x80 or more
// shifted left by 24 does not fit a signed int.
uint32_t load_u32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Applies no cap. read_frame checks the length against its own cap, and column frames are bounded
// field by field as they are parsed.
Result<uint32_t> receive_frame_length(int fd) {
  uint8_t length[4];
  Result<void> got = receive_exact(fd, length, 4, MSG_WORKER_STALLED);
  if (!got) return std::move(got).error();
  return load_u32(length);
}

// Waits until a frame begins to arrive, looking at the cancel byte every poll interval; on the
// first sight of a set byte `on_cancel` runs once.
template <class OnCancel>
Result<void> wait_for_frame(int fd, QueryContext* context, bool& cancel_sent, OnCancel on_cancel) {
  while (true) {
    // The flag belongs to the caller and outlives this call, so waiting for several frames in turn
    // still sends one cancel at most.
    if (context != nullptr && context->cancelled() && !cancel_sent) {
      on_cancel();
      cancel_sent = true;
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, worker_limits().poll_ms);
    // A hangup or socket error also makes poll return a positive count; the read that follows
    // turns it into an error. A timeout of 0 ready descriptors just loops to look at the cancel
    // byte again.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return EngineError::io(IoError::last_os_error());
  }
}

// Ends both directions but leaves the descriptor open. Closing it here would let the system reuse
// the number while the owning Socket still holds it.
void shut_down(int fd) { ::shutdown(fd, SHUT_RDWR); }

// An anonymous mapping for one column image, registered with the mapping registry.
Result<uint8_t*> map_image_buffer(uint64_t length) {
  // mmap refuses a length of zero, so an empty image gets its own message first.
  if (length == 0) return EngineError::format(MSG_EMPTY_IMAGE);
  if (length > detect_memory_limit()) return protocol_error(MSG_IMAGE_TOO_LARGE);
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return EngineError::io(IoError::last_os_error());
  // The caller holds the reference made here and must give it up with release_mapping, on failure
  // as well as on success.
  register_mapping(address, length);
  return static_cast<uint8_t*>(address);
}

// The rest of a column frame after its type byte, checked against the header's name: the column
// whose cells point into the image's mapping.
Result<CellRef> read_column_frame(FrameReader& reader, const std::string& expected_name) {
  Result<std::string> name = reader.read_string();
  if (!name) return std::move(name).error();
  // Columns are matched by position, so a name that differs from the header's means that the two
  // sides disagree about the order.
  if (*name != expected_name) return protocol_error(MSG_COLUMN_ORDER);
  Result<uint8_t> kind = reader.next_byte();
  if (!kind) return std::move(kind).error();
  // The raw byte is validated before it is converted, and then narrowed to the kinds a column may
  // have.
  if (!is_valid_kind(*kind) || !is_column_kind(kind_from_byte(*kind))) return protocol_error(MSG_BAD_KIND);
  Result<uint64_t> rows = reader.read_varint();
  if (!rows) return std::move(rows).error();
  Result<uint64_t> record_count = reader.read_varint();
  if (!record_count) return std::move(record_count).error();
  // Each pair takes at least two bytes of the frame.
  if (*record_count > reader.left() / 2) return protocol_error(MSG_TRUNCATED_FRAME);
  std::vector<BlockRef> records;
  // The count is bounded by now, so the reservation stays in proportion to the frame: with 10
  // bytes left, a count of 6 has already been refused.
  records.reserve(*record_count);
  for (uint64_t index = 0; index < *record_count; ++index) {
    Result<uint64_t> offset = reader.read_varint();
    if (!offset) return std::move(offset).error();
    Result<uint64_t> lanes = reader.read_varint();
    if (!lanes) return std::move(lanes).error();
    records.push_back(BlockRef{*offset, *lanes});
  }
  Result<uint64_t> image_length = reader.read_varint();
  if (!image_length) return std::move(image_length).error();
  // The image has to take up exactly the rest of the frame. With fewer bytes announced, the
  // surplus would be read as the next frame's length.
  if (*image_length != reader.left()) return protocol_error(MSG_IMAGE_LENGTH);
  Result<uint8_t*> image = map_image_buffer(*image_length);
  if (!image) return std::move(image).error();
  // The fallible steps run inside a lambda so that all their returns meet at the one
  // release_mapping below; a plain early return would leak the mapping. The records are decoded
  // only after the image is filled and its header has passed.
  Result<CellRef> column = [&]() -> Result<CellRef> {
    Result<void> filled = reader.read_into(*image, *image_length);
    if (!filled) return std::move(filled).error();
    Result<void> header = check_column_file_header({*image, static_cast<size_t>(*image_length)});
    if (!header) return std::move(header).error();
    const ColumnFileView view{*image, *image_length, static_cast<Kind>(*kind)};
    return decode_column_records(view, records, static_cast<Kind>(*kind), *rows, nullptr);
  }();
  // From here the mapping lives as long as some cell points into it.
  release_mapping(*image);
  return column;
}

}  // namespace

// --- Connections ----------------------------------------------------------------------------------

Socket::~Socket() {
  // A moved-from Socket holds -1, so a descriptor is closed once, by its last holder.
  if (fd_ >= 0) ::close(fd_);
}

Result<Socket> connect_tcp(std::string_view address, const ConnectionLimits& limits) {
  socklen_t length = 0;
  // Numeric addresses skip the resolver, whose lookup is not covered by connect_ms.
  if (std::optional<sockaddr_storage> numeric = numeric_address(address, length)) {
    return connect_with_timeout(reinterpret_cast<const sockaddr*>(&*numeric), length, limits);
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return io_message(IoErrorKind::InvalidInput, MSG_BAD_ADDRESS);
  const std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (!port_of(port)) return io_message(IoErrorKind::InvalidInput, MSG_BAD_PORT);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) return io_message(IoErrorKind::Other, std::string(MSG_LOOKUP) + gai_strerror(status));
  std::optional<EngineError> last;
  // The connect limit applies to each address afresh, so a host with three silent addresses can
  // take three times connect_ms. The list is freed on both ways out of the loop.
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Result<Socket> socket = connect_with_timeout(entry->ai_addr, entry->ai_addrlen, limits);
    if (socket) {
      ::freeaddrinfo(found);
      return socket;
    }
    last = std::move(socket).error();
  }
  ::freeaddrinfo(found);
  if (last) return std::move(*last);
  return io_message(IoErrorKind::InvalidInput, MSG_NO_ADDRESSES);
}

Result<void> send_all(int fd, std::span<const uint8_t> bytes, std::string_view timed_out) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the span shrinks by what was taken until it is
    // empty. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would
    // end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return transfer_error(timed_out);
    }
    if (sent == 0) return io_message(IoErrorKind::WriteZero, MSG_WRITE_ZERO);
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  return {};
}

Result<void> receive_exact(int fd, uint8_t* into, uint64_t count, std::string_view timed_out) {
  while (count > 0) {
    // One call asks for at most SSIZE_MAX bytes, because recv reports its count as a ssize_t. A
    // count of zero never reaches the socket. On failure, the start of the buffer may already be
    // overwritten.
    const ssize_t got = ::recv(fd, into, static_cast<size_t>(std::min<uint64_t>(count, SSIZE_MAX)), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return transfer_error(timed_out);
    }
    if (got == 0) return io_message(IoErrorKind::UnexpectedEof, MSG_FILL);
    into += got;
    count -= static_cast<uint64_t>(got);
  }
  return {};
}

// --- Worker protocol ------------------------------------------------------------------------------

WorkerLimits& worker_limits() {
  // One instance serves the whole process and is handed out by mutable reference, so a changed
  // value is seen by whoever reads it next. An exchange copies control_frame_bytes once at its
  // start but rereads poll_ms on every wait.
  static WorkerLimits limits;
  return limits;
}

Result<void> check_worker_handshake(std::span<const uint8_t> body) {
  // The length tests precede the reads they cover: first the magic, then the version byte at index
  // 4, with the version string from index 5 on. A wrong magic is therefore reported even if
  // nothing follows it.
  if (body.size() < WORKER_MAGIC.size()) return protocol_error(MSG_TRUNCATED_BODY);
  if (std::memcmp(body.data(), WORKER_MAGIC.data(), WORKER_MAGIC.size()) != 0) {
    return protocol_error(MSG_PROTOCOL_MISMATCH);
  }
  if (body.size() == WORKER_MAGIC.size()) return protocol_error(MSG_TRUNCATED_BODY);
  if (body[WORKER_MAGIC.size()] != PROTOCOL_VERSION) return protocol_error(MSG_PROTOCOL_MISMATCH);
  BodyCursor cursor{body, WORKER_MAGIC.size() + 1};
  Result<std::string> version = read_body_string(cursor);
  if (!version) return std::move(version).error();
  if (*version != ENGINE_VERSION) return protocol_error(MSG_VERSION_MISMATCH);
  return {};
}

Result<Socket> connect_worker(std::string_view address) {
  const WorkerLimits& limits = worker_limits();
  // The stall limit becomes the socket's send and receive limit, so it stays in force for later
  // exchanges on this connection.
  Result<Socket> socket = connect_tcp(address, ConnectionLimits{limits.connect_ms, limits.stall_ms, MSG_WORKER_STALLED});
  if (!socket) return std::move(socket).error();
  const std::vector<uint8_t> hello = handshake_frame();
  Result<void> sent = send_all(socket->fd(), hello, MSG_WORKER_STALLED);
  if (!sent) return std::move(sent).error();
  // The reply must come within the handshake limit, however the worker trickles it.
  pollfd waiting{socket->fd(), POLLIN, 0};
  int ready;
  do ready = ::poll(&waiting, 1, limits.handshake_ms);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) return io_message(IoErrorKind::TimedOut, MSG_WORKER_STALLED);
  // The small cap, 64 bytes by default, is checked before the body is allocated; a matching reply
  // has 11 bytes.
  Result<std::vector<uint8_t>> reply = read_frame(socket->fd(), limits.handshake_bytes);
  if (!reply) return std::move(reply).error();
  Result<void> checked = check_worker_handshake(*reply);
  if (!checked) return std::move(checked).error();
  return socket;
}

Result<uint64_t> read_body_varint(BodyCursor& cursor) {
  return decode_varint([&]() -> Result<uint8_t> {
    // Keeps position at or below the body's size, which left() relies on: its unsigned subtraction
    // would otherwise wrap to a huge number.
    if (cursor.position >= cursor.body.size()) return protocol_error(MSG_TRUNCATED_BODY);
    return cursor.body[cursor.position++];
  });
}

Result<std::string> read_body_string(BodyCursor& cursor) {
  Result<uint64_t> length = read_body_varint(cursor);
  if (!length) return std::move(length).error();
  // Compares with what is left rather than adding the length to position, a sum that a length near
  // 2^64 would wrap.
  if (*length > cursor.left()) return protocol_error(MSG_TRUNCATED_BODY);
  std::string text(reinterpret_cast<const char*>(cursor.body.data() + cursor.position), *length);
  cursor.position += *length;
  if (!is_valid_utf8(text)) return protocol_error(MSG_BAD_UTF8);
  return text;
}

Result<std::vector<uint8_t>> read_frame(int fd, uint64_t cap) {
  Result<uint32_t> length = receive_frame_length(fd);
  if (!length) return std::move(length).error();
  // Checked before the allocation, so a length prefix alone cannot claim more memory than the cap.
  if (*length > cap) return protocol_error(MSG_FRAME_TOO_LARGE);
  std::vector<uint8_t> body(*length);
  Result<void> got = receive_exact(fd, body.data(), body.size(), MSG_WORKER_STALLED);
  if (!got) return std::move(got).error();
  return body;
}

Result<uint8_t> FrameReader::next_byte() {
  // The buffer is refilled only once it is used up, and position_ never passes filled_. remaining_
  // counts the bytes still on the socket, so a 100000-byte frame is fetched as 65536 and then
  // 34464 bytes, and nothing of the next frame is taken.
  if (position_ < filled_) return buffer_[position_++];
  if (remaining_ == 0) return protocol_error(MSG_TRUNCATED_FRAME);
  const uint64_t take = std::min(remaining_, FRAME_READ_CHUNK);
  buffer_.resize(take);
  Result<void> got = receive_exact(fd_, buffer_.data(), take, MSG_WORKER_STALLED);
  if (!got) return std::move(got).error();
  remaining_ -= take;
  filled_ = take;
  // The first byte of the new chunk is handed out right here, so parsing goes on at the second.
  position_ = 1;
  return buffer_[0];
}

Result<uint64_t> FrameReader::read_varint() {
  return decode_varint([&] { return next_byte(); });
}

Result<void> FrameReader::read_into(uint8_t* into, uint64_t count) {
  // This bound also keeps rest within remaining_, so the subtraction at the end cannot wrap.
  if (count > left()) return protocol_error(MSG_TRUNCATED_FRAME);
  // Takes buffered bytes first and receives the rest directly into the target. With 100 bytes
  // buffered and 1000 wanted, 100 are copied, 900 come from the socket, and the buffer is left
  // used up.
  const uint64_t buffered = std::min(count, filled_ - position_);
  std::memcpy(into, buffer_.data() + position_, buffered);
  position_ += buffered;
  const uint64_t rest = count - buffered;
  if (rest == 0) return {};
  Result<void> got = receive_exact(fd_, into + buffered, rest, MSG_WORKER_STALLED);
  if (!got) return got;
  remaining_ -= rest;
  return {};
}

Result<std::string> FrameReader::read_string() {
  Result<uint64_t> length = read_varint();
  if (!length) return std::move(length).error();
  // Checked before the string is sized, so the allocation is bounded by the frame.
  if (*length > left()) return protocol_error(MSG_TRUNCATED_FRAME);
  std::string text(*length, '\0');
  Result<void> got = read_into(reinterpret_cast<uint8_t*>(text.data()), *length);
  if (!got) return std::move(got).error();
  if (!is_valid_utf8(text)) return protocol_error(MSG_BAD_UTF8);
  return text;
}

Result<CellRef> exchange_worker_frames(int fd, std::span<const uint8_t> plan_bytes, QueryContext* context,
                                       void* progress_state, ProgressCallback on_progress) {
  // Nothing has been sent yet, so the connection is left as it was.
  if (context != nullptr && context->cancelled()) return EngineError::cancelled();
  // Equality is refused too, because the type byte adds one to the body's size.
  if (plan_bytes.size() >= UINT32_MAX) return protocol_error(MSG_FRAME_TOO_LARGE);
  std::vector<uint8_t> request;
  request.reserve(plan_bytes.size() + 1);
  request.push_back(static_cast<uint8_t>(FrameType::Request));
  request.insert(request.end(), plan_bytes.begin(), plan_bytes.end());
  Result<void> sent = send_frame(fd, request);
  if (!sent) return std::move(sent).error();
  // Frees the copy of the plan before a wait that may last as long as the query.
  request = {};

  const uint64_t control_cap = worker_limits().control_frame_bytes;
  bool cancel_sent = false;
  std::vector<uint8_t> frame;
  while (true) {
    Result<void> waited = wait_for_frame(fd, context, cancel_sent, [&] {
      // A failed send is ignored; a broken connection shows up in the read that follows.
      const uint8_t cancel = static_cast<uint8_t>(FrameType::Cancel);
      (void)send_frame(fd, std::span<const uint8_t>(&cancel, 1));
    });
    if (!waited) return std::move(waited).error();
    Result<std::vector<uint8_t>> read = read_frame(fd, control_cap);
    if (!read) return std::move(read).error();
    frame = std::move(read).value();
    const bool progress = !frame.empty() && frame[0] == static_cast<uint8_t>(FrameType::Progress);
    // After a cancel, progress frames already on their way are still read and reported, and the
    // first other frame of whatever type ends the exchange as cancelled. The socket is shut down
    // because column frames may still follow, which a later exchange would take for its own.
    if (cancel_sent && !progress) {
      shut_down(fd);
      return EngineError::cancelled();
    }
    if (frame.empty()) return protocol_error(MSG_TRUNCATED_BODY);
    if (!progress) break;
    BodyCursor cursor{frame, 1};
    // All five values must be present, though only the last three go to the callback.
    uint64_t values[5];
    for (uint64_t& value : values) {
      Result<uint64_t> read_value = read_body_varint(cursor);
      if (!read_value) return std::move(read_value).error();
      value = *read_value;
    }
    if (on_progress != nullptr) on_progress(progress_state, values[2], values[3], values[4]);
  }

  BodyCursor cursor{frame, 1};
  // From here the frame is neither empty nor a progress frame. A worker's error arrives in place
  // of the header and is passed on with the "worker: " prefix.
  if (frame[0] == static_cast<uint8_t>(FrameType::Error)) {
    Result<std::string> message = read_body_string(cursor);
    if (!message) return std::move(message).error();
    return protocol_error(MSG_WORKER + *message);
  }
  if (frame[0] != static_cast<uint8_t>(FrameType::Header)) return protocol_error(MSG_UNEXPECTED_FRAME);
  Result<uint64_t> count = read_body_varint(cursor);
  if (!count) return std::move(count).error();
  // Each name takes at least one byte of the frame.
  if (*count > cursor.left()) return protocol_error(MSG_TRUNCATED_BODY);
  std::vector<std::string> names;
  names.reserve(*count);
  for (uint64_t index = 0; index < *count; ++index) {
    Result<std::string> name = read_body_string(cursor);
    if (!name) return std::move(name).error();
    names.push_back(std::move(name).value());
  }
  frame = {};

  std::vector<CellRef> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    // Between columns no cancel frame is sent: the connection is shut down at once. Inside a
    // column frame the cancel byte is not looked at.
    if (context != nullptr && context->cancelled()) {
      shut_down(fd);
      return EngineError::cancelled();
    }
    Result<uint32_t> length = receive_frame_length(fd);
    if (!length) return std::move(length).error();
    // A column frame may exceed control_cap, so it is never read whole into a vector; its image is
    // limited by the memory check in map_image_buffer. Each frame gets a fresh reader, since the
    // buffer must not carry over.
    FrameReader reader(fd, *length);
    Result<uint8_t> type = reader.next_byte();
    if (!type) return std::move(type).error();
    if (*type == static_cast<uint8_t>(FrameType::Error)) {
      Result<std::string> message = reader.read_string();
      if (!message) return std::move(message).error();
      return protocol_error(MSG_WORKER + *message);
    }
    if (*type != static_cast<uint8_t>(FrameType::Column)) return protocol_error(MSG_UNEXPECTED_FRAME);
    Result<CellRef> column = read_column_frame(reader, name);
    if (!column) return std::move(column).error();
    columns.push_back(std::move(column).value());
  }

  // Reading the done frame also leaves the stream at a frame boundary, ready for another exchange.
  Result<std::vector<uint8_t>> done = read_frame(fd, control_cap);
  if (!done) return std::move(done).error();
  if (done->empty() || (*done)[0] != static_cast<uint8_t>(FrameType::Done)) return protocol_error(MSG_MISSING_DONE);

  // The views point into names, which has to stay unchanged until the table is built.
  std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  if (!table) return EngineError(table.error());
  return std::move(table).value();
}

}  // namespace tarvik
