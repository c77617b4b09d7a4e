// The levels of a join-probe chain: the build side of every join of the chain prepared once, before
// any morsel is read, as a ProbeLevel -- a bitmap of the keys, a dense table addressed by key, or 64
// hash-partitioned tables with a Bloom filter -- and the probe step that runs one morsel through
// every level of the chain into in-flight vectors. The join-probe sinks (pipeline/sinks/joinprobe)
// call the probe step; the pipeline driver builds the levels.
//
// Positions. A morsel's running column list holds the probe batch's columns, then the output
// columns of level 1, then those of level 2, and so on; a level names its probe key(s) by position
// in that list, so a later level may probe a column that an earlier one added.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "kernels/gather.h"
#include "pipeline/compute.h"
#include "pipeline/resident_text.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"
#include "plan/plan.h"

namespace tarvik {

// --- Levels --------------------------------------------------------------------------------------

// A build side of this many rows or more is not served: build rows and chain links are signed
// 32-bit with -1 as the end mark.
inline constexpr uint64_t JOINPROBE_BUILD_ROWS_LIMIT = 2'147'483'647;
// One-key hashed levels above this many build keys get no Bloom filter (it would pass 2^24 words).
inline constexpr uint64_t JOINPROBE_BLOOM_MAX_KEYS = 67'108'864;
// The filter is switched off once more than this many tests have rejected fewer than one in five.
inline constexpr uint64_t BLOOM_SWITCH_OFF_TESTS = 65'536;

// The lookup structure of a level, by variant: a bitmap of the keys (membership only), a dense table
// (head per key from the minimum, next per build row), 64 one-word hash tables by partition (the key,
// or the packed pair), or 64 two-word hash tables. Held behind LevelStructures with the Bloom filter.
enum class LevelTableKind : uint8_t { Bitmap = 0, Dense = 1, Hashed = 2, HashedPair = 3 };
struct LevelStructures;
struct LevelStructuresDelete {
  void operator()(LevelStructures* structures) const noexcept;
};

// One build column that a level adds to every output row. Its gather form is prepared once, before
// the probe starts (prepare_level_outputs) or else by the first worker that needs it, while the
// others wait; the outcome (the form, or the stop that the preparation raised) is kept, so a failed
// preparation neither blocks nor leaves half a form.
class LevelOutputColumn {
 public:
  explicit LevelOutputColumn(CellRef column) : column_(std::move(column)) {}
  LevelOutputColumn(const LevelOutputColumn&) = delete;
  LevelOutputColumn& operator=(const LevelOutputColumn&) = delete;

  const Cell* column() const noexcept { return column_.get(); }
  Kind kind() const noexcept { return column_->kind; }
  // The prepared form; the first call prepares it. A failed preparation raises its stop again.
  const GatherSource& gather_form() const;
  bool prepared() const noexcept { return ready_.load(std::memory_order_acquire); }
  // Gathers the column from its interned codes instead of its own blocks; only before the form is
  // first asked for.
  void gather_from_codes(std::shared_ptr<const ResidentTextCodes> codes) { codes_ = std::move(codes); }

 private:
  CellRef column_;
  std::shared_ptr<const ResidentTextCodes> codes_;
  mutable std::mutex lock_;
  mutable std::atomic<bool> ready_{false};
  mutable std::optional<GatherSource> form_;
  mutable std::exception_ptr failure_;
};

// A filter over the joined rows that runs after a level, before the next one probes them: its
// program reads column j of a batch made of the running-list entries `reads[j]`.
struct LevelFilter {
  Program program;
  std::vector<uint64_t> reads;
  OpCounters* counters = nullptr;
  // Running-list entries that nothing reads after this filter: let go once it has run, before the
  // rows it keeps are gathered.
  std::vector<uint64_t> releases;
};

// The prepared build side of one level, shared read-only by every probe worker apart from the
// Bloom counters, the Bloom switch and the output columns' gather forms.
struct ProbeLevel {
  bool has_second_key = false;
  uint64_t second_probe_key = 0;  // running-list position of the second probe key
  bool packed = false;            // two keys packed into one word: ((k1 - min1) << shift) | (k2 - min2)
  int64_t min1 = 0;
  int64_t min2 = 0;
  uint64_t range1 = 0;
  uint64_t range2 = 0;
  uint32_t shift = 0;  // 1 to 64
  std::vector<std::unique_ptr<LevelOutputColumn>> output_columns;
  std::unique_ptr<LevelStructures, LevelStructuresDelete> structures;  // the table and the Bloom filter
  uint64_t probe_key = 0;  // running-list position of the (first) probe key
  mutable std::atomic<uint64_t> bloom_probes{0};
  mutable std::atomic<uint64_t> bloom_rejections{0};
  JoinKind kind = JoinKind::Inner;
  mutable std::atomic<uint8_t> bloom_enabled{0};
  // Run in order over the level's output rows.
  std::vector<LevelFilter> filters;
  // Running-list entries that nothing reads after this level's keys: let go once the keys are read,
  // before the matched rows are gathered.
  std::vector<uint64_t> key_releases;

  LevelTableKind table_kind() const noexcept;
  bool has_bloom() const noexcept;
};

// The levels of one chain, in chain order; the driver owns them for the life of the sink.
using ProbeLevels = std::vector<std::unique_ptr<ProbeLevel>>;

// What a level build answers: the level; a null level when the route does not serve this join (a
// key kind other than Int, Date, Timestamp or Time, keys without a view or word form, a build side
// of JOINPROBE_BUILD_ROWS_LIMIT rows or more, a dense table the memory budget cannot hold, or block
// statistics that do not bound the keys) -- the caller then runs the chain by other routes; or an
// engine error ("type mismatch" for a Table output column), which ends the query.
using LevelBuild = Result<std::unique_ptr<ProbeLevel>>;

// A level over one build key column. `build_columns` is the build table's columns; the output
// indices are build-column positions in output order. `budget` is the memory budget a caller that
// builds several levels read once for all of them; none reads it here.
LevelBuild joinprobe_build_one_int_key(std::span<const CellRef> build_columns, size_t key_index,
                                       std::span<const size_t> output_indices, uint64_t probe_key, JoinKind kind,
                                       std::optional<uint64_t> budget = std::nullopt);

// A level over two build key columns: packed into one word when their ranges fit 63 bits together,
// else a two-word hashed level without a filter.
LevelBuild joinprobe_build_two_int_keys(std::span<const CellRef> build_columns, size_t first_key_index,
                                        size_t second_key_index, std::span<const size_t> output_indices,
                                        uint64_t first_probe_key, uint64_t second_probe_key, JoinKind kind);

// Prepares the gather form of every output column of the levels, the columns claimed by up to one
// pool task per worker, so that no probe worker builds one while the others wait for it. Called
// before any morsel is probed. A preparation that stops is kept by its column and raised when a
// probe first needs the form, as without this step.
void prepare_level_outputs(const ProbeLevels& levels);

// --- Probe step ----------------------------------------------------------------------------------

// One output row of an inner or left level: whether it matched, and the build row when it did.
struct BuildMatch {
  uint64_t matched = 0;
  uint64_t row = 0;
};

// A worker's lists, reused from morsel to morsel.
struct ProbeScratch {
  BlockVector<BuildMatch> matches;
  BlockVector<uint32_t> out_rows;     // output probe rows (indices into the current rows' space)
  BlockVector<uint64_t> first_keys;   // key words of the probed rows
  BlockVector<uint64_t> second_keys;
  BlockVector<uint8_t> valid;         // one per probed row
  BlockVector<uint32_t> probe_rows;   // the probed rows
};

// The joined rows of one morsel: every running-list entry as a vector of `rows` lanes.
struct ProbedBatch {
  std::vector<VectorRef> columns;
  uint64_t rows = 0;
};

// Runs the batch (its selection taken out) through every level in chain order, and each level's
// filters after it. An entry a level or a filter releases is an empty VectorRef in the answer. Errors: "type mismatch" for a probe key whose vector holds no integers, a
// column conversion's error, or a filter's.
Result<ProbedBatch> joinprobe_probe_batch(const ProbeLevels& levels, Batch batch, ProbeScratch& scratch);

}  // namespace tarvik
