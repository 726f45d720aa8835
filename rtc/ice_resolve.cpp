#include "rtc/ice_resolve.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/asio.h"
#include "base/io_pool.h"

namespace oxae {

bool literalAddress(const std::string& host) {
  boost::system::error_code failed;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    (void)asio::ip::make_address_v6(host.substr(1, host.size() - 2), failed);
    return !failed;
  }
  (void)asio::ip::make_address_v4(host, failed);
  return !failed;
}

std::map<std::string, std::optional<std::string>> resolveHosts(const std::vector<std::string>& hosts,
                                                               std::chrono::milliseconds bound) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::optional<std::string>> found;
    std::size_t pending = 0;
  };
  auto state = std::make_shared<shared>();
  std::vector<std::shared_ptr<asio::ip::udp::resolver>> resolvers;
  for (const auto& host : hosts) {
    if (state->found.contains(host)) continue;
    if (literalAddress(host)) {
      state->found[host] = host;
      continue;
    }
    state->found[host] = std::nullopt;
    ++state->pending;
    auto resolver = std::make_shared<asio::ip::udp::resolver>(ioPool::shared().context());
    resolvers.push_back(resolver);
    // The resolver rides along: a lookup still running past the bound is cancelled,
    // and its handler runs later against state that is still there.
    resolver->async_resolve(host, "", [state, host, resolver](const boost::system::error_code& failed,
                                                              const asio::ip::udp::resolver::results_type& results) {
      std::optional<std::string> chosen;
      if (!failed) {
        for (const auto& entry : results) {
          const auto address = entry.endpoint().address();
          if (address.is_v4()) {
            chosen = address.to_string();
            break;
          }
          if (!chosen) chosen = "[" + address.to_string() + "]";
        }
      }
      std::lock_guard lock(state->mu);
      state->found[host] = chosen;
      --state->pending;
      state->cv.notify_all();
    });
  }
  std::unique_lock lock(state->mu);
  state->cv.wait_for(lock, bound, [&] { return state->pending == 0; });
  for (auto& resolver : resolvers) asio::post(ioPool::shared().context(), [resolver] { resolver->cancel(); });
  return state->found;
}

}  // namespace oxae
