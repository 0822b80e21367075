// Check Online for Updates with the real curl against a small HTTP server on
// 127.0.0.1, and with stand-ins that print too much, never end, or lie in
// wait in the patch folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "test_support.h"
#include "update/update_check.h"

namespace tessiver {
namespace {

using test::kMenu;

std::string patch_with(const std::string& url, const std::string& version) {
  return encode_patch({url, version, "", 0}, {}, obfuscation_key());
}

// The whole output of a run with the input "2\n3\n": the menu comes before each choice, so it
// stands on both sides of what the online check, choice 2, printed. Choice 3 exits.
std::string checked(const std::string& version, const std::string& middle) {
  return "Patch version: " + version + "\n" + kMenu + middle + kMenu + "Exiting.\n";
}

// Serves GET requests on 127.0.0.1 from a fixed table until it goes.
class HttpServer {
 public:
  HttpServer() {
    // Closed on exec, so that a program started by a test does not inherit the listener and keep
    // the port open after the server has gone.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0, which lets the system choose a free port; getsockname then
    // writes the chosen one back. The socket listens before the thread starts, so a client can
    // connect as soon as the constructor returns.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    // The thread sees the flag when its current poll of at most 50 ms or its current client is
    // done. The listener is closed only after the join, because serve() uses it until then.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Hands out a copy made under the lock, since the server thread may add a request at any moment.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // The short timeout brings the loop back to stop_ even when nobody connects.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      ssize_t n;
      // The head of a request may arrive in several pieces, so this reads on until the empty line
      // that ends it, or until the client closes or an error occurs.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Takes what stands between the first two spaces: "GET /same/version.txt HTTP/1.1" gives
      // "/same/version.txt".
      const std::size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      {
        // The path is recorded before the answer goes out, so once a client has its answer,
        // requests() already holds its path.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(path);
      }
      std::string status = "200 OK", body;
      if (path == "/same/version.txt") {
        body = "1.4\n";
      } else if (path == "/newer/version.txt") {
        body = "1.5\r\n";
      } else {
        status = "404 Not Found";
        body = "<h1>Not Found</h1>\n";
      }
      // MSG_NOSIGNAL in the send below keeps a client that has already gone from ending the test
      // process with SIGPIPE.
      const std::string response = "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\n" +
                                   "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
      ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards requests_, which the server thread fills while the test may read it.
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Runs with the real curl, no proxy between it and the server.
test::RunResult check_with_real_curl(const test::ScratchDir& dir, const std::string& url) {
  test::write_file(dir / "u.patch", patch_with(url, "1.4"));
  // HOME and CURL_HOME point to the scratch folder so that no curl configuration of the user
  // running the tests can change the result.
  return test::run_tessiver({"u.patch"},
                            {.cwd = dir.path(),
                             .input = "2\n3\n",
                             .env = {"NO_PROXY=*", "no_proxy=*", "http_proxy=", "HTTP_PROXY=", "ALL_PROXY=",
                                     "all_proxy=", "CURL_HOME=" + dir.path(), "HOME=" + dir.path()}});
}

std::string real_report(const std::string& url, const std::string& latest, bool same) {
  return checked("1.4", "Checking online at: " + url + "\nLatest version online: " + latest + "\n" +
                            (same ? "You have the latest version.\n" : "An update is available!\n"));
}

TEST(RealCurl, SameNewerErrorPageAndServerDown) {
  test::ScratchDir dir;
  HttpServer server;
  const struct {
    std::string path;
    std::string latest;
    bool same;
  } cases[] = {
      {"/same", "1.4", true},
      {"/newer", "1.5", false},
      {"/missing", "<h1>Not Found</h1>", false},
  };
  // The error page is a case of its own: curl prints the body of a 404 answer like any other, so
  // the page's text is shown as the latest version and differs from 1.4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const test::RunResult result = check_with_real_curl(dir, server.url(c.path));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, real_report(server.url(c.path), c.latest, c.same));
  }
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"/same/version.txt", "/newer/version.txt", "/missing/version.txt"}));

  // A server that starts and stops at once leaves a URL whose port nobody listens on any more.
  std::string down;
  {
    HttpServer closed;
    down = closed.url("/same");
  }
  // curl prints nothing on its output here. The empty text differs from 1.4, so the run reports an
  // update, and nothing appears on standard error.
  const test::RunResult result = check_with_real_curl(dir, down);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, real_report(down, "", false));
}

TEST(RealCurl, AUrlThatLooksLikeAnOptionStaysAUrl) {
  test::ScratchDir dir;
  HttpServer server;
  // Read as options, "-K<file>" would load this file as curl's configuration
  // and make it fetch another URL into a file of its choosing.
  std::filesystem::create_directory(dir / "cfg");
  test::write_file(dir / "cfg/version.txt",
                   "url = \"" + server.url("/injected") + "\"\noutput = \"" + dir / "pwned" + "\"\n");
  // The / binds before the +, so this is "-K" and then the path of cfg. With "/version.txt"
  // appended, it names the configuration file written above.
  const std::string url = "-K" + dir / "cfg";

  const test::RunResult result = check_with_real_curl(dir, url);
  EXPECT_EQ(result.out, real_report(url, "", false));
  EXPECT_FALSE(test::file_exists(dir / "pwned"));
  // The configuration asks for /injected on this very server, so an empty list shows that curl did
  // not act on it.
  EXPECT_TRUE(server.requests().empty());

  // The same argument without "--" would have done it: the fixture is live.
  test::run_program({"/bin/sh", "-c", "exec curl -s \"$0\"", url + "/version.txt"},
                    {.cwd = dir.path(), .env = {"NO_PROXY=*", "no_proxy=*", "HOME=" + dir.path()}});
  EXPECT_TRUE(test::file_exists(dir / "pwned"));
}

TEST(RealCurl, OnlyWebUrlsAreFetched) {
  // A patch whose URL reads a local file, or speaks another protocol to a
  // local service, gets nothing.
  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "secret");
  test::write_file(dir / "secret/version.txt", "the contents of a local file");
  // The file URL becomes the path of secret/version.txt once the name is appended, so a curl that
  // read it would show the contents as the latest version.
  for (const std::string& url : std::vector<std::string>{"file://" + dir / "secret", "dict://127.0.0.1:1/x",
                                                         "gopher://127.0.0.1:1/x"}) {
    SCOPED_TRACE(url);
    const test::RunResult result = check_with_real_curl(dir, url);
    EXPECT_EQ(result.out, real_report(url, "", false));
  }
}

// A scratch folder with a bin/curl shell script, and the patch u.patch.
class ScriptCurl : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(dir / "bin"); }
  void install(const std::string& folder, const std::string& body) {
    const std::string script = folder + "/curl";
    // The script sets a PATH of its own because the tests replace it for the whole run, while the
    // bodies call tools such as head, tr and sleep.
    test::write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  test::RunResult run(const std::string& input, const std::string& path) {
    test::write_file(dir / "u.patch", patch_with("http://h", "1"));
    return test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = input, .env = {"PATH=" + path}});
  }

  test::ScratchDir dir;
};

TEST_F(ScriptCurl, SixHundredMegabytesKeepMemoryBounded) {
  const struct {
    std::string body;
    std::string latest;
  } cases[] = {
      {"head -c 600000000 /dev/zero | tr '\\0' 7",
       std::string(kVersionTextLimit, '7') + " [cut: more than 64 KiB]"},
      // Nothing of it is text: it is all read, and none of it kept.
      {"head -c 600000000 /dev/zero | tr '\\0' '\\n'", ""},
  };
  install(dir / "bin", "exit 0");
  // A run that exits without checking online gives the memory the program needs anyway. Each case
  // below may add less than 32 MiB to that, although its curl prints 600 MB.
  const long long idle = run("3\n", dir / "bin").peak_memory_kib;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    install(dir / "bin", c.body);
    const test::RunResult result = run("2\n3\n", dir / "bin");
    // Not EXPECT_EQ, which would print 64 KiB.
    EXPECT_TRUE(result.out == checked("1", "Checking online at: http://h\nLatest version online: " +
                                               c.latest + "\nAn update is available!\n"));
    EXPECT_LT(result.peak_memory_kib - idle, 32 * 1024);
  }
}

// Like kill(pid, 0), but a zombie that nobody has reaped yet counts as gone.
bool process_runs(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter stands two characters after the parenthesis that closes the program's name.
  // The name may hold a ')' itself, so the search runs from the end: "12 (a) b) Z 1" gives 'Z'.
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Waits up to 200 times 10 ms, about 2 s, because a process that was sent a signal may take a
// moment to go. That is far less than the 30 s the scripts sleep, so they cannot pass by simply
// finishing.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200 && process_runs(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_runs(pid);
}

// Sets PATH for this process until the object goes.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) {
    if (const char* value = ::getenv("PATH")) saved_ = value;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Stays empty when PATH was not set, so that the destructor removes the variable instead of
  // leaving it as an empty string.
  std::optional<std::string> saved_;
};

TEST_F(ScriptCurl, ACurlThatNeverEndsIsEndedWithAllItStartedAtTheTimeOut) {
  const std::string pid_file = dir / "pid";
  const char* const bodies[] = {
      "echo $$ > '%s'; printf '1.5\\n'; exec sleep 30",
      // It ends, but leaves a child that holds the pipe open.
      "printf '1.5\\n'; sleep 30 & echo $! > '%s'",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    std::string script = body;
    // Each body has exactly one %s, which takes the path of the file where the script leaves the
    // process ID to watch.
    script.replace(script.find("%s"), 2, pid_file);
    install(dir / "bin", script);
    OpenPatch patch;
    patch.header = {"http://h", "1", "", 0};
    PathOverride path(dir / "bin");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Called directly so that the time-out can be set to 1 s.
    check_online(patch, {.timeout = std::chrono::seconds(1)});
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "Online check timed out after 1 s.\n");
    // What arrived before the time-out still counts: 1.5 is shown and compared with the header's
    // version 1.
    EXPECT_EQ(out, "Checking online at: http://h\nLatest version online: 1.5\nAn update is available!\n");
    // In the first script exec keeps the shell's process ID, so the file names the sleep itself.
    // In the second it names the background child, which must end although the script that started
    // it has already gone.
    EXPECT_TRUE(ends_soon(std::stoi(test::read_file(pid_file))));
  }
}

TEST_F(ScriptCurl, EmptyAndRelativePathElementsNeverRunACurlFromThePatchFolder) {
  std::filesystem::create_directory(dir / "sub");
  // A curl from either folder would leave the file pwned behind, so its absence after each run
  // shows that neither was started.
  for (const std::string& folder : {dir.path(), dir / "sub"})
    install(folder, "touch '" + dir / "pwned" + "'");
  install(dir / "bin", "echo 1");
  // An empty element stands for the current folder by the usual PATH rules, and the runs have the
  // patch folder as theirs. The check must pass over empty and relative elements and still find
  // bin/curl, whether it comes before or after them.
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {":" + dir / "bin", true},
      {dir / "bin" + ":", true},
      {".:sub:./sub::" + dir / "bin", true},
      {":", false},
      {".:sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const test::RunResult result = run("2\n3\n", c.path);
    // With only empty or relative elements, no curl is left to run, even though the patch folder
    // holds one.
    EXPECT_EQ(result.err, c.found ? "" : "Failed to run curl command.\n");
    EXPECT_EQ(result.out, checked("1", c.found ? "Checking online at: http://h\nLatest version online: 1\n"
                                                 "You have the latest version.\n"
                                               : "Checking online at: http://h\n"));
    EXPECT_FALSE(test::file_exists(dir / "pwned"));
  }
}

}  // namespace
}  // namespace tessiver
