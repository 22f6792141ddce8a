// Downloads from a real HTTP server on 127.0.0.1 started by the test.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

// <sys/socket.h> has a CMSG_DATA macro of its own.
#undef CMSG_DATA
#include "TavrixCtrl.h"
#include "files_helpers.h"
#include "test_support.h"

using files_test::Exists;
using files_test::FileMode;
using files_test::HttpServer;
using files_test::ReadAll;
using files_test::WriteAll;

namespace {

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavrix_test::TempDir();
    WriteAll(dir_->File("one.txt"), "first resource\n");
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
    WriteAll(dir_->File("big.bin"), big);
    server_ = new HttpServer(dir_->path());
    // Stalls are given up after 2 s here instead of 30 s.
    TavrixCtrl::SetDownloadTimeouts(2, 2);
  }
  static void TearDownTestSuite() {
    TavrixCtrl::SetDownloadTimeouts(0, 0);
    delete server_;
    delete dir_;
  }
  void TearDown() override {
    for (const auto& name : made_) unlink(name.c_str());
  }
  std::string Fetch(const std::string& url) {
    TavrixCtrl ctrl;
    std::string name = ctrl.DownloadFile(url);
    made_.push_back(name);
    return name;
  }

  static tavrix_test::TempDir* dir_;
  static HttpServer* server_;
  std::vector<std::string> made_;
};

tavrix_test::TempDir* Download::dir_ = nullptr;
HttpServer* Download::server_ = nullptr;

TEST_F(Download, EachCallGetsItsOwnFileWithItsOwnResource) {
  std::string a = Fetch(server_->url("/one.txt"));
  std::string b = Fetch(server_->url("/big.bin"));
  ASSERT_EQ(a.rfind("/tmp/npX_", 0), 0u) << a;
  ASSERT_EQ(b.rfind("/tmp/npX_", 0), 0u) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(ReadAll(a), "first resource\n");
  EXPECT_EQ(ReadAll(b), ReadAll(dir_->File("big.bin")));
  EXPECT_EQ(FileMode(a), 0600u);
}

TEST_F(Download, ErrorStatusesAndRedirectsLandInTheFileAsServed) {
  std::string notFound = Fetch(server_->url("/status/404?body=no+such+page"));
  EXPECT_EQ(ReadAll(notFound), "no such page");
  std::string missing = Fetch(server_->url("/missing.txt"));
  EXPECT_NE(ReadAll(missing).find("404"), std::string::npos);
  // The redirect's own body, not the resource it points to.
  std::string moved = Fetch(server_->url("/redirect?to=/one.txt"));
  EXPECT_EQ(ReadAll(moved), "redirect\n");
}

TEST_F(Download, FailuresLeaveAnEmptyFileAndStillReturnItsName) {
  for (const std::string& url :
       {std::string("http://no-such-host.invalid/x"),
        // Nobody listens on port 1 of the loopback: refused at once.
        std::string("http://127.0.0.1:1/x"), std::string("not a url at all"),
        std::string("")}) {
    std::string name = Fetch(url);
    ASSERT_EQ(name.rfind("/tmp/npX_", 0), 0u) << url;
    EXPECT_TRUE(Exists(name)) << url;
    EXPECT_EQ(ReadAll(name), "") << url;
  }
}

TEST_F(Download, OnlyHttpAndHttpsAreSpoken) {
  WriteAll(dir_->File("secret"), "local secret");
  for (const std::string& url :
       {"file://" + dir_->File("secret"), "FILE://" + dir_->File("secret"),
        std::string("dict://127.0.0.1:") + std::to_string(server_->port()) +
            "/d:x",
        std::string("gopher://127.0.0.1:") + std::to_string(server_->port()) +
            "/1"}) {
    std::string name = Fetch(url);
    EXPECT_EQ(ReadAll(name), "") << url;
  }
  // Nor through a redirect (not followed anyway).
  std::string viaRedirect =
      Fetch(server_->url("/redirect?to=file://" + dir_->File("secret")));
  EXPECT_EQ(ReadAll(viaRedirect), "redirect\n");
}

TEST_F(Download, StalledServersAreGivenUpWithinTheTimeOut) {
  using Clock = std::chrono::steady_clock;
  // Never answers.
  auto start = Clock::now();
  std::string silent = Fetch(server_->url("/stall"));
  auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(ReadAll(silent), "");

  // Answers headers and one byte, then goes quiet: the byte is kept.
  start = Clock::now();
  std::string partial = Fetch(server_->url("/stall?body=1"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ReadAll(partial), "x");

  // Slow but alive, above 1 KiB/s: 16 KiB in 4 s arrive in full, although
  // the transfer outlasts the 2 s window.
  start = Clock::now();
  std::string slow =
      Fetch(server_->url("/slow?bytes=16384&delay=0.5&chunk=2048"));
  EXPECT_EQ(ReadAll(slow), std::string(16384, 's'));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3500));

  // A trickle of a byte a second that would hold the browser for as long as
  // the server likes: given up after the window, the bytes so far kept.
  start = Clock::now();
  std::string trickle = Fetch(server_->url("/slow?bytes=100&delay=1"));
  took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_LT(ReadAll(trickle).size(), 10u);
  std::printf("1 byte/s trickle given up after %.1f s (window 2 s)\n",
              std::chrono::duration<double>(took).count());
}

TEST_F(Download, CredentialsStayOutOfTheLogAndOffStandardError) {
  // libcurl's protocol trace (which shows the request) is off: nothing of
  // the transfer reaches standard error.
  testing::internal::CaptureStderr();
  std::string name =
      Fetch("http://user:secret@127.0.0.1:" + std::to_string(server_->port()) +
            "/one.txt");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadAll(name), "first resource\n");
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("GET /one.txt"), std::string::npos) << err;
}

TEST_F(Download, ConnectionsThatAreNeverAcceptedTimeOut) {
  // A listener with a full backlog that never accepts: later connection
  // attempts get no answer from the kernel.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
            0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(s);
  }
  auto start = std::chrono::steady_clock::now();
  std::string name =
      Fetch("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(ReadAll(name), "");
  for (int s : fillers) close(s);
  close(listener);
}

}  // namespace
