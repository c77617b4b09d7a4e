#include "bitpack_fused.h"

namespace tarvik {

bool compare_i64(CmpOp op, int64_t a, int64_t b) {
  return with_cmp_op(op, [a, b](auto fixed) { return apply_cmp<decltype(fixed)::value>(a, b); });
}

namespace {

// Appends each batch to a lane array of type Lane, through a 32-entry staging buffer so that a
// batch lands in one copy. Adds `base` (wrapping) first; narrow lanes pass 0.
template <class Lane>
struct AppendLanes {
  BlockVector<Lane>& lanes;
  uint64_t base;
  void operator()(std::span<const uint64_t> batch) const {
    Lane staged[32];
    for (size_t k = 0; k < batch.size(); ++k) staged[k] = static_cast<Lane>(batch[k] + base);
    lanes.insert(lanes.end(), staged, staged + batch.size());
  }
};

template <class Lane>
void unpack_for_into(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t base,
                     BlockVector<Lane>& lanes) {
  unpack_bits_batched(packed, width, count, AppendLanes<Lane>{lanes, base});
}

// One byte per offset, offset OP d unsigned, staged 32 at a time.
template <CmpOp Op>
struct CompareOffsets {
  uint64_t d;
  BlockVector<uint8_t>& out;
  void operator()(std::span<const uint64_t> batch) const {
    uint8_t staged[32];
    for (size_t k = 0; k < batch.size(); ++k) staged[k] = apply_cmp<Op>(batch[k], d);
    out.insert(out.end(), staged, staged + batch.size());
  }
};

template <CmpOp Op>
void unpack_for_compare(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                        BlockVector<uint8_t>& out) {
  unpack_bits_batched(packed, width, count, CompareOffsets<Op>{d, out});
}

// The next lane of a Delta block: wrapping, as the encoder computed the steps.
inline int64_t next_running(int64_t running, int64_t min_step, uint64_t delta) {
  return static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(min_step) + delta);
}

}  // namespace

void unpack_for_into_u8(std::span<const uint8_t> packed, uint32_t width, size_t count,
                        BlockVector<uint8_t>& lanes) {
  unpack_for_into(packed, width, count, 0, lanes);
}
void unpack_for_into_u16(std::span<const uint8_t> packed, uint32_t width, size_t count,
                         BlockVector<uint16_t>& lanes) {
  unpack_for_into(packed, width, count, 0, lanes);
}
void unpack_for_into_u32(std::span<const uint8_t> packed, uint32_t width, size_t count,
                         BlockVector<uint32_t>& lanes) {
  unpack_for_into(packed, width, count, 0, lanes);
}
void unpack_for_into_u64(std::span<const uint8_t> packed, uint32_t width, size_t count, int64_t base,
                         BlockVector<int64_t>& lanes) {
  unpack_for_into(packed, width, count, static_cast<uint64_t>(base), lanes);
}

void unpack_for_compare_eq(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out) {
  unpack_for_compare<CmpOp::Eq>(packed, width, count, d, out);
}
void unpack_for_compare_ne(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out) {
  unpack_for_compare<CmpOp::Ne>(packed, width, count, d, out);
}
void unpack_for_compare_lt(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out) {
  unpack_for_compare<CmpOp::Lt>(packed, width, count, d, out);
}
void unpack_for_compare_le(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out) {
  unpack_for_compare<CmpOp::Le>(packed, width, count, d, out);
}
void unpack_for_compare_gt(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out) {
  unpack_for_compare<CmpOp::Gt>(packed, width, count, d, out);
}
void unpack_for_compare_ge(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out) {
  unpack_for_compare<CmpOp::Ge>(packed, width, count, d, out);
}

void unpack_delta_compare_const(std::span<const uint8_t> packed, uint32_t width, size_t count,
                                DeltaCompareState& state) {
  unpack_bits_batched(packed, width, count, [&state](std::span<const uint64_t> batch) {
    // Staged in locals: byte stores may alias anything, so state fields would be reloaded per lane.
    uint8_t staged[32];
    int64_t running = state.running;
    for (size_t k = 0; k < batch.size(); ++k) {
      running = next_running(running, state.min_step, batch[k]);
      staged[k] = compare_i64(state.op, running, state.constant);
    }
    state.running = running;
    state.out.insert(state.out.end(), staged, staged + batch.size());
    state.appended += batch.size();
  });
}

void accumulate_delta_and_test(DeltaConjunctState& state, std::span<const uint64_t> deltas) {
  int64_t running = state.running;
  for (uint64_t delta : deltas) {
    running = next_running(running, state.min_step, delta);
    // The running value goes back into the state at once, so the next lane continues from it.
    state.running = running;
    uint8_t passes = 1;
    for (const Conjunct& conjunct : state.conjuncts) {
      if (!compare_i64(conjunct.op, running, conjunct.constant)) {
        passes = 0;
        break;
      }
    }
    state.out.push_back(passes);
    ++state.appended;
  }
}

void unpack_delta_test_conjuncts(std::span<const uint8_t> packed, uint32_t width, size_t count,
                                 DeltaConjunctState& state) {
  unpack_bits_batched(packed, width, count,
                      [&state](std::span<const uint64_t> batch) { accumulate_delta_and_test(state, batch); });
}

NarrowLanes unpack_codes_narrow(std::span<const uint8_t> packed, uint32_t width, size_t count) {
  // Width 0 takes the one-byte path, whose batch form appends zeros without reading the bytes.
  if (width <= 8) {
    BlockVector<uint8_t> lanes;
    lanes.reserve(count);
    unpack_for_into_u8(packed, width, count, lanes);
    return NarrowLanes{std::move(lanes)};
  }
  if (width <= 16) {
    BlockVector<uint16_t> lanes;
    lanes.reserve(count);
    unpack_for_into_u16(packed, width, count, lanes);
    return NarrowLanes{std::move(lanes)};
  }
  BlockVector<uint32_t> lanes;
  lanes.reserve(count);
  unpack_bits_each_into_u32(packed, width, count, lanes);
  return NarrowLanes{std::move(lanes)};
}

}  // namespace tarvik
