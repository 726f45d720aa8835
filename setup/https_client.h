#pragma once
// The HTTPS client of the website setup: one request per connection, an overall time
// limit from the name lookup until the body has been read, no redirects followed, the
// response body read only up to the caller's cap, and the caller's context aborting the
// exchange in flight. Trusts the system roots plus an optional extra CA file.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"

namespace oxae {

struct httpsResponse {
  int status = 0;
  headerList headers;
  std::string body;       // at most the cap
  bool complete = false;  // the body was read to its end or up to the cap without a failure
};

struct httpsFailure {
  enum class kind {
    unbuildable,  // malformed method, URL or header value, or an unusable trust store
    noResponse,   // lookup, connection, TLS, writing or the response's head failed
  };
  kind why = kind::noResponse;
  std::string detail;  // for logs and tests; never shown as is
};

class httpsClient {
 public:
  struct options {
    std::chrono::milliseconds limit{60000};
    std::string caFile;  // trusted besides the system roots when not empty
  };

  explicit httpsClient(options opts);
  ~httpsClient();
  httpsClient(const httpsClient&) = delete;
  httpsClient& operator=(const httpsClient&) = delete;

  // Sends method to an https URL with the headers (Host, User-Agent and Content-Length
  // are added) and body, and waits for the answer. A 3xx answer is returned as it is.
  // Blocks the calling thread, which must not be a thread of the shared network pool.
  std::expected<httpsResponse, httpsFailure> send(const contextPtr& ctx, std::string_view method,
                                                  std::string_view url, const headerList& headers,
                                                  std::string_view body, std::size_t bodyCap) const;

  const options& settings() const { return options_; }

 private:
  struct trust;
  options options_;
  std::unique_ptr<trust> trust_;
};

}  // namespace oxae
