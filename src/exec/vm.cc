#include "exec/vm.h"

#include "alloc.h"

namespace tarvik {

ThreadVm& thread_vm() {
  // The state releases cells and blocks when the thread ends. Registering the cell free list (and
  // the allocator cache) first makes this state's teardown run before theirs.
  ensure_cell_free_list_registered();
  thread_local ThreadVm vm;
  return vm;
}

void reset_thread_vm() {
  KeyIdDictUse use(thread_vm().key_ids);
  use->reset();
}

}  // namespace tarvik
