// Growing a vector batch by batch without copying it on every batch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvik {

// Room for `more` entries after the present ones, growing the capacity at least twofold: reserving
// exactly what each batch adds would copy the whole list on every batch.
template <class T, class Allocator>
void reserve_more(std::vector<T, Allocator>& list, uint64_t more) {
  const uint64_t needed = list.size() + more;
  if (needed > list.capacity()) list.reserve(std::max<uint64_t>(needed, 2 * list.capacity()));
}

}  // namespace tarvik
