/*
 * Checks a bounded string queue with several senders and one receiver, both on one thread and
 * across two. Senders come from channel.sender(), values go in through send or try_send, and
 * receive_for hands back a value, Timeout or Closed. The end travels both ways: the receiver gets
 * Closed once the senders are gone, and senders get a failure after channel.close().
 */
#include "base/bounded_channel.h"

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

namespace trovex {
namespace {

using namespace std::chrono_literals;
using Channel = BoundedChannel<std::string>;

std::string received_value(Channel::Received received) {
  auto* value = std::get_if<std::string>(&received);
  return value != nullptr ? *value : "<none>";
}

TEST(BoundedChannel, TrySendNeverWaitsAndKeepsTheValueWhenFull) {
  Channel channel(1);
  Channel::Sender sender = channel.sender();
  std::string first = "first", second = "second";
  EXPECT_EQ(sender.try_send(std::move(first)), Channel::TrySend::kSent);
  EXPECT_EQ(sender.try_send(std::move(second)), Channel::TrySend::kFull);
  // std::move is only a cast, so a refused try_send must leave the string intact for the retry
  // below.
  EXPECT_EQ(second, "second");
  EXPECT_EQ(received_value(channel.receive_for(0ms)), "first");
  EXPECT_EQ(sender.try_send(std::move(second)), Channel::TrySend::kSent);
  EXPECT_EQ(received_value(channel.receive_for(0ms)), "second");
}

TEST(BoundedChannel, ClosesForTheReceiverOnlyOnceSendersAreGoneAndTheQueueIsDrained) {
  Channel channel(4);
  {
    Channel::Sender a = channel.sender();
    Channel::Sender b = channel.sender();
    // An empty queue with live senders gives Timeout, which has to stay distinct from Closed.
    EXPECT_TRUE(std::holds_alternative<Channel::Timeout>(channel.receive_for(1ms)));
    EXPECT_TRUE(a.send("from a"));
    Channel::Sender moved = std::move(b);  // a moved sender counts once
  }
  EXPECT_EQ(received_value(channel.receive_for(0ms)), "from a");
  EXPECT_TRUE(std::holds_alternative<Channel::Closed>(channel.receive_for(10s)));
}

TEST(BoundedChannel, SendWaitsForRoomAndWakesWhenTheReceiverCloses) {
  Channel channel(1);
  std::thread producer([sender = channel.sender()]() mutable {
    for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(sender.send(text));
  });
  for (const char* expected : {"1", "2", "3"})
    EXPECT_EQ(received_value(channel.receive_for(60s)), expected);
  producer.join();

  // A sender blocked on a full queue is released by the receiver's close.
  Channel::Sender blocked = channel.sender();
  ASSERT_TRUE(blocked.send("fills"));
  bool sent = true;
  std::thread waiter([&] { sent = blocked.send("waits"); });
  // The pause gives the waiter time to block on the full queue; should it start later, send meets
  // a closed channel and the expected result is the same.
  std::this_thread::sleep_for(10ms);
  channel.close();
  waiter.join();
  EXPECT_FALSE(sent);
  std::string late = "late";
  EXPECT_EQ(blocked.try_send(std::move(late)), Channel::TrySend::kClosed);
}

}  // namespace
}  // namespace trovex
