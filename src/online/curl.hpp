// The one owner of libcurl's handles, for the online fetch and the telemetry
// post alike: `CurlPtr<CURL>` frees with the handle's own function.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace quillmar::online {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

}  // namespace quillmar::online
