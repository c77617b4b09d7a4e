/*
 * Converts plans and expressions to a compact byte format and back. Writing goes through
 * PlanWriter, driven by a stack of steps that puts a node's tag first, then its inputs, then its
 * remaining fields. Reading mirrors that order: NodeReader rebuilds the plan tree and calls
 * PlanReader for the expressions and scalar values inside it, both advancing one shared cursor.
 * Inside the readers bad input is thrown as Malformed, which the entry points turn into a Type
 * error. The writer and reader methods for a node must agree field by field, because the bytes
 * carry no field names or sizes to resynchronise on.
 */
#include "plan/serialize.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "alloc.h"
#include "plan/builders.h"
#include "utf8.h"

namespace tarvik {
namespace {

// --- Wire numbering ----------------------------------------------------------------------------
// Expression and window tags have a numbering of their own on the wire. Each table maps the
// in-memory tag (the index) to its wire tag; reading uses the inverse.

constexpr std::array<uint8_t, 31> EXPR_WIRE_TAGS = {
    0,   // Col
    1,   // Lit
    2,   // BinOp
    3,   // Cmp
    4,   // BoolOp
    5,   // Not
    6,   // Cast
    7,   // Alias
    8,   // Agg
    9,   // AggPair
    10,  // IsIn
    11,  // IsNan
    22,  // IsNull
    23,  // Neg
    24,  // Abs
    25,  // Math
    26,  // Pow
    27,  // Clip
    12,  // FillNull
    13,  // NanToNull
    14,  // Recode
    15,  // StrContains
    16,  // StrExtract
    17,  // StrLen
    18,  // Year
    28,  // Temporal
    29,  // Truncate
    19,  // IfElse
    20,  // Window
    30,  // RollingBy
    21,  // Over
};

// Indexed by the WindowTag value, so the entries must stay in the order of that enum. A new tag
// needs an unused code at its own index; changing an existing code changes the meaning of bytes
// already written.
constexpr std::array<uint8_t, 17> WINDOW_WIRE_CODES = {
    0,   // CumSum
    10,  // CumMin
    11,  // CumMax
    1,   // Shift
    2,   // Diff
    3,   // RollingMean
    5,   // RollingSum
    6,   // RollingMin
    7,   // RollingMax
    8,   // RollingStd
    9,   // RollingVar
    12,  // EwmMean
    13,  // EwmStd
    14,  // EwmVar
    15,  // Rank
    16,  // RowNumber
    4,   // ForwardFill
};

// Needs a table that holds each number from 0 to N-1 exactly once. IsNull sits at index 12 with
// wire tag 22, so the inverse holds 12 at index 22. With a repeated number one entry would
// overwrite another, and the number left out would silently map to 0.
template <size_t N>
constexpr std::array<uint8_t, N> inverse(const std::array<uint8_t, N>& table) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[table[i]] = static_cast<uint8_t>(i);
  return out;
}

constexpr std::array<uint8_t, 31> EXPR_TAGS_OF_WIRE = inverse(EXPR_WIRE_TAGS);
constexpr std::array<uint8_t, 17> WINDOW_TAGS_OF_WIRE = inverse(WINDOW_WIRE_CODES);

// These numbers are part of the format. They run without gaps from Scan to AsofFull, which lets
// start_node reject unknown tags with one comparison against the last; a new tag belongs at the
// end and must move that bound. The two as-of tags encode the same node type in a short and a long
// form.
enum class PlanWireTag : uint8_t {
  Scan = 0,
  Select = 1,
  With = 2,
  Filter = 3,
  Group = 4,
  Sort = 5,
  Slice = 6,
  Join = 7,
  AsofCompact = 8,
  Union = 9,
  AsofFull = 10,
};

// Zero is not assigned, so a zero byte is refused as a source. In-memory tables have no entry
// because the writer refuses them.
enum class SourceWireTag : uint8_t { Csv = 1, Native = 2, Parquet = 3, Shared = 4, Dataset = 5 };

// The largest value accepted, as with the other MAX_ constants here, whereas PlanReader::op takes
// an exclusive limit.
constexpr uint8_t MAX_JOIN_KIND = 3;
// How deeply shared subplans may nest inside one another, and joins, as-of joins and unions: the
// executor runs the inputs of each such node one level deeper on its stack, and no plan that a
// program builds by hand nests them anywhere near these depths.
constexpr uint64_t MAX_SHARED_DEPTH = 64;
constexpr uint64_t MAX_BRANCH_DEPTH = 1024;
constexpr uint8_t MAX_ASOF_STRATEGY = 2;
constexpr uint8_t MAX_RANK_METHOD = 4;

// --- Writing -------------------------------------------------------------------------------------

class PlanWriter {
 public:
  // Keeps a reference to the buffer and appends to it, so the buffer must outlive the writer.
  explicit PlanWriter(PlanBytes& out) : out_(out) {}

  void byte(uint8_t value) { out_.push_back(value); }
  void varint(uint64_t value) { write_varint(out_, value); }
  void flag(bool value) { byte(value ? 1 : 0); }
  // Least significant byte first, whatever the machine's own byte order: the value 1 becomes a
  // byte 1 followed by seven zero bytes.
  void fixed(uint64_t value) {
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(value >> (8 * i)));
  }
  void fixed_i64(int64_t value) { fixed(static_cast<uint64_t>(value)); }
  // The bit pattern is written, so negative zero and NaN payloads survive the round trip.
  void fixed_f64(double value) { fixed(std::bit_cast<uint64_t>(value)); }
  // The length comes first and no terminator follows: "ab" takes three bytes, 2 and then the two
  // letters.
  void bytes(std::string_view text) {
    varint(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }
  void fields(const Schema& schema) {
    varint(schema.size());
    for (const Field& field : schema) {
      bytes(field.name);
      byte(static_cast<uint8_t>(field.kind));
    }
  }
  void name_pairs(const NamePairs& pairs) {
    varint(pairs.size());
    for (const auto& [left, right] : pairs) {
      bytes(left);
      bytes(right);
    }
  }

  // The tag byte is the LitTag value itself, with no table in between, so reordering that enum
  // would change the format. PlanReader::lit spells out the same numbers.
  void lit(const LitValue& value) {
    byte(static_cast<uint8_t>(value.tag));
    switch (value.tag) {
      case LitTag::Float: fixed_f64(value.number); break;
      case LitTag::Bool: flag(value.boolean); break;
      case LitTag::Str: bytes(value.text); break;
      case LitTag::Null: byte(static_cast<uint8_t>(value.null_kind)); break;
      // Integers, dates, timestamps and times share the integer member and differ only in the tag
      // byte.
      default: fixed_i64(value.integer); break;
    }
  }

  // The code decides which parameters follow. A tag outside the four branches, such as CumSum, is
  // written as its code alone, so giving such an operator a parameter needs a branch here and a
  // matching one in PlanReader::window.
  void window(const WindowOp& op) {
    byte(WINDOW_WIRE_CODES[static_cast<uint8_t>(op.tag)]);
    if (op.tag == WindowTag::Shift) {
      fixed_i64(op.n);
    } else if (is_rolling_window(op.tag)) {
      varint(op.size);
      varint(op.min_samples);
    } else if (is_ewm_window(op.tag)) {
      fixed_f64(op.alpha);
    } else if (op.tag == WindowTag::Rank) {
      byte(static_cast<uint8_t>(op.method));
      flag(op.descending);
    }
  }

  // Expressions are at most MAX_EXPR_DEPTH deep (the builders and the reader refuse deeper ones), so
  // the recursion is bounded.
  void expr(const Expr& expr) {
    // Overload resolution on `body` then picks the layout for the node type: an exact overload
    // where there is one, otherwise one of the templates selected by the members the node has.
    byte(EXPR_WIRE_TAGS[static_cast<uint8_t>(expr.tag())]);
    std::visit([&](const auto& node) { body(node); }, expr.node);
  }

  void exprs(const ExprList& list) {
    varint(list.size());
    for (const Expr& item : list) expr(item);
  }

 private:
  // Writes the enum's own value, so the order of these operator enums is part of the format and
  // the limits in start_expr must grow with them.
  template <class Op>
  void op_byte(Op op) {
    byte(static_cast<uint8_t>(op));
  }

  void body(const Expr::Col& node) { bytes(node.name); }
  void body(const Expr::Lit& node) { lit(node.value); }
  template <class Node>
    requires requires(Node node) { node.lhs; }
  // Serves BinOp, Cmp and BoolOp. The operator precedes the operands because the reader has to
  // keep it while it reads them.
  void body(const Node& node) {
    op_byte(node.op);
    expr(*node.lhs);
    expr(*node.rhs);
  }
  void body(const Expr::Cast& node) {
    op_byte(node.to);
    expr(*node.inner);
  }
  void body(const Expr::Alias& node) {
    bytes(node.name);
    expr(*node.inner);
  }
  void body(const Expr::Agg& node) {
    op_byte(node.op.tag);
    // The quantile is the one aggregate with a parameter on the wire, and start_expr reads it
    // under the same condition.
    if (node.op.tag == AggTag::Quantile) fixed_f64(node.op.q);
    expr(*node.inner);
  }
  void body(const Expr::AggPair& node) {
    op_byte(node.op);
    expr(*node.a);
    expr(*node.b);
  }
  // The set follows the operand, so finish_expr reads it rather than start_expr. That split holds
  // for the other nodes too: what is written before the first operand is read in start_expr, what
  // comes after the operands in finish_expr.
  void body(const Expr::IsIn& node) {
    expr(*node.inner);
    varint(node.set.size());
    for (const LitValue& value : node.set) lit(value);
  }
  void body(const Expr::Math& node) {
    op_byte(node.op);
    expr(*node.inner);
  }
  void body(const Expr::Temporal& node) {
    op_byte(node.op);
    expr(*node.inner);
  }
  void body(const Expr::Pow& node) {
    expr(*node.inner);
    lit(node.exp);
  }
  void body(const Expr::Clip& node) {
    expr(*node.inner);
    lit(node.lo);
    lit(node.hi);
  }
  void body(const Expr::FillNull& node) {
    expr(*node.inner);
    lit(node.fill);
  }
  void body(const Expr::Recode& node) {
    expr(*node.inner);
    varint(node.pairs.size());
    for (const auto& [from, to] : node.pairs) {
      lit(from);
      lit(to);
    }
    // The flag tells the reader whether a literal follows; without it an absent default could not
    // be told from the next field.
    flag(node.default_value.has_value());
    if (node.default_value) lit(*node.default_value);
  }
  template <class Node>
    requires requires(Node node) { node.pat; }
  // Serves StrContains and StrExtract, with the pattern after the operand.
  void body(const Node& node) {
    expr(*node.inner);
    bytes(node.pat);
  }
  void body(const Expr::IfElse& node) {
    expr(*node.cond);
    expr(*node.then);
    expr(*node.otherwise);
  }
  void body(const Expr::Window& node) {
    window(node.op);
    expr(*node.inner);
  }
  void body(const Expr::Truncate& node) {
    fixed_i64(node.every_ns);
    expr(*node.inner);
  }
  // On the wire the window length stands before both operands, although the reader passes it last
  // when it builds the node.
  void body(const Expr::RollingBy& node) {
    op_byte(node.op);
    fixed_i64(node.window_ns);
    expr(*node.inner);
    expr(*node.time);
  }
  // The number of partition expressions stands between the inner expression and the partitions, so
  // the reader learns how many operands to expect only after the first one.
  void body(const Expr::Over& node) {
    expr(*node.inner);
    exprs(node.partition_by);
  }
  // Not, IsNan, IsNull, Neg, Abs, NanToNull, StrLen, Year: the operand alone.
  template <class Node>
    requires(requires(Node node) { node.inner; } && sizeof(Node) == sizeof(ExprPtr))
  void body(const Node& node) {
    // The size test in the constraint keeps this overload from taking a node that has further
    // fields. Such a node fails to compile until it has a body of its own, instead of losing those
    // fields in the output.
    expr(*node.inner);
  }

  PlanBytes& out_;
};

// What the writer does with a plan node: write its tag and the fields before its first input, or,
// once its inputs are written, the fields after them.
struct WriteStep {
  // Borrowed from the plan being written, which must stay alive and unchanged until the stack is
  // empty.
  const Plan* plan;
  bool tail;
};

// Each optional part is a flag followed by its value when present. NodeReader::scan_tail reads
// them back in this order: schema, projection, predicate, limit.
void write_scan_tail(PlanWriter& writer, const Plan::Scan& scan) {
  writer.fields(scan.schema);
  writer.flag(scan.projection.has_value());
  if (scan.projection) {
    writer.varint(scan.projection->size());
    for (const std::string& name : *scan.projection) writer.bytes(name);
  }
  writer.flag(scan.predicate.has_value());
  if (scan.predicate) writer.expr(*scan.predicate);
  writer.flag(scan.limit.has_value());
  if (scan.limit) writer.varint(*scan.limit);
}

// Backward matching without a tolerance is what the reader assumes for the short form. Both
// writing functions ask here, so the tag in the head cannot disagree with the fields in the tail.
bool asof_is_compact(const Plan::Asof& asof) {
  return asof.strategy == AsofStrategy::Backward && !asof.tolerance;
}

// Writes the head of a node and pushes what follows it. Fails only for an in-memory table scan.
bool write_node_head(PlanWriter& writer, const Plan& plan, std::vector<WriteStep>& steps) {
  auto tag = [&](PlanWireTag wire) { writer.byte(static_cast<uint8_t>(wire)); };
  // The stack is last in, first out, so the tail is pushed first and the inputs in reverse. For a
  // join the stack then holds tail, right, left, and the left input is written next, then the
  // right, then the tail.
  auto inputs_then_tail = [&](std::initializer_list<const Plan*> inputs) {
    steps.push_back({&plan, true});
    for (auto it = std::rbegin(inputs); it != std::rend(inputs); ++it) steps.push_back({*it, false});
  };
  if (const auto* scan = plan.get_if<Plan::Scan>()) {
    tag(PlanWireTag::Scan);
    const auto& source = scan->source.source;
    // The scan tag is already in the buffer at this point, so after a false result the output is
    // unusable; serialize_plan discards it.
    if (std::holds_alternative<ScanSource::Table>(source)) return false;
    if (const auto* csv = std::get_if<ScanSource::Csv>(&source)) {
      writer.byte(static_cast<uint8_t>(SourceWireTag::Csv));
      writer.bytes(csv->path);
      writer.byte(csv->options.delimiter);
      writer.flag(csv->options.has_header);
      writer.varint(csv->options.infer_rows);
      writer.varint(csv->options.kind_overrides.size());
      for (const auto& [name, kind] : csv->options.kind_overrides) {
        writer.bytes(name);
        writer.byte(static_cast<uint8_t>(kind));
      }
      writer.fields(csv->file_schema);
    } else if (const auto* native = std::get_if<ScanSource::Native>(&source)) {
      writer.byte(static_cast<uint8_t>(SourceWireTag::Native));
      writer.bytes(native->path);
      writer.fields(native->file_schema);
    } else if (const auto* parquet = std::get_if<ScanSource::Parquet>(&source)) {
      writer.byte(static_cast<uint8_t>(SourceWireTag::Parquet));
      writer.bytes(parquet->path);
      writer.fields(parquet->file_schema);
    } else if (const auto* dataset = std::get_if<ScanSource::Dataset>(&source)) {
      writer.byte(static_cast<uint8_t>(SourceWireTag::Dataset));
      writer.bytes(dataset->path);
      writer.varint(dataset->manifest_word);
      writer.fields(dataset->file_schema);
    } else {
      const auto& shared = std::get<ScanSource::Shared>(source);
      writer.byte(static_cast<uint8_t>(SourceWireTag::Shared));
      writer.varint(shared.id);
      // The subplan is written in full at each place it is used, not once with references to it.
      // The id in front lets the reader recognise the copies as one subplan.
      inputs_then_tail({shared.plan.get()});
      return true;
    }
    // A scan over a file has no inputs, so its tail can follow at once, without a step on the
    // stack.
    write_scan_tail(writer, *scan);
  } else if (const auto* select = plan.get_if<Plan::Select>()) {
    tag(PlanWireTag::Select);
    inputs_then_tail({select->input.get()});
  } else if (const auto* with = plan.get_if<Plan::With>()) {
    tag(PlanWireTag::With);
    inputs_then_tail({with->input.get()});
  } else if (const auto* filter = plan.get_if<Plan::Filter>()) {
    tag(PlanWireTag::Filter);
    inputs_then_tail({filter->input.get()});
  } else if (const auto* group = plan.get_if<Plan::Group>()) {
    tag(PlanWireTag::Group);
    inputs_then_tail({group->input.get()});
  } else if (const auto* sort = plan.get_if<Plan::Sort>()) {
    tag(PlanWireTag::Sort);
    inputs_then_tail({sort->input.get()});
  } else if (const auto* slice = plan.get_if<Plan::Slice>()) {
    tag(PlanWireTag::Slice);
    inputs_then_tail({slice->input.get()});
  } else if (const auto* join = plan.get_if<Plan::Join>()) {
    tag(PlanWireTag::Join);
    inputs_then_tail({join->left.get(), join->right.get()});
  } else if (const auto* asof = plan.get_if<Plan::Asof>()) {
    tag(asof_is_compact(*asof) ? PlanWireTag::AsofCompact : PlanWireTag::AsofFull);
    inputs_then_tail({asof->left.get(), asof->right.get()});
  } else {
    const auto& inputs = std::get<Plan::Union>(plan.node).inputs;
    tag(PlanWireTag::Union);
    // A union writes its input count in the head, because the reader must know how many inputs to
    // collect. It pushes no tail step, as nothing follows the inputs.
    writer.varint(inputs.size());
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) steps.push_back({&*it, false});
  }
  return true;
}

void write_node_tail(PlanWriter& writer, const Plan& plan) {
  // Only a scan over a shared subplan gets here; the other scans had their tail written with the
  // head.
  if (const auto* scan = plan.get_if<Plan::Scan>()) {
    write_scan_tail(writer, *scan);
  } else if (const auto* select = plan.get_if<Plan::Select>()) {
    writer.exprs(select->exprs);
  } else if (const auto* with = plan.get_if<Plan::With>()) {
    writer.exprs(with->exprs);
  } else if (const auto* filter = plan.get_if<Plan::Filter>()) {
    writer.expr(filter->predicate);
  } else if (const auto* group = plan.get_if<Plan::Group>()) {
    writer.exprs(group->keys);
    writer.exprs(group->aggs);
  } else if (const auto* sort = plan.get_if<Plan::Sort>()) {
    writer.varint(sort->keys.size());
    for (const SortKey& key : sort->keys) {
      writer.bytes(key.name);
      writer.flag(key.descending);
    }
  } else if (const auto* slice = plan.get_if<Plan::Slice>()) {
    writer.varint(slice->offset);
    writer.varint(slice->length);
  } else if (const auto* join = plan.get_if<Plan::Join>()) {
    writer.name_pairs(join->on);
    writer.byte(static_cast<uint8_t>(join->kind));
  } else if (const auto* asof = plan.get_if<Plan::Asof>()) {
    writer.bytes(asof->left_on);
    writer.bytes(asof->right_on);
    writer.name_pairs(asof->by);
    // The short form ends here, and the reader supplies the strategy and the absent tolerance
    // itself.
    if (asof_is_compact(*asof)) return;
    writer.byte(static_cast<uint8_t>(asof->strategy));
    writer.flag(asof->tolerance.has_value());
    if (asof->tolerance) writer.fixed_i64(*asof->tolerance);
  }
}

// --- Reading -------------------------------------------------------------------------------------

// Ends a read anywhere below the entry points, which turn it into the format's one error.
struct Malformed {};

// Takes values off the cursor in the order PlanWriter puts them down. It refers to the caller's
// cursor instead of copying it, so the position advances for the caller as well, and after a
// Malformed it stays where the reading stopped.
class PlanReader {
 public:
  explicit PlanReader(PlanCursor& cursor) : cursor_(cursor) {}

  uint8_t byte() {
    if (cursor_.left() == 0) throw Malformed{};
    return cursor_.data[cursor_.offset++];
  }
  bool flag() {
    const uint8_t value = byte();
    // Only 0 and 1 are accepted, the two values that PlanWriter::flag can write.
    if (value > 1) throw Malformed{};
    return value == 1;
  }
  uint64_t varint() {
    KernelResult<uint64_t> value = read_varint(cursor_);
    if (!value) throw Malformed{};
    return *value;
  }
  // A count that the bytes left could hold, each item taking at least one byte.
  uint64_t length() {
    // Bounding the count before anything is allocated means a claimed length of 1000 with 10 bytes
    // left is refused here, not after a large reservation. It also keeps the size of a string
    // inside the buffer.
    const uint64_t count = varint();
    if (count > cursor_.left()) throw Malformed{};
    return count;
  }
  uint64_t fixed() {
    if (cursor_.left() < 8) throw Malformed{};
    uint64_t value = 0;
    // The byte is widened to 64 bits before the shift; as a plain int the shifts by 32 and more
    // would be undefined.
    for (int i = 0; i < 8; ++i) value |= uint64_t{cursor_.data[cursor_.offset + i]} << (8 * i);
    cursor_.offset += 8;
    return value;
  }
  int64_t fixed_i64() { return static_cast<int64_t>(fixed()); }
  double fixed_f64() { return std::bit_cast<double>(fixed()); }
  std::string string() {
    // length() has already compared the size with the bytes left, so the copy below stays within
    // the data.
    const uint64_t size = length();
    std::string text(reinterpret_cast<const char*>(cursor_.data + cursor_.offset), size);
    cursor_.offset += size;
    if (!is_valid_utf8(text)) throw Malformed{};
    return text;
  }
  // A column kind: Table is not one, so it is refused wherever a column's kind is read.
  Kind kind() {
    const uint8_t value = byte();
    if (!is_valid_kind(value)) throw Malformed{};
    const Kind kind = kind_from_byte(value);
    if (!is_column_kind(kind)) throw Malformed{};
    return kind;
  }
  // The limit is exclusive: a limit of 5 admits 0 to 4. The test must come before the cast, since
  // later code switches on the enum value and expects a known one.
  template <class Op>
  Op op(uint8_t limit) {
    const uint8_t value = byte();
    if (value >= limit) throw Malformed{};
    return static_cast<Op>(value);
  }
  // The element type is whatever `item` returns. `item` reads from the same cursor, so it is
  // called exactly once per element, in order.
  template <class F>
  auto list(F&& item) {
    const uint64_t count = length();
    std::vector<decltype(item())> out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) out.push_back(item());
    return out;
  }
  Schema fields() {
    return list([&] {
      Field field;
      field.name = string();
      field.kind = kind();
      return field;
    });
  }
  NamePairs name_pairs() {
    return list([&] {
      // The left name is read in a statement of its own because the order in which constructor
      // arguments in parentheses are evaluated is not fixed; two reads in one argument list could
      // swap the names.
      std::string left = string();
      return std::pair<std::string, std::string>(std::move(left), string());
    });
  }

  LitValue lit() {
    const uint8_t tag = byte();
    switch (tag) {
      case 0: return LitValue::of_int(fixed_i64());
      case 1: return LitValue::of_float(fixed_f64());
      case 2: return LitValue::of_bool(flag());
      case 3: return LitValue::of_str(string());
      case 4: return LitValue::of_date(fixed_i64());
      case 5: return LitValue::of_timestamp(fixed_i64());
      case 6: return LitValue::of_time(fixed_i64());
      case 7: return LitValue::null_of(kind());
      default: throw Malformed{};
    }
  }

  // The window operators get the checks the Python builders apply, and a shift by the smallest
  // count, which the kernels could not negate, is refused.
  WindowOp window() {
    const uint8_t code = byte();
    if (code >= WINDOW_TAGS_OF_WIRE.size()) throw Malformed{};
    // Only the parameters of the tag that was read are filled in; the others keep the defaults of
    // WindowOp.
    WindowOp op;
    op.tag = static_cast<WindowTag>(WINDOW_TAGS_OF_WIRE[code]);
    if (op.tag == WindowTag::Shift) {
      op.n = fixed_i64();
      if (op.n == std::numeric_limits<int64_t>::min()) throw Malformed{};
    } else if (is_rolling_window(op.tag)) {
      op.size = varint();
      op.min_samples = varint();
    } else if (is_ewm_window(op.tag)) {
      op.alpha = fixed_f64();
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused as well.
      if (!(op.alpha > 0.0 && op.alpha <= 1.0)) throw Malformed{};
    } else if (op.tag == WindowTag::Rank) {
      // Adds one because op_byte takes an exclusive limit while the constant is the largest valid
      // value.
      op.method = op_byte<RankMethod>(MAX_RANK_METHOD + 1);
      op.descending = byte() != 0;
    }
    return op;
  }

  // Reads one expression tree on an explicit stack, so that a tree as deep as the builders allow
  // costs no machine stack. A node with operands waits on the stack with the fields read before its
  // first operand; once its operands are read, the fields after them complete it. A node deeper than
  // MAX_EXPR_DEPTH is refused, as the builders refuse it; `depth` is the depth of the root.
  Expr expr(uint64_t depth) {
    // For a comparison of a column with a literal, the comparison is pushed with two operands
    // needed, the column comes back whole and is stored, and the literal completes the pair. The
    // inner loop then builds the comparison, finds the stack empty and returns it.
    std::vector<PendingExpr> pending;
    while (true) {
      // A node lies one level below the innermost node still waiting for operands, whichever of
      // that node's operands it is.
      const uint64_t node_depth = pending.empty() ? depth : pending.back().depth + 1;
      std::optional<Expr> done = start_expr(node_depth, pending);
      while (done) {
        if (pending.empty()) return std::move(*done);
        PendingExpr& top = pending.back();
        top.operands.push_back(std::move(*done));
        done.reset();
        // The partition count stands right after the inner expression, so it is read when the
        // first operand arrives. With two partition expressions `needed` goes from 1 to 3; with
        // none it stays 1 and the node completes at once.
        if (top.tag == ExprTag::Over && top.operands.size() == 1) top.needed += length();
        if (top.operands.size() < top.needed) break;
        // Moved out before the pop, which destroys the element that `top` refers to. Finishing one
        // node may complete its parent too, so the loop goes round again with the result.
        PendingExpr node = std::move(top);
        pending.pop_back();
        done.emplace(finish_expr(node));
      }
    }
  }

  ExprList exprs() {
    // Each list item is the root of its own tree and starts at depth 1.
    return list([&] { return expr(1); });
  }

  PlanCursor& cursor() { return cursor_; }

 private:
  // An expression node whose operands are still being read.
  struct PendingExpr {
    ExprTag tag = ExprTag::Col;
    uint64_t depth = 0;
    // How many operands must arrive before the node can be built.
    size_t needed = 0;
    std::vector<Expr> operands;
    // The fields that precede the first operand, for the tags that have them.
    uint8_t op = 0;
    Kind kind{};
    std::string name;
    AggOp agg;
    WindowOp window;
    int64_t number = 0;
  };

  // Reads a node's tag and the fields before its first operand: a leaf comes back whole, any other
  // node is pushed onto `pending`.
  std::optional<Expr> start_expr(uint64_t depth, std::vector<PendingExpr>& pending) {
    // Checked before the tag is read, so leaves count towards the depth just as inner nodes do.
    if (depth > MAX_EXPR_DEPTH) throw Malformed{};
    const uint8_t wire = byte();
    if (wire >= EXPR_TAGS_OF_WIRE.size()) throw Malformed{};
    PendingExpr node;
    node.tag = static_cast<ExprTag>(EXPR_TAGS_OF_WIRE[wire]);
    node.depth = depth;
    // One operand is the usual case; the tags that take more override it below.
    node.needed = 1;
    switch (node.tag) {
      case ExprTag::Col: return Expr(Expr::Col{string()});
      case ExprTag::Lit: return Expr(Expr::Lit{lit()});
      case ExprTag::BinOp: node.op = byte_below(5), node.needed = 2; break;
      case ExprTag::Cmp: node.op = byte_below(6), node.needed = 2; break;
      case ExprTag::BoolOp: node.op = byte_below(2), node.needed = 2; break;
      case ExprTag::AggPair: node.op = byte_below(1), node.needed = 2; break;
      case ExprTag::Math: node.op = byte_below(8); break;
      case ExprTag::Temporal: node.op = byte_below(9); break;
      case ExprTag::Cast: node.kind = kind(); break;
      case ExprTag::Alias: node.name = string(); break;
      case ExprTag::Agg:
        node.agg.tag = op<AggTag>(12);
        if (node.agg.tag == AggTag::Quantile) node.agg.q = fixed_f64();
        break;
      case ExprTag::Truncate: node.number = fixed_i64(); break;
      // Condition, then-branch and else-branch, in the order PlanWriter writes them.
      case ExprTag::IfElse: node.needed = 3; break;
      case ExprTag::Window: node.window = window(); break;
      case ExprTag::RollingBy:
        node.op = byte_below(6);
        node.number = fixed_i64();
        node.needed = 2;
        break;
      // These tags have nothing before their first operand. Any further fields, such as the set of
      // IsIn or the bounds of Clip, are left to finish_expr.
      default: break;
    }
    pending.push_back(std::move(node));
    return std::nullopt;
  }

  // Builds a node whose operands are all read, reading the fields that follow them.
  Expr finish_expr(PendingExpr& node) {
    std::vector<Expr>& operands = node.operands;
    // Moves the operand out, so an index may be used only once per node.
    auto operand = [&](size_t index) { return box_expr(std::move(operands[index])); };
    switch (node.tag) {
      case ExprTag::BinOp: return Expr::BinOp{static_cast<ArithOp>(node.op), operand(0), operand(1)};
      case ExprTag::Cmp: return Expr::Cmp{static_cast<CmpOp>(node.op), operand(0), operand(1)};
      case ExprTag::BoolOp: return Expr::BoolOp{static_cast<LogicOp>(node.op), operand(0), operand(1)};
      case ExprTag::Not: return Expr::Not{operand(0)};
      case ExprTag::Cast: return Expr::Cast{node.kind, operand(0)};
      case ExprTag::Alias: return Expr::Alias{std::move(node.name), operand(0)};
      case ExprTag::Agg: return Expr::Agg{node.agg, operand(0)};
      case ExprTag::AggPair: return Expr::AggPair{static_cast<AggPairOp>(node.op), operand(0), operand(1)};
      case ExprTag::IsIn: return Expr::IsIn{operand(0), list([&] { return lit(); })};
      case ExprTag::IsNan: return Expr::IsNan{operand(0)};
      case ExprTag::IsNull: return Expr::IsNull{operand(0)};
      case ExprTag::Neg: return Expr::Neg{operand(0)};
      case ExprTag::Abs: return Expr::Abs{operand(0)};
      case ExprTag::Math: return Expr::Math{static_cast<MathOp>(node.op), operand(0)};
      case ExprTag::Pow: return Expr::Pow{operand(0), lit()};
      case ExprTag::Clip: {
        ExprPtr inner = operand(0);
        // The lower bound is read in a statement of its own, ahead of the upper one, matching the
        // order in PlanWriter.
        LitValue low = lit();
        return Expr::Clip{std::move(inner), std::move(low), lit()};
      }
      case ExprTag::FillNull: return Expr::FillNull{operand(0), lit()};
      case ExprTag::NanToNull: return Expr::NanToNull{operand(0)};
      case ExprTag::Recode: {
        // Inside braces the initialisers run from left to right. The pairs are therefore consumed
        // before the flag for the default value is read in the next statement.
        Expr::Recode recode{operand(0), list([&] {
                              LitValue from = lit();
                              return std::pair<LitValue, LitValue>(std::move(from), lit());
                            }),
                            std::nullopt};
        if (flag()) recode.default_value = lit();
        return recode;
      }
      case ExprTag::StrContains: return Expr::StrContains{operand(0), string()};
      case ExprTag::StrExtract: return Expr::StrExtract{operand(0), string()};
      case ExprTag::StrLen: return Expr::StrLen{operand(0)};
      case ExprTag::Year: return Expr::Year{operand(0)};
      case ExprTag::Temporal: return Expr::Temporal{static_cast<TemporalOp>(node.op), operand(0)};
      case ExprTag::Truncate: return Expr::Truncate{node.number, operand(0)};
      case ExprTag::IfElse: return Expr::IfElse{operand(0), operand(1), operand(2)};
      case ExprTag::Window: return Expr::Window{node.window, operand(0)};
      case ExprTag::RollingBy:
        return Expr::RollingBy{static_cast<RollingByOp>(node.op), operand(0), operand(1), node.number};
      case ExprTag::Over: {
        ExprPtr inner = operand(0);
        // The first operand has been moved into `inner`. Once its empty shell is erased, the
        // operands left are exactly the partition expressions, in order.
        operands.erase(operands.begin());
        return Expr::Over{std::move(inner), std::move(operands)};
      }
      // Leaves are returned whole by start_expr and never wait on the stack, so these cases serve
      // to keep the switch complete.
      case ExprTag::Col:
      case ExprTag::Lit: break;
    }
    throw Malformed{};
  }

  uint8_t byte_below(uint8_t limit) { return op<uint8_t>(limit); }

  template <class Op>
  Op op_byte(uint8_t limit) {
    return op<Op>(limit);
  }

  PlanCursor& cursor_;
};

// A node whose inputs are still being read.
struct PendingNode {
  PlanWireTag tag = PlanWireTag::Scan;
  // For a union this comes from the bytes; for the other tags start_node sets it to one or two.
  uint64_t needed = 0;
  std::vector<Plan> inputs;
  // A scan over a shared subplan: its id, its source up to the subplan, and where the subplan starts.
  uint64_t shared_id = 0;
  // Offset of the first byte after the id, where the subplan's own tag stands.
  size_t shared_start = 0;
};

class NodeReader {
 public:
  explicit NodeReader(PlanCursor& cursor) : in_(cursor) {}

  // Reads one node tree on an explicit stack: a node with inputs waits on `pending_` until they
  // are read, then reads its remaining fields.
  Plan read() {
    // Works like PlanReader::expr, but with whole plan nodes. The expressions in a node's tail are
    // read in full by finish_node, so the two stacks never interleave.
    std::vector<PendingNode> pending;
    while (true) {
      std::optional<Plan> done = start_node(pending);
      while (done) {
        if (pending.empty()) return std::move(*done);
        PendingNode& top = pending.back();
        top.inputs.push_back(std::move(*done));
        done.reset();
        if (top.inputs.size() < top.needed) break;
        // Taken off the stack before finish_node runs, because `top` becomes invalid with the pop.
        PendingNode node = std::move(top);
        pending.pop_back();
        done.emplace(finish_node(node));
      }
    }
  }

 private:
  // Used for file sources straight from start_node and for shared ones from finish_node, once
  // their subplan is read. The result always holds a plan; the optional only matches what
  // start_node returns.
  std::optional<Plan> scan_tail(ScanSource source) {
    Plan::Scan scan{std::move(source), in_.fields(), std::nullopt, std::nullopt, std::nullopt};
    if (in_.flag()) scan.projection = in_.list([&] { return in_.string(); });
    if (in_.flag()) scan.predicate.emplace(in_.expr(1));
    if (in_.flag()) scan.limit = in_.varint();
    return Plan(std::move(scan));
  }

  // Reads a node's tag and the fields before its first input. A node without inputs comes back
  // whole; any other is pushed onto `pending`.
  std::optional<Plan> start_node(std::vector<PendingNode>& pending) {
    const uint8_t tag = in_.byte();
    // Unknown tags must be stopped here, since the default case below would treat them as nodes
    // with one input.
    if (tag > static_cast<uint8_t>(PlanWireTag::AsofFull)) throw Malformed{};
    PendingNode node;
    node.tag = static_cast<PlanWireTag>(tag);
    switch (node.tag) {
      case PlanWireTag::Scan: {
        const uint8_t source = in_.byte();
        // The enum has a fixed underlying type, so casting an arbitrary byte is well defined, and
        // unassigned values end in the default case.
        switch (static_cast<SourceWireTag>(source)) {
          case SourceWireTag::Csv: {
            ScanSource::Csv csv;
            csv.path = in_.string();
            csv.options.delimiter = in_.byte();
            csv.options.has_header = in_.flag();
            csv.options.infer_rows = in_.varint();
            csv.options.kind_overrides = in_.list([&] {
              std::string name = in_.string();
              return std::pair<std::string, Kind>(std::move(name), in_.kind());
            });
            csv.file_schema = in_.fields();
            return scan_tail(ScanSource{std::move(csv)});
          }
          case SourceWireTag::Native: {
            std::string path = in_.string();
            return scan_tail(ScanSource{ScanSource::Native{std::move(path), in_.fields()}});
          }
          case SourceWireTag::Parquet: {
            std::string path = in_.string();
            return scan_tail(ScanSource{ScanSource::Parquet{std::move(path), in_.fields()}});
          }
          case SourceWireTag::Dataset: {
            ScanSource::Dataset dataset;
            dataset.path = in_.string();
            dataset.manifest_word = static_cast<uint32_t>(in_.varint());
            dataset.file_schema = in_.fields();
            return scan_tail(ScanSource{std::move(dataset)});
          }
          case SourceWireTag::Shared:
            // Counts the shared sources currently open, not the total in the plan. Sixty-four may
            // be nested and the next one inside them is refused, while any number may stand side
            // by side, because finish_node counts each one down again.
            if (++shared_depth_ > MAX_SHARED_DEPTH) throw Malformed{};
            node.shared_id = in_.varint();
            node.shared_start = in_.cursor().offset;
            node.needed = 1;
            break;
          default: throw Malformed{};
        }
        break;
      }
      case PlanWireTag::Union:
        node.needed = in_.length();
        node.inputs.reserve(node.needed);
        // An empty union is returned here because the reading loop tests for completion only after
        // an input arrives. On the stack it would wait for an input that does not belong to it.
        if (node.needed == 0) return Plan(Plan::Union{});
        break;
      case PlanWireTag::Join:
      case PlanWireTag::AsofCompact:
      case PlanWireTag::AsofFull: node.needed = 2; break;
      default: node.needed = 1; break;
    }
    // Runs after the empty-union return, so just the nodes that are pushed are counted.
    // finish_node takes the count back under the same condition, and the two must stay paired.
    if (has_several_inputs(node.tag) && ++branch_depth_ > MAX_BRANCH_DEPTH) throw Malformed{};
    pending.push_back(std::move(node));
    return std::nullopt;
  }

  static bool has_several_inputs(PlanWireTag tag) {
    return tag == PlanWireTag::Join || tag == PlanWireTag::AsofCompact || tag == PlanWireTag::AsofFull ||
           tag == PlanWireTag::Union;
  }

  Plan finish_node(PendingNode& node) {
    if (has_several_inputs(node.tag)) --branch_depth_;
    auto input = [&](size_t index) { return box_plan(std::move(node.inputs[index])); };
    switch (node.tag) {
      case PlanWireTag::Scan: {
        --shared_depth_;
        // Must run before the scan's tail is read: the cursor now stands right behind the subplan,
        // and check_shared_id takes its position as the end of the subplan's bytes.
        check_shared_id(node);
        // Each occurrence of an id gets a plan object of its own; what links the occurrences after
        // reading is the id, not a common pointer.
        auto plan = std::make_shared<const Plan>(std::move(node.inputs[0]));
        return *scan_tail(ScanSource{ScanSource::Shared{node.shared_id, std::move(plan)}});
      }
      case PlanWireTag::Select: return Plan::Select{input(0), in_.exprs()};
      case PlanWireTag::With: return Plan::With{input(0), in_.exprs()};
      case PlanWireTag::Filter: return Plan::Filter{input(0), in_.expr(1)};
      case PlanWireTag::Group: {
        // Keys and aggregates are two lists of the same form, so nothing but the order of reading
        // tells them apart.
        ExprList keys = in_.exprs();
        return Plan::Group{input(0), std::move(keys), in_.exprs()};
      }
      case PlanWireTag::Sort:
        return Plan::Sort{input(0), in_.list([&] {
                            std::string name = in_.string();
                            return SortKey{std::move(name), in_.flag()};
                          })};
      case PlanWireTag::Slice: {
        // Offset before length, both unsigned, as write_node_tail puts them down.
        const uint64_t offset = in_.varint();
        return Plan::Slice{input(0), offset, in_.varint()};
      }
      case PlanWireTag::Join: {
        NamePairs on = in_.name_pairs();
        // The builders refuse a join without keys; so does the reader.
        if (on.empty()) throw Malformed{};
        const uint8_t kind = in_.byte();
        if (kind > MAX_JOIN_KIND) throw Malformed{};
        return Plan::Join{input(0), input(1), std::move(on), static_cast<JoinKind>(kind)};
      }
      case PlanWireTag::AsofCompact:
      case PlanWireTag::AsofFull: {
        std::string left_on = in_.string();
        std::string right_on = in_.string();
        NamePairs by = in_.name_pairs();
        // The values a short-form as-of join stands for; they must match the condition in
        // asof_is_compact.
        AsofStrategy strategy = AsofStrategy::Backward;
        std::optional<int64_t> tolerance;
        if (node.tag == PlanWireTag::AsofFull) {
          const uint8_t code = in_.byte();
          if (code > MAX_ASOF_STRATEGY) throw Malformed{};
          strategy = static_cast<AsofStrategy>(code);
          if (in_.flag()) tolerance = in_.fixed_i64();
        }
        return Plan::Asof{input(0),          input(1), std::move(left_on), std::move(right_on),
                          std::move(by),     strategy, tolerance};
      }
      case PlanWireTag::Union: return Plan::Union{std::move(node.inputs)};
    }
    throw Malformed{};
  }

  // One id names one subplan: a second, different subplan under an id already read would be
  // materialised as the first. Subplans compare by their bytes, which the writer makes canonical.
  void check_shared_id(const PendingNode& node) {
    const PlanCursor& cursor = in_.cursor();
    const std::string_view bytes(reinterpret_cast<const char*>(cursor.data + node.shared_start),
                                 cursor.offset - node.shared_start);
    // emplace leaves an existing entry untouched and returns it, so the first subplan read under
    // an id remains the reference that later ones are compared with.
    const auto [seen, fresh] = shared_.emplace(node.shared_id, bytes);
    if (!fresh && seen->second != bytes) throw Malformed{};
  }

  // Refers to the caller's cursor, so node fields and expression fields are taken from one common
  // position.
  PlanReader in_;
  // The views point into the input bytes, which must stay in place while the reader is in use.
  std::map<uint64_t, std::string_view> shared_;
  // Shared sources, and joins, as-of joins and unions, open around the node being read.
  uint64_t shared_depth_ = 0;
  uint64_t branch_depth_ = 0;
};

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set while more follow. 300 becomes
// 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2. Zero takes one byte
// and the largest value takes ten.
void write_varint(PlanBytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Moves the cursor past the bytes it takes, also when it fails; nothing is rewound.
KernelResult<uint64_t> read_varint(PlanCursor& cursor) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (cursor.left() == 0) return KernelError::type();
    const uint8_t byte = cursor.data[cursor.offset++];
    // Nine groups of seven bits fill bits 0 to 62, which leaves only bit 63 for a tenth byte.
    if (i < 9) {
      value |= uint64_t{byte & 0x7Fu} << (7 * i);
    } else {
      value |= uint64_t{byte & 1u} << 63;
    }
    if ((byte & 0x80) == 0) return value;
  }
  // A tenth byte that still continues: too long, whether or not anything follows.
  return KernelError::type();
}

void write_expr(PlanBytes& out, const Expr& expr) { PlanWriter(out).expr(expr); }

// Reads one expression and leaves the cursor behind it, so a caller may go on with whatever
// follows. The root counts as depth 1.
KernelResult<Expr> read_expr(PlanCursor& cursor) {
  try {
    return PlanReader(cursor).expr(1);
  } catch (const Malformed&) {
    return KernelError::type();
  }
}

// The magic and a version byte come first, then the root node. An explicit stack drives the walk,
// so the nesting of plan nodes uses heap and not call depth; only expressions recurse.
KernelResult<PlanBytes> serialize_plan(const Plan& plan) {
  PlanBytes out;
  out.reserve(256);
  out.insert(out.end(), PLAN_MAGIC.begin(), PLAN_MAGIC.end());
  out.push_back(PLAN_FORMAT_VERSION);
  PlanWriter writer(out);
  std::vector<WriteStep> steps{{&plan, false}};
  while (!steps.empty()) {
    // Copied before the pop, and not held by reference, because write_node_head pushes onto the
    // same vector.
    const WriteStep step = steps.back();
    steps.pop_back();
    if (step.tail) {
      write_node_tail(writer, *step.plan);
    } else if (!write_node_head(writer, *step.plan, steps)) {
      return KernelError::type();
    }
  }
  return out;
}

// Expects the cursor to stand at a node tag, with no magic or version before it. Bytes after the
// node are left unread for the caller to judge.
KernelResult<Plan> read_plan_node(PlanCursor& cursor) {
  try {
    return NodeReader(cursor).read();
  } catch (const Malformed&) {
    return KernelError::type();
  }
}

KernelResult<Plan> deserialize_plan(std::string_view bytes) {
  // The size test comes first and also excludes input that is just the magic, so reading the
  // version byte behind it stays in bounds.
  if (bytes.size() <= PLAN_MAGIC.size() || !bytes.starts_with(PLAN_MAGIC) ||
      static_cast<uint8_t>(bytes[PLAN_MAGIC.size()]) != PLAN_FORMAT_VERSION) {
    return KernelError::type();
  }
  PlanCursor cursor{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), PLAN_MAGIC.size() + 1};
  KernelResult<Plan> plan = read_plan_node(cursor);
  // A complete plan followed by further bytes is refused. When reading itself failed, its own
  // error is returned and the remainder does not matter.
  if (plan && cursor.left() != 0) return KernelError::type();
  return plan;
}

}  // namespace tarvik
