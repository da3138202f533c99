#pragma once

// The files of COPY/ADD here-documents (`COPY <<EOF /etc/app.conf`): written
// for the step into a private directory of their own, removed with the
// object, so also when the step fails or is interrupted.

#include <filesystem>
#include <string>
#include <vector>

#include "builder/buildah/command.hpp"
#include "builder/error.hpp"
#include "builder/file_io.hpp"

namespace orvane_builder::image_build {

// One here-document of a step: the file `name` holding `content`.
struct HeredocFile {
  std::string name;
  std::string content;
  friend bool operator==(const HeredocFile&, const HeredocFile&) = default;
};

// Stands for the directory in planned commands (the digest keeps cache keys
// apart for different bodies): "<here-documents:DIGEST>".
std::string heredoc_placeholder(const std::vector<HeredocFile>& files);

// The source argument of file `index` under `placeholder`.
std::string heredoc_source(const std::string& placeholder, std::size_t index,
                           const std::string& name);

class HeredocFiles {
 public:
  // Writes `files` (mode 0644) into a new directory (mode 0700) under
  // `parent` (default: the temporary directory). Fails with IoError,
  // leaving nothing behind.
  static Result<HeredocFiles> write(const std::vector<HeredocFile>& files,
                                    const std::filesystem::path& parent = {});

  // `command` with `placeholder` replaced by the directory.
  buildah::BuildahCommand resolve(buildah::BuildahCommand command,
                                  const std::string& placeholder) const;
  const std::string& directory() const { return directory_.path(); }

 private:
  explicit HeredocFiles(std::string directory)
      : directory_(std::move(directory)) {}
  OwnedDirectory directory_;
};

}  // namespace orvane_builder::image_build
