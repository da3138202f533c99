/*
 * Turns one Dockerfile instruction into a PlannedStep: the buildah commands to run, the stage
 * state after the step, what the step reads for caching, and extras such as mounts, here-document
 * files and a local-copy shortcut. plan_step makes a Planner over the stage state and the build
 * scope, and Planner::plan dispatches on the instruction's payload type to a step overload. Most
 * overloads expand the words that need it with the variables in effect before the step, adjust the
 * instruction, hand it to translate and then patch the resulting commands with extra options.
 * StageState's helpers combine ARG and ENV into expansion variables, cache key state and image
 * configuration, and plan_step finally quiets every copy or add command but the one whose digest
 * the history entry needs.
 */
#include "builder/image_build/step_plan.hpp"

#include <glob.h>

#include <algorithm>
#include <type_traits>

#include "builder/image_build/arg_scope.hpp"
#include "builder/image_build/container_path.hpp"
#include "builder/image_build/context_source.hpp"
#include "builder/image_build/secret_args.hpp"
#include "builder/image_build/step_mounts.hpp"
#include "builder/image_build/translate.hpp"
#include "builder/image_build/variables.hpp"
#include "builder/text.hpp"

namespace orvane_builder::image_build {
namespace {

namespace df = dockerfile;
using buildah::BuildahCommand;

// Expands instruction words with the variables in effect before the step.
class Expander {
 public:
  // The variables are copied once, so every word of a step expands with the values from before it;
  // an ENV setting a name cannot affect another word of the same instruction.
  Expander(StringMap variables, char escape)
      : variables_(std::move(variables)), escape_(escape) {}

  Result<std::string> operator()(std::string_view word) const {
    return expand_word(word, variables_, escape_);
  }
  Result<void> in_place(std::string& word) const {
    ORVANE_TRY_ASSIGN(auto expanded, expand_word(word, variables_, escape_));
    word = std::move(expanded);
    return {};
  }
  Result<void> in_place(std::optional<std::string>& word) const {
    // An absent optional word stays absent and expands to no error.
    return word ? in_place(*word) : Result<void>{};
  }
  Result<void> in_place(std::vector<std::string>& words) const {
    for (auto& word : words) {
      ORVANE_TRY_VOID(in_place(word));
    }
    return {};
  }
  // ENV and LABEL entries, which the reader unquoted.
  Result<StringMap> map(const StringMap& entries) const {
    StringMap out;
    for (const auto& [key, value] : entries) {
      ORVANE_TRY_ASSIGN(
          auto k, expand_word(key, variables_, escape_, WordSyntax::unquoted));
      ORVANE_TRY_ASSIGN(auto v, expand_word(value, variables_, escape_,
                                            WordSyntax::unquoted));
      // Both keys and values expand in WordSyntax::unquoted, since the reader already removed
      // their quotes.
      out.set(std::move(k), std::move(v));
    }
    return out;
  }

 private:
  StringMap variables_;
  char escape_;
};

bool is_default_shell(const std::vector<std::string>& shell) {
  // Only a SHELL other than empty or exactly ["/bin/sh", "-c"] makes a shell-form RUN be rewritten
  // into exec form.
  return shell.empty() || shell == std::vector<std::string>{"/bin/sh", "-c"};
}

// Options inserted right after the subcommand, before anything it has.
void insert_options(BuildahCommand& command, std::string_view subcommand,
                    const std::vector<std::string>& options) {
  // A command of another subcommand is left as it is, so callers can pass every planned command;
  // ["run", X, ...] with options ["--env", "A=1"] becomes ["run", "--env", "A=1", X, ...].
  if (command.args.empty() || command.args.front() != subcommand) {
    return;
  }
  command.args.insert(command.args.begin() + 1, options.begin(), options.end());
}

bool is_shell_name(std::string_view name) {
  // "API_TOKEN" and "_x" pass; "", "1abc" and "a-b" do not, so a passing name can stand bare after
  // `export` in the script read from standard input.
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
  });
}

// A shell in front of the step's command reads `exports` from standard
// input, evaluates them and then becomes the command. It reads with the
// `read` builtin: /dev/stdin, a pipe made by root, cannot be opened by
// another USER.
void read_exports_first(BuildahCommand& command, const std::string& exports) {
  const auto separator = std::find(command.args.begin(), command.args.end(),
                                   std::string("--"));
  // Only a command with a "--" separator is wrapped; anything else returns unchanged.
  if (separator == command.args.end()) {
    return;
  }
  // The words after "--" become the wrapper's "$@" (with "sh" as its $0): the script joins the
  // input lines, evaluates them so the exports enter its environment, stops with status 1 when
  // that fails, and then execs the original command in the same process.
  command.args.insert(
      separator + 1,
      {"/bin/sh", "-c",
       "orvane_args=; while IFS= read -r orvane_line; do "
       "orvane_args=\"$orvane_args$orvane_line\n\"; done; unset orvane_line; "
       "eval \"$orvane_args\" || exit 1; unset orvane_args; exec \"$@\"",
       "sh"});
  command.input = exports;
}

// The host paths of a COPY's or ADD's (`keyword`) sources. A source that
// is missing is named here, in the user's terms, rather than by buildah's
// copier.
Result<std::vector<std::string>> context_sources(
    const BuildScope& scope, const std::vector<std::string>& sources,
    std::string_view keyword) {
  // Only ADD passes a remote source through untouched; for COPY every source is resolved inside
  // the context.
  const bool allow_remote = keyword == "ADD";
  std::vector<std::string> out;
  for (const auto& source : sources) {
    if (allow_remote && is_remote_source(source)) {
      out.push_back(source);
      continue;
    }
    ORVANE_TRY_ASSIGN(auto resolved,
                      resolve_context_source(scope.context, source));
    if (is_missing_context_source(source, resolved)) {
      // The error names the source as the user wrote it, not the resolved host path.
      return fail(SourceNotFound{std::string(keyword), source});
    }
    out.push_back(std::move(resolved));
  }
  return out;
}

std::vector<std::string> context_options(const BuildScope& scope) {
  // With an ignore file this gives ["--contextdir", context, "--ignorefile", file]; without one
  // only the first two.
  std::vector<std::string> options{"--contextdir", scope.context.string()};
  if (scope.ignore_file) {
    options.push_back("--ignorefile");
    options.push_back(scope.ignore_file->string());
  }
  return options;
}

class Planner {
 public:
  // Expansion uses the stage's variables from before the step, and planned_ is built around a copy
  // of the stage state, so each step changes only what its instruction changes.
  Planner(const StageState& stage, BuildScope& scope)
      : stage_(stage),
        scope_(scope),
        expand_(stage.variables(), scope.escape),
        planned_{{}, stage, {}, {}} {}

  Result<PlannedStep> plan(const df::Instruction& instruction) {
    // The copied stage state may still list volumes an earlier step added; clearing it makes
    // new_volumes name only this step's.
    planned_.after.new_volumes.clear();
    ORVANE_TRY_VOID(std::visit(
        [&](const auto& payload) -> Result<void> { return step(payload); },
        instruction.value));
    // planned_ is moved out, so a Planner serves a single instruction; plan_step makes a new one
    // for each call.
    return std::move(planned_);
  }

 private:
  // translate appends, so one step may call it several times: once per EXPOSE port, ENTRYPOINT
  // plus an empty CMD, a context copy followed by a here-document copy.
  void translate(df::Instruction instruction) {
    auto commands = image_build::translate(stage_.container, instruction);
    for (auto& command : commands) {
      planned_.commands.push_back(std::move(command));
    }
  }

  // What the history entry calls the content: several sources (a pattern
  // counts what it matches), one directory, or one file. Only host paths
  // can be looked at; another stage's source counts as a file.
  void note_content(const std::vector<std::string>& sources,
                    std::size_t heredocs, bool on_host) {
    // The count is sources plus here-documents; one host source "*.txt" matching three files
    // becomes 3, and one pattern matching one directory counts as a directory.
    PlannedStep::Content content{sources.size() + heredocs, false};
    if (on_host && content.sources == 1 && !sources.empty()) {
      std::string single = sources.front();
      if (single.find_first_of("*?[") != std::string::npos) {
        glob_t matches{};
        if (::glob(single.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
          content.sources = matches.gl_pathc;
          if (matches.gl_pathc == 1) {
            single = matches.gl_pathv[0];
          }
        }
        ::globfree(&matches);
      }
      // The error_code form makes a missing path count as not a directory instead of throwing.
      std::error_code ec;
      content.directory = content.sources == 1 &&
                          std::filesystem::is_directory(single, ec);
    }
    planned_.content = content;
  }

  // Here-documents are no files of the context: they go in a copy of their
  // own, from the directory the step writes them to. Their bodies expand
  // unless the delimiter was quoted.
  Result<void> copy_heredocs(const std::vector<df::HeredocSource>& heredocs,
                             const std::string& destination,
                             const std::optional<std::string>& chown,
                             const std::optional<std::string>& chmod) {
    if (heredocs.empty()) {
      return {};
    }
    std::vector<HeredocFile> files;
    for (const auto& doc : heredocs) {
      HeredocFile file{doc.name, doc.content};
      if (doc.expand) {
        ORVANE_TRY_ASSIGN(file.content, expand_(doc.content));
      }
      files.push_back(std::move(file));
    }
    // The copy is planned against placeholder sources, one per here-document by index and name;
    // the files and the placeholder are stored with the step so the bodies can be written where
    // the placeholder names.
    const std::string placeholder = heredoc_placeholder(files);
    df::CopyInstruction copy;
    for (std::size_t i = 0; i < files.size(); ++i) {
      copy.sources.push_back(heredoc_source(placeholder, i, files[i].name));
    }
    copy.destination = destination;
    copy.chown = chown;
    copy.chmod = chmod;
    translate(df::Instruction{std::move(copy)});
    planned_.heredocs = std::move(files);
    planned_.heredoc_placeholder = placeholder;
    return {};
  }

  Result<void> step(const df::RunInstruction& original) {
    df::RunInstruction run = original;
    for (auto& mount : run.mounts) {
      // A bind mount without a target lands on the working directory.
      if (auto* bind = std::get_if<df::RunMount::Bind>(&mount.value);
          bind != nullptr && bind->target.empty()) {
        // With WORKDIR "/app" an untargeted bind lands on "/app"; with no WORKDIR, on "/".
        bind->target =
            stage_.config.workdir.empty() ? "/" : stage_.config.workdir;
      }
    }
    std::vector<df::RunMount> seeded;
    // Cache mounts with `from` and writable binds are taken out to be seeded after translation;
    // secret and SSH mounts are taken out for StepMounts and kept here only by target; the rest
    // stay for translate.
    std::erase_if(run.mounts, [&](const df::RunMount& mount) {
      const auto* cache = std::get_if<df::RunMount::Cache>(&mount.value);
      const auto* bind = std::get_if<df::RunMount::Bind>(&mount.value);
      if ((cache != nullptr && cache->from) ||
          (bind != nullptr && !bind->readonly)) {
        seeded.push_back(mount);
        return true;
      }
      if (const auto* secret = std::get_if<df::RunMount::Secret>(&mount.value)) {
        planned_.secrets.push_back(*secret);
        planned_.mount_targets.push_back(secret_target(*secret));
        return true;
      }
      if (const auto* agent = std::get_if<df::RunMount::Ssh>(&mount.value)) {
        // The index is the count of agents recorded so far, the same position StepMounts::prepare
        // gives each agent, so both compute the same default target.
        planned_.mount_targets.push_back(
            ssh_target(*agent, planned_.agents.size()));
        planned_.agents.push_back(*agent);
        return true;
      }
      return false;
    });
    for (const auto& mount : run.mounts) {
      // Every mount type kept here must have a `target` member for this visit to compile; an empty
      // target is not recorded.
      std::visit(
          [&](const auto& m) {
            if (!m.target.empty()) {
              planned_.mount_targets.push_back(m.target);
            }
          },
          mount.value);
    }
    // original.mounts is checked, so the marker is listed even when every mount was taken out
    // above.
    if (!original.mounts.empty()) {
      // buildah run leaves this marker behind for some mounts; bud does not.
      planned_.mount_targets.push_back("/run/.containerenv");
    }
    for (auto& mount : run.mounts) {
      auto* bind = std::get_if<df::RunMount::Bind>(&mount.value);
      if (bind == nullptr) {
        continue;
      }
      if (bind->from) {
        // A stage name is swapped for that stage's image and counted as an image read; an unknown
        // `from` is kept as written and counted as an outside image.
        if (const std::string* image = scope_.stage_images.find(*bind->from)) {
          bind->from = *image;
          planned_.reads.images.push_back(*image);
        } else if (const auto named = scope_.named_contexts.find(*bind->from);
                   named != scope_.named_contexts.end()) {
          if (named->second.image) {
            bind->from = named->second.value;
            planned_.reads.outside_images.push_back(*bind->from);
          } else {
            // A directory context: bound like the main context, confined
            // to it; not digested, so not cached.
            ORVANE_TRY_ASSIGN(auto source,
                              resolve_context_source(named->second.value,
                                                     bind->source.value_or(".")));
            bind->source = std::move(source);
            bind->from.reset();
            planned_.reads.opaque = true;
          }
        } else {
          planned_.reads.outside_images.push_back(*bind->from);
        }
        continue;
      }
      // A bind without `from` is resolved inside the main context, "." when no source is given,
      // and recorded as a context path the step reads.
      ORVANE_TRY_ASSIGN(
          auto source,
          resolve_context_source(scope_.context, bind->source.value_or(".")));
      planned_.reads.context_paths.push_back(source);
      bind->source = std::move(source);
    }
    const auto& shell = stage_.config.shell;
    if (const auto* text =
            std::get_if<df::ShellOrExec::Shell>(&run.command.form);
        text != nullptr && !is_default_shell(shell)) {
      // SHELL ["/bin/bash", "-c"] with RUN echo hi becomes the exec form ["/bin/bash", "-c", "echo
      // hi"].
      std::vector<std::string> argv = shell;
      argv.push_back(text->command);
      run.command = df::ShellOrExec::exec(std::move(argv));
    }
    // add_seeded patches the last planned command, so translation must come before seeding.
    translate(df::Instruction{std::move(run)});
    for (const auto& mount : seeded) {
      if (const auto* cache = std::get_if<df::RunMount::Cache>(&mount.value)) {
        // A cache mount's id defaults to its target, so two untargeted-id caches at different
        // targets stay apart.
        ORVANE_TRY_VOID(seed(*cache->from, cache->source,
                             {std::nullopt, "", cache->target, cache->readonly,
                              cache->id.value_or(cache->target), false}));
      } else {
        const auto& bind = std::get<df::RunMount::Bind>(mount.value);
        ORVANE_TRY_VOID(seed(bind.from, bind.source,
                             {std::nullopt, "", bind.target, false, "", true}));
      }
    }
    // Build arguments reach the step as environment, never the image; ENV
    // of the same name wins. Those named like secrets come on standard
    // input instead of --env: every user of the machine can read an
    // argument vector.
    std::vector<std::string> env_options;
    std::string secret_exports;
    for (const auto& [name, value] : stage_.args.values()) {
      if (stage_.config.env.contains(name)) {
        continue;
      }
      // A value goes on standard input only when it is non-empty, its name looks like a secret and
      // it is a valid shell name; all other arguments become --env options.
      if (!value.empty() && is_secret_arg_name(name) && is_shell_name(name)) {
        secret_exports += "export " + name + "=" + text::shell_quote(value) + "\n";
      } else {
        env_options.push_back("--env");
        env_options.push_back(name + "=" + value);
      }
    }
    // Proxy settings need no ARG; they are not part of the image. One with
    // a user name and password in it comes on standard input too.
    for (const auto& [name, value] : scope_.build_args) {
      // Proxy build arguments reach the step without an ARG, but not when an ARG of that name
      // already passed above or an ENV of that name wins.
      if (!is_proxy_arg(name) || stage_.args.values().contains(name) ||
          stage_.config.env.contains(name)) {
        continue;
      }
      if (value.find('@') != std::string::npos) {
        secret_exports += "export " + name + "=" + text::shell_quote(value) + "\n";
      } else {
        env_options.push_back("--env");
        env_options.push_back(name + "=" + value);
      }
    }
    // The build-wide network applies only when the RUN asked for none or for the default, and goes
    // first among the inserted options.
    if ((!original.network || *original.network == df::RunNetwork::default_) &&
        scope_.network) {
      env_options.insert(env_options.begin(), {"--network", *scope_.network});
    }
    // insert_options touches only "run" commands, and each of them gets the same exports on
    // standard input.
    for (auto& command : planned_.commands) {
      insert_options(command, "run", env_options);
      if (!secret_exports.empty()) {
        read_exports_first(command, secret_exports);
      }
    }
    return {};
  }

  // A mount that starts as the files of a stage, an image, a directory
  // build context or, with no `from`, the build context.
  Result<void> seed(const std::optional<std::string>& from_option,
                    const std::optional<std::string>& source,
                    SeededMount mount) {
    // With `from`, the source is an absolute path in that stage or image: "sub/dir" becomes
    // "/sub/dir", none becomes "/". Without `from` it is replaced by a context path below.
    mount.source = clean_path("/" + source.value_or("/"));
    if (!from_option) {
      ORVANE_TRY_ASSIGN(mount.source, resolve_context_source(
                                          scope_.context, source.value_or(".")));
      planned_.reads.context_paths.push_back(mount.source);
      return add_seeded(std::move(mount));
    }
    const std::string& from = *from_option;
    if (const std::string* image = scope_.stage_images.find(from)) {
      mount.from = *image;
      planned_.reads.images.push_back(*image);
    } else if (const auto named = scope_.named_contexts.find(from);
               named != scope_.named_contexts.end()) {
      if (named->second.image) {
        mount.from = named->second.value;
        planned_.reads.outside_images.push_back(named->second.value);
      } else {
        ORVANE_TRY_ASSIGN(mount.source,
                          resolve_context_source(named->second.value,
                                                 source.value_or(".")));
        // A directory context has no image: its source is resolved inside it and the step cannot
        // be cached.
        planned_.reads.opaque = true;  // its files are not digested
      }
    } else {
      mount.from = from;
      planned_.reads.outside_images.push_back(from);
    }
    return add_seeded(std::move(mount));
  }

  Result<void> add_seeded(SeededMount mount) {
    planned_.mount_targets.push_back(mount.target);
    // The mount's number is the count of seeded mounts before it, so the first is 0, the next 1.
    insert_options(planned_.commands.back(), "run",
                   {seeded_mount_option(mount, planned_.seeded.size())});
    planned_.seeded.push_back(std::move(mount));
    return {};
  }

  void keep_owners(const df::CopyInstruction& copy) {
    CopiedFrom copied;
    for (const auto& source : copy.sources) {
      // Sources are made absolute, as paths from the source image's root.
      copied.sources.push_back(source.starts_with('/') ? source : "/" + source);
    }
    copied.destination =
        resolve_workdir(stage_.config.workdir, copy.destination);
    // A trailing '/' on the destination as written marks a directory destination, so it is put
    // back on the resolved path unless that path is "/".
    if (copy.destination.ends_with('/') && copied.destination != "/") {
      copied.destination += '/';
    }
    planned_.kept_owners = PlannedStep::KeptOwners{*copy.from, std::move(copied)};
    planned_.reads.keeps_source_owners = true;
  }

  // COPY --from a directory context: confined to it and its own ignore
  // file. Its files are not digested, so the step is not cached.
  Result<void> copy_from_directory(df::CopyInstruction copy,
                                   const std::filesystem::path& directory) {
    // Without `from`, translate plans a plain copy, and the sources below are already host paths
    // inside the directory.
    copy.from.reset();
    std::vector<std::string> sources;
    for (const auto& source : copy.sources) {
      ORVANE_TRY_ASSIGN(auto resolved,
                        resolve_context_source(directory, source));
      sources.push_back(std::move(resolved));
    }
    note_content(sources, copy.heredocs.size(), true);
    copy.sources = std::move(sources);
    planned_.reads.opaque = true;
    translate(df::Instruction{std::move(copy)});
    std::vector<std::string> options{"--contextdir", directory.string()};
    if (const auto ignore = find_ignore_file(directory)) {
      options.push_back("--ignorefile");
      options.push_back(ignore->string());
    }
    // These options point at the named directory and its own ignore file, not at the main context.
    for (auto& command : planned_.commands) {
      insert_options(command, "copy", options);
    }
    return {};
  }

  Result<void> step(const df::CopyInstruction& original) {
    df::CopyInstruction copy = original;
    // Every word, including --exclude, is expanded before the check, so an empty expansion of it
    // is accepted.
    ORVANE_TRY_VOID(expand_.in_place(copy.sources));
    ORVANE_TRY_VOID(expand_.in_place(copy.destination));
    ORVANE_TRY_VOID(expand_.in_place(copy.from));
    ORVANE_TRY_VOID(expand_.in_place(copy.chown));
    ORVANE_TRY_VOID(expand_.in_place(copy.chmod));
    ORVANE_TRY_VOID(expand_.in_place(copy.exclude));
    // buildah copy has no such option: the excluded files would land in the
    // image without a word.
    if (!copy.exclude.empty()) {
      return fail(InvalidInstruction{
          "COPY", "--exclude is not supported: buildah would copy the "
                  "excluded files"});
    }
    // `from` is resolved in order: a stage of this build, a named context (image or directory), or
    // any other image reference.
    if (copy.from) {
      const std::string* stage_image = scope_.stage_images.find(*copy.from);
      if (const std::string* image = stage_image) {
        copy.from = *image;
        planned_.reads.images.push_back(*image);
        // Relative sources name paths from the source stage's root.
        for (auto& source : copy.sources) {
          // "bin/app" becomes "/bin/app", and an empty source becomes "/".
          if (source.empty() || source.front() != '/') {
            source = "/" + source;
          }
        }
      } else if (const auto named = scope_.named_contexts.find(*copy.from);
                 named != scope_.named_contexts.end()) {
        if (!named->second.image) {
          return copy_from_directory(std::move(copy), named->second.value);
        }
        copy.from = named->second.value;
        planned_.reads.outside_images.push_back(*copy.from);
      } else {
        planned_.reads.outside_images.push_back(*copy.from);
      }
      // With --chown given, the step does not ask to keep the source's owners.
      if (!copy.chown) {
        keep_owners(copy);
      }
      note_content(copy.sources, copy.heredocs.size(), false);
      // The local shortcut only exists for a stage of this build and no here-documents; it names
      // the stage's image and the first planned command.
      if (stage_image && copy.heredocs.empty()) {
        planned_.local_copy =
            PlannedStep::LocalCopy{ContextCopy{{},
                                               std::nullopt,
                                               copy.sources,
                                               copy.destination,
                                               stage_.config.workdir,
                                               copy.chown,
                                               copy.chmod,
                                               true},
                                   0, *stage_image};
      }
      translate(df::Instruction{std::move(copy)});
      return {};
    }
    // Here-documents are split off so translate sees only file sources; copy_heredocs plans them
    // as a copy of their own afterwards.
    std::vector<df::HeredocSource> heredocs = std::move(copy.heredocs);
    copy.heredocs.clear();
    // Content is noted here for a here-document-only COPY; it is replaced once sources are
    // resolved.
    note_content({}, heredocs.size(), false);
    if (!copy.sources.empty()) {
      ORVANE_TRY_ASSIGN(auto sources,
                        context_sources(scope_, copy.sources, "COPY"));
      note_content(sources, heredocs.size(), true);
      planned_.reads.context_paths = sources;
      planned_.reads.through_ignore_file = true;
      copy.sources = std::move(sources);
      // A copy is passed because the sources and destination are still needed for the local
      // shortcut below.
      translate(df::Instruction{copy});
      for (auto& command : planned_.commands) {
        insert_options(command, "copy", context_options(scope_));
      }
      // The shortcut is only offered when one command does the whole copy and no here-documents
      // follow.
      if (heredocs.empty() && planned_.commands.size() == 1) {
        planned_.local_copy = PlannedStep::LocalCopy{
            ContextCopy{scope_.context, scope_.ignore_file, copy.sources,
                        copy.destination, stage_.config.workdir, copy.chown,
                        copy.chmod},
            0};
      }
    }
    return copy_heredocs(heredocs, copy.destination, copy.chown, copy.chmod);
  }

  Result<void> step(const df::AddInstruction& original) {
    df::AddInstruction add = original;
    ORVANE_TRY_VOID(expand_.in_place(add.sources));
    ORVANE_TRY_VOID(expand_.in_place(add.destination));
    ORVANE_TRY_VOID(expand_.in_place(add.chown));
    ORVANE_TRY_VOID(expand_.in_place(add.chmod));
    ORVANE_TRY_VOID(expand_.in_place(add.checksum));
    std::vector<df::HeredocSource> heredocs = std::move(add.heredocs);
    add.heredocs.clear();
    // An ADD of only here-documents reads nothing from the context.
    if (add.sources.empty()) {
      note_content({}, heredocs.size(), false);
      return copy_heredocs(heredocs, add.destination, add.chown, add.chmod);
    }
    ORVANE_TRY_ASSIGN(auto sources, context_sources(scope_, add.sources, "ADD"));
    // Sources are looked at on the host only when none is remote; a single URL with no
    // here-documents marks the content as remote.
    note_content(sources, heredocs.size(),
                 std::ranges::none_of(sources, is_remote_source));
    planned_.content->remote = sources.size() == 1 && heredocs.empty() &&
                               is_remote_source(sources.front());
    bool from_context = false;
    for (const auto& source : sources) {
      if (!is_remote_source(source)) {
        from_context = true;
        planned_.reads.context_paths.push_back(source);
      } else {
        planned_.reads.opaque = true;  // what it fetches may change
      }
    }
    planned_.reads.through_ignore_file = true;
    add.sources = std::move(sources);
    translate(df::Instruction{std::move(add)});
    // The context options are only added when at least one source comes from the context.
    if (from_context) {
      for (auto& command : planned_.commands) {
        insert_options(command, "add", context_options(scope_));
      }
    }
    return copy_heredocs(heredocs, add.destination, add.chown, add.chmod);
  }

  Result<void> step(const df::EnvInstruction& original) {
    // Every value sees the variables from before the instruction.
    ORVANE_TRY_ASSIGN(auto vars, expand_.map(original.vars));
    for (const auto& [name, value] : vars) {
      planned_.after.config.env.set(name, value);
    }
    translate(df::Instruction{df::EnvInstruction{std::move(vars)}});
    return {};
  }

  Result<void> step(const df::WorkdirInstruction& original) {
    ORVANE_TRY_ASSIGN(auto requested, expand_(original.path));
    const std::string workdir =
        resolve_workdir(stage_.config.workdir, requested);
    planned_.after.config.workdir = workdir;
    translate(df::Instruction{df::WorkdirInstruction{workdir}});
    // The root always exists, so no directory needs to be made for it.
    if (clean_path(workdir) == "/") {
      return {};
    }
    // The directory exists in the image even when nothing enters it; a new
    // one belongs to the current user.
    ORVANE_TRY_ASSIGN(auto empty, scope_.empty_dir->path());
    // An empty directory is copied onto the working directory so it exists in the image; under a
    // USER the new directory is chowned to that user.
    BuildahCommand mkdir("copy");
    if (!stage_.config.user.empty()) {
      mkdir.arg("--chown").arg(stage_.config.user);
    }
    mkdir.arg(stage_.container).arg(empty).arg(workdir);
    planned_.commands.push_back(std::move(mkdir));
    // The shortcut points at this mkdir copy, and is offered only when no USER is set, since it
    // carries no owner.
    if (stage_.config.user.empty()) {
      planned_.local_copy =
          PlannedStep::LocalCopy{ContextCopy{empty,
                                             std::nullopt,
                                             {empty},
                                             workdir,
                                             workdir,
                                             std::nullopt,
                                             std::nullopt},
                                 planned_.commands.size() - 1};
    }
    return {};
  }

  Result<void> step(const df::LabelInstruction& original) {
    // MAINTAINER is taken as written, as docker and bud take it.
    if (original.author) {
      translate(df::Instruction{original});
      return {};
    }
    // Labels are expanded key and value alike, with the variables from before the instruction.
    ORVANE_TRY_ASSIGN(auto labels, expand_.map(original.labels));
    translate(df::Instruction{df::LabelInstruction{std::move(labels)}});
    return {};
  }

  Result<void> step(const df::UserInstruction& original) {
    df::UserInstruction user = original;
    ORVANE_TRY_VOID(expand_.in_place(user.user));
    planned_.after.config.user = user.user;
    translate(df::Instruction{std::move(user)});
    return {};
  }

  Result<void> step(const df::VolumeInstruction& original) {
    df::VolumeInstruction volume = original;
    ORVANE_TRY_VOID(expand_.in_place(volume.paths));
    auto& volumes = planned_.after.volumes;
    // A path already in the stage's volumes is not repeated; only paths new to the stage are
    // listed as this step's new volumes.
    for (const auto& path : volume.paths) {
      if (std::find(volumes.begin(), volumes.end(), path) == volumes.end()) {
        volumes.push_back(path);
        planned_.after.new_volumes.push_back(path);
      }
    }
    // The volume commands are held in `deferred` rather than run with the step's commands.
    planned_.deferred =
        image_build::translate(stage_.container, df::Instruction{volume});
    return {};
  }

  Result<void> step(const df::StopsignalInstruction& original) {
    df::StopsignalInstruction signal = original;
    ORVANE_TRY_VOID(expand_.in_place(signal.signal));
    translate(df::Instruction{std::move(signal)});
    return {};
  }

  Result<void> step(const df::ExposeInstruction& expose) {
    if (expose.text.empty()) {
      translate(df::Instruction{expose});
      return {};
    }
    // Checked only now, as buildah bud does: "${PORT}" may hold anything.
    ORVANE_TRY_ASSIGN(const std::string word, expand_(expose.text));
    auto ports = df::parse_expose_word(text::trim_unicode(word));
    if (!ports) {
      return fail(InvalidInstruction{"EXPOSE", std::move(ports).error()});
    }
    for (auto& port : *ports) {
      translate(df::Instruction{std::move(port)});
    }
    return {};
  }

  Result<void> step(const df::CmdInstruction& cmd) {
    translate(df::Instruction{cmd});
    // Marks that this stage set a CMD, so a later ENTRYPOINT keeps it.
    planned_.after.cmd_set = true;
    return {};
  }

  Result<void> step(const df::EntrypointInstruction& entrypoint) {
    translate(df::Instruction{entrypoint});
    // A new ENTRYPOINT drops the CMD the base image brought, which was
    // written for the old one; a CMD of this stage stays (Docker's rule).
    if (!stage_.cmd_set) {
      translate(df::Instruction{
          df::CmdInstruction{df::ShellOrExec::exec({})}});
    }
    return {};
  }

  Result<void> step(const df::ShellInstruction& shell) {
    planned_.after.config.shell = shell.argv;
    translate(df::Instruction{shell});
    return {};
  }

  Result<void> step(const df::ArgInstruction& arg) {
    // ARG plans no command: it only declares the name in the state after the step, with build
    // arguments, global ARGs and the current variables.
    return planned_.after.args.declare(arg, scope_.build_args,
                                       scope_.global_args, stage_.variables(),
                                       scope_.escape);
  }

  // Commands, ports and health checks are never expanded.
  template <typename T>
  Result<void> step(const T& payload) {
    translate(df::Instruction{payload});
    return {};
  }

  const StageState& stage_;
  BuildScope& scope_;
  Expander expand_;
  PlannedStep planned_;
};

}  // namespace

StringMap StageState::variables() const {
  // ARG values and ENV together form the variables the next instruction expands with.
  StringMap out = args.values();
  out.merge(config.env);
  return out;
}

// The cache key state holds ENV, ARG values, working directory, user and shell.
layer_cache::KeyState StageState::key_state() const {
  return {config.env, args.values(), config.workdir, config.user, config.shell};
}

ImageConfig StageState::image_config() const {
  ImageConfig out = config;
  // The stage's volumes are added to the configuration's in order, skipping any already there.
  for (const auto& volume : volumes) {
    if (std::find(out.volumes.begin(), out.volumes.end(), volume) ==
        out.volumes.end()) {
      out.volumes.push_back(volume);
    }
  }
  return out;
}

Result<PlannedStep> plan_step(const dockerfile::Instruction& instruction,
                              const StageState& stage, BuildScope& scope) {
  auto planned = Planner(stage, scope).plan(instruction);
  if (planned) {
    // buildah prints the digest of what it copied: the history entry wants
    // the first one's, the others are noise.
    bool digest = planned->content.has_value();
    for (auto& command : planned->commands) {
      const bool copying = !command.args.empty() &&
                           (command.args.front() == "copy" ||
                            command.args.front() == "add");
      if (copying && digest) {
        digest = false;
        continue;
      }
      insert_options(command, "copy", {"--quiet"});
      insert_options(command, "add", {"--quiet"});
    }
  }
  return planned;
}

}  // namespace orvane_builder::image_build
