// pool.hpp: the process's one pool of open HTTP/3 connections.
#pragma once

#include <memory>
#include <mutex>

namespace quicdial {

// Pool: shared by reference count between the main loop (create, prune) and every
// request task. One mutex guards it and is never held across a wait. Connections are
// pooled once the request engine is in place; until then it is always empty.
class Pool {
 public:
  static std::shared_ptr<Pool> create() { return std::make_shared<Pool>(); }

  // prune: drops every pooled connection whose driver has ended.
  void prune() { std::lock_guard lock(mutex_); }

 private:
  std::mutex mutex_;
};

}  // namespace quicdial
