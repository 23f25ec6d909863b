/*
 * Gives a test both ends of a pseudo-terminal: keys written to the controller end arrive as input
 * at the terminal end. Both descriptors stay open for the object's life, and the size starts at 80
 * by 24.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vyra::testing {

Pty::Pty() {
  controller_ = posix_openpt(O_RDWR | O_NOCTTY);
  // The terminal end can be opened only after grantpt and unlockpt have succeeded on the
  // controller. O_NOCTTY keeps either end from becoming the test's own controlling terminal.
  if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const char* name = ptsname(controller_);
  if (name == nullptr) throw std::runtime_error("no pseudo-terminal name");
  terminal_ = open(name, O_RDWR | O_NOCTTY);
  if (terminal_ < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  Resize(80, 24);
}

Pty::~Pty() {
  if (terminal_ >= 0) close(terminal_);
  if (controller_ >= 0) close(controller_);
}

void Pty::Resize(unsigned short columns, unsigned short rows) {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  ioctl(controller_, TIOCSWINSZ, &size);
}

void Pty::Type(std::string_view keys) {
  while (!keys.empty()) {
    // A write may take only part of the keys; the loop drops what was taken and sends the rest.
    const ssize_t written = write(controller_, keys.data(), keys.size());
    if (written <= 0) throw std::runtime_error("cannot type into the pseudo-terminal");
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

termios Pty::Settings() const {
  termios settings{};
  tcgetattr(terminal_, &settings);
  return settings;
}

bool Pty::WaitForKeyboardMode() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if ((Settings().c_lflag & ICANON) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace vyra::testing
