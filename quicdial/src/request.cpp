#include "request.hpp"

#include "main_loop.hpp"
#include "target.hpp"

namespace quicdial {

asio::awaitable<void> run_request(RequestHead head, std::vector<std::uint8_t> body, OutputSender out,
                                  std::shared_ptr<Pool> pool, std::uint32_t id) {
  auto target = check_target(head.url);
  if (!target) {
    co_await send_error(out, id, target.error().code, std::move(target.error().message));
    co_return;
  }
  (void)body;
  (void)pool;
  co_await send_error(out, id, codes::internal, "the HTTP/3 engine is not built yet");
}

}  // namespace quicdial
