// Start-up of the real binary: instance file, printed lines, single instance, stale files, ports,
// the browser hand-off and the ways the process ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app_process.h"
#include "fake_opener.h"
#include "http_client.h"

namespace qlm::test {
namespace {

// The permission bits alone, without the file type. When stat fails, the struct keeps its zeros
// and the result is 0, so a missing file fails the checks for 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Startup, ServesAndRecordsTheInstanceThenInterruptEndsIt) {
  TempDir data;
  int port = some_free_port();
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  EXPECT_EQ(app.port(), port);
  // The whole text is compared, so the order of the keys and the spacing are fixed too. The pid
  // must be that of the process started here.
  EXPECT_EQ(read_file(app.instance_file()), R"({"port": )" + std::to_string(port) +
                                                R"(, "token": ")" + app.token() + R"(", "pid": )" +
                                                std::to_string(app.pid()) + "}");
  EXPECT_EQ(mode_of(app.instance_file()), 0600u);
  EXPECT_EQ(mode_of(data / "log.txt"), 0600u);
  EXPECT_EQ(app.token().size(), 22u);
  // The whole log again: one more line at start-up fails this, including the hint about closing
  // the window that a start with a browser prints.
  EXPECT_EQ(app.log(), "Tobrin-Quillmere running at " + app.logged_url() +
                           "\nIndex: " + (data / "index.db").string() + "\n");
  EXPECT_EQ(http(port, "GET", "/api/ping", {{"X-Token", app.token()}})->body,
            R"({"app": "Tobrin-Quillmere"})");

  ::kill(app.pid(), SIGINT);
  // A process ended by the signal itself would give -SIGINT here. The 0 means the interrupt is
  // handled and leads to an orderly exit, which also removes the instance file.
  EXPECT_EQ(app.wait_exit(10), 0);
  EXPECT_FALSE(fs::exists(app.instance_file()));
}

TEST(Startup, SecondStartHandsOverToTheFirst) {
  TempDir data;
  FakeOpener opener;
  AppProcess first(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(first.wait_serving()) << first.log();
  // Kept to show that neither later start rewrites the record, which would replace the port and
  // token of the instance still serving.
  std::string record = read_file(first.instance_file());

  // With a user interface wanted: the first instance is asked to show itself and says yes, so no
  // browser opens.
  AppProcess second(data.path(), {}, opener.env());
  EXPECT_EQ(second.wait_exit(15), 0);
  EXPECT_EQ(read_file(data / "log.txt"), "Already running: " + first.logged_url() + "\n");
  EXPECT_FALSE(fs::exists(opener.calls));
  EXPECT_EQ(read_file(first.instance_file()), record);

  // Asking for a different port does not make a second instance: the data folder is what the
  // starts share, and one process serves it.
  AppProcess third(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  EXPECT_EQ(third.wait_exit(15), 0);
  // Still a single line, although the second start left the same one: a start does not append to
  // what an earlier one wrote.
  EXPECT_EQ(read_file(data / "log.txt"), "Already running: " + first.logged_url() + "\n");
  EXPECT_EQ(read_file(first.instance_file()), record);
  EXPECT_TRUE(first.running());
}

TEST(Startup, StaleInstanceFileIsReplaced) {
  TempDir data;
  // Nothing listens on this port, while pid 1 is a process that exists. The record must therefore
  // be given up because nobody answers; the last test here has the opposite case, an ended process
  // and a port that does answer.
  int dead_port = some_free_port();
  write_file(data / "running.json",
             R"({"port": )" + std::to_string(dead_port) + R"(, "token": "stale", "pid": 1})");
  // No port given: the first free one from 8765 is chosen.
  AppProcess app(data.path(), {"--no-browser"});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  // The range holds 50 ports, 8765 to 8814. Other programs on the machine may have taken the first
  // ones, so no exact port is expected.
  EXPECT_GE(app.port(), 8765);
  EXPECT_LE(app.port(), 8814);
  EXPECT_NE(app.token(), "stale");
  EXPECT_EQ(mode_of(app.instance_file()), 0600u);
  EXPECT_EQ(http(app.port(), "GET", "/api/ping", {{"X-Token", app.token()}})->status, 200);
}

TEST(Startup, PortInUseFailsBeforeTheInstanceFile) {
  TempDir data;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, and getsockname reads it back below.
  // The socket stays open until the application has ended, which keeps the port taken for its
  // whole start.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  int port = ntohs(at.sin_port);

  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(port)});
  auto status = app.wait_exit(15);
  ::close(fd);
  // The optional is empty if the process was still running after 15 seconds, so this comes before
  // the value is read.
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.log().find("OSError: cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << app.log();
  EXPECT_FALSE(fs::exists(app.instance_file()));

  // A port is 16 bits, at most 65535, so 70000 is turned down as a number, whatever is listening.
  // The failed start before it used the same data folder.
  AppProcess wild(data.path(), {"--no-browser", "--port", "70000"});
  EXPECT_EQ(wild.wait_exit(15), 1);
  EXPECT_NE(wild.log().find("OverflowError: port must be 0-65535."), std::string::npos)
      << wild.log();
  EXPECT_FALSE(fs::exists(wild.instance_file()));
}

TEST(Startup, DefaultStartOpensTheBrowserOnAPageThatForwardsToTheFrontEnd) {
  TempDir data;
  FakeOpener opener;
  AppProcess app(data.path(), {"--port", std::to_string(some_free_port())}, opener.env());
  ASSERT_TRUE(app.wait_serving()) << app.log();
  // The file can exist before its line is written, so its presence is awaited first and its full
  // content after that.
  ASSERT_TRUE(eventually([&] { return fs::exists(opener.calls); }));
  // The browser is opened on an owner-only page that forwards to the URL: the token is in no
  // process's arguments.
  const fs::path page = data / "launch.html";
  EXPECT_TRUE(eventually([&] { return read_file(opener.calls) == page.string() + "\n"; }))
      << read_file(opener.calls);
  EXPECT_EQ(read_file(opener.calls).find(app.token()), std::string::npos);
  EXPECT_EQ(mode_of(page), 0600u);
  // The page is where the token does appear, as part of the URL, hence the check of its mode
  // above.
  EXPECT_NE(read_file(page).find("location.replace(\"" + app.url() + "\")"), std::string::npos)
      << read_file(page);
  EXPECT_NE(app.log().find("\nClose this window (or press Ctrl+C) to quit.\n"), std::string::npos)
      << app.log();
}

TEST(Startup, QuitRouteEndsTheProcessAtOnce) {
  TempDir data;
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  auto r = http(app.port(), "POST", "/api/quit", {{"X-Token", app.token()}}, "{}");
  ASSERT_TRUE(r);
  // The answer has to reach the client whole before the process goes.
  EXPECT_EQ(r->body, R"({"ok": true})");
  // The short limit is part of the check: quitting must not wait as the end after a bye does, for
  // which the lifetime tests allow 120 seconds.
  EXPECT_EQ(app.wait_exit(5), 0);
  EXPECT_FALSE(fs::exists(app.instance_file()));
}

TEST(Startup, StartsAtTheSameInstantLeaveOneInstance) {
  // Which process wins depends on timing, so the race is run three times, each with a new data
  // folder that holds no record yet.
  for (int round = 0; round < 3; ++round) {
    TempDir data;
    std::vector<std::unique_ptr<AppProcess>> apps;
    for (int i = 0; i < 4; ++i)
      apps.push_back(std::make_unique<AppProcess>(
          data.path(),
          std::vector<std::string>{"--no-browser", "--port", std::to_string(some_free_port())}));
    // All but one hand over and end; the one left serves.
    EXPECT_TRUE(eventually([&] {
      int alive = 0;
      for (auto& a : apps) alive += a->running();
      // Waits for three of the four to end. If all of them gave way to each other, the count would
      // reach 0 and never come back to 1, so that fails as well.
      return alive == 1;
    })) << "round "
        << round;
    for (auto& a : apps) {
      if (!a->running()) {
        // The process has ended already, so a wait of 0 seconds just collects its status. Handing
        // over counts as success, not as an error.
        EXPECT_EQ(a->wait_exit(0), 0) << a->log();
      }
    }
    for (auto& a : apps) {
      if (!a->running()) continue;
      ASSERT_TRUE(a->wait_serving()) << a->log();
      EXPECT_EQ(http(a->port(), "GET", "/api/ping", {{"X-Token", a->token()}})->status, 200);
    }
  }
}

TEST(Startup, ARecordLeftByAProcessThatEndedIsNeverAsked) {
  // Something else now listens on the recorded port and claims to be the application.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  const int port = ntohs(at.sin_port);
  std::atomic<int> asked{0};
  std::thread impostor([&] {
    while (true) {
      int c = ::accept(fd, nullptr, nullptr);
      // The shutdown of the listening socket at the end of the test makes accept fail, and that is
      // how this thread ends.
      if (c < 0) return;
      char buf[4096];
      // Only a connection that sends something counts as a question.
      if (::recv(c, buf, sizeof buf, 0) > 0) {
        ++asked;
        // This says yes both to a ping and to a request to show the window, so an application that
        // asked would take the impostor for a running instance.
        const std::string body = R"({"app": "Tobrin-Quillmere", "ok": true})";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  });
  // The process the record names has ended.
  const pid_t gone = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers it shares with the test.
  // The waitpid then reaps it, and the pid no longer names even a zombie.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  TempDir data;
  write_file(data / "running.json", R"({"port": )" + std::to_string(port) +
                                        R"(, "token": "old-secret", "pid": )" +
                                        std::to_string(gone) + "}");
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  // Kept in a variable and asserted only after the join: a failed ASSERT returns from the test,
  // and destroying a thread that was not joined ends the whole test program.
  const bool serving = app.wait_serving();
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // After the join no further question can be counted, so the number checked below is final.
  impostor.join();
  ASSERT_TRUE(serving) << app.log();
  EXPECT_EQ(asked, 0);
  EXPECT_NE(app.token(), "old-secret");
}

}  // namespace
}  // namespace qlm::test
