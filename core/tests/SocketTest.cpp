// TCP sockets on 127.0.0.1: the address order, connect and accept in both
// modes, and the listen address (loopback unless every address is asked).

#include "core/Socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace Kobrinth::Socket;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(SocketTest, AddressesAreSortedWithoutDuplicatesThenShuffled) {
    const std::vector<uint32_t> input = {0x0A000003, 0x0A000001, 0x0A000002, 0x0A000001, 0x0A000004};
    const std::vector<uint32_t> sorted = {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004};
    bool someOrderDiffers = false;
    for (uint64_t seed : {1u, 2u, 3u, 1234u, 99999u}) {
        std::vector<uint32_t> a = input, b = input;
        OrderAddresses(a, seed);
        OrderAddresses(b, seed);
        EXPECT_EQ(a, b) << seed;  // the same seed, the same order
        std::vector<uint32_t> check = a;
        std::sort(check.begin(), check.end());
        EXPECT_EQ(check, sorted) << seed;  // a permutation of the sorted set
        if (a != sorted) someOrderDiffers = true;
    }
    EXPECT_TRUE(someOrderDiffers);

    std::vector<uint32_t> resolved;
    ASSERT_TRUE(Resolve("127.0.0.1", resolved));
    EXPECT_EQ(resolved, std::vector<uint32_t>{kLoopback});
    SetLastSocketError(0);
    EXPECT_FALSE(Resolve("", resolved));
    EXPECT_EQ(GetLastSocketError(), kSocketErrorResolve);
    EXPECT_TRUE(resolved.empty());
}

TEST(SocketTest, ConnectAndAcceptOnLoopback) {
    int listener = Create(0, 0);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(Listen(listener, 0, false, 5));
    uint32_t bound = 0;
    uint16_t port = 0;
    ASSERT_TRUE(LocalAddress(listener, &bound, &port));
    EXPECT_EQ(bound, kLoopback);  // not every address unless asked
    ASSERT_NE(port, 0);

    // Non-blocking listener with nobody waiting: would block.
    ASSERT_TRUE(SetNonBlocking(listener));
    EXPECT_EQ(Accept(listener), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketWouldBlock);

    // A non-blocking connect goes on; the socket turns writable once made.
    int client = Create(4096, 4096);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SetNonBlocking(client));
    if (!Connect(client, kLoopback, port)) {
        EXPECT_EQ(GetLastSocketError(), kSocketInProgress);
        std::vector<int> writable{client};
        EXPECT_EQ(Select(nullptr, &writable, 5000000), 1);
        EXPECT_EQ(writable, std::vector<int>{client});
    }
    std::vector<int> readable{listener};
    ASSERT_EQ(Select(&readable, nullptr, 5000000), 1);
    uint32_t peer = 0;
    int served = Accept(listener, &peer);
    ASSERT_GE(served, 0);
    EXPECT_EQ(peer, kLoopback);

    ASSERT_TRUE(SetBlocking(client));
    EXPECT_EQ(Send(client, "ping", 4), 4);
    char buffer[8] = {};
    EXPECT_EQ(Receive(served, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    // Nothing more to read on a non-blocking socket: would block; a
    // zero-time-out select finds nothing.
    ASSERT_TRUE(SetNonBlocking(served));
    EXPECT_EQ(Receive(served, buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketWouldBlock);
    std::vector<int> none{served};
    EXPECT_EQ(Select(&none, nullptr, 0), 0);
    EXPECT_TRUE(none.empty());
    // The peer gone: end of stream, and a send raises no signal.
    Close(client);
    ASSERT_TRUE(SetBlocking(served));
    EXPECT_EQ(Receive(served, buffer, sizeof buffer), 0);
    for (int i = 0; i < 4 && Send(served, "x", 1) == 1; ++i) {
    }
    EXPECT_EQ(Send(served, "x", 1), -1);
    Close(served);
    Close(listener);
}

TEST(SocketTest, EveryAddressOnlyWhenAskedAndFailuresCarryTheirCodes) {
    int all = Create(0, 0);
    ASSERT_TRUE(Listen(all, 0, true, 1));
    uint32_t bound = 1;
    uint16_t port = 0;
    ASSERT_TRUE(LocalAddress(all, &bound, &port));
    EXPECT_EQ(bound, 0u);
    // The port is taken by a listener: a second bind fails with 8007.
    int second = Create(0, 0);
    EXPECT_FALSE(Listen(second, port, true, 1));
    EXPECT_EQ(GetLastSocketError(), kSocketErrorBind);
    // Nobody listens at a closed port: a blocking connect fails with 8009.
    int probe = Create(0, 0);
    ASSERT_TRUE(Listen(probe, 0, false, 1));
    uint16_t freePort = 0;
    LocalAddress(probe, nullptr, &freePort);
    Close(probe);
    int client = Create(0, 0);
    EXPECT_FALSE(Connect(client, kLoopback, freePort));
    EXPECT_EQ(GetLastSocketError(), kSocketErrorConnect);
    std::vector<int> beyond{FD_SETSIZE + 1};
    EXPECT_EQ(Select(&beyond, nullptr, 0), -1);
    Close(client);
    Close(second);
    Close(all);
}

}  // namespace
