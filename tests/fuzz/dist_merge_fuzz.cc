// Fuzz target of the distributed collect's merge of worker results: two workers on loopback ports
// of this process run every fragment they are sent, as the real workers do, and answer with the
// result's frames (header, one column frame per column, done), which the input then edits on
// the way out: bytes replaced, inserted, or the answer cut short. The client merges the parts it
// gets (partial aggregates of a group-by or a global aggregate, or plain row ranges) or fails with
// an error; it must never fault, and a merged table is read whole.
//
// Input: a mode byte (bits 0-1 the plan, bit 2 whether the second worker's answers are edited
// too), then edits of three bytes each (operation and position low, position high, value).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builder.h"
#include "dataset.h"
#include "fuzz_common.h"
#include "fuzz_net.h"
#include "io/native_write.h"
#include "net.h"
#include "plan/build.h"
#include "plan/builders.h"
#include "query/collect.h"
#include "runtime.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool receive_bytes(int fd, uint8_t* into, size_t length) {
  while (length > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return false;
    const ssize_t got = ::recv(fd, into, length, 0);
    if (got <= 0) return false;
    into += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool receive_frame(int fd, Bytes& body) {
  uint8_t length[4];
  if (!receive_bytes(fd, length, 4)) return false;
  const uint32_t size = length[0] | length[1] << 8 | length[2] << 16 | static_cast<uint32_t>(length[3]) << 24;
  if (size > (64u << 20)) return false;
  body.resize(size);
  return receive_bytes(fd, body.data(), size);
}

// The edits of the current input, applied to the answers of the workers it names.
struct Edits {
  std::mutex lock;
  Bytes edits;
  bool both = false;
};

Edits& current_edits() {
  static Edits shared;
  return shared;
}

void apply_edits(Bytes& answer, const Bytes& edits) {
  for (size_t at = 0; at + 3 <= edits.size(); at += 3) {
    const size_t position = (edits[at + 1] * 251u + edits[at]) % (answer.size() + 1);
    switch (edits[at] % 4) {
      case 0:
      case 1:
        if (position < answer.size()) answer[position] = edits[at + 2];
        break;
      case 2: answer.insert(answer.begin() + static_cast<long>(position), edits[at + 2]); break;
      default: answer.resize(position); break;
    }
  }
}

// The frames a worker sends for a result table, as the project's workers send them.
Bytes answer_frames(const Cell* table) {
  Bytes out;
  const std::vector<std::string> names = table_column_names(table);
  const std::vector<CellRef> columns = table_columns_range(table, 0, names.size());
  Bytes header = {1};
  put_varint(header, names.size());
  for (const std::string& name : names) put_string(header, name);
  put_frame(out, header);
  for (size_t index = 0; index < names.size(); ++index) put_frame(out, column_frame(names[index], columns[index].get()));
  put_frame(out, {3});
  return out;
}

void serve(int fd, bool first_worker) {
  Bytes frame;
  if (receive_frame(fd, frame)) {
    Bytes reply;
    Bytes handshake = {'V', 'X', '3', 'W', PROTOCOL_VERSION};
    put_string(handshake, ENGINE_VERSION);
    put_frame(reply, handshake);
    bool open = send_all_bytes(fd, as_text(reply));
    while (open && receive_frame(fd, frame) && !frame.empty() && frame[0] == 0) {
      const std::string_view plan(reinterpret_cast<const char*>(frame.data() + 1), frame.size() - 1);
      Result<CellRef> table = collect_plan(deserialize_lazy_plan(plan));
      Bytes answer;
      if (table) {
        answer = answer_frames(table->get());
      } else {
        Bytes error = {255};
        put_string(error, table.error().to_string());
        put_frame(answer, error);
      }
      bool edited = false;
      {
        Edits& edits = current_edits();
        std::lock_guard<std::mutex> hold(edits.lock);
        edited = (first_worker || edits.both) && !edits.edits.empty();
        if (edited) apply_edits(answer, edits.edits);
      }
      // A worker whose answer was edited hangs up after it: an answer cut short and then silence
      // is a worker still computing, which the client rightly waits for.
      open = send_all_bytes(fd, as_text(answer)) && !edited;
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Starts a worker on a loopback port; returns its "HOST:PORT".
std::string start_worker(bool first_worker) {
  const int port = listen_on_loopback([first_worker](int fd) { std::thread(serve, fd, first_worker).detach(); });
  return "127.0.0.1:" + std::to_string(port);
}

// A stored table of 6,000 rows the workers read by path: an Int key of 7 values, a Float and a
// Str column.
std::string stored_table() {
  const std::string path = (fuzz_scratch_dir() / "table").string();
  IntBuilder keys = new_int_builder(Kind::Int, 6000);
  FloatBuilder values = new_float_builder(6000);
  StrBuilder names = new_str_builder(6000);
  for (int row = 0; row < 6000; ++row) {
    push_int(keys, row % 7);
    values.push(row % 13 == 0 ? 0.0 : row / 16.0);
    names.push("n" + std::to_string(row % 5));
  }
  KernelResult<CellRef> table = table_from_columns(
      {"k", "v", "s"}, {std::move(keys).build(), build_float_vector(std::move(values)), build_str_vector(std::move(names))});
  if (!table || !write_native(table->get(), path).ok()) std::abort();
  return path;
}

template <class... Exprs>
ExprList expr_list(Exprs&&... exprs) {
  ExprList list;
  (list.push_back(std::forward<Exprs>(exprs)), ...);
  return list;
}

LazyPlan plan_of(uint8_t choice, const std::string& path) {
  LazyPlan scan(open_native_scan(path));
  const auto column = [](const char* name) { return Expr(Expr::Col{name}); };
  switch (choice % 4) {
    case 0:
      return build_group_by_plan(std::move(scan), expr_list(column("k")),
                                 expr_list(build_sum_expr(column("v")), build_mean_expr(column("v")),
                                           build_var_expr(column("v")), build_count_expr(column("s")),
                                           build_min_expr(column("v")), build_max_expr(column("k"))));
    case 1:
      return build_group_by_plan(std::move(scan), ExprList(),
                                 expr_list(build_sum_expr(column("k")), build_std_expr(column("v")),
                                           build_count_expr(column("v"))));
    case 2: return build_group_by_plan(std::move(scan), expr_list(column("s")), expr_list(build_mean_expr(column("k"))));
    default: return scan;
  }
}

}  // namespace
}  // namespace tarvik

std::string fuzz_last_outcome;

// Seeds: every plan with its answers as the workers give them, and with one edit to each answer.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tarvik;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  for (uint8_t plan = 0; plan < 4; ++plan) {
    seeds.emplace_back("plan-" + std::to_string(plan), std::vector<uint8_t>{plan});
    seeds.emplace_back("plan-" + std::to_string(plan) + "-edited", std::vector<uint8_t>{uint8_t(plan | 4), 0, 0, 7});
  }
  write_fuzz_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvik;
  static const std::string path = [] {
    set_workers(2);
    worker_limits().stall_ms = 2000;
    worker_limits().connect_ms = 2000;
    worker_limits().handshake_ms = 2000;
    return stored_table();
  }();
  static const std::vector<std::string> workers = {start_worker(true), start_worker(false)};
  if (size == 0) return 0;
  {
    Edits& edits = current_edits();
    std::lock_guard<std::mutex> hold(edits.lock);
    edits.both = (data[0] & 4) != 0;
    edits.edits.assign(data + 1, data + size);
  }
  QueryContext context;
  Result<CellRef> table = collect_plan_distributed(plan_of(data[0], path), workers, context);
  fuzz_last_outcome = outcome_of(table, "merged");
  return 0;
}
