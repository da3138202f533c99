#pragma once

// A throw-away image registry for the push tests: Debian's docker-registry
// listening on 127.0.0.1 only, on a port the system picks, storing into a
// temporary directory, stopped and removed with the object. Its
// registries.conf marks it (and any further loopback addresses given) as
// plain HTTP; tests hand that file to buildah through
// CONTAINERS_REGISTRIES_CONF, so nothing of it becomes a default anywhere.

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvane_e2e {

class LocalRegistry {
 public:
  // Adds a test failure when the registry does not come up; address() is
  // then empty.
  LocalRegistry();
  // With basic authentication: only `user` with `password` may pull or push
  // (the htpasswd file is made with htpasswd from apache2-utils).
  LocalRegistry(const std::string& user, const std::string& password);
  ~LocalRegistry();
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  // "127.0.0.1:PORT".
  const std::string& address() const { return address_; }

  // Stops the registry (it refuses connections until restarted); restart()
  // starts it again on the same address with the same images.
  void stop();
  void restart();

  // Writes a registries.conf marking this registry and `more` (loopback
  // addresses) insecure; returns its path.
  std::string write_registries_conf(
      const std::vector<std::string>& more = {}) const;

 private:
  void start(const std::string& listen);

  orvane_test::TempDir dir_;
  std::string extra_config_;  // auth, for a registry that wants a password
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string address_;
  std::jthread drain_;
};

// A loopback address on which nothing listens (its port was just free).
std::string closed_loopback_address();

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace orvane_e2e
