/*
 * Turns a path into a scan plan and reads a segmented dataset as a list of tables. Planning looks
 * for a dataset manifest in the directory and otherwise reads a single table's manifest. Scanning
 * parses the dataset manifest again, skips segments by key range, and gathers block indexes,
 * distinct hints and dictionary use while it reads the others. Whether a string column may stay
 * dictionary-coded is known only after the last segment, so a second pass over the parts decodes
 * where needed. Materialising joins the finished parts column by column.
 */
#include "dataset.h"

#include <sys/stat.h>

#include "builder.h"
#include "flatten.h"
#include "io/dataset.h"
#include "io/native.h"
#include "io/sketch.h"
#include "kernels/concat.h"
#include "kernels/table.h"

namespace tarvik {

namespace {

constexpr const char* HTTP_PREFIX = "http://";

// The wanted names as (name, kind) fields, each found among `fields` by exact text; a missing
// one is a type mismatch.
Result<std::vector<WantedColumn>> resolve_wanted(const Schema& fields, const std::vector<std::string>& wanted) {
  // The kind is taken from the planned fields, not from a segment, so each segment is later read
  // against one expected kind. The output keeps the order of the wanted names, which the
  // per-column vectors of the scan rely on.
  std::vector<WantedColumn> out;
  out.reserve(wanted.size());
  for (const std::string& name : wanted) {
    auto found = std::find_if(fields.begin(), fields.end(), [&](const Field& field) { return field.name == name; });
    if (found == fields.end()) return EngineError::type();
    out.push_back(WantedColumn{found->name, found->kind});
  }
  return out;
}

std::vector<std::string_view> name_views(const std::vector<std::string>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

// One empty Plain column per wanted field.
Result<CellRef> empty_table_of(const std::vector<WantedColumn>& wanted, const std::vector<std::string>& names) {
  std::vector<CellRef> columns;
  for (const WantedColumn& column : wanted) columns.push_back(CellRef::adopt(alloc_cell(column.kind, Encoding::Plain, 0)));
  KernelResult<CellRef> table = table_from_columns(name_views(names), std::move(columns));
  if (!table) return EngineError(table.error());
  return std::move(table).value();
}

// A Str column of GlobalDict blocks over one dictionary rebuilt as plain string blocks; any other
// column is answered as none.
std::optional<CellRef> decode_global_dict_column(const Cell* column) {
  const std::optional<GlobalDictCodes> codes = extract_global_dict_codes(column);
  if (!codes) return std::nullopt;
  const FlatStrs entries = flatten_vector_strs(codes->dictionary.get());
  StrBuilder builder = new_str_builder();
  // A row becomes null when its own validity is 0, its code lies past the dictionary, or the entry
  // it names is null. With 3 valid entries, codes 0, 2 and 3 give two strings and a null. The
  // range test must stay ahead of the entry's validity lookup, which indexes by the code.
  for (size_t row = 0; row < codes->codes.size(); ++row) {
    const uint32_t code = codes->codes[row];
    if (codes->validity[row] == 0 || code >= entries.values.size() || entries.validity[code] == 0) {
      push_str_null(builder);
      continue;
    }
    const std::string_view text = entries.values[code];
    push_str(builder, text.data(), text.size());
  }
  return build_str_vector(std::move(builder));
}

bool is_global_dict_throughout(const Cell* column) { return extract_global_dict_codes(column).has_value(); }

}  // namespace

bool bound_excludes_range(const ColumnBound& bound, std::string_view key_name, int64_t min_key, int64_t max_key) {
  // For segment keys 100 to 200, a lower bound of 201 or an upper bound of 99 rules the segment
  // out, while a lower bound of 200 keeps it because key 200 may match. Answering false only costs
  // a read, so every doubtful case ends there.
  if (bound.column != key_name || bound.not_equal) return false;
  if (bound.lower) {
    if (const auto* lower = std::get_if<int64_t>(&*bound.lower); lower && *lower > max_key) return true;
  }
  if (bound.upper) {
    if (const auto* upper = std::get_if<int64_t>(&*bound.upper); upper && *upper < min_key) return true;
  }
  return false;
}

Result<DatasetScan> scan_dataset_segments(std::string_view directory, const Schema& fields, uint32_t key_column,
                                          std::span<const ColumnBound> bounds, const std::vector<std::string>& wanted) {
  Result<std::vector<WantedColumn>> wanted_fields = resolve_wanted(fields, wanted);
  if (!wanted_fields) return std::move(wanted_fields).error();
  Result<DatasetManifest> manifest = parse_dataset_manifest(directory);
  if (!manifest) return std::move(manifest).error();
  // The index comes from the plan, so it is checked before it picks the key's name.
  if (key_column >= fields.size()) return EngineError::type();
  const std::string& key_name = fields[key_column].name;

  DatasetScan scan;
  scan.parts.reserve(manifest->segments.size());
  scan.distinct_hints.assign(wanted.size(), std::nullopt);
  uint64_t block_counter = 0;
  // Per wanted Str column: every part read so far stores it GlobalDict-coded over one dictionary.
  std::vector<bool> single_dict(wanted.size());
  // Columns of other kinds start as false, which keeps the per-part dictionary test below to
  // strings.
  for (size_t column = 0; column < wanted.size(); ++column) single_dict[column] = (*wanted_fields)[column].kind == Kind::Str;

  for (const DatasetSegment& segment : manifest->segments) {
    // A minimum above the maximum describes a range that can hold no key, so the segment is passed
    // over before its files are opened.
    if (segment.min_key > segment.max_key) continue;
    const bool excluded = std::any_of(bounds.begin(), bounds.end(), [&](const ColumnBound& bound) {
      return bound_excludes_range(bound, key_name, segment.min_key, segment.max_key);
    });
    if (excluded) continue;
    const std::string segment_path = join_table_path(directory, segment.dir);
    // A segment without a wanted column, or with one of another kind, fails with the reader's message.
    Result<CellRef> table = read_native_columns(segment_path, *wanted_fields);
    if (!table) return std::move(table).error();
    // With no wanted columns the part counts as zero rows, so no index is loaded and the block
    // counter stays put.
    const uint64_t rows = wanted.empty() ? 0 : (*table)->lanes;
    if (rows > 0) {
      // Indexes are optional: a failed load is dropped and the segment is scanned without them.
      // They are stored under the counter's value before this segment's blocks are added, so the
      // addition has to follow.
      Result<std::vector<std::shared_ptr<const BlockIndex>>> indexes = load_block_indexes(segment_path, wanted);
      if (indexes && std::any_of(indexes->begin(), indexes->end(), [](const auto& index) { return bool(index); })) {
        scan.segment_indexes.push_back(SegmentBlockIndexes{block_counter, std::move(indexes).value()});
      }
    }
    // The shift divides by 2048 and a remainder adds one block: 5000 rows are 2 full blocks plus
    // 904 rows, so 3.
    block_counter += (rows >> 11) + ((rows & (BLOCK_LANES - 1)) != 0 ? 1 : 0);
    // Estimates of 40 and 60 add up to 100 even if the segments share values, so the hint may be
    // too high. A segment without an estimate adds nothing, and a failed lookup leaves the hints
    // as they were.
    if (Result<std::vector<std::optional<double>>> estimates = estimate_distinct_from_sketch(segment_path, wanted)) {
      for (size_t column = 0; column < wanted.size() && column < estimates->size(); ++column) {
        if ((*estimates)[column]) scan.distinct_hints[column] = scan.distinct_hints[column].value_or(0.0) + *(*estimates)[column];
      }
    }
    for (size_t column = 0; column < wanted.size(); ++column) {
      // One part stored otherwise settles the column for good, so later parts are not examined.
      if (!single_dict[column]) continue;
      const Cell* stored = table_column_by_name(table->get(), wanted[column]);
      single_dict[column] = stored != nullptr && is_global_dict_throughout(stored);
    }
    scan.parts.push_back(std::move(table).value());
  }

  // A Str column stays GlobalDict-coded only when the manifest says its segments share one
  // dictionary and every part stored it so; every other GlobalDict-coded part is decoded.
  std::vector<bool> decode(wanted.size(), false);
  bool any_decode = false;
  for (size_t column = 0; column < wanted.size(); ++column) {
    if ((*wanted_fields)[column].kind != Kind::Str) continue;
    bool keep = false;
    if (single_dict[column]) {
      // The shared_dict flags follow the manifest's column order, not the wanted order, so the
      // position is looked up by name. A flag list too short to reach it counts as not shared.
      for (size_t position = 0; position < manifest->columns.size(); ++position) {
        if (manifest->columns[position].name == wanted[column]) {
          keep = position < manifest->shared_dict.size() && manifest->shared_dict[position];
          break;
        }
      }
    }
    decode[column] = !keep;
    any_decode = any_decode || !keep;
  }
  if (any_decode) {
    for (CellRef& part : scan.parts) {
      std::vector<CellRef> columns;
      bool replaced = false;
      for (size_t column = 0; column < wanted.size(); ++column) {
        const Cell* stored = table_column_by_name(part.get(), wanted[column]);
        if (stored == nullptr) return EngineError::type();
        // A column in any other encoding comes back as none, and its stored cell is then shared
        // instead of rebuilt.
        std::optional<CellRef> decoded = decode[column] ? decode_global_dict_column(stored) : std::nullopt;
        replaced = replaced || decoded.has_value();
        columns.push_back(decoded ? std::move(*decoded) : CellRef::share(const_cast<Cell*>(stored)));
      }
      if (!replaced) continue;
      KernelResult<CellRef> rebuilt = table_from_columns(name_views(wanted), std::move(columns));
      if (!rebuilt) return EngineError(rebuilt.error());
      // The old table may go only now: the new columns hold their own references, and the borrowed
      // pointers into it are no longer used.
      part = std::move(rebuilt).value();
    }
  }

  // When every segment is skipped, callers still get one part that carries the wanted columns and
  // their kinds.
  if (scan.parts.empty()) {
    Result<CellRef> empty = empty_table_of(*wanted_fields, wanted);
    if (!empty) return std::move(empty).error();
    scan.parts.push_back(std::move(empty).value());
  }
  return scan;
}

Result<CellRef> materialize_dataset_scan(const DatasetScan& scan, const std::vector<std::string>& wanted) {
  std::vector<CellRef> columns;
  // Pieces are collected in part order for every column, which keeps the rows of different columns
  // aligned after joining.
  for (const std::string& name : wanted) {
    std::vector<CellRef> pieces;
    for (const CellRef& part : scan.parts) {
      const Cell* column = table_column_by_name(part.get(), name);
      if (column == nullptr) return EngineError::type();
      pieces.push_back(CellRef::share(const_cast<Cell*>(column)));
    }
    KernelResult<CellRef> joined = concat_columns(std::move(pieces));
    if (!joined) return EngineError(joined.error());
    columns.push_back(std::move(joined).value());
  }
  KernelResult<CellRef> table = table_from_columns(name_views(wanted), std::move(columns));
  if (!table) return EngineError(table.error());
  return std::move(table).value();
}

Result<Plan> open_native_scan(std::string_view path) {
  // stat takes a C string and would end at an embedded NUL, testing a different path, so such
  // paths go straight to the single-table reader.
  if (!path.starts_with(HTTP_PREFIX) && path.find('\0') == std::string_view::npos) {
    const std::string marker = join_table_path(path, DATASET_MANIFEST_FILE_NAME);
    struct stat status;
    if (::stat(marker.c_str(), &status) == 0) {
      Result<DatasetManifest> manifest = parse_dataset_manifest(path);
      // Once the marker exists, a manifest that fails to parse is an error; there is no fallback
      // to a single table.
      if (!manifest) return std::move(manifest).error();
      ScanSource::Dataset source{std::string(path), manifest->columns, manifest->key_column};
      return make_scan(ScanSource{std::move(source)}, manifest->columns);
    }
  }
  Result<Manifest> manifest = read_manifest(path);
  if (!manifest) return std::move(manifest).error();
  Schema fields;
  for (const ManifestColumn& column : manifest->columns) fields.push_back(Field{column.name, column.kind});
  return make_scan(ScanSource{ScanSource::Native{std::string(path), fields}}, fields);
}

}  // namespace tarvik
