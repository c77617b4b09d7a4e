#include "kernels/permute.h"

#include <algorithm>

#include "builder.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "kernels/take.h"
#include "runtime.h"

namespace tarvik {
namespace {

// Windows start at 512 KiB: 2^19 one-byte Bool values or 2^16 eight-byte values.
constexpr uint32_t BOOL_START_SHIFT = 19;
constexpr uint32_t WIDE_START_SHIFT = 16;

KernelResult<CellRef> take_in_order(const Cell* column, const BlockVector<uint64_t>& order) {
  return take_rows(column, std::span<const uint64_t>(order));
}

// The scatter of one kind: decoded values moved to their ranks, partition by partition, and handed
// to the builder window by window (Bool: the whole array at once, as its builder packs bits).
template <class Value, class Builder>
CellRef scatter_column(const BlockVector<Value>& values, const BlockVector<uint8_t>& validity,
                       const BlockVector<uint64_t>& order, const BlockVector<uint32_t>& ranks,
                       const PermuteRoute& route, Builder builder) {
  const uint64_t n = order.size();
  BlockVector<uint8_t> out_validity(n);
  for (uint64_t row = 0; row < n; ++row) {
    if (order[row] >= n) stop_index_out_of_bounds(order[row], n);
    out_validity[row] = validity[order[row]];
  }
  for (const uint32_t rank : ranks) {
    if (rank >= n) stop_index_out_of_bounds(rank, n);
  }
  constexpr bool whole_array = std::is_same_v<Value, uint8_t>;
  if (route.partitions == 1) {
    BlockVector<Value> out(n, Value{});
    for (uint64_t row = 0; row < n; ++row) out[ranks[row]] = values[row];
    builder.extend(out.data(), n, std::span<const uint8_t>(out_validity));
    return std::move(builder).build();
  }
  // Stage each row as (rank, value) in its partition's run, then place one partition at a time
  // inside a window, so that the random writes stay within 2^shift values.
  struct Record {
    uint32_t rank;
    Value value;
  };
  BlockVector<uint64_t> starts(route.partitions + 1, 0);
  for (const uint32_t rank : ranks) ++starts[(rank >> route.shift) + 1];
  for (uint64_t partition = 0; partition < route.partitions; ++partition) starts[partition + 1] += starts[partition];
  BlockVector<uint64_t> next(starts.begin(), starts.end() - 1);
  BlockVector<Record> staged(n);
  for (uint64_t row = 0; row < n; ++row) staged[next[ranks[row] >> route.shift]++] = Record{ranks[row], values[row]};
  const uint64_t window_size = uint64_t{1} << route.shift;
  BlockVector<Value> window(window_size, Value{});
  BlockVector<Value> out(whole_array ? n : 0, Value{});
  for (uint64_t partition = 0; partition < route.partitions; ++partition) {
    const uint64_t base = partition * window_size;
    const uint64_t count = std::min(window_size, n - base);
    for (uint64_t at = starts[partition]; at < starts[partition + 1]; ++at) window[staged[at].rank - base] = staged[at].value;
    if constexpr (whole_array) {
      std::copy(window.begin(), window.begin() + static_cast<ptrdiff_t>(count), out.begin() + static_cast<ptrdiff_t>(base));
    } else {
      builder.extend(window.data(), count, std::span<const uint8_t>(out_validity).subspan(base, count));
    }
  }
  if constexpr (whole_array) builder.extend(out.data(), n, std::span<const uint8_t>(out_validity));
  return std::move(builder).build();
}

}  // namespace

PermuteRoute permute_route(Kind kind, uint64_t n, std::optional<uint64_t> distinct_codes) {
  const uint64_t width = kind == Kind::Bool ? 1 : 8;
  if (n * width < PERMUTE_SCATTER_MIN_BYTES || kind == Kind::Str || kind == Kind::Table) return {};
  PermuteRoute route{true, kind == Kind::Bool ? BOOL_START_SHIFT : WIDE_START_SHIFT, 0};
  const auto partitions_at = [n](uint32_t shift) { return (n + (uint64_t{1} << shift) - 1) >> shift; };
  route.partitions = partitions_at(route.shift);
  while (route.partitions > PERMUTE_MAX_PARTITIONS) route.partitions = partitions_at(++route.shift);
  // Few distinct sort codes: the ranks arrive in long runs, and one pass over the whole buffer is
  // cheaper than staging.
  if (distinct_codes && *distinct_codes <= PERMUTE_MAX_PARTITIONS) route.partitions = 1;
  return route;
}

KernelResult<CellRef> permute_column(std::optional<uint64_t> distinct_codes, CellRef column, RowOrder order,
                                     RowRanks ranks) {
  const uint64_t n = order->size();
  if (ranks->size() != n || n >= (uint64_t{1} << 32) || n != column->lanes) return take_in_order(column.get(), *order);
  if (!is_valid_kind(static_cast<uint8_t>(column->kind))) stop("valid kind");
  const Kind kind = column->kind;
  const PermuteRoute route = permute_route(kind, n, distinct_codes);
  if (!route.scatter) return take_in_order(column.get(), *order);
  switch (kind) {
    case Kind::Bool: {
      const FlatBools flat = flatten_vector_bools(column.get());
      return scatter_column(flat.values, flat.validity, *order, *ranks, route, new_bool_builder());
    }
    case Kind::Float: {
      const FlatFloats flat = flatten_vector_floats(column.get());
      return scatter_column(flat.values, flat.validity, *order, *ranks, route, new_float_builder());
    }
    default: {  // Int, Date, Timestamp, Time
      const FlatInts flat = flatten_vector_ints(column.get());
      return scatter_column(flat.values, flat.validity, *order, *ranks, route, new_int_builder(kind));
    }
  }
}

KernelResult<BlockVector<CellRef>> permute_columns(std::span<const CellRef> columns,
                                                   std::optional<uint64_t> distinct_codes, const RowOrder& order,
                                                   const RowRanks& ranks, uint64_t workers) {
  const uint64_t cores = std::max<uint64_t>(available_cores(), 1);
  BlockVector<CellRef> items(columns.begin(), columns.end());
  // Each chunk thread hands its recycled cells back before it ends (scoped_try_map does).
  return scoped_try_map(std::move(items), std::min(workers, cores), [&](CellRef column) {
    return permute_column(distinct_codes, std::move(column), order, ranks);
  });
}

}  // namespace tarvik
