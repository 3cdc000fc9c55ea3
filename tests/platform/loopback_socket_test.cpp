/*
 * Tests that move assignment of a TcpListener and of a SocketWaker hands over the socket and
 * closes the one replaced.
 */
#include "platform/loopback_socket.h"

#include <gtest/gtest.h>

#include <utility>

namespace korvat::platform {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackSockets, AMoveAssignmentClosesWhatItReplacesAndKeepsWhatItGets) {
  auto a = listen_tcp_loopback(0, 4);
  auto b = listen_tcp_loopback(0, 4);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::uint16_t old_port = a->port(), new_port = b->port();
  *a = std::move(*b);
  EXPECT_EQ(a->port(), new_port);
  // A port still held cannot be listened on again, while the freed old port can.
  EXPECT_FALSE(listen_tcp_loopback(new_port, 4).ok());  // still held
  EXPECT_TRUE(listen_tcp_loopback(old_port, 4).ok());   // closed
  TcpListener& same = *a;
  *a = std::move(same);
  EXPECT_FALSE(listen_tcp_loopback(new_port, 4).ok());

  auto first = SocketWaker::create();
  auto second = SocketWaker::create();
  ASSERT_TRUE(first.ok() && second.ok());
  const std::intptr_t handle = second->native_handle();
  *first = std::move(*second);
  ASSERT_EQ(first->native_handle(), handle);
  first->wake();
  // Waking the moved-to waker makes the handle it took over readable within five seconds.
  SocketWait wait[1] = {{.handle = handle, .want_read = true}};
  ASSERT_TRUE(wait_sockets(wait, 5s).ok());
  EXPECT_TRUE(wait[0].readable);
}

}  // namespace
}  // namespace korvat::platform
