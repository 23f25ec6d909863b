#ifndef VYRA_TESTS_SUPPORT_LOCKED_BUFFER_H_
#define VYRA_TESTS_SUPPORT_LOCKED_BUFFER_H_

#include <mutex>
#include <streambuf>
#include <string>

namespace vyra::testing {

// A string stream buffer that may be written by an animation thread while the
// test reads it.
class LockedBuffer : public std::streambuf {
 public:
  std::string Snapshot() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_SUPPORT_LOCKED_BUFFER_H_
