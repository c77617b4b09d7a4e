// The three structures of the Arrow C Data Interface and its stream interface, written out here so
// that the extension speaks the interface without linking any Arrow library. Their layout is the
// published binary interface: the size assertions below guard it. The Arrow import and export of
// frames (arrow.h) are their only users.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik::py {

// The one flag the export sets: every exported column may hold nulls.
inline constexpr int64_t ARROW_FLAG_NULLABLE = 2;

extern "C" {

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

}  // extern "C"

static_assert(sizeof(ArrowSchema) == 72 && offsetof(ArrowSchema, release) == 56);
static_assert(sizeof(ArrowArray) == 80 && offsetof(ArrowArray, release) == 64);
static_assert(sizeof(ArrowArrayStream) == 40 && offsetof(ArrowArrayStream, release) == 24);

}  // namespace tarvik::py
