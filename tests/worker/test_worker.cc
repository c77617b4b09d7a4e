// The project's test worker: a small server of the worker protocol, built from the engine library,
// for the tests of collect_on. It listens on 127.0.0.1 (port 0 by default), prints the chosen port
// on standard output, and serves one connection at a time: the handshake, then requests one after
// another, each deserialized, collected and answered with a header, one column frame per result
// column and a done frame. A request whose plan fails, or whose run throws, is answered with an
// error frame, and the worker goes on serving. It exits when standard input closes (its parent has
// gone) or after an idle minute without a connection.
//
// Flags select faults, so that the tests can drive every failure of the client:
//   --error-before-header MSG   an error frame instead of the header
//   --error-at-column K         an error frame in place of column K
//   --swap-columns              the first two column frames in the opposite order
//   --bad-kind                  kind byte 4 (Table) in every column frame
//   --short-image               an image length one less than the bytes that follow
//   --zero-image                an image length of 0
//   --bad-magic / --bad-version an image whose magic / version is wrong
//   --damage-image              the first record's header overwritten with 0xFF bytes
//   --no-done                   an error frame where the done frame belongs
//   --done-extra                a done frame with trailing bytes
//   --handshake VARIANT         reply short3 | magic-only | protocol1 | version011 | extra
//   --close-after-handshake     read the request, then close the connection without answering
//   --progress N --delay MS     N progress frames MS apart before the result, watching for a cancel
//   --progress-between          a progress frame between the first two column frames
//   --huge-progress             a frame length of 0xFFFFFFFF, then nothing
//   --huge-header-count         a header claiming 2^60 names
//   --stall-mid-frame           half of a progress frame, then silence
//   --fail-request K            an error frame ("boom") instead of the result of request K (counted
//                               over all connections), then the connection dropped
//   --throw-at-request K KIND   request K (counted over all connections) throws while it runs: KIND
//                               stop (an internal stop) or alloc (an exhausted allocation)
//   --log-connections           "connection-{n}" written to the log directory for each connection
//   --log DIR                   each request's plan bytes written to DIR/request-{n}, and
//                               "cancel-{n}" when a cancel frame arrived for request n
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cell_image.h"
#include "error.h"
#include "io/native.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "query/collect.h"

namespace {

using tarvik::CellRef;

struct Faults {
  std::string error_before_header;
  long error_at_column = -1;
  bool swap_columns = false;
  bool bad_kind = false;
  bool short_image = false;
  bool zero_image = false;
  bool bad_magic = false;
  bool bad_version = false;
  bool damage_image = false;
  bool no_done = false;
  bool done_extra = false;
  std::string handshake;
  bool close_after_handshake = false;
  long progress = 0;
  long delay_ms = 0;
  bool progress_between = false;
  bool huge_progress = false;
  bool huge_header_count = false;
  bool stall_mid_frame = false;
  long fail_request = -1;
  long throw_request = -1;
  std::string throw_kind;
  bool log_connections = false;
  std::string log_dir;
};

constexpr int IDLE_LIMIT_MS = 60'000;

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void put_string(std::vector<uint8_t>& out, std::string_view text) {
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

bool send_bytes(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// The length and the body leave in one send.
bool send_frame(int fd, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> framed(4 + body.size());
  for (int index = 0; index < 4; ++index) framed[index] = static_cast<uint8_t>(body.size() >> (8 * index));
  std::copy(body.begin(), body.end(), framed.begin() + 4);
  return send_bytes(fd, framed.data(), framed.size());
}

bool receive_bytes(int fd, uint8_t* into, size_t length) {
  while (length > 0) {
    const ssize_t got = ::recv(fd, into, length, 0);
    if (got <= 0) return false;
    into += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool receive_frame(int fd, std::vector<uint8_t>& body) {
  uint8_t length[4];
  if (!receive_bytes(fd, length, 4)) return false;
  const uint32_t size = length[0] | length[1] << 8 | length[2] << 16 | static_cast<uint32_t>(length[3]) << 24;
  body.assign(size, 0);
  return receive_bytes(fd, body.data(), size);
}

std::vector<uint8_t> error_frame(std::string_view message) {
  std::vector<uint8_t> body = {255};
  put_string(body, message);
  return body;
}

std::vector<uint8_t> handshake_reply(const std::string& variant) {
  std::vector<uint8_t> body = {'V', 'X', '3', 'W'};
  if (variant == "short3") return {'V', 'X', '3'};
  if (variant == "magic-only") return body;
  body.push_back(variant == "protocol1" ? 1 : 2);
  put_string(body, variant == "version011" ? "0.1.1" : "0.1.0");
  if (variant == "extra") body.insert(body.end(), {9, 9, 9});
  return body;
}

// The column frame of one result column, with the faults that concern it.
std::vector<uint8_t> column_frame(const std::string& name, const tarvik::Cell* column, const Faults& faults) {
  tarvik::BlockVector<uint8_t> image = tarvik::new_column_image();
  const tarvik::BlockVector<tarvik::BlockOffset> records = tarvik::write_vector_blocks(column, image, image.size());
  if (faults.bad_magic) image[0] = 'X';
  if (faults.bad_version) image[8] = 3;
  if (faults.damage_image && !records.empty()) std::memset(image.data() + records[0].offset, 0xFF, 16);
  std::vector<uint8_t> body = {2};
  put_string(body, name);
  body.push_back(faults.bad_kind ? 4 : static_cast<uint8_t>(column->kind));
  put_varint(body, column->lanes);
  put_varint(body, records.size());
  for (const tarvik::BlockOffset& record : records) {
    put_varint(body, record.offset);
    put_varint(body, record.lanes);
  }
  if (faults.zero_image) {
    put_varint(body, 0);
    return body;
  }
  put_varint(body, faults.short_image ? image.size() - 1 : image.size());
  body.insert(body.end(), image.begin(), image.end());
  return body;
}

void log_file(const Faults& faults, const std::string& name, const std::vector<uint8_t>& bytes) {
  if (faults.log_dir.empty()) return;
  std::ofstream(faults.log_dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                      static_cast<std::streamsize>(bytes.size()));
}

// The progress phase: frames `delay` apart, ending early when the client's cancel frame arrives.
bool send_progress(int fd, const Faults& faults, uint64_t request) {
  for (long step = 0; step < faults.progress; ++step) {
    std::vector<uint8_t> body = {4};
    for (uint64_t value : {uint64_t{0}, uint64_t{1}, static_cast<uint64_t>(step), static_cast<uint64_t>(faults.progress),
                           static_cast<uint64_t>(step * 10)}) {
      put_varint(body, value);
    }
    if (!send_frame(fd, body)) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(faults.delay_ms)) > 0) {
      std::vector<uint8_t> cancel;
      if (!receive_frame(fd, cancel)) return false;
      log_file(faults, "cancel-" + std::to_string(request), cancel);
      send_frame(fd, error_frame("cancelled"));
      return false;
    }
  }
  return true;
}

// One request: false when the connection is to be dropped. `header_sent` tells a caller that
// catches a throw whether the client is still waiting for the header.
bool answer(int fd, const std::vector<uint8_t>& request, const Faults& faults, uint64_t number, bool& header_sent) {
  log_file(faults, "request-" + std::to_string(number), std::vector<uint8_t>(request.begin() + 1, request.end()));
  if (faults.huge_progress) {
    const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    send_bytes(fd, huge, 4);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return false;
  }
  if (faults.stall_mid_frame) {
    const uint8_t half[6] = {6, 0, 0, 0, 4, 0};
    send_bytes(fd, half, sizeof half);
    // Silent for 30 s, or until the client hangs up or the lifeline closes.
    pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    ::poll(watched, 2, 30'000);
    return false;
  }
  if (!send_progress(fd, faults, number)) return false;
  if (!faults.error_before_header.empty()) return send_frame(fd, error_frame(faults.error_before_header)) && false;
  if (static_cast<long>(number) == faults.fail_request) return send_frame(fd, error_frame("boom")) && false;

  if (static_cast<long>(number) == faults.throw_request) {
    if (faults.throw_kind == "alloc") throw std::bad_alloc();
    tarvik::stop_unreachable("a stop thrown on request");
  }
  const std::string_view plan_bytes(reinterpret_cast<const char*>(request.data() + 1), request.size() - 1);
  tarvik::Result<CellRef> table = tarvik::collect_plan(tarvik::deserialize_lazy_plan(plan_bytes));
  if (!table) return send_frame(fd, error_frame(table.error().to_string()));
  const std::vector<std::string> names = tarvik::table_column_names(table->get());
  const std::vector<CellRef> columns = tarvik::table_columns_range(table->get(), 0, names.size());

  std::vector<uint8_t> header = {1};
  if (faults.huge_header_count) {
    put_varint(header, uint64_t{1} << 60);
    return send_frame(fd, header) && false;
  }
  put_varint(header, names.size());
  for (const std::string& name : names) put_string(header, name);
  header_sent = true;
  if (!send_frame(fd, header)) return false;

  std::vector<size_t> order(names.size());
  for (size_t index = 0; index < order.size(); ++index) order[index] = index;
  if (faults.swap_columns && order.size() >= 2) std::swap(order[0], order[1]);
  for (size_t position = 0; position < order.size(); ++position) {
    if (static_cast<long>(position) == faults.error_at_column) return send_frame(fd, error_frame("boom")) && false;
    if (position == 1 && faults.progress_between) send_frame(fd, {4, 0, 0, 0, 0, 0});
    if (!send_frame(fd, column_frame(names[order[position]], columns[order[position]].get(), faults))) return false;
  }
  if (faults.no_done) return send_frame(fd, error_frame("no done")) && false;
  std::vector<uint8_t> done = {3};
  if (faults.done_extra) done.insert(done.end(), {7, 7});
  return send_frame(fd, done);
}

// One request, answered whatever it throws: a stop or an exhausted allocation while the plan runs
// becomes the error frame of this request, and the worker goes on serving. Once the header is out
// the client takes an error frame in place of a column, and the connection is dropped after it.
bool answer_guarded(int fd, const std::vector<uint8_t>& request, const Faults& faults, uint64_t number) {
  std::string failure;
  bool header_sent = false;
  try {
    return answer(fd, request, faults, number, header_sent);
  } catch (const std::bad_alloc&) {
    failure = tarvik::EngineError::memory().to_string();
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "internal error: unknown exception";
  }
  send_frame(fd, error_frame(failure));
  return !header_sent;
}

void serve(int fd, const Faults& faults, uint64_t& requests) {
  std::vector<uint8_t> frame;
  if (!receive_frame(fd, frame)) return;
  if (!send_frame(fd, handshake_reply(faults.handshake))) return;
  if (faults.close_after_handshake) {
    // The request is read first, so that closing ends the stream instead of resetting it.
    receive_frame(fd, frame);
    return;
  }
  while (receive_frame(fd, frame)) {
    if (frame.empty() || frame[0] != 0) return;
    if (!answer_guarded(fd, frame, faults, requests++)) return;
  }
}

Faults parse_flags(int argc, char** argv) {
  Faults faults;
  for (int index = 1; index < argc; ++index) {
    const std::string flag = argv[index];
    const auto value = [&]() -> std::string { return index + 1 < argc ? argv[++index] : ""; };
    if (flag == "--error-before-header") faults.error_before_header = value();
    else if (flag == "--error-at-column") faults.error_at_column = std::atol(value().c_str());
    else if (flag == "--swap-columns") faults.swap_columns = true;
    else if (flag == "--bad-kind") faults.bad_kind = true;
    else if (flag == "--short-image") faults.short_image = true;
    else if (flag == "--zero-image") faults.zero_image = true;
    else if (flag == "--bad-magic") faults.bad_magic = true;
    else if (flag == "--bad-version") faults.bad_version = true;
    else if (flag == "--damage-image") faults.damage_image = true;
    else if (flag == "--no-done") faults.no_done = true;
    else if (flag == "--done-extra") faults.done_extra = true;
    else if (flag == "--handshake") faults.handshake = value();
    else if (flag == "--close-after-handshake") faults.close_after_handshake = true;
    else if (flag == "--progress") faults.progress = std::atol(value().c_str());
    else if (flag == "--delay") faults.delay_ms = std::atol(value().c_str());
    else if (flag == "--progress-between") faults.progress_between = true;
    else if (flag == "--huge-progress") faults.huge_progress = true;
    else if (flag == "--huge-header-count") faults.huge_header_count = true;
    else if (flag == "--stall-mid-frame") faults.stall_mid_frame = true;
    else if (flag == "--fail-request") faults.fail_request = std::atol(value().c_str());
    else if (flag == "--throw-at-request") {
      faults.throw_request = std::atol(value().c_str());
      faults.throw_kind = value();
    } else if (flag == "--log-connections") faults.log_connections = true;
    else if (flag == "--log") faults.log_dir = value();
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  const Faults faults = parse_flags(argc, argv);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  uint64_t requests = 0;
  uint64_t connections = 0;
  while (true) {
    pollfd waiting[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(waiting, 2, IDLE_LIMIT_MS);
    if (ready == 0) return 0;
    if (ready < 0) continue;
    if (waiting[1].revents != 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
    }
    if ((waiting[0].revents & POLLIN) != 0) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Answers are several frames in a row: none of them waits for the acknowledgement of the last.
      const int no_delay = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
      if (faults.log_connections) log_file(faults, "connection-" + std::to_string(connections++), {});
      serve(connection, faults, requests);
      ::close(connection);
    }
  }
}
