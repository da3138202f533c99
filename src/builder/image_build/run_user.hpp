#pragma once

// `buildah run` works out a RUN's user and groups from the container's
// /etc/passwd and /etc/group, each read by a process of its own: four for
// the usual user with no group given, about 40 ms a RUN. Given "UID:GID" it
// reads only the home directory. This reads the same files the same way
// and, where the answer is plain, gives that "UID:GID".

#include <optional>
#include <string>
#include <string_view>

namespace orvane_builder::image_build {

// The "UID:GID" that makes `buildah run` use what it would find for
// `userspec` (a stage's USER; empty for none) in the container whose root
// is the directory `root`. Nullopt where buildah must look for itself: a
// spec with a group, a name it would not find, supplementary groups, or
// an account file that cannot be read as its reader would.
std::optional<std::string> numeric_run_user(int root,
                                            std::string_view userspec);

}  // namespace orvane_builder::image_build
