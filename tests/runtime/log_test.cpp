// The debug log writes to a logger socket that the test provides; the C
// library's openlog/syslog/closelog are replaced to show they stay unused,
// so the host's own log identity is never reset.
#include <TavrixUtils.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {
struct Record {
  std::string ident;
  int option = -1;
  int facility = -1;
  int priority = -1;
  std::string format;
  std::string text;
  bool closed = false;
};
std::vector<Record> g_records;
std::string g_ident;
int g_option = -1, g_facility = -1;
int g_unixSockets = 0;
}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  static auto next =
      reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
  if (domain == AF_UNIX) ++g_unixSockets;
  return next(domain, type, protocol);
}

extern "C" void openlog(const char* ident, int option, int facility) {
  g_ident = ident ? ident : "";
  g_option = option;
  g_facility = facility;
}

extern "C" void syslog(int priority, const char* format, ...) {
  Record r;
  r.ident = g_ident;
  r.option = g_option;
  r.facility = g_facility;
  r.priority = priority;
  r.format = format;
  va_list ap;
  va_start(ap, format);
  char buf[4096];
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  r.text = buf;
  g_records.push_back(r);
}

extern "C" void closelog(void) {
  if (!g_records.empty()) g_records.back().closed = true;
}

namespace {

// A datagram socket standing in for the system logger.
class FakeLogger {
 public:
  FakeLogger() {
    char tmpl[] = "/tmp/log-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/log";
    Start();
    TavrixUtils::SetLogSocket(path_.c_str());
  }
  ~FakeLogger() {
    TavrixUtils::SetLogSocket(nullptr);
    Stop();
    rmdir(dir_.c_str());
  }
  void Start() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  void Stop() {
    close(fd_);
    unlink(path_.c_str());
  }
  // The next record, without the terminating NUL; "" after a second.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return "";
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    std::string r(buf, static_cast<size_t>(n));
    if (!r.empty() && r.back() == '\0') r.pop_back();
    return r;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(DebugLog, OneDebugRecordPerCallWrittenLiterally) {
  FakeLogger logger;
  g_records.clear();
  g_ident.clear();
  TavrixUtils::ODebug("Sign: 100% готово %s %n %x");
  TavrixUtils::ODebug("FindParam: TspUrl=");
  const std::string first = logger.Next();
  // Priority user.debug, a time stamp, the identity with our pid.
  const std::regex form(
      "<15>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:"
      "[0-9]{2} npTavrix\\.so\\[([0-9]+)\\]: (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, form)) << first;
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
  EXPECT_EQ(m[2].str(), "Sign: 100% готово %s %n %x");
  const std::string second = logger.Next();
  EXPECT_EQ(second.substr(second.find("]: ") + 3), "FindParam: TspUrl=");
  // The host's own openlog identity is never touched.
  EXPECT_TRUE(g_records.empty());
  EXPECT_EQ(g_ident, "");
}

// A machine without a logger, or one restarting: lines are lost, but not
// at the price of new sockets for every line, and a logger that comes
// back is found again.
TEST(DebugLog, GoneLoggerIsRetriedOnceASecond) {
  FakeLogger logger;
  TavrixUtils::ODebug("before");
  EXPECT_NE(logger.Next().find("before"), std::string::npos);
  logger.Stop();
  g_unixSockets = 0;
  for (int i = 0; i < 200; ++i) TavrixUtils::ODebug("lost");
  EXPECT_LE(g_unixSockets, 2);  // one attempt: a datagram and a stream socket
  logger.Start();
  usleep(1100 * 1000);
  TavrixUtils::ODebug("after");
  EXPECT_NE(logger.Next().find("after"), std::string::npos);
}

TEST(DebugLog, LongTextsAreCutAndCredentialsMasked) {
  FakeLogger logger;
  TavrixUtils::ODebug("Hash: " + std::string(1 << 20, 'a'));
  const std::string r = logger.Next();
  EXPECT_LT(r.size(), 2200u);
  EXPECT_NE(r.find("... (1048582 bytes)"), std::string::npos);

  const struct {
    const char* url;
    const char* masked;
  } cases[] = {
      {"http://user:secret@host/a@b", "http://***@host/a@b"},
      {"https://token@host:8443/x?y=1", "https://***@host:8443/x?y=1"},
      {"http://a:b@c@host", "http://***@host"},
      {"http://host/path@x", "http://host/path@x"},
      {"no scheme user@host", "no scheme user@host"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TavrixUtils::MaskUrl(c.url), c.masked) << c.url;
}

}  // namespace
