#include "server/connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qlm {
namespace {

// A connected socket pair: the register holds one end; the other shows whether it was shut down.
struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    close(ours);
    close(peer);
  }
  bool shut() const {
    char c;
    return recv(peer, &c, 1, MSG_DONTWAIT) == 0;  // end of stream, not "would block"
  }
};

TEST(Connections, DeadlinesApplyToWaitingConnectionsOnly) {
  Connections c({10, 30});
  Pair idle, serving, fresh;
  long a = *c.add(idle.ours, 100);
  long b = *c.add(serving.ours, 100);
  c.busy(b);
  long d = *c.add(fresh.ours, 125);
  EXPECT_EQ(c.reap(130), 0u);  // 30 s exactly is still allowed
  EXPECT_EQ(c.reap(131), 1u);
  EXPECT_TRUE(idle.shut());
  EXPECT_FALSE(serving.shut());
  EXPECT_FALSE(fresh.shut());
  c.waiting(d, 140);  // a new request begins: the clock starts again
  EXPECT_EQ(c.reap(160), 0u);
  EXPECT_EQ(c.reap(171), 1u);
  EXPECT_TRUE(fresh.shut());
  EXPECT_EQ(c.reap(1000), 0u) << "shut down once, and never a busy connection";
  c.remove(a);
  c.remove(d);
  EXPECT_EQ(c.size(), 1u);
}

TEST(Connections, AFullRegisterMakesRoomFromTheLongestWaiting) {
  Connections c({3, 30});
  Pair p[5];
  long first = *c.add(p[0].ours, 10);
  long second = *c.add(p[1].ours, 5);  // waited longest
  c.add(p[2].ours, 20);
  c.waiting(first, 12);
  ASSERT_TRUE(c.add(p[3].ours, 21));
  EXPECT_TRUE(p[1].shut());
  EXPECT_FALSE(p[0].shut());
  EXPECT_EQ(c.size(), 3u) << "the shut-down one no longer counts";
  c.remove(second);
  // Every open connection busy: the newcomer is refused and nobody is shut down.
  Connections busy({2, 30});
  Pair q[3];
  busy.busy(*busy.add(q[0].ours, 1));
  busy.busy(*busy.add(q[1].ours, 1));
  EXPECT_FALSE(busy.add(q[2].ours, 2));
  EXPECT_FALSE(q[0].shut());
  EXPECT_FALSE(q[1].shut());
}

}  // namespace
}  // namespace qlm
