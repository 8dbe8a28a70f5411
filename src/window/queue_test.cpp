/*
 * Exercises the queue with its ends held by different threads and with both on one thread. Where
 * an end moves into a thread's lambda, that thread finishing destroys it, and this is how the
 * tests close a side without calling close. Joining such a thread therefore comes before any check
 * that relies on the closing.
 */
#include "window/queue.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace hm_window {
namespace {

using namespace std::chrono_literals;

TEST(Queue, AReceiverOnAnotherThreadGetsEveryValueInOrderAndThenTheClose) {
  auto [sender, receiver] = make_queue<int>();
  std::vector<int> received;
  std::jthread reader([&, rx = std::move(receiver)]() mutable {
    while (auto value = rx.receive()) received.push_back(*value);
  });
  std::jthread writer([tx = std::move(sender)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
    // dropping tx here closes the queue; the reader must still get all 1000 first
  });
  writer.join();
  reader.join();
  ASSERT_EQ(received.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(received[i], i);
}

TEST(Queue, ABlockedReceiveWakesWhenTheSenderIsDroppedOnAnotherThread) {
  auto [sender, receiver] = make_queue<int>();
  std::latch waiting(1);
  // Starts with a value so that the nullopt expected at the end can only have come from receive.
  std::optional<int> got = 7;
  std::jthread reader([&, rx = std::move(receiver)]() mutable {
    waiting.count_down();
    got = rx.receive();
  });
  // The latch shows that the reader is about to call receive, not that it already sleeps there;
  // the result is the same either way.
  waiting.wait();
  std::jthread([tx = std::move(sender)] {}).join();
  reader.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Queue, SendsFailOnceTheReceiverHasGoneOnAnotherThread) {
  auto [sender, receiver] = make_queue<std::string>();
  ASSERT_TRUE(sender.send("before"));
  std::jthread([rx = std::move(receiver)] {}).join();
  EXPECT_FALSE(sender.send("after"));
}

TEST(Queue, ReceivingWithATimeOutTellsEmptyFromClosed) {
  auto [sender, receiver] = make_queue<int>();
  EXPECT_EQ(receiver.receive_for(20ms), std::unexpected(Missing::Empty));
  EXPECT_EQ(receiver.try_receive(), std::unexpected(Missing::Empty));

  std::jthread late([&] {
    std::this_thread::sleep_for(30ms);
    sender.send(42);
  });
  // The wait ends when 42 arrives after about 30 ms, well before its 10 s limit.
  EXPECT_EQ(receiver.receive_for(10s), 42);
  // The thread uses sender by reference, so it must finish before this one sends again.
  late.join();

  sender.send(43);
  sender.close();
  EXPECT_EQ(receiver.receive_for(10s), 43);  // queued before the close, still delivered
  EXPECT_EQ(receiver.receive_for(10s), std::unexpected(Missing::Closed));
  EXPECT_EQ(receiver.try_receive(), std::unexpected(Missing::Closed));
}

TEST(Queue, MovingAnEndOverAnotherClosesTheOneReplaced) {
  auto [first_tx, first_rx] = make_queue<int>();
  auto [second_tx, second_rx] = make_queue<int>();
  // The assignment closes the first queue's sender and then takes over the second's, so first_tx
  // now feeds second_rx.
  first_tx = std::move(second_tx);
  EXPECT_EQ(first_rx.try_receive(), std::unexpected(Missing::Closed));
  EXPECT_TRUE(first_tx.send(1));
  EXPECT_EQ(second_rx.try_receive(), 1);
}

}  // namespace
}  // namespace hm_window
