// libcurl, loaded at run time on the first request, and what the model
// gateway client and the plain HTTP client share: the request options, the
// status line reader and the error texts. Only for the gateway library's own
// files: the libcurl headers are not visible elsewhere.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
};

// The loaded library with libcurl's global set-up done, or the reason it
// could not be loaded. Loaded once; the library stays for the process.
struct CurlLoad {
  CurlApi api;
  std::string failure;
};

// The loaded library, loaded on the first call.
const CurlLoad& curl_load();

// The heads of one response, read line by line as libcurl hands them over:
// interim 1xx heads come before the final one.
struct ResponseHeads {
  long current_status = 0;  // of the head being read
  long status = 0;          // of the final head
  bool done = false;        // the final head was read

  // Takes one header line; true when it ended the final head.
  bool take_line(std::string_view line);
};

// The error text of a failed transfer: libcurl's detailed text, else the
// text of its code.
std::string curl_error_text(const CurlApi& curl, CURLcode rc, const char* errbuf);

// timed_out for a transfer that hit its time limit, else `otherwise`.
ErrorKind kind_of(CURLcode rc, ErrorKind otherwise);

// A request's header list, freed with it.
struct HeaderList {
  const CurlApi& curl;
  curl_slist* list = nullptr;
  explicit HeaderList(const CurlApi& api) : curl(api) {}
  ~HeaderList() { curl.slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& h) {
    curl_slist* next = curl.slist_append(list, h.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

using Receiver = size_t (*)(char*, size_t, size_t, void*) noexcept;

// The options every request sets alike: the address and its proxy, no
// redirects, verified TLS, the error text into `errbuf`, and the head and
// body handed to `on_head` and `on_body` with `transfer`. The body, the
// header list and the time limit are the caller's.
void set_common_options(const CurlApi& curl, CURL* h, const std::string& url, char* errbuf, Receiver on_head,
                        Receiver on_body, void* transfer);

}  // namespace kiv
