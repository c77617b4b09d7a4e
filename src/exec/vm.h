// The per-thread evaluation state of the expression programs and keyed operators. Each thread
// has one, made on its first use and dropped when the thread ends; its key-id dictionary gives
// the long string keys of that thread's operations their ids. The group-by, join, as-of join,
// window and pivot operators reset it before they encode an operation's keys and after.
#pragma once

#include "exec/keys.h"

namespace tarvik {

struct ThreadVm {
  KeyIdDict key_ids;
};

// The calling thread's state.
ThreadVm& thread_vm();

// Takes exclusive use of the calling thread's key-id dictionary and empties it: interned strings
// are freed, cached dictionary cells and lists released, and ids start again at 0.
void reset_thread_vm();

}  // namespace tarvik
