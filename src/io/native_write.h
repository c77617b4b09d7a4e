// Writing native table directories: the table writer, which builds every column file and the
// manifest under "{destination}.tmp" and swaps the finished directory in, and appending, which
// adds rows at the end of a stored table's column files and replaces its manifest last. Callers:
// DataFrame.write_native and append_native, the native sink (destination checks and the swap) and
// the spilling operators (runs written and appended with the spill option).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "io/native.h"

namespace tarvik {

struct NativeWriteOptions {
  // Spill runs live only as long as the operation that spills: their files are not synced and
  // carry no sketch, distinct flag, block index or dictionary.
  bool spill = false;
};

// The destination a path names for writing or appending: trailing "/" removed. Refused with an io
// error: "", ".", "..", "/" and paths ending in a "." or ".." component, paths holding a NUL byte,
// and http:// URLs (stored tables behind a URL are read-only).
Result<std::string> native_destination(std::string_view path);

// native_destination's path, refused as well when something other than a native table directory
// exists there (a write replaces only a table).
Result<std::string> replaceable_destination(std::string_view path);

// Writes the table as a native table directory at the path: column files and manifest under
// "{path}.tmp", then swap_in_path. A failure while filling removes the temporary directory.
Result<void> write_native_table(const Cell* table, std::string_view path, const NativeWriteOptions& options = {});

// write_native_table with the default options: the work of DataFrame.write_native.
Result<void> write_native(const Cell* table, std::string_view path);

// Every column file, then the manifest, into the directory (which exists and is empty).
Result<void> encode_native_table(const Cell* table, const std::vector<std::string>& names, const std::string& directory,
                                 uint64_t row_count, const NativeWriteOptions& options = {});

// The file name of the column at a position: "c{:03}.vx3" (c000.vx3 .. c999.vx3, c1000.vx3).
std::string native_column_file_name(size_t position);

// A column file's image so far: its 16-byte header (magic, format version).
BlockVector<uint8_t> new_column_image();

// Appends the column's blocks to the image as data records and answers their BlockRefs (offsets
// in the image, which holds the column file from its first byte). The blocks are encoded on up to
// `workers` threads; the bytes do not depend on their number.
std::vector<BlockRef> encode_vector_for_write(const Cell* column, BlockVector<uint8_t>& image, uint64_t workers = 1);

// Moves the finished directory `fresh` to `destination`. Nothing there: one rename. A native
// table there (a directory holding "manifest.vx3" and nothing but its own files): the two are
// exchanged and the old table's files removed. Anything else there is refused and left intact;
// a "{destination}.old" is never touched. The parent directory is synced after the renames.
Result<void> swap_in_path(std::string_view fresh, std::string_view destination);

// Adds the table's rows at the end of the stored table at the path (same column names, order and
// kinds, else "shape mismatch"). Column files only grow; the manifest is replaced last, so a
// failure leaves the table as it was.
Result<void> append_native(const Cell* table, std::string_view path, const NativeWriteOptions& options = {});

// Test hook: after `columns` more column files have been written (or extended) by the writer or
// by appending, the next one fails with an io error; a negative count turns the hook off.
void fail_native_column_after(int64_t columns);

}  // namespace tarvik
