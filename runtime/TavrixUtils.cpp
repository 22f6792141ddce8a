#include "TavrixUtils.h"

#include <dlfcn.h>
#include <locale.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <codecvt>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <locale>
#include <mutex>
#include <stdexcept>

namespace TavrixUtils {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// One converter for the process, as the UTF-8 helpers have always shared it.
std::wstring_convert<std::codecvt_utf8<wchar_t>> utf8_conv;
#pragma GCC diagnostic pop

// The conversions run in "ru_RU.UTF-8" (or, where that is not installed, in
// "C.UTF-8", the same encoding) for this thread and for the call only: the
// process locale belongs to the browser, and setlocale would change how the
// whole browser prints and reads numbers.
class ScopedUtf8Ctype {
 public:
  ScopedUtf8Ctype() {
    static const locale_t utf8 = [] {
      locale_t l = newlocale(LC_CTYPE_MASK, "ru_RU.UTF-8", locale_t{});
      if (l == locale_t{}) l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
      return l;
    }();
    if (utf8 != locale_t{}) previous_ = uselocale(utf8);
  }
  ~ScopedUtf8Ctype() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }
  ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
  ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;

 private:
  locale_t previous_{};
};

// The debug log is written to the system logger's socket by hand rather
// than through openlog/syslog: openlog's identity and options are process
// state, and the browser (or another plug-in) may have set its own, which
// a closelog after each line of ours would reset. The record carries the
// same fields syslog(3) writes: priority, time, identity, pid.
const char kLogIdentity[] = "npTavrix.so";
// A record longer than this is cut; page data and paths are quoted in log
// lines, and a page may pass megabytes.
const size_t kMaxLogText = 2048;
const char* logSocketPath = "/dev/log";

std::mutex& LogLock() {
  static std::mutex m;
  return m;
}
int logFd = -1;

bool ConnectLog() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(logSocketPath) >= sizeof(addr.sun_path)) return false;
  std::strcpy(addr.sun_path, logSocketPath);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      logFd = fd;
      return true;
    }
    close(fd);
  }
  return false;
}

// With no logger listening (none installed, or one restarting) every line
// would cost two sockets and two failed connects, several times the work of
// a signature; a new connection is tried at most once a second.
std::chrono::steady_clock::time_point nextConnect;

bool SendLog(const std::string& record) {
  if (logFd < 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextConnect) return false;
    if (!ConnectLog()) {
      nextConnect = now + std::chrono::seconds(1);
      return false;
    }
  }
  // A stream socket needs a terminator; a datagram ignores the extra NUL.
  ssize_t n = send(logFd, record.c_str(), record.size() + 1, MSG_NOSIGNAL);
  return n >= 0;
}

std::string LogRecord(const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Month names by hand: strftime's follow the browser's LC_TIME.
  char head[64];
  std::snprintf(head, sizeof head,
                "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", LOG_USER | LOG_DEBUG,
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, kLogIdentity, static_cast<int>(getpid()));
  std::string record = head;
  if (text.size() <= kMaxLogText) {
    record += text;
  } else {
    record.append(text, 0, kMaxLogText);
    record += "... (" + std::to_string(text.size()) + " bytes)";
  }
  // A NUL would end the record early on a stream socket.
  for (char& c : record)
    if (c == '\0') c = ' ';
  return record;
}

// One run of text without zero characters: the whole-string call first, the
// character-by-character path only when something in it cannot be converted.
void NarrowRun(const wchar_t* run, std::string& out) {
  const size_t need = std::wcstombs(nullptr, run, 0);
  if (need != static_cast<size_t>(-1)) {
    const size_t at = out.size();
    out.resize(at + need + 1);
    std::wcstombs(&out[at], run, need + 1);
    out.resize(at + need);
    return;
  }
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (const wchar_t* p = run; *p != L'\0'; ++p) {
    const size_t n = std::wcrtomb(buf, *p, &state);
    if (n == static_cast<size_t>(-1)) {
      state = std::mbstate_t{};
      out += '?';
    } else {
      out.append(buf, n);
    }
  }
}

void WidenRun(const char* run, size_t len, std::wstring& out) {
  const size_t need = std::mbstowcs(nullptr, run, 0);
  if (need != static_cast<size_t>(-1)) {
    const size_t at = out.size();
    out.resize(at + need + 1);
    std::mbstowcs(&out[at], run, need + 1);
    out.resize(at + need);
    return;
  }
  std::mbstate_t state{};
  size_t i = 0;
  while (i < len) {
    wchar_t wc = 0;
    const size_t n = std::mbrtowc(&wc, run + i, len - i, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // An invalid or truncated sequence: mark one byte and resynchronise.
      state = std::mbstate_t{};
      out += L'\xFFFD';
      ++i;
    } else {
      out += wc;
      i += (n == 0 ? 1 : n);
    }
  }
}

}  // namespace

void ODebug(std::string text) {
  const std::string record = LogRecord(text);
  std::lock_guard<std::mutex> guard(LogLock());
  const int saved = errno;
  const bool wasConnected = logFd >= 0;
  if (!SendLog(record) && wasConnected) {
    // The logger may have restarted: one new connection, then give up.
    close(logFd);
    logFd = -1;
    nextConnect = {};
    SendLog(record);
  }
  errno = saved;
}

void SetLogSocket(const char* path) {
  std::lock_guard<std::mutex> guard(LogLock());
  if (logFd >= 0) close(logFd);
  logFd = -1;
  nextConnect = {};
  logSocketPath = path != nullptr ? path : "/dev/log";
}

std::string MaskUrl(const std::string& url) {
  // scheme://user:password@host/... : everything between "//" and the last
  // "@" of the authority is a credential.
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

std::string wstring_to_string(const std::wstring& text) {
  ScopedUtf8Ctype utf8;
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L'\0', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring run = text.substr(start, end - start);
    NarrowRun(run.c_str(), out);
    if (end == text.size()) break;
    out += '\0';
    start = end + 1;
  }
  return out;
}

std::wstring string_to_wstring(const std::string& text) {
  ScopedUtf8Ctype utf8;
  std::wstring out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string run = text.substr(start, end - start);
    WidenRun(run.c_str(), run.size(), out);
    if (end == text.size()) break;
    out += L'\0';
    start = end + 1;
  }
  return out;
}

std::string wstring_to_utf8(const std::wstring& text) {
  return utf8_conv.to_bytes(text);
}

std::wstring utf8_to_wstring(std::string text) {
  std::wstring wide = utf8_conv.from_bytes(text);
  // The converter stops quietly at a sequence cut short by the end of the
  // text; that is malformed input as much as a bad byte is.
  if (utf8_conv.converted() != text.size())
    throw std::range_error("utf8_to_wstring: incomplete UTF-8 sequence");
  return wide;
}

int64_t FILETIME2UNIXTIME(FILETIME ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                         static_cast<uint64_t>(ft.dwLowDateTime);
  const int64_t since1970 = static_cast<int64_t>(ticks - 116444736000000000ULL);
  return since1970 / 10000000;
}

void* LoadLib(std::wstring name) {
  return dlopen(wstring_to_string(name).c_str(), RTLD_LAZY);
}

}  // namespace TavrixUtils
