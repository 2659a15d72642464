// The port search and the readiness wait against real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include "app/loopback_probe.hpp"
#include "loopback_ports.hpp"
#include "test_support.hpp"

namespace tavrel::app {
namespace {

using testing::bind_consecutive_ports;

// Ports bound but not listening refuse connections: they count as free.
TEST(FindFreePort, NothingListeningGivesTheStartPort) {
  auto ports = bind_consecutive_ports(1);
  EXPECT_EQ(find_free_port(ports[0].port()), ports[0].port());
}

TEST(FindFreePort, SkipsPortsThatAcceptConnections) {
  auto ports = bind_consecutive_ports(3);
  ports[0].listen();
  ports[1].listen();
  EXPECT_EQ(find_free_port(ports[0].port()), ports[2].port());
}

TEST(FindFreePort, LooksAtExactlyOneHundredPorts) {
  // The 101st port is free, but lies outside the range searched.
  auto ports = bind_consecutive_ports(101);
  for (int i = 0; i < 100; ++i) ports[i].listen();
  EXPECT_EQ(find_free_port(ports[0].port()), ports[0].port());
}

TEST(FindFreePort, LastPortOfTheRangeIsStillTried) {
  auto ports = bind_consecutive_ports(100);
  for (int i = 0; i < 99; ++i) ports[i].listen();
  EXPECT_EQ(find_free_port(ports[0].port()), ports[99].port());
}

TEST(WaitForServer, TrueWhenSomethingAccepts) {
  auto ports = bind_consecutive_ports(1);
  ports[0].listen();
  EXPECT_TRUE(wait_for_server(ports[0].port(), 5.0));
}

TEST(WaitForServer, FalseWhenNothingAcceptsInTime) {
  auto ports = bind_consecutive_ports(1);
  EXPECT_FALSE(wait_for_server(ports[0].port(), 0.5));
}

TEST(WaitForServer, TrueForAListenerThatComesUpDuringTheWait) {
  auto ports = bind_consecutive_ports(1);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ports[0].listen();
  });
  bool accepted = wait_for_server(ports[0].port(), 20.0);
  late.join();
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace tavrel::app
