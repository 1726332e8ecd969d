#include "app/instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "server_fixture.h"
#include "util/json.h"

namespace qlm {
namespace {

using test::TempDir;

// A listening socket on 127.0.0.1 at `port` (0: any); closed on destruction.
struct Listener {
  int fd = -1, port = 0;
  explicit Listener(int want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<unsigned short>(want));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(Instance, FileFormAndOwnerOnlyPermissions) {
  TempDir tmp;
  fs::path file = tmp / "running.json";
  // A file left with wide permissions is replaced, not reused; a loose umask changes nothing.
  test::write_file(file, "old");
  fs::permissions(file, fs::perms::all);
  mode_t old_mask = ::umask(0);
  _write_instance(file, 8765, "abc-_", 4242);
  ::umask(old_mask);
  EXPECT_EQ(test::read_file(file), R"({"port": 8765, "token": "abc-_", "pid": 4242})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST(Instance, FreePortSkipsTakenPorts) {
  Listener taken;
  ASSERT_GT(taken.port, 0);
  int p = free_port(taken.port);
  EXPECT_NE(p, taken.port);
  EXPECT_GT(p, taken.port);
  EXPECT_LE(p, taken.port + 49);
  EXPECT_EQ(free_port(70000), 0);  // no valid port in the range
}

TEST(Instance, ExistingInstanceIgnoresEverythingButALiveOne) {
  TempDir tmp;
  fs::path file = tmp / "running.json";
  EXPECT_FALSE(_existing_instance(file));  // no file

  Listener silent;  // accepts but never answers: the 2 s limit applies
  Listener gone;
  int free = gone.port;
  ::close(gone.fd);
  gone.fd = -1;
  const std::string cases[] = {
      "not json",
      "[1, 2]",
      R"({"port": 1})",
      R"({"token": "x"})",
      R"({"port": "8765", "token": "x"})",
      R"({"port": )" + std::to_string(free) + R"(, "token": "x"})",
  };
  for (const auto& text : cases) {
    test::write_file(file, text);
    EXPECT_FALSE(_existing_instance(file)) << text;
  }
  test::InProcessServer live;
  // A live server with the wrong token answers 403.
  test::write_file(file, R"({"port": )" + std::to_string(live.port) + R"(, "token": "wrong"})");
  EXPECT_FALSE(_existing_instance(file));

  // The right token at a live server, but the process the record names has ended (or is this
  // one): the record is a leftover, and nobody is asked.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  for (long pid : {static_cast<long>(ended), static_cast<long>(::getpid())}) {
    test::write_file(file, R"({"port": )" + std::to_string(live.port) + R"(, "token": ")" +
                               TOKEN() + R"(", "pid": )" + std::to_string(pid) + "}");
    EXPECT_FALSE(_existing_instance(file)) << pid;
  }

  test::write_file(file,
                   R"({"port": )" + std::to_string(silent.port) + R"(, "token": "x", "pid": 1})");
  // A server that never answers: the ping's own time limit ends the wait.
  EXPECT_FALSE(_existing_instance(file));

  test::write_file(file, R"({"port": )" + std::to_string(live.port) + R"(, "token": ")" + TOKEN() +
                             R"(", "pid": 1})");
  auto url = _existing_instance(file);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(live.port) + "/#t=" + TOKEN());

  EXPECT_TRUE(_ask_existing_to_show(*url));
  EXPECT_EQ(live.counts->show, 1);
  EXPECT_FALSE(_ask_existing_to_show("http://127.0.0.1:" + std::to_string(live.port) + "/#t=bad"));
  EXPECT_FALSE(
      _ask_existing_to_show("http://127.0.0.1:" + std::to_string(free) + "/#t=" + TOKEN()));
  EXPECT_FALSE(_ask_existing_to_show("garbage"));
}

}  // namespace
}  // namespace qlm
