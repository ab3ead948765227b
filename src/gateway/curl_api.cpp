#include "gateway/curl_api.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/dynlib.h"
#include "base/process.h"
#include "base/utf8.h"

namespace kiv {

namespace {

// libcurl reads only the lower-case http_proxy (a CGI program could be
// handed HTTP_PROXY as a request header); this is no CGI program, so the
// upper-case form counts as well. The proxy for a plain-http `url` that only
// HTTP_PROXY names, or the empty text.
std::string upper_case_http_proxy(std::string_view url) {
  if (url.size() < 7 || utf8::ascii_lower(url.substr(0, 7)) != "http://") return {};
  if (env_value("http_proxy")) return {};
  std::optional<std::string_view> upper = env_value("HTTP_PROXY");
  return upper ? std::string(*upper) : std::string();
}

// libcurl and the libraries it pulls in (TLS, compression, name lookup …)
// take tens of milliseconds to load and relocate. Runs that never talk to
// the gateway should not pay for that, so the library is loaded on the
// first request instead of at program start.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Why the last socket of the transfer under way could not be made (0 where
// none failed): libcurl tells such a failure as one to connect.
int socket_failure = 0;

// Every socket libcurl connects with closes at exec: no program we start
// inherits a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    socket_failure = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

}  // namespace

const CurlLoad& curl_load() {
  static const CurlLoad loaded = [] {
    CurlLoad out;
    DynamicLibrary lib(kCurlLibrary);
    CurlApi& a = out.api;
    lib.resolve("curl_global_init", a.global_init);
    lib.resolve("curl_easy_init", a.easy_init);
    lib.resolve("curl_easy_cleanup", a.easy_cleanup);
    lib.resolve("curl_easy_reset", a.easy_reset);
    lib.resolve("curl_easy_setopt", a.easy_setopt);
    lib.resolve("curl_easy_perform", a.easy_perform);
    lib.resolve("curl_easy_strerror", a.easy_strerror);
    lib.resolve("curl_slist_append", a.slist_append);
    lib.resolve("curl_slist_free_all", a.slist_free_all);
    lib.resolve("curl_multi_init", a.multi_init);
    lib.resolve("curl_multi_cleanup", a.multi_cleanup);
    lib.resolve("curl_multi_add_handle", a.multi_add_handle);
    lib.resolve("curl_multi_remove_handle", a.multi_remove_handle);
    lib.resolve("curl_multi_perform", a.multi_perform);
    lib.resolve("curl_multi_poll", a.multi_poll);
    lib.resolve("curl_multi_info_read", a.multi_info_read);
    out.failure = lib.failure();
    if (!out.failure.empty()) {
      out.api = CurlApi{};
      return out;
    }
    a.global_init(CURL_GLOBAL_DEFAULT);
    return out;
  }();
  return loaded;
}

namespace {

// The status code of a response's first line ("HTTP/1.1 200 OK"): the
// digits after the first blank, at most three of them.
long status_of_line(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
    code = code * 10 + (line[i] - '0');
  return code;
}

}  // namespace

bool ResponseHeads::take_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    current_status = status_of_line(line);
  } else if ((line == "\r\n" || line == "\n") && current_status >= 200) {
    status = current_status;
    done = true;
    return true;
  }
  return false;
}

std::string curl_error_text(const CurlApi& curl, CURLcode rc, const char* errbuf) {
  // Out of descriptors is the process's state, not the server's.
  if (socket_failure == EMFILE || socket_failure == ENFILE)
    return "文件描述符已用尽,无法建立连接: " + Error::from_errno(socket_failure).message();
  if (errbuf[0]) return errbuf;
  return curl.easy_strerror(rc);
}

ErrorKind kind_of(CURLcode rc, ErrorKind otherwise) {
  return rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : otherwise;
}

// The options every request sets alike: the address and its proxy, no
// redirects, verified TLS, the error text into `errbuf`, and the head and
// body handed to `on_head` and `on_body` with `transfer`. The body, the
// header list and the time limit are the caller's.
void set_common_options(const CurlApi& curl, CURL* h, const std::string& url, char* errbuf, Receiver on_head,
                        Receiver on_body, void* transfer) {
  socket_failure = 0;
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_head);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, transfer);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, transfer);
  curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // libcurl keeps its own copy of the proxy text.
  std::string proxy = upper_case_http_proxy(url);
  if (!proxy.empty()) curl.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
}

}  // namespace kiv
