#ifndef VYRA_UTIL_CONTEXT_H_
#define VYRA_UTIL_CONTEXT_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vyra {

// What a command's work runs under: the outgoing call metadata (the bearer
// token) and a cancellation switch shared by every copy.
struct Context {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  bool Cancelled() const { return cancelled->load(); }
  void Cancel() const { cancelled->store(true); }
};

}  // namespace vyra

#endif  // VYRA_UTIL_CONTEXT_H_
