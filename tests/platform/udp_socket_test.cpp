/*
 * Exercises the UDP socket wrapper over the loopback address. Binding to port 0 yields a nonzero
 * chosen port, and datagrams arrive byte for byte. A second bind to a held port fails with the
 * system's address-in-use text and succeeds again once the holder closes. Receive tells Received,
 * TimedOut and Truncated apart. Each test sets a receive timeout before any receive, so a lost
 * datagram ends the test instead of blocking it.
 */
#include "platform/udp_socket.h"
#include "support/os_errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvat::platform {
namespace {

TEST(UdpSocket, BindsAnyFreePortAndCarriesDatagramsUnchanged) {
  auto receiver = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(receiver) << receiver.error().message;
  ASSERT_NE(receiver->local_port(), 0);
  ASSERT_TRUE(receiver->set_receive_timeout(2000));
  auto sender = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(sender);
  // Mixes the lowest and highest byte values so any change of sign or value shows in the
  // comparison.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 254};
  ASSERT_TRUE(sender->send_to(LOCALHOST, receiver->local_port(), bytes));
  std::vector<std::uint8_t> buffer(64);
  const ReceiveResult r = receiver->receive(buffer);
  ASSERT_EQ(r.status, ReceiveStatus::Received);
  // Only the first r.size bytes of the 64-byte buffer belong to the datagram.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + r.size), bytes);
}

using testing::ADDRESS_IN_USE;

TEST(UdpSocket, APortInUseFailsToBindWithTheSystemsError) {
  auto first = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(first);
  auto second = bind_udp_socket(LOCALHOST, first->local_port());
  ASSERT_FALSE(second);
  // The error carries the operating system's message, matched here as a substring.
  EXPECT_NE(second.error().message.find(ADDRESS_IN_USE), std::string::npos) << second.error().message;
  const std::uint16_t port = first->local_port();
  close_udp_socket(*first);
  EXPECT_FALSE(first->is_open());
  EXPECT_TRUE(bind_udp_socket(LOCALHOST, port));  // free again once closed
}

TEST(UdpSocket, ReportsTimeOutAndTruncation) {
  auto receiver = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(receiver);
  // With nothing sent, the short timeout must end receive as TimedOut; the longer timeout is
  // restored before any traffic is sent.
  ASSERT_TRUE(receiver->set_receive_timeout(1));
  std::vector<std::uint8_t> buffer(16);
  EXPECT_EQ(receiver->receive(buffer).status, ReceiveStatus::TimedOut);
  ASSERT_TRUE(receiver->set_receive_timeout(2000));
  auto sender = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->send_to(LOCALHOST, receiver->local_port(), std::vector<std::uint8_t>(40, 7)));
  const ReceiveResult r = receiver->receive(buffer);
  EXPECT_EQ(r.status, ReceiveStatus::Truncated);
  // size is the datagram's full length, 40, not the 16 bytes that fit in the buffer.
  EXPECT_EQ(r.size, 40u);
  EXPECT_EQ(r.source_port, sender->local_port());
}

TEST(UdpSocket, TooLargeDatagramReportsItsOwnSizeWhileOthersWaitBehindIt) {
  auto receiver = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->set_receive_timeout(2000));
  auto sender = bind_udp_socket(LOCALHOST, 0);
  ASSERT_TRUE(sender);
  const std::uint16_t port = receiver->local_port();
  ASSERT_TRUE(sender->send_to(LOCALHOST, port, std::vector<std::uint8_t>(3000, 1)));
  ASSERT_TRUE(sender->send_to(LOCALHOST, port, std::vector<std::uint8_t>(500, 2)));
  ASSERT_TRUE(sender->send_to(LOCALHOST, port, std::vector<std::uint8_t>(700, 3)));
  std::vector<std::uint8_t> buffer(2048);
  const ReceiveResult big = receiver->receive(buffer);
  EXPECT_EQ(big.status, ReceiveStatus::Truncated);
  EXPECT_EQ(big.size, 3000u);
  const ReceiveResult next = receiver->receive(buffer);
  EXPECT_EQ(next.status, ReceiveStatus::Received);
  EXPECT_EQ(next.size, 500u);
  EXPECT_EQ(next.source_port, sender->local_port());
  // A first byte of 2 shows the second receive returns the 500-byte datagram, so the 952 bytes of
  // the 3000-byte datagram that did not fit the 2048-byte buffer are dropped rather than delivered
  // later.
  EXPECT_EQ(buffer[0], 2);
}

}  // namespace
}  // namespace korvat::platform
