#ifndef VYRA_TESTS_SUPPORT_PTY_H_
#define VYRA_TESTS_SUPPORT_PTY_H_

#include <termios.h>

#include <string_view>

namespace vyra::testing {

// A pseudo-terminal for code that asks a terminal for its size or reads keys
// from it: the code under test holds the terminal's end, the test types into
// the other.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The end a program would have as its terminal.
  int terminal() const { return terminal_; }
  void Resize(unsigned short columns, unsigned short rows);
  // Writes `keys` as typed at the keyboard.
  void Type(std::string_view keys);
  termios Settings() const;
  // Waits until the terminal end reads single keys without echo (canonical
  // mode off); false if that has not happened within a generous time.
  bool WaitForKeyboardMode() const;

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

}  // namespace vyra::testing

#endif  // VYRA_TESTS_SUPPORT_PTY_H_
