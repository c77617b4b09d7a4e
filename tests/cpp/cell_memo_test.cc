#include "cell_memo.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik {
namespace {

CellRef new_cell() { return CellRef::adopt(alloc_cell(Kind::Int, Encoding::Constant, 1)); }

TEST(CellMemo, RemembersHoldsAndLetsGo) {
  CellMemo<int> memo(2);
  CellRef first = new_cell();
  const CellRef second = new_cell();
  EXPECT_FALSE(memo.find(first.get()).has_value());
  memo.remember(first.get(), 1);
  memo.remember(second.get(), 2);
  memo.remember(second.get(), 3);  // replaces, and takes no second place
  EXPECT_EQ(memo.find(first.get()), 1);
  EXPECT_EQ(memo.find(second.get()), 3);
  EXPECT_EQ(first->refcount.load(), 2u);

  // A cell only the memo holds goes at the next remember; so does the least recently used at
  // capacity.
  first = CellRef();
  const int64_t live = live_cell_count();
  const CellRef third = new_cell();
  memo.remember(third.get(), 4);
  EXPECT_EQ(live_cell_count(), live);  // the third made, the first let go
  EXPECT_EQ(second->refcount.load(), 2u);
  EXPECT_EQ(memo.find(third.get()), 4);
  const CellRef fourth = new_cell();
  memo.remember(fourth.get(), 5);  // second is now the least recently used
  EXPECT_FALSE(memo.find(second.get()).has_value());
  EXPECT_EQ(second->refcount.load(), 1u);
  EXPECT_EQ(memo.find(third.get()), 4);
  EXPECT_EQ(memo.find(fourth.get()), 5);
}

}  // namespace
}  // namespace tarvik
