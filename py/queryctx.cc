/*
 * Keeps the atomically counted block behind QueryCtxRef and defines the Python type QueryCtx,
 * whose instances reach a block through such a reference. The methods work on the block's
 * QueryContext with relaxed atomics and no lock: progress reads the counters, cancel sets a flag
 * and is_cancelled reads it back. Whichever reference brings the count from 1 to 0 frees the
 * block.
 */
#include "queryctx.h"

#include "classes.h"
#include "shell.h"

namespace tarvik::py {

class QueryCtxBlock {
 public:
  std::atomic<uint64_t> holders{1};
  QueryContext data;
};

QueryCtxRef QueryCtxRef::make_block() { return QueryCtxRef(new QueryCtxBlock()); }

QueryCtxRef::QueryCtxRef(const QueryCtxRef& other) noexcept : block_(other.block_) {
  // Relaxed is enough here, because the reference being copied already keeps the block alive. A
  // moved-from reference holds null, and so does its copy.
  if (block_ != nullptr) block_->holders.fetch_add(1, std::memory_order_relaxed);
}

QueryCtxRef::~QueryCtxRef() {
  // The acquire-release order makes everything other holders did to the block happen before the
  // delete. Moved-from references are skipped, so a move leaves the count as it was.
  if (block_ != nullptr && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
}

// Must not be called on a moved-from reference, whose block pointer is null.
QueryContext& QueryCtxRef::data() const noexcept { return block_->data; }

uint64_t QueryCtxRef::holders() const noexcept { return block_->holders.load(std::memory_order_relaxed); }

namespace {

constexpr const char* QUERYCTX_DOC =
    "QueryCtx()\n--\n\n"
    "A live query's shared context: progress counters the engine updates\n"
    "at block boundaries and a cancel flag it honors at the next one --\n"
    "for local, remote, and fleet-wide collects alike.";
constexpr const char* PROGRESS_DOC = "(stage, stages, blocks_done, blocks_total, rows_out)";

QueryContext& block_of(PyObject* self) { return reinterpret_cast<QueryCtxObject*>(self)->block.data(); }

PyObject* queryctx_dunder_new(PyTypeObject* type, const Args&) { return new_queryctx(type); }

PyObject* queryctx_progress(PyObject* self) {
  const QueryContext& block = block_of(self);
  // Each counter is read once, before any Python object is made; a worker may move on between
  // two of the reads.
  const uint64_t counters[5] = {
      block.stage.load(std::memory_order_relaxed),        block.stages.load(std::memory_order_relaxed),
      block.blocks_done.load(std::memory_order_relaxed),  block.blocks_total.load(std::memory_order_relaxed),
      block.rows_out.load(std::memory_order_relaxed),
  };
  PyObject* progress = PyTuple_New(5);
  if (progress == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < 5; ++i) {
    PyObject* value = PyLong_FromUnsignedLongLong(counters[i]);
    if (value == nullptr) {
      // Releasing the tuple also releases the numbers already placed, because PyTuple_SET_ITEM
      // took over their references.
      Py_DECREF(progress);
      return nullptr;
    }
    PyTuple_SET_ITEM(progress, i, value);
  }
  return progress;
}

PyObject* queryctx_cancel(PyObject* self) {
  block_of(self).cancel.store(1, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* queryctx_is_cancelled(PyObject* self) {
  return PyBool_FromLong(block_of(self).cancel.load(std::memory_order_relaxed) != 0);
}

}  // namespace

PyType_Spec* queryctx_type_spec() {
  // Static, so that the returned spec and the slots it points to outlive the call.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(QUERYCTX_DOC)},
      {Py_tp_new, new_slot<queryctx_dunder_new>("QueryCtx", {})},
      {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<QueryCtxObject>)},
      {Py_tp_methods, MethodTable("QueryCtx")
                          .noargs<queryctx_progress>("progress", PROGRESS_DOC)
                          .noargs<queryctx_cancel>("cancel")
                          .noargs<queryctx_is_cancelled>("is_cancelled")
                          .finish()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"QueryCtx", sizeof(QueryCtxObject), 0, CONSTRUCTIBLE_CLASS_FLAGS, slots};
  return &spec;
}

}  // namespace tarvik::py
