/*
 * Builds buildah argument vectors and prints them for logs and errors with secret values masked.
 * mask collects the secret values; to_command_string and debug_text pass each argument, and
 * debug_text also each environment value, through mask_secrets before printing. The factory
 * functions place options ahead of the container and image operands.
 */
#include "builder/buildah/command.hpp"

#include "builder/debug_format.hpp"
#include "builder/text.hpp"

namespace orvane_builder::buildah {

BuildahCommand& BuildahCommand::mask(const std::vector<std::string>& values) & {
  for (const auto& value : values) {
    if (!value.empty()) {
      secrets.push_back(value);
    }
  }
  return *this;
}

std::string BuildahCommand::to_command_string() const {
  std::string out = program;
  for (const auto& arg : args) {
    // Masking comes before the quoting check, so a secret holding a blank prints as **** without
    // quotes.
    const std::string a = mask_secrets(arg, secrets);
    out += ' ';
    // A line break is quoted and written as \n or \r: the line goes into
    // one-line log events and error messages.
    if (a.find_first_of(" \"\n\r") == std::string::npos) {
      out += a;
      continue;
    }
    // Example: the argument say "hi" prints as "say \"hi\"", and a line break inside prints as \n.
    out += '"';
    for (const char c : a) {
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == '\r') {
        out += "\\r";
        continue;
      }
      if (c == '"') {
        out += '\\';
      }
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string BuildahCommand::debug_text() const {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (const auto& arg : args) {
    shown.push_back(mask_secrets(arg, secrets));
  }
  std::string out = "BuildahCommand { program: " + debug_quote(program) +
                    ", args: " + debug_list(shown) + ", env: {";
  bool first = true;
  for (const auto& [key, value] : env) {
    out += first ? "" : ", ";
    out += debug_quote(key) + ": " + debug_quote(mask_secrets(value, secrets));
    first = false;
  }
  return out + "} }";
}

BuildahCommand BuildahCommand::rm(std::string container) {
  return BuildahCommand("rm").arg(std::move(container));
}

BuildahCommand BuildahCommand::commit(std::string container, std::string image,
                                      std::optional<std::string> format,
                                      bool squash) {
  BuildahCommand cmd("commit");
  // The result reads commit [--format F] [--squash] CONTAINER IMAGE, with options ahead of the
  // operands.
  if (format) {
    cmd.arg("--format").arg(std::move(*format));
  }
  if (squash) {
    cmd.arg("--squash");
  }
  cmd.arg(std::move(container)).arg(std::move(image));
  return cmd;
}

BuildahCommand BuildahCommand::tag(std::string image, std::string new_name) {
  return BuildahCommand("tag").arg(std::move(image)).arg(std::move(new_name));
}

std::string mask_secrets(std::string_view text,
                         const std::vector<std::string>& secrets) {
  // With no secrets the text is returned unchanged, without a scan.
  if (secrets.empty()) {
    return std::string(text);
  }
  std::string out;
  // At each position the longest secret matching there is replaced by **** and skipped whole;
  // otherwise one character is copied. Example: secrets "ab" and "abc" on "xabcd" give "x****d".
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t longest = 0;
    for (const auto& secret : secrets) {
      if (secret.size() > longest && text.substr(i, secret.size()) == secret) {
        longest = secret.size();
      }
    }
    if (longest > 0) {
      out += "****";
      i += longest;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string json_escape(std::string_view text) {
  return text::json_escape(text);
}

}  // namespace orvane_builder::buildah
