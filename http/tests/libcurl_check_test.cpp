// A client is refused, with a message that names the cause, when the
// libcurl loaded at run time is older than the build needs or was built
// without its header API (the fields of every answer would seem empty).
// This program stands in for both of libcurl's answers: its own definitions
// of curl_version_info and curl_easy_header come before the library's.
#include "http/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

unsigned g_version_num = 0;  // 0: libcurl's own
const char* g_version = nullptr;
bool g_no_header_api = false;

// libcurl's own definition of `name`, which this program's hides.
template <class Fn>
Fn libcurls(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  Fn fn = nullptr;
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

}  // namespace

extern "C" curl_version_info_data* curl_version_info(CURLversion age) {
  using Real = curl_version_info_data* (*)(CURLversion);
  static const Real real = libcurls<Real>("curl_version_info");
  static curl_version_info_data copy;
  curl_version_info_data* info = real(age);
  if (info == nullptr || g_version_num == 0) return info;
  copy = *info;
  copy.version_num = g_version_num;
  copy.version = g_version;
  return &copy;
}

extern "C" CURLHcode curl_easy_header(CURL* easy, const char* name, size_t index, unsigned int origin, int request,
                                      curl_header** hout) {
  using Real = CURLHcode (*)(CURL*, const char*, size_t, unsigned int, int, curl_header**);
  static const Real real = libcurls<Real>("curl_easy_header");
  if (g_no_header_api) return CURLHE_NOT_BUILT_IN;
  return real(easy, name, index, origin, request, hout);
}

namespace {

using namespace tavlo::http;

TEST(LibcurlCheck, AnUnusableLibcurlIsNamed) {
  struct Case {
    const char* name;
    unsigned version_num;
    const char* version;
    bool no_header_api;
    std::string error;  // empty: a client is made
  } cases[] = {
      {"the libcurl loaded", 0, nullptr, false, ""},
      {"7.85.0", 0x075500, "7.85.0", false, ""},
      {"7.84.0", 0x075400, "7.84.0", false, "libcurl 7.84.0 is older than 7.85.0, the oldest this module works with"},
      {"without the header API", 0x075801, "7.88.1", true,
       "libcurl 7.88.1 was built without its header API (curl_easy_header), which this module needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_version_num = c.version_num;
    g_version = c.version;
    g_no_header_api = c.no_header_api;
    ClientResult made = make_curl_client({});
    EXPECT_EQ(made.error, c.error);
    EXPECT_EQ(made.client == nullptr, !c.error.empty());
  }
  g_version_num = 0;
  g_no_header_api = false;
}

}  // namespace
