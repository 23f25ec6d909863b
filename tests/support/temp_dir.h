#ifndef VYRA_TESTS_SUPPORT_TEMP_DIR_H_
#define VYRA_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace vyra::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The permission bits of a file.
unsigned FileMode(const std::string& path);

}  // namespace vyra::testing

#endif  // VYRA_TESTS_SUPPORT_TEMP_DIR_H_
