// The column lists of batches: a thread keeps its last freed list of one to three columns aside for
// its next batch (one list per block size class); longer lists, and a second list alive at once,
// come from and go back to the block cache.
#include <thread>

#include "blockpool.h"
#include "pipeline/compute.h"

namespace tarvik {
namespace {

TEST(BatchColumnLists, AThreadReusesItsLastFreedShortListOfEachSizeClass) {
  std::thread thread([] {
    const CellRef cell = make_int_constant(1, 3);
    const auto list_of = [&cell](size_t columns) {
      BatchColumns list;
      list.reserve(columns);
      for (size_t column = 0; column < columns; ++column) list.emplace_back(ColumnRef::of_cell(cell));
      return list;
    };
    const void* one = nullptr;
    const void* three = nullptr;
    {
      const BatchColumns first = list_of(1);
      const BatchColumns second = list_of(3);
      one = first.data();
      three = second.data();
    }
    const BatchColumns single = list_of(1);
    const BatchColumns pair = list_of(2);
    EXPECT_EQ(static_cast<const void*>(single.data()), one);
    EXPECT_EQ(static_cast<const void*>(pair.data()), three);  // two and three columns share a class
    const BatchColumns another = list_of(1);
    EXPECT_NE(static_cast<const void*>(another.data()), one);

    const unsigned four_class = size_class(4 * sizeof(BatchColumn));
    ASSERT_GE(four_class, 2u);
    const uint64_t cached = block_cache_stats().counts[four_class];
    { const BatchColumns four = list_of(4); }
    EXPECT_EQ(block_cache_stats().counts[four_class], cached + 1);
  });
  thread.join();
}

}  // namespace
}  // namespace tarvik
