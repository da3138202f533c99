/*
 * Turns RegistrySettings into buildah registry options. options_for is the entry point. With
 * credentials it calls auth_file_with, which under mutex_ creates the private directory dir_ on
 * first use, adds the reference's registry_host to hosts_ and rewrites auth.json with one base64
 * entry per host seen so far. Without credentials it passes a given auth file path as it is. TLS
 * and certificate options are added either way, and the destructor removes dir_ with its contents.
 */
#include "builder/image_build/registry_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "builder/dockerfile/instruction.hpp"

namespace orvane_builder::image_build {
namespace {

// Standard base64 with '=' padding: each whole 3-byte group becomes 4 characters and a 1- or
// 2-byte tail is padded, so a 7-byte input such as "user:pw" gives two groups plus one byte, 8 + 4
// = 12 characters ending in "==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(in[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // Bytes missing from the tail count as zero bits: one leftover byte yields two data characters,
  // two leftover bytes yield three.
  if (i < in.size()) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) {
      n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string registry_host(std::string_view reference) {
  const auto qualified = dockerfile::ImageRef::parse(reference).qualify();
  const auto* registry =
      std::get_if<dockerfile::ImageRef::Registry>(&qualified.value);
  // A reference that does not qualify to the registry form is taken to live on docker.io.
  if (registry == nullptr) {
    return "docker.io";
  }
  const std::string_view image = registry->image;
  // The host is the text before the first '/'; with no '/' find returns npos and the whole image
  // text is returned.
  return std::string(image.substr(0, image.find('/')));
}

RegistryAccess::RegistryAccess(RegistrySettings settings)
    : settings_(std::move(settings)) {}

RegistryAccess::~RegistryAccess() {
  if (dir_) {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
  }
}

std::optional<std::string> RegistryAccess::password() const {
  if (!settings_.creds) {
    return std::nullopt;
  }
  const auto colon = settings_.creds->find(':');
  // The password is everything after the first colon, so "u:a:b" gives "a:b", while "u" and "u:"
  // give none.
  if (colon == std::string::npos || colon + 1 == settings_.creds->size()) {
    return std::nullopt;
  }
  return settings_.creds->substr(colon + 1);
}

Result<std::string> RegistryAccess::auth_file_with(const std::string& host) {
  const std::lock_guard lock(mutex_);
  if (!dir_) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
      base = "/tmp";
    }
    std::string pattern = (base / "orvane-build-auth-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
      return fail(IoError{OsError::from_errno(errno)});
    }
    dir_ = pattern;
  }
  const auto file = *dir_ / "auth.json";
  // The file is rewritten only when the host is new, and every host gets the same encoded creds.
  // settings_.creds must be set, which options_for checks before calling.
  if (hosts_.insert(host).second) {
    nlohmann::json auths = nlohmann::json::object();
    const std::string encoded = base64(*settings_.creds);
    for (const auto& known : hosts_) {
      auths[known] = {{"auth", encoded}};
    }
    const std::string text = nlohmann::json{{"auths", auths}}.dump();
    // Written whole under a new name, then renamed over the old file.
    const auto staged = *dir_ / "auth.json.new";
    const int fd = ::open(staged.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) {
      // Removing the host again lets a later call for it retry the write.
      hosts_.erase(host);
      return fail(IoError{OsError::from_errno(errno)});
    }
    const bool written =
        ::write(fd, text.data(), text.size()) ==
        static_cast<ssize_t>(text.size());
    // Kept because close may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(staged.c_str(), file.c_str()) != 0) {
      hosts_.erase(host);
      return fail(IoError{OsError::from_errno(written ? errno : saved)});
    }
  }
  return file.string();
}

Result<std::vector<std::string>> RegistryAccess::options_for(
    std::string_view reference) {
  std::vector<std::string> out;
  if (settings_.creds) {
    ORVANE_TRY_ASSIGN(const auto file,
                      auth_file_with(registry_host(reference)));
    out.push_back("--authfile=" + file);
  } else if (settings_.authfile) {
    out.push_back("--authfile=" + *settings_.authfile);
  }
  if (settings_.tls_verify) {
    out.push_back(*settings_.tls_verify ? "--tls-verify=true"
                                        : "--tls-verify=false");
  }
  if (settings_.cert_dir) {
    out.push_back("--cert-dir=" + *settings_.cert_dir);
  }
  return out;
}

}  // namespace orvane_builder::image_build
