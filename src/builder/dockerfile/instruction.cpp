/*
 * Holds the behaviour of the instruction types. ImageRef splits a FROM reference into image, tag
 * and digest, writes it back, and adds docker.io when no registry is named. Stage answers to its
 * name or its index. RunMount is written back as a --mount spec, and Instruction::keyword names an
 * instruction's keyword. Two OnbuildInstructions compare equal by the instructions they wrap, not
 * by the pointers holding them.
 */
#include "builder/dockerfile/instruction.hpp"

#include <cstdio>

#include "builder/text.hpp"

namespace orvane_builder::dockerfile {

bool operator==(const OnbuildInstruction& a, const OnbuildInstruction& b) {
  // If either pointer is empty, they are equal only when both are.
  if (!a.instruction || !b.instruction) {
    return a.instruction == b.instruction;
  }
  return *a.instruction == *b.instruction;
}

ImageRef ImageRef::parse(std::string_view input) {
  const std::string_view s = text::trim_unicode(input);
  // Trimmed and compared case-insensitively, e.g. ` Scratch ` is the empty base.
  if (s.size() == 7 && text::to_lower_ascii(s) == "scratch") {
    return ImageRef{Scratch{}};
  }
  // The last `@` splits off a digest, and any tag before it stays in the image part:
  // `a:1@sha256:x` gives image `a:1` and no tag.
  if (const std::size_t at = s.rfind('@'); at != std::string_view::npos) {
    return ImageRef{Registry{std::string(s.substr(0, at)), std::nullopt,
                             std::string(s.substr(at + 1))}};
  }
  // The last `:` is a tag only when no `/` follows it, so `host:5000/app` keeps its port as part
  // of the image, while `app:1` gives tag 1.
  if (const std::size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = s.substr(colon + 1);
    if (after.find('/') == std::string_view::npos) {
      return ImageRef{Registry{std::string(s.substr(0, colon)),
                               std::string(after), std::nullopt}};
    }
  }
  return ImageRef{Registry{std::string(s), std::nullopt, std::nullopt}};
}

std::string ImageRef::to_string() const {
  if (std::holds_alternative<Scratch>(value)) {
    return "scratch";
  }
  if (const auto* stage = std::get_if<Stage>(&value)) {
    return stage->name;
  }
  const auto& r = std::get<Registry>(value);
  std::string out = r.image;
  if (r.tag) {
    out += ':' + *r.tag;
  }
  if (r.digest) {
    out += '@' + *r.digest;
  }
  return out;
}

ImageRef ImageRef::qualify() const {
  const auto* r = std::get_if<Registry>(&value);
  if (r == nullptr) {
    return *this;
  }
  const std::size_t slash = r->image.find('/');
  // With no slash, the first component is the whole image.
  const std::string_view first =
      std::string_view(r->image).substr(0, slash);
  // A first component holding `.` or `:`, or equal to localhost, already names a registry.
  if (first.find('.') != std::string_view::npos ||
      first.find(':') != std::string_view::npos || first == "localhost") {
    return *this;
  }
  Registry qualified = *r;
  // E.g. `app` becomes `docker.io/library/app`, `me/app` becomes `docker.io/me/app`, and
  // `ghcr.io/x` is left as it is.
  qualified.image = (slash == std::string::npos ? "docker.io/library/"
                                                : "docker.io/") +
                    r->image;
  return ImageRef{std::move(qualified)};
}

std::string Stage::identifier() const {
  return name ? *name : std::to_string(index);
}

bool Stage::matches(std::string_view text) const {
  if (name) {
    // A named stage still answers to its index.
    if (*name == text) {
      return true;
    }
  }
  std::uint64_t value = 0;
  // Otherwise the text must parse as an unsigned number equal to this stage's index.
  return text::parse_unsigned(text, SIZE_MAX, value) && value == index;
}

namespace {

// The mode, uid and gid fields of a mount, those that are set.
std::string mode_and_owner(std::optional<std::uint32_t> mode,
                           std::optional<std::uint32_t> uid,
                           std::optional<std::uint32_t> gid) {
  std::string out;
  if (mode) {
    char text[16];
    // Octal with at least four digits, e.g. mode 0755 gives `,mode=0755`.
    std::snprintf(text, sizeof text, "%04o", *mode);
    out += std::string(",mode=") + text;
  }
  if (uid) {
    out += ",uid=" + std::to_string(*uid);
  }
  if (gid) {
    out += ",gid=" + std::to_string(*gid);
  }
  return out;
}

}  // namespace

std::string RunMount::mount_spec() const {
  std::string out;
  if (const auto* bind = std::get_if<Bind>(&value)) {
    out = "type=bind,target=" + bind->target;
    if (bind->source) {
      out += ",source=" + *bind->source;
    }
    if (bind->from) {
      out += ",from=" + *bind->from;
    }
    if (bind->readonly) {
      // Only ro is written; run_text adds rw when a bind mount is writable.
      out += ",ro";
    }
  } else if (const auto* cache = std::get_if<Cache>(&value)) {
    out = "type=cache,target=" + cache->target;
    if (cache->id) {
      out += ",id=" + *cache->id;
    }
    // Sharing is written only for shared and private; any other value is left out.
    if (cache->sharing == CacheSharing::shared) {
      out += ",sharing=shared";
    } else if (cache->sharing == CacheSharing::private_) {
      out += ",sharing=private";
    }
    if (cache->from) {
      out += ",from=" + *cache->from;
    }
    if (cache->source) {
      out += ",source=" + *cache->source;
    }
    out += mode_and_owner(cache->mode, cache->uid, cache->gid);
    if (cache->readonly) {
      out += ",ro";
    }
  } else if (const auto* tmpfs = std::get_if<Tmpfs>(&value)) {
    out = "type=tmpfs,target=" + tmpfs->target;
    if (tmpfs->size) {
      out += ",tmpfs-size=" + std::to_string(*tmpfs->size);
    }
  } else if (const auto* secret = std::get_if<Secret>(&value)) {
    out = "type=secret,id=" + secret->id;
    // An empty target is left out of the spec.
    if (!secret->target.empty()) {
      out += ",target=" + secret->target;
    }
    if (secret->required) {
      out += ",required";
    }
    out += mode_and_owner(secret->mode, secret->uid, secret->gid);
  } else if (const auto* ssh = std::get_if<Ssh>(&value)) {
    out = "type=ssh";
    if (ssh->id) {
      out += ",id=" + *ssh->id;
    }
    if (!ssh->target.empty()) {
      out += ",target=" + ssh->target;
    }
    if (ssh->required) {
      out += ",required";
    }
  }
  return out;
}

std::string_view Instruction::keyword() const {
  // value.index() picks the entry, so this list must follow the order of the Instruction variant's
  // alternatives.
  static constexpr std::string_view kKeywords[] = {
      "RUN",   "COPY",       "ADD", "ENV",    "WORKDIR",    "EXPOSE",
      "LABEL", "USER",       "ENTRYPOINT",    "CMD",        "VOLUME",
      "SHELL", "ARG",        "STOPSIGNAL",    "HEALTHCHECK", "ONBUILD"};
  if (const auto* label = get_if<LabelInstruction>();
      label != nullptr && label->author) {
    return "MAINTAINER";
  }
  return kKeywords[value.index()];
}

}  // namespace orvane_builder::dockerfile
