/*
 * Checks that a frame's upsert slot allows either several reads at once or a single change, and
 * that a refused borrow stops with its own message. A counter bumped by the index deleter then
 * shows when the index goes: on a reset through a change and on destruction of the frame holding
 * it, but not on a move.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include "stop_message.h"

namespace tarvik {
namespace {

// Stands in for an upsert index: the frame owns it only through the deleter it is given.
int deleted_indexes = 0;
UpsertIndexPtr fake_index() {
  // The pointer really addresses an int, so the deleter must cast it back before delete, and
  // nothing may read it as an UpsertIndex.
  return UpsertIndexPtr(reinterpret_cast<UpsertIndex*>(new int(7)), [](UpsertIndex* index) {
    ++deleted_indexes;
    delete reinterpret_cast<int*>(index);
  });
}

TEST(Frame, UpsertSlotBorrowRules) {
  std::vector<std::pair<std::string, CellRef>> pairs;
  pairs.emplace_back("a", CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)));
  auto made = table_from_named_columns(std::move(pairs));
  ASSERT_TRUE(made.ok());
  Frame frame = std::move(made).value();
  EXPECT_EQ(frame.upsert.borrow_flag(), 0);
  EXPECT_EQ(frame.upsert.read().index(), nullptr);

  deleted_indexes = 0;
  {
    UpsertSlot::Change change = frame.upsert.take();
    // The flag is -1 during a change, 0 when free, and otherwise the number of live Reads.
    EXPECT_EQ(frame.upsert.borrow_flag(), -1);
    EXPECT_EQ(stop_message([&] { frame.upsert.take(); }), "upsert slot already borrowed");
    EXPECT_EQ(stop_message([&] { frame.upsert.read(); }), "upsert slot already taken for change");
    change.index() = fake_index();
  }
  EXPECT_EQ(frame.upsert.borrow_flag(), 0);
  {
    UpsertSlot::Read first = frame.upsert.read();
    UpsertSlot::Read second = frame.upsert.read();
    EXPECT_EQ(frame.upsert.borrow_flag(), 2);
    EXPECT_NE(first.index(), nullptr);
    EXPECT_EQ(stop_message([&] { frame.upsert.take(); }), "upsert slot already borrowed");
  }
  // Delete and update empty the slot through a change.
  frame.upsert.take().index().reset();
  EXPECT_EQ(deleted_indexes, 1);

  frame.upsert.take().index() = fake_index();
  {
    // The index travels with the move, so the count stays at 1 until this scope ends.
    Frame moved = std::move(frame);
    EXPECT_EQ(deleted_indexes, 1);
  }
  EXPECT_EQ(deleted_indexes, 2) << "dropping a frame drops its index";
}

}  // namespace
}  // namespace tarvik
