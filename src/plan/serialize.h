// The byte form of a logical plan: "VX3P", the format version, the root node with its children and
// expressions nested in place, and nothing after it. Scans carry paths and schemas, never data, so a
// plan over an in-memory table has no byte form. Reading is bounded by its input: every count and
// length is compared with the bytes left before anything is reserved, expressions nest at most
// MAX_EXPR_DEPTH deep, as the builders make them, shared subplans at most 64 deep, joins, as-of
// joins and unions at most 1024 deep (each costs the executor a level of its stack), and both
// expressions and plan nodes are read on an explicit stack. Every malformed input is the same
// error, KernelError Type, with no position or cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view PLAN_MAGIC = "VX3P";
inline constexpr uint8_t PLAN_FORMAT_VERSION = 1;

using PlanBytes = std::vector<uint8_t>;

// Appends the unsigned LEB128 form of `value` (1 to 10 bytes, minimal).
void write_varint(PlanBytes& out, uint64_t value);

// The reader's position in borrowed bytes; the offset only grows.
struct PlanCursor {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t offset = 0;

  size_t left() const noexcept { return size - offset; }
};

// Reads one varint: at most 10 bytes, the tenth contributing only its lowest bit; padded forms are
// accepted.
KernelResult<uint64_t> read_varint(PlanCursor& cursor);

// Appends the byte form of one expression; reads one back, refusing trees deeper than
// MAX_EXPR_DEPTH.
void write_expr(PlanBytes& out, const Expr& expr);
KernelResult<Expr> read_expr(PlanCursor& cursor);

// The whole byte form of `plan`; Type when a scan anywhere in it reads an in-memory table.
KernelResult<PlanBytes> serialize_plan(const Plan& plan);

// One plan node and everything below it, starting at the cursor.
KernelResult<Plan> read_plan_node(PlanCursor& cursor);

// The plan held by `bytes`: the envelope, the root node and no trailing bytes.
KernelResult<Plan> deserialize_plan(std::string_view bytes);

}  // namespace tarvik
