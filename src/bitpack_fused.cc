#include "bitpack_fused.h"

namespace tarvik {

bool compare_i64(CmpOp op, int64_t a, int64_t b) {
  return with_cmp_op(op, [a, b](auto fixed) { return apply_cmp<decltype(fixed)::value>(a, b); });
}

namespace {

// Appends `count` staged lanes to `out` in one copy; the vector grows (amortised) only when its
// spare capacity is short of the batch.
template <class Lane>
void append_staged(BlockVector<Lane>& out, const Lane* staged, size_t count) {
  out.insert(out.end(), staged, staged + count);
}

// The narrowing consumer: each value (plus the frame base when AddBase) cut to the lane type into
// the staging array, then the batch appended.
template <class Lane, bool AddBase>
struct NarrowAppend {
  BatchStaging<Lane>& staging;
  BlockVector<Lane>& out;
  uint64_t base;
  void operator()(std::span<const uint64_t> batch) const {
    Lane* staged = staging.data();
    for (size_t k = 0; k < batch.size(); ++k) {
      staged[k] = static_cast<Lane>(AddBase ? batch[k] + base : batch[k]);
    }
    append_staged(out, staged, batch.size());
  }
};

template <class Lane>
void unpack_for_narrow(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                       BatchStaging<Lane>& staging, BlockVector<Lane>& out) {
  unpack_bits_batched(packed, width, lanes, NarrowAppend<Lane, false>{staging, out, 0});
}

// One byte per offset, offset OP k unsigned, gathered in the result buffer and appended per batch.
template <CmpOp Op>
struct ForCompare {
  ForCompareConsumer& record;
  void operator()(std::span<const uint64_t> batch) const {
    const uint64_t threshold = record.threshold;
    uint8_t* result = record.result.data();
    for (size_t k = 0; k < batch.size(); ++k) result[k] = apply_cmp<Op>(batch[k], threshold);
    append_staged(record.out, static_cast<const uint8_t*>(result), batch.size());
  }
};

template <CmpOp Op>
void unpack_for_compare(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                        ForCompareConsumer& consumer) {
  unpack_bits_batched(packed, width, count, ForCompare<Op>{consumer});
}

// The next lane of a Delta block: wrapping, as the encoder computed the steps.
inline int64_t next_running(int64_t running, int64_t min_step, uint64_t delta) {
  return static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(min_step) + delta);
}

// Rebuilds each lane of a batch of Delta steps and appends running OP constant.
template <CmpOp Op>
struct DeltaCompare {
  DeltaCompareConsumer& record;
  void operator()(std::span<const uint64_t> steps) const {
    // Staged in locals: byte stores may alias anything, so the record's referents would be
    // reloaded per lane.
    uint8_t staged[bitpack_detail::CHUNK_VALUES];
    int64_t running = record.running;
    const int64_t min_step = record.min_step;
    const int64_t constant = record.comparison.constant;
    for (size_t k = 0; k < steps.size(); ++k) {
      running = next_running(running, min_step, steps[k]);
      staged[k] = apply_cmp<Op>(running, constant);
    }
    record.running = running;
    append_staged(record.comparison.out, static_cast<const uint8_t*>(staged), steps.size());
  }
};

}  // namespace

void unpack_for_into_u8(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                        BatchStaging<uint8_t>& staging, BlockVector<uint8_t>& out) {
  unpack_for_narrow(packed, width, lanes, staging, out);
}
void unpack_for_into_u16(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                         BatchStaging<uint16_t>& staging, BlockVector<uint16_t>& out) {
  unpack_for_narrow(packed, width, lanes, staging, out);
}
void unpack_for_into_u32(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                         BatchStaging<uint32_t>& staging, BlockVector<uint32_t>& out) {
  unpack_for_narrow(packed, width, lanes, staging, out);
}
void unpack_for_into_u64(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                         AddBaseAppend& consumer) {
  unpack_bits_batched(packed, width, lanes,
                      NarrowAppend<int64_t, true>{consumer.staging, consumer.out,
                                                  static_cast<uint64_t>(consumer.frame.base)});
}

void unpack_for_compare_eq(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer) {
  unpack_for_compare<CmpOp::Eq>(packed, width, count, consumer);
}
void unpack_for_compare_ne(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer) {
  unpack_for_compare<CmpOp::Ne>(packed, width, count, consumer);
}
void unpack_for_compare_lt(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer) {
  unpack_for_compare<CmpOp::Lt>(packed, width, count, consumer);
}
void unpack_for_compare_le(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer) {
  unpack_for_compare<CmpOp::Le>(packed, width, count, consumer);
}
void unpack_for_compare_gt(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer) {
  unpack_for_compare<CmpOp::Gt>(packed, width, count, consumer);
}
void unpack_for_compare_ge(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer) {
  unpack_for_compare<CmpOp::Ge>(packed, width, count, consumer);
}

void unpack_delta_compare_const(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                DeltaCompareConsumer& consumer) {
  // The operator is chosen once per call: six instances of the loop, none branching per lane.
  with_cmp_op(consumer.comparison.op, [&](auto op) {
    unpack_bits_batched(packed, width, count, DeltaCompare<decltype(op)::value>{consumer});
  });
}

void accumulate_delta_and_test(DeltaConjunctState& state, std::span<const uint64_t> deltas) {
  int64_t running = state.running;
  for (uint64_t delta : deltas) {
    running = next_running(running, state.min_step, delta);
    // The running value goes back into the state at once, so the next lane continues from it.
    state.running = running;
    uint8_t passes = 1;
    for (const CmpConst& conjunct : state.conjuncts) {
      if (!compare_i64(conjunct.op, running, conjunct.value)) {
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

namespace {

// lo <= offset < hi as one unsigned comparison: offset - lo < hi - lo (an offset below lo wraps
// above every span), with an empty span when lo >= hi.
struct OffsetRange {
  uint64_t lo;
  uint64_t span;
  BlockVector<uint8_t>& out;
  void operator()(std::span<const uint64_t> batch) const {
    uint8_t staged[bitpack_detail::CHUNK_VALUES];
    for (size_t k = 0; k < batch.size(); ++k) staged[k] = batch[k] - lo < span;
    append_staged(out, static_cast<const uint8_t*>(staged), batch.size());
  }
};

// One test ANDed into every byte of a batch, the operator fixed for the loop.
template <CmpOp Op>
void and_offset_test(uint8_t* bytes, std::span<const uint64_t> offsets, uint64_t offset) {
  for (size_t k = 0; k < offsets.size(); ++k) bytes[k] &= static_cast<uint8_t>(apply_cmp<Op>(offsets[k], offset));
}

// The validity mask of a leaf that has one (HAS_NULLS and a payload that holds a whole mask).
const uint8_t* leaf_mask(const Cell* leaf) {
  if ((leaf->attrs & HAS_NULLS) == 0 || leaf->payload == nullptr || leaf->payload_len < MASK_BYTES) return nullptr;
  return leaf->payload + (leaf->payload_len - MASK_BYTES);
}

template <CmpOp Op>
struct Sym8LaneCompare {
  Sym8CompareState& state;
  const uint8_t* mask;
  void operator()(uint64_t offset) const {
    const uint64_t lane = state.lane;
    uint8_t passes = 0;
    if (mask != nullptr && lane >= BLOCK_LANES) stop_index_out_of_bounds(lane / 8, MASK_BYTES);
    if (mask == nullptr || ((mask[lane / 8] >> (lane % 8)) & 1) != 0) {
      passes = apply_cmp<Op>(state.base + offset, state.constant);
    }
    state.out.push_back(passes);
    state.lane = lane + 1;
  }
};

}  // namespace

void unpack_for_test_range(std::span<const uint8_t> packed, uint32_t width, uint64_t count, uint64_t lo, uint64_t hi,
                           BlockVector<uint8_t>& out) {
  unpack_bits_batched(packed, width, count, OffsetRange{lo, lo < hi ? hi - lo : 0, out});
}

void test_offsets_conjunction(OffsetConjunctionState& state, std::span<const uint64_t> offsets) {
  uint8_t* bytes = state.scratch.data();
  std::fill_n(bytes, offsets.size(), uint8_t{1});
  for (const OffsetTest& test : state.tests) {
    with_cmp_op(test.op, [&](auto op) { and_offset_test<decltype(op)::value>(bytes, offsets, test.offset); });
  }
  append_staged(state.out, static_cast<const uint8_t*>(bytes), offsets.size());
}

void unpack_for_conjunction(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                            OffsetConjunctionState& state) {
  unpack_bits_batched(packed, width, count,
                      [&state](std::span<const uint64_t> batch) { test_offsets_conjunction(state, batch); });
}

void push_sym8_lane_compare(Sym8CompareState& state, uint64_t offset) {
  with_cmp_op(state.op, [&](auto op) { Sym8LaneCompare<decltype(op)::value>{state, leaf_mask(state.leaf)}(offset); });
}

void unpack_sym8for_compare(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                            Sym8CompareState& state) {
  // The mask is found and the operator chosen once per call; the loop itself tests a bit and
  // compares once per lane.
  const uint8_t* mask = leaf_mask(state.leaf);
  with_cmp_op(state.op, [&](auto op) {
    unpack_bits_each(packed, width, count, Sym8LaneCompare<decltype(op)::value>{state, mask});
  });
}

NarrowLanes unpack_codes_narrow(std::span<const uint8_t> packed, uint32_t width, size_t count) {
  // Width 0 takes the one-byte path, whose batch form appends zeros without reading the bytes.
  if (width <= 16) {
    const auto narrow = [&]<class Lane>(BlockVector<Lane> lanes) {
      lanes.reserve(count);
      BatchStaging<Lane> staging{};
      unpack_for_narrow(packed, width, count, staging, lanes);
      return NarrowLanes{std::move(lanes)};
    };
    return width <= 8 ? narrow(BlockVector<uint8_t>{}) : narrow(BlockVector<uint16_t>{});
  }
  BlockVector<uint32_t> lanes;
  lanes.reserve(count);
  unpack_bits_each_into_u32(packed, width, count, lanes);
  return NarrowLanes{std::move(lanes)};
}

}  // namespace tarvik
