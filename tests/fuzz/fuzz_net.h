// What the network fuzz targets share: the worker protocol's frames as the project's workers
// write them, and a loopback listener whose connections a target answers itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "cell_image.h"
#include "io/native_write.h"

namespace tarvik {

inline void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

inline void put_string(std::vector<uint8_t>& out, std::string_view text) {
  put_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// A frame: the body's length (32 bits, little-endian), then the body.
inline void put_frame(std::vector<uint8_t>& out, const std::vector<uint8_t>& body) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(body.size() >> shift));
  out.insert(out.end(), body.begin(), body.end());
}

// The column frame of one result column: name, kind, lanes, the records of its image, the image.
inline std::vector<uint8_t> column_frame(std::string_view name, const Cell* column) {
  BlockVector<uint8_t> image = new_column_image();
  const BlockVector<BlockOffset> records = write_vector_blocks(column, image, image.size());
  std::vector<uint8_t> body = {2};
  put_string(body, name);
  body.push_back(static_cast<uint8_t>(column->kind));
  put_varint(body, column->lanes);
  put_varint(body, records.size());
  for (const BlockOffset& record : records) {
    put_varint(body, record.offset);
    put_varint(body, record.lanes);
  }
  put_varint(body, image.size());
  body.insert(body.end(), image.begin(), image.end());
  return body;
}

// Sends every byte, blocking; false when the peer is gone.
inline bool send_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Listens on a free loopback port, hands every accepted connection to `handle` on a thread of its
// own that lives as long as the process, and returns the port.
template <class Handle>
int listen_on_loopback(Handle handle) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  std::thread([listener, handle] {
    while (true) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) handle(fd);
    }
  }).detach();
  return static_cast<int>(ntohs(address.sin_port));
}

}  // namespace tarvik
