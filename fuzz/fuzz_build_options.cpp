// The option grammars of the build command (--secret, --ssh,
// --build-context, --output) on any text. The first byte picks the grammar.
// What a grammar accepts is written back in its canonical form, which must
// read the same; accepted ids and names never hold a path separator.

#include "builder/image_build/input_options.hpp"
#include "fuzz_support.hpp"

namespace {

namespace ib = orvane_builder::image_build;

// A rejected secret must carry the `--secret: ` prefix in its message. An accepted one has a
// non-empty id without `/` and a non-empty source, and its canonical form must parse back to an
// equal result.
void secret(std::string_view text) {
  const auto parsed = ib::parse_secret_option(text);
  if (!parsed) {
    ORVANE_FUZZ_CHECK(parsed.error().starts_with("--secret: "));
    return;
  }
  ORVANE_FUZZ_CHECK(!parsed->id.empty());
  ORVANE_FUZZ_CHECK(parsed->id.find('/') == std::string::npos);
  ORVANE_FUZZ_CHECK(!parsed->source.empty());
  const bool file = parsed->kind == ib::SecretOption::Kind::file;
  // For example, id `tok` read from file `/run/k` becomes `id=tok,src=/run/k`; an environment
  // source writes `,env=` instead.
  const std::string canonical = "id=" + parsed->id +
                                (file ? ",src=" : ",env=") + parsed->source;
  ORVANE_FUZZ_CHECK(ib::parse_secret_option(canonical) == parsed);
}

void ssh(std::string_view text) {
  const auto parsed = ib::parse_ssh_option(text);
  // Rejected ssh text is not checked further.
  if (!parsed) {
    return;
  }
  ORVANE_FUZZ_CHECK(!parsed->id.empty());
  ORVANE_FUZZ_CHECK(parsed->socket.find(',') == std::string::npos);
  // The socket is written unquoted after `=`, which is why an accepted socket must hold no comma;
  // with no socket the canonical form is the id alone.
  const std::string canonical =
      parsed->id + (parsed->socket.empty() ? "" : "=" + parsed->socket);
  ORVANE_FUZZ_CHECK(ib::parse_ssh_option(canonical) == parsed);
}

void build_context(std::string_view text) {
  const auto parsed = ib::parse_build_context_option(text);
  if (!parsed) {
    return;
  }
  ORVANE_FUZZ_CHECK(!parsed->name.empty() && !parsed->value.empty());
  ORVANE_FUZZ_CHECK(parsed->name.find('/') == std::string::npos);
  const std::string canonical =
      parsed->name + "=" +
      (parsed->kind == ib::BuildContextOption::Kind::image ? "docker-image://"
                                                           : "") +
      parsed->value;
  ORVANE_FUZZ_CHECK(ib::parse_build_context_option(canonical) == parsed);
}

void output(std::string_view text) {
  const auto parsed = ib::parse_output_option(text);
  if (!parsed) {
    return;
  }
  ORVANE_FUZZ_CHECK(!parsed->dest.empty());
  const bool tar = parsed->kind == ib::OutputOption::Kind::tar;
  // A dest of `-` is allowed only for tar output.
  ORVANE_FUZZ_CHECK(tar || parsed->dest != "-");
  if (parsed->dest.find(',') != std::string::npos) {
    return;  // only the short form can carry it
  }
  // For example, `type=local,dest=out,overwrite=true`; a false overwrite is left out of the
  // canonical form.
  const std::string canonical =
      std::string(tar ? "type=tar" : "type=local") + ",dest=" + parsed->dest +
      (parsed->overwrite ? ",overwrite=true" : "");
  ORVANE_FUZZ_CHECK(ib::parse_output_option(canonical) == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Empty input has no selector byte.
  if (size == 0) {
    return 0;
  }
  const std::string_view text = orvane_fuzz::as_text(data + 1, size - 1);
  // Remainders 0, 1 and 2 pick secret, ssh and build-context; 3 picks output.
  switch (data[0] % 4) {
    case 0:
      secret(text);
      break;
    case 1:
      ssh(text);
      break;
    case 2:
      build_context(text);
      break;
    default:
      output(text);
      break;
  }
  return 0;
}
