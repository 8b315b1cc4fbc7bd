// Who owns a TCP socket: the kernel's socket tables read as text (a table
// of cases, among them the client's own end of the same connection, which
// must never pass for the service), and a live look-up of a socket this
// test listens on.

#include "platform/SocketOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testsupport/LoopbackPort.h"

namespace {

using Kobrinth::Platform::FindLoopbackServiceOwner;
using Kobrinth::Platform::FindTcpOwner;
using Kobrinth::Platform::FindTcpOwnerInTable;
using Kobrinth::Platform::TcpEnd;

// The heading is put before every table, so the parser has to pass over a line that is not an
// entry.
const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line of a table: local and remote end as the kernel prints them.
std::string Line(const char* local, const char* remote, const char* state, const char* uid) {
  // Split at blanks, the owner is the eighth field: slot, two ends, state, queues, timer,
  // retransmits, then uid. The zeros and the inode are filler that keeps the fields in their
  // places.
  return std::string("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
         uid + "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

TEST(SocketOwnerTest, TablesOfTheKernel) {
  // The service listens at 127.0.0.1:1120 (0460); the client's end is 127.0.0.1:54321 (D431).
  const TcpEnd service{"127.0.0.1", 1120};
  const TcpEnd client{"127.0.0.1", 54321};
  // The same connection seen from the client: the ends are swapped and the owner is 1234. A match
  // that ignored which end is local could report this user as the service's owner.
  const std::string clientsOwnEnd = Line("0100007F:D431", "0100007F:0460", "01", "1234");
  // State 01 is an established connection and 0A a listener. An exact connection wins over a
  // listener even when the listener stands first, so that case yields 1235 and not 7. D432 is port
  // 54322, one beside the client's, and must not match.
  struct Case {
    const char* name;
    std::string table;
    bool found;
    uint32_t uid;
  } cases[] = {
      {"the service's end of the connection", Line("0100007F:0460", "0100007F:D431", "01", "1235") + clientsOwnEnd,
       true, 1235},
      {"the connection before its listener",
       Line("0100007F:0460", "00000000:0000", "0A", "7") + Line("0100007F:0460", "0100007F:D431", "01", "1235"), true,
       1235},
      {"only the listener", Line("0100007F:0460", "00000000:0000", "0A", "1235"), true, 1235},
      {"a listener on every address", Line("00000000:0460", "00000000:0000", "0A", "1235"), true, 1235},
      {"a listener on another port", Line("0100007F:0461", "00000000:0000", "0A", "1235"), false, 0},
      {"a listener on another address", Line("0200007F:0460", "00000000:0000", "0A", "1235"), false, 0},
      {"a connection of another client", Line("0100007F:0460", "0100007F:D432", "01", "1235"), false, 0},
      {"the client's own end alone", clientsOwnEnd, false, 0},
      {"IPv6: a dual-stack connection",
       Line("0000000000000000FFFF00000100007F:0460", "0000000000000000FFFF00000100007F:D431", "01", "1235"), true,
       1235},
      {"IPv6: a listener on every address",
       Line("00000000000000000000000000000000:0460", "00000000000000000000000000000000:0000", "0A", "1235"), true,
       1235},
      {"IPv6: a listener on ::1 only",
       Line("00000000000000000000000001000000:0460", "00000000000000000000000000000000:0000", "0A", "1235"), false, 0},
      {"an owner that is not a number", Line("0100007F:0460", "0100007F:D431", "01", "x12"), false, 0},
      {"a cut line", "   0: 0100007F:0460 0100007F:D431 01 00000000:00000000\n", false, 0},
      {"an address of bad digits", Line("0100G07F:0460", "00000000:0000", "0A", "1235"), false, 0},
      {"nothing but the heading", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is no owner in any case, so a look-up that returned true without storing the uid would be
    // noticed.
    uint32_t uid = 99;
    EXPECT_EQ(FindTcpOwnerInTable(kHeading + c.table, service, client, &uid), c.found);
    if (c.found) {
      EXPECT_EQ(uid, c.uid);
    }
  }
  // IPv6 ends name the same sockets.
  uint32_t uid = 0;
  // An IPv6 address is printed as four 32-bit words, each in the machine's byte order, so the
  // final 1 of ::1 shows up as 01000000 in the last word.
  ASSERT_TRUE(FindTcpOwnerInTable(
      kHeading + Line("00000000000000000000000001000000:0460", "00000000000000000000000001000000:D431", "01", "1235"),
      {"::1", 1120}, {"::1", 54321}, &uid));
  EXPECT_EQ(uid, 1235u);
  // The table does hold a matching IPv4 line, so the refusal comes from the address text that
  // cannot be parsed.
  EXPECT_FALSE(FindTcpOwnerInTable(kHeading + Line("0100007F:0460", "0100007F:D431", "01", "1235"),
                                   {"not an address", 1120}, client, &uid));
}

TEST(SocketOwnerTest, ASocketThisTestListensOnIsOurs) {
  kobtest::LoopbackPort listener(kobtest::LoopbackPort::kListening);
  ASSERT_NE(listener.Port(), 0);
  // A starting value unlikely to be the test's own user shows that the look-up really stored the
  // owner.
  uint32_t uid = 99999;
  ASSERT_TRUE(FindLoopbackServiceOwner(listener.Port(), &uid));
  EXPECT_EQ(uid, geteuid());

  // The connection by its two ends, once the service took it.
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in service{};
  service.sin_family = AF_INET;
  service.sin_port = htons(listener.Port());
  service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&service), sizeof(service)), 0);
  const int accepted = accept(listener.Descriptor(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // connect picked the client's port, so getsockname has to supply it before the connection can be
  // named by both ends.
  sockaddr_in own{};
  socklen_t size = sizeof(own);
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&own), &size), 0);
  uid = 99999;
  // Both sockets belong to this process, so the uid alone cannot show which end was matched; the
  // table cases above cover that.
  EXPECT_TRUE(FindTcpOwner({"127.0.0.1", listener.Port()}, {"127.0.0.1", ntohs(own.sin_port)}, &uid));
  EXPECT_EQ(uid, geteuid());
  close(accepted);
  close(client);
}

TEST(SocketOwnerTest, NobodyListeningHasNoOwner) {
  uint16_t port = 0;
  {
    // The inner scope ends the listener before the look-up, leaving a port number that was in use
    // a moment ago.
    kobtest::LoopbackPort gone(kobtest::LoopbackPort::kListening);
    port = gone.Port();
  }
  ASSERT_NE(port, 0);
  uint32_t uid = 0;
  EXPECT_FALSE(FindLoopbackServiceOwner(port, &uid));
  // Port 0 is never a listening port, so it must find no owner either.
  EXPECT_FALSE(FindLoopbackServiceOwner(0, &uid));
}

}  // namespace
