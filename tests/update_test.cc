// Check Online for Updates: the text handling, a stand-in curl that records
// its arguments, and the real curl against a small HTTP server on 127.0.0.1.
#include "update/update_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace tessiver {
namespace {

using test::kMenu;

TEST(FetchUrl, AppendsTheFileNameAndStopsAtAZeroByte) {
  EXPECT_EQ(fetch_url("http://h/app"), "http://h/app/version.txt");
  EXPECT_EQ(fetch_url("http://h/app/"), "http://h/app//version.txt");
  EXPECT_EQ(fetch_url(std::string("http://h/a\0b", 12)), "http://h/a");
  EXPECT_EQ(fetch_url(std::string("\0", 1)), "");
}

TEST(VersionText, PiecesLineEndsAndZeroBytes) {
  const std::string x126(126, 'x'), x127(127, 'x');
  const struct {
    std::string output;
    std::string text;
  } cases[] = {
      {"", ""},
      {"1.0\r\n", "1.0"},
      {"1.\n0\r", "1.0"},
      {"\r\na\rb\nc\n\r", "abc"},
      {"1.0 \t\n", "1.0 \t"},
      {std::string("ab\0cd\nef", 8), "abef"},
      {std::string("\0", 1), ""},
      // A piece holds at most 127 bytes: a zero byte only cuts its own piece.
      {x127 + std::string("\0y\nz", 4), x127 + "z"},
      {x126 + std::string("\0yz", 3), x126 + "yz"},
      {std::string(300, 'v'), std::string(300, 'v')},
  };
  for (const auto& c : cases) {
    VersionTextReader whole;
    whole.feed(c.output);
    EXPECT_EQ(whole.text(), c.text) << testing::PrintToString(c.output);
    VersionTextReader bytewise;  // pipe reads may split the output anywhere
    for (const char b : c.output) bytewise.feed(std::string_view(&b, 1));
    EXPECT_EQ(bytewise.text(), c.text);
  }
}

std::string patch_with(const std::string& url, const std::string& version) {
  return encode_patch({url, version, "", 0}, {}, obfuscation_key());
}

std::string checked(const std::string& version, const std::string& middle) {
  return "Patch version: " + version + "\n" + kMenu + middle + kMenu + "Exiting.\n";
}

// A scratch folder whose bin/curl prints body.txt and records its arguments,
// each followed by a zero byte, in args.
class StandInCurl : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / "bin");
    test::write_file(dir / "bin/curl", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + dir / "args" +
                                           "'\n/bin/cat '" + dir / "body.txt" + "'\n");
    ::chmod((dir / "bin/curl").c_str(), 0755);
  }
  test::RunResult check(const std::string& url, const std::string& version, const std::string& body,
                        const std::string& path_dirs = "") {
    test::write_file(dir / "body.txt", body);
    test::write_file(dir / "u.patch", patch_with(url, version));
    const std::string path = path_dirs.empty() ? dir / "bin" : path_dirs;
    return test::run_tessiver({"u.patch"}, {.cwd = dir.path(), .input = "2\n3\n", .env = {"PATH=" + path}});
  }
  std::string args() { return test::read_file(dir / "args"); }

  test::ScratchDir dir;
};

TEST_F(StandInCurl, ReportsAndComparesExactly) {
  const struct {
    std::string version;
    std::string body;
    std::string latest;
    bool same;
  } cases[] = {
      {"1.0", "1.0\r\n", "1.0", true},
      {"1.0", "1.\r\n0", "1.0", true},
      {"1.0", "1.0 \n", "1.0 ", false},
      {"1.0", "", "", false},
      {"", "", "", true},
      {"2.0", "1.9\n", "1.9", false},
      {"1.0", "v1.0", "v1.0", false},
      {"1.0\n", "1.0\n", "1.0", false},
      {"1.0", "<html>404 Not Found</html>\n", "<html>404 Not Found</html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const test::RunResult result = check("http://example.invalid/app", c.version, c.body);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, checked(c.version, "Checking online at: http://example.invalid/app\n"
                                             "Latest version online: " +
                                                 c.latest + "\n" +
                                                 (c.same ? "You have the latest version.\n"
                                                         : "An update is available!\n")));
  }
}

TEST_F(StandInCurl, TheUrlArrivesAsOneArgumentAfterTheOptions) {
  const std::string url = "http://h/a b\"c'$(touch pwned);|&`id`*";
  check(url, "1", "1\n");
  EXPECT_EQ(args(), std::string("-s\0--\0", 6) + url + "/version.txt" + std::string("\0", 1));
  EXPECT_FALSE(test::file_exists(dir / "pwned"));
}

TEST_F(StandInCurl, AZeroByteEndsTheFetchUrlButNotTheShownUrl) {
  const std::string url("http://h/a\0tail", 15);
  const test::RunResult result = check(url, "1", "1\n");
  EXPECT_EQ(args(), std::string("-s\0--\0http://h/a\0", 17));
  EXPECT_EQ(result.out, checked("1", "Checking online at: " + url +
                                         "\nLatest version online: 1\nYou have the latest version.\n"));
}

TEST_F(StandInCurl, NoUrlStartsNothing) {
  const test::RunResult result = check("", "1", "1\n");
  EXPECT_EQ(result.out, checked("1", "No update URL provided in the patch file.\n"));
  EXPECT_FALSE(test::file_exists(dir / "args"));
}

TEST_F(StandInCurl, ACurlThatIsNotOnThePathFailsToStart) {
  std::filesystem::create_directory(dir / "empty");
  const test::RunResult result = check("http://h", "1", "", dir / "empty");
  EXPECT_EQ(result.err, "Failed to run curl command.\n");
  EXPECT_EQ(result.out, checked("1", "Checking online at: http://h\n"));
}

// Serves GET requests on 127.0.0.1 from a fixed table until it goes.
class HttpServer {
 public:
  HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      {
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
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Runs with the real curl, no proxy between it and the server.
test::RunResult check_with_real_curl(const test::ScratchDir& dir, const std::string& url) {
  test::write_file(dir / "u.patch", patch_with(url, "1.4"));
  return test::run_tessiver(
      {"u.patch"}, {.cwd = dir.path(), .input = "2\n3\n",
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const test::RunResult result = check_with_real_curl(dir, server.url(c.path));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, real_report(server.url(c.path), c.latest, c.same));
  }
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/same/version.txt", "/newer/version.txt",
                                                          "/missing/version.txt"}));

  std::string down;
  {
    HttpServer closed;
    down = closed.url("/same");
  }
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
  const std::string url = "-K" + dir / "cfg";

  const test::RunResult result = check_with_real_curl(dir, url);
  EXPECT_EQ(result.out, real_report(url, "", false));
  EXPECT_FALSE(test::file_exists(dir / "pwned"));
  EXPECT_TRUE(server.requests().empty());

  // The same argument without "--" would have done it: the fixture is live.
  test::run_program({"/bin/sh", "-c", "exec curl -s \"$0\"", url + "/version.txt"},
                    {.cwd = dir.path(), .env = {"NO_PROXY=*", "no_proxy=*", "HOME=" + dir.path()}});
  EXPECT_TRUE(test::file_exists(dir / "pwned"));
}

}  // namespace
}  // namespace tessiver
