// Fuzz target of the worker client: the input bytes are what a worker sends after the handshake
// (progress, header, column and done frames, with column images), fed through one end of a socket
// pair to the exchange on the other. The exchange must end with a table or an error, never with a
// fault, and a table it accepts must be readable whole. The first input byte picks a recorded
// exchange of the test worker to mutate, or takes the bytes as they are.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder.h"
#include "flatten.h"
#include "fuzz_common.h"
#include "fuzz_net.h"
#include "kernels/table.h"
#include "net.h"

namespace tarvik {
namespace {

// What the test worker sends for a one-column Int result of `rows` rows, after a progress frame.
std::vector<uint8_t> recorded_exchange(uint64_t rows) {
  IntBuilder builder = new_int_builder(Kind::Int, rows);
  for (uint64_t row = 0; row < rows; ++row) push_int(builder, static_cast<int64_t>(row * 3));
  CellRef column = std::move(builder).build();
  std::vector<uint8_t> out;
  put_frame(out, {4, 0, 1, 0, 1, 0});
  put_frame(out, {1, 1, 1, 'a'});
  put_frame(out, column_frame("a", column.get()));
  put_frame(out, {3});
  return out;
}

}  // namespace
}  // namespace tarvik

std::string fuzz_last_outcome;

// Seeds: each recorded exchange by its choice byte, and the short one's bytes whole behind the
// choice that takes the input as it is.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarvik;
  std::vector<uint8_t> whole = {0xFF};
  const std::vector<uint8_t> exchange = recorded_exchange(5);
  whole.insert(whole.end(), exchange.begin(), exchange.end());
  write_fuzz_seeds({{"recorded-0", {0}}, {"recorded-1", {1}}, {"bytes-0", whole}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  static const std::vector<std::vector<uint8_t>> samples = {recorded_exchange(5), recorded_exchange(3000)};
  static bool limited = [] {
    worker_limits().stall_ms = 100;
    worker_limits().poll_ms = 1;
    return true;
  }();
  (void)limited;
  if (size == 0) return 0;
  std::vector<uint8_t> bytes;
  size_t at = 1;
  if (data[0] < 16 * samples.size()) {
    bytes = samples[data[0] % samples.size()];
    for (; at + 3 <= size; at += 3) {
      const size_t position = (data[at + 1] * 251u + data[at]) % (bytes.size() + 1);
      switch (data[at] % 4) {
        case 0:
        case 1:
          if (position < bytes.size()) bytes[position] = data[at + 2];
          break;
        case 2: bytes.insert(bytes.begin() + static_cast<long>(position), data[at + 2]); break;
        default: bytes.resize(position); break;
      }
    }
  } else {
    bytes.assign(data + 1, data + size);
  }
  // The peer's bytes wait in the socket; what the client sends goes to a buffer no one reads.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  int buffer = 1 << 22;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const uint8_t* cursor = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t sent = ::send(pair[1], cursor, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) break;
    cursor += sent;
    left -= static_cast<size_t>(sent);
  }
  ::shutdown(pair[1], SHUT_WR);
  const uint8_t plan[] = {'V', 'X', '3', 'P', 1};
  Result<CellRef> table = exchange_worker_frames(pair[0], plan, nullptr, nullptr, nullptr);
  ::close(pair[0]);
  ::close(pair[1]);
  if (!table) {
    fuzz_last_outcome = table.error().to_string();
    return 0;
  }
  for (const CellRef& column : table_columns_range(table->get(), 0, table_column_count(table->get()))) {
    if (column->kind == Kind::Int) (void)flatten_vector_ints(column.get());
  }
  fuzz_last_outcome = "accepted";
  return 0;
}
