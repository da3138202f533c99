/*
 * Creates a uniquely named directory with mkdtemp, lets write put files under it, and removes it
 * recursively on destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <system_error>

namespace orvane_test {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp rewrites the six X characters in place, hence the writable string; a failure aborts
  // the whole test binary.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative,
                                     std::string_view content) const {
  const auto target = path_ / relative;
  // For a path such as a/b.txt, a and its parents are created first; an existing file is
  // truncated.
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return target;
}

}  // namespace orvane_test
