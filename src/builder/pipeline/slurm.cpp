/*
 * Runs a pipeline with one Slurm batch job per image. run() resolves tags, creates a private run
 * directory and writes one build-argument file and one bash script per job, then submits the jobs
 * through sbatch in wave order, with afterok dependencies on the job ids already returned. Images
 * pass to their dependents through a registry: each script pulls its dependencies, builds, pushes
 * its tags and writes a status file. The polling loop uses Follower to stream logs, query squeue
 * and cancel jobs, and reads status files to decide each job's outcome. A failure skips the jobs
 * that depend on it, and fail-fast or an interrupt cancels the rest.
 */
#include "builder/pipeline/slurm.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "builder/buildah/process.hpp"
#include "builder/debug_format.hpp"
#include "builder/image_build/build_id.hpp"
#include "builder/log.hpp"
#include "builder/pipeline/waves.hpp"
#include "builder/text.hpp"

namespace orvane_builder::pipeline {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Collects a child's whole stdout and stderr in memory; read errors are ignored and leave what was
// read so far.
class CapturingReceiver : public buildah::OutputReceiver {
 public:
  void on_output(buildah::Stream stream, std::string_view chunk) override {
    (stream == buildah::Stream::out ? out : err).append(chunk);
  }
  void on_read_error(buildah::Stream, const OsError&) override {}
  std::string out;
  std::string err;
};

class SystemSlurmClient : public SlurmClient {
 public:
  // A spawn failure becomes an IoError, and an error from communicate is passed on. Otherwise the
  // output is decoded lossily to UTF-8 and returned with the exit code, so a failing command is
  // still a successful Result.
  Result<buildah::CommandOutput> run(
      const std::string& program,
      const std::vector<std::string>& args) override {
    auto child = buildah::ChildProcess::spawn(program, args);
    if (!child) {
      return fail(IoError{child.error()});
    }
    CapturingReceiver receiver;
    ORVANE_TRY_ASSIGN(const int status, child->communicate(receiver));
    return buildah::CommandOutput{text::to_utf8_lossy(receiver.out),
                                  text::to_utf8_lossy(receiver.err),
                                  buildah::exit_code_from_status(status)};
  }
};

// A file only the user can read; it must not exist yet.
Result<void> write_private_file(const fs::path& path, std::string_view content,
                                mode_t mode) {
  // O_EXCL makes the open fail when anything, a symlink included, already sits at the path, so an
  // existing file is never reused or overwritten.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return fail(IoError{OsError::from_errno(errno)});
  }
  // The descriptor is owned from here on, so every return below closes it.
  buildah::UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is retried; a short write advances done and loops for the
    // rest.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return fail(IoError{OsError::from_errno(errno)});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Each word is shell-quoted on its own, so the script passes it as one argument whatever spaces or
// quotes it holds.
std::string quoted_words(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const auto& word : words) {
    quoted.push_back(text::shell_quote(word));
  }
  return text::join(quoted, " ");
}

// Job names show in squeue; keep them to characters that need no quoting.
std::string job_name(std::string_view image) {
  // Example: image "base/app:1" gives "orvane-base_app_1".
  std::string name = "orvane-";
  for (const char c : image) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                       c == '.';
    name += plain ? c : '_';
  }
  return name;
}

// One image to fetch before the build: it is pulled by reference and then tagged locally under
// every name in tags.
struct Pull {
  std::string reference;          // in the registry
  std::vector<std::string> tags;  // what the build's FROM may name
};

// Everything job_script needs for one job; build is the full orvane-build argument list.
struct JobPlan {
  std::vector<Pull> pulls;
  std::vector<std::string> build;  // the orvane-build command
  std::vector<std::string> tags;   // pushed to the registry
  std::string registry;
  fs::path buildah;
  fs::path status;
};

std::string job_script(const JobPlan& plan) {
  std::ostringstream s;
  // TERM and INT only set stopped, so step refuses the next command with 143 and the cleanup and
  // status file below still run. Each job gets its own storage directory, and the exported
  // CONTAINERS_STORAGE_CONF points buildah at it.
  s << "#!/bin/bash\n"
       "# One image of an orvane-build pipeline, in a storage of its own.\n"
       "set -u\n"
       "stopped=\n"
       "trap 'stopped=1' TERM INT\n"
       "started=$(date +%s%3N)\n"
       "buildah="
    << text::shell_quote(plan.buildah.string())
    << "\n"
       "store=$(mktemp -d \"${TMPDIR:-/tmp}/orvane-job.XXXXXX\") || exit 1\n"
       "printf '[storage]\\ndriver = \"%s\"\\ngraphroot = \"%s/root\"\\n"
       "runroot = \"%s/run\"\\n' \"${STORAGE_DRIVER:-overlay}\" \"$store\" "
       "\"$store\" >\"$store/storage.conf\"\n"
       "export CONTAINERS_STORAGE_CONF=\"$store/storage.conf\"\n"
       "image_id=\n"
       "step() {\n"
       "  [ -z \"$stopped\" ] || return 143\n"
       "  \"$@\"\n"
       "}\n"
       "job() {\n";
  // Each dependency is pulled and then given all its local tags, so the build finds it under
  // whichever tag its FROM names; `|| return` ends the job with the failing command's status.
  for (const auto& pull : plan.pulls) {
    s << "  echo " << text::shell_quote("Pulling " + pull.reference) << "\n"
      << "  step \"$buildah\" pull --quiet " << text::shell_quote(pull.reference)
      << " >/dev/null || return\n"
      << "  step \"$buildah\" tag " << text::shell_quote(pull.reference) << " "
      << quoted_words(pull.tags) << " || return\n";
  }
  s << "  step " << quoted_words(plan.build) << " || return\n";
  // Each tag is pushed to the reference that registry_reference derives for it.
  for (const auto& tag : plan.tags) {
    const std::string reference = registry_reference(plan.registry, tag);
    s << "  echo " << text::shell_quote("Pushing " + reference) << "\n"
      << "  step \"$buildah\" push --quiet " << text::shell_quote(tag) << " "
      << text::shell_quote("docker://" + reference) << " || return\n";
  }
  // The image id is read from the first tag only when there are tags; without tags the status file
  // carries an empty id.
  if (!plan.tags.empty()) {
    s << "  image_id=$(\"$buildah\" inspect --type image --format "
         "'{{.FromImageID}}' "
      << text::shell_quote(plan.tags.front()) << ") || return\n";
  }
  const std::string status = plan.status.string();
  // Cleanup runs whatever the job returned. The status is written to a .tmp file and then moved
  // into place, so the poller never reads a half-written status.
  s << "}\n"
       "job\n"
       "code=$?\n"
       "\"$buildah\" rm --all >/dev/null 2>&1\n"
       "\"$buildah\" rmi --all --force >/dev/null 2>&1\n"
       "rm -rf \"$store\"\n"
       "printf 'exit=%s\\nid=%s\\nms=%s\\n' \"$code\" \"$image_id\" "
       "\"$(( $(date +%s%3N) - started ))\" >"
    << text::shell_quote(status + ".tmp") << " && mv "
    << text::shell_quote(status + ".tmp") << " " << text::shell_quote(status)
    << "\n"
       "exit \"$code\"\n";
  return s.str();
}

// What a job's state file says.
struct JobStatus {
  // -1 remains when the file has no valid exit line, and run counts any code other than 0 as a
  // failure.
  int exit_code = -1;
  std::string image_id;
  std::uint64_t ms = 0;
};

// No file means the job has not reported yet. Lines without '=' and unknown keys are skipped, and
// an exit value above 255 or one that is not a number leaves exit_code at -1.
std::optional<JobStatus> read_status(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  JobStatus status;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    std::uint64_t number = 0;
    if (key == "exit" && text::parse_unsigned(value, 255, number)) {
      status.exit_code = static_cast<int>(number);
    } else if (key == "ms" && text::parse_unsigned(value, UINT64_MAX, number)) {
      status.ms = number;
    } else if (key == "id") {
      status.image_id = value;
    }
  }
  return status;
}

enum class JobState { following, succeeded, failed, skipped };

struct Job {
  std::string name;
  std::vector<std::string> depends_on;  // images of this run
  std::vector<std::string> tags;
  fs::path script;
  fs::path args;
  fs::path log;
  fs::path status;
  std::string id;  // Slurm's job id, once submitted
  JobState state = JobState::following;
  // Bytes of the log already consumed, so each read_logs call reads only what is new.
  std::uint64_t log_offset = 0;
  std::string partial;     // a log line not yet ended
  std::string last_error;  // the last ERROR line of its log
  // Counts polls that found no status file while squeue no longer showed the job running; it is
  // reset when the job shows as active again.
  int polls_gone = 0;      // polls for which the job was done but had no state
  std::string slurm_state;
};

bool is_ended_state(std::string_view state) {
  static const std::set<std::string, std::less<>> ended{
      "COMPLETED", "FAILED",  "CANCELLED",     "TIMEOUT",    "NODE_FAIL",
      "PREEMPTED", "BOOT_FAIL", "OUT_OF_MEMORY", "DEADLINE", "SPECIAL_EXIT"};
  // Only the first word counts, so "CANCELLED by 1000" is treated as CANCELLED.
  return ended.contains(state.substr(0, state.find(' ')));
}

// Works on run's job vector by reference, so state changes made here, such as in cancel_all, are
// seen by run's loop.
class Follower {
 public:
  Follower(std::vector<Job>& jobs, SlurmClient& client,
           const SlurmOptions& options)
      : jobs_(jobs), client_(client), options_(options) {}

  // Streams what each job wrote since the last call.
  void read_logs(bool final) {
    for (auto& job : jobs_) {
      std::ifstream in(job.log, std::ios::binary);
      if (!in) {
        continue;
      }
      // The log is reopened on every call and read from the saved offset to its current end.
      in.seekg(static_cast<std::streamoff>(job.log_offset));
      // Through rdbuf: istreambuf_iterator trips GCC's null-dereference
      // warning.
      std::ostringstream read;
      read << in.rdbuf();
      const std::string chunk = read.str();
      job.log_offset += chunk.size();
      job.partial += chunk;
      // Complete lines go to line(); an unfinished tail stays in partial until its newline
      // arrives. Example: chunk "a\nb" sends "a" and keeps "b".
      std::size_t start = 0;
      for (std::size_t nl; (nl = job.partial.find('\n', start)) !=
                           std::string::npos;
           start = nl + 1) {
        line(job, std::string_view(job.partial).substr(start, nl - start));
      }
      job.partial.erase(0, start);
      // On the final read a tail without a newline is sent too, so the last line of a log is not
      // lost.
      if (final && !job.partial.empty()) {
        line(job, job.partial);
        job.partial.clear();
      }
    }
  }

  // Slurm's state of every job still followed; a job Slurm no longer knows
  // is missing from the map.
  std::map<std::string, std::string> queue_states(bool every_job = false) {
    std::vector<std::string> ids;
    for (const auto& job : jobs_) {
      // every_job also asks about jobs already decided, which drain needs to see whether cancelled
      // jobs have left the queue.
      if ((every_job || job.state == JobState::following) && !job.id.empty()) {
        ids.push_back(job.id);
      }
    }
    std::map<std::string, std::string> states;
    if (ids.empty()) {
      return states;
    }
    const auto listed =
        client_.run("squeue", {"--noheader", "--states=all", "--format=%i %T",
                               "--jobs=" + text::join(ids, ",")});
    // A failed squeue yields an empty map, the same as no jobs being listed.
    if (!listed || !listed->success()) {
      return states;
    }
    std::istringstream in(listed->stdout_text);
    // With --format=%i %T each line is an id and a state, read as two words.
    for (std::string id, state; in >> id >> state;) {
      states[id] = state;
    }
    return states;
  }

  void cancel(const std::vector<std::string>& ids) {
    if (ids.empty()) {
      return;
    }
    std::vector<std::string> args{"--quiet"};
    args.insert(args.end(), ids.begin(), ids.end());
    // A failed scancel only logs a warning; the caller's job states have already been set either
    // way.
    const auto cancelled = client_.run("scancel", args);
    if (!cancelled || !cancelled->success()) {
      log::warn(log::kPipeline, "scancel " + text::join(ids, " ") +
                                    " failed: " +
                                    (cancelled ? cancelled->stderr_text
                                               : cancelled.error().display()));
    }
  }

  // Cancels every job still followed and waits until Slurm has ended them.
  void cancel_all() {
    std::vector<std::string> ids;
    for (auto& job : jobs_) {
      if (job.state == JobState::following && !job.id.empty()) {
        ids.push_back(job.id);
        // Marked skipped before the cancel, so the main loop stops deciding their outcome.
        job.state = JobState::skipped;
      }
    }
    cancel(ids);
    drain();
  }

  // Waits, for a bounded time (Slurm's kill wait and a margin), until no
  // job of the run is pending, running or completing, so that none is left
  // in the queue when the command ends.
  void drain() {
    // Polls squeue every 200 ms for up to 90 seconds, reading logs as it goes; the loop ends early
    // when no listed job is in an active state.
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
      bool running = false;
      for (const auto& [id, state] : queue_states(true)) {
        running = running || !is_ended_state(state);
      }
      if (!running) {
        break;
      }
      read_logs(false);
      ::usleep(200 * 1000);
    }
    // The last read flushes any unfinished line of every log.
    read_logs(true);
  }

  // Sleeps for one poll interval; true when the run was interrupted.
  bool wait() {
    const auto& cancellation = options_.cancellation;
    // poll_interval's count is used as milliseconds, both as the poll timeout and scaled by 1000
    // for usleep.
    const int timeout = static_cast<int>(options_.poll_interval.count());
    if (!cancellation) {
      ::usleep(static_cast<useconds_t>(timeout) * 1000);
      return false;
    }
    // poll returns early when the cancellation descriptor becomes readable, so an interrupt does
    // not wait out the whole interval.
    pollfd p{cancellation->fd(), POLLIN, 0};
    (void)::poll(&p, 1, timeout);
    return cancellation->cancelled();
  }

 private:
  void line(Job& job, std::string_view text) {
    const std::string shown = text::printable(text);
    // Keeps the text after " ERROR " (7 characters) as the job's last error; example "12:00 ERROR
    // disk full" keeps "disk full". Every line is then passed to job_line when one is set.
    const auto error = shown.find(" ERROR ");
    if (error != std::string::npos) {
      job.last_error = shown.substr(error + 7);
    }
    if (options_.job_line) {
      options_.job_line(job.name, shown);
    }
  }

  std::vector<Job>& jobs_;
  SlurmClient& client_;
  const SlurmOptions& options_;
};

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now() - start)
                      .count();
  // A negative duration is clamped to 0 before the unsigned conversion.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::shared_ptr<SlurmClient> system_slurm_client() {
  return std::make_shared<SystemSlurmClient>();
}


// The tag's first path part is dropped when it looks like a registry host, meaning it contains '.'
// or ':' or is localhost. Example: registry "reg.local:5000/" and tag "host.example/org/app:1"
// give "reg.local:5000/org/app:1", while "org/app:1" keeps "org".
std::string registry_reference(std::string_view registry,
                               std::string_view tag) {
  std::string_view path = tag;
  const auto slash = tag.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view first = tag.substr(0, slash);
    if (first.find('.') != std::string_view::npos ||
        first.find(':') != std::string_view::npos || first == "localhost") {
      path = tag.substr(slash + 1);
    }
  }
  // Trailing slashes are removed so the join below adds exactly one.
  while (!registry.empty() && registry.back() == '/') {
    registry.remove_suffix(1);
  }
  return std::string(registry) + "/" + std::string(path);
}

SlurmPipeline::SlurmPipeline(KPipeline pipeline, fs::path base_dir,
                             std::shared_ptr<SlurmClient> client,
                             SlurmOptions options)
    : pipeline_(std::move(pipeline)),
      base_dir_(std::move(base_dir)),
      client_(std::move(client)),
      options_(std::move(options)) {}

// The && qualifier lets run be called only on an rvalue, so a SlurmPipeline runs once.
Result<PipelineResult> SlurmPipeline::run() && {
  const auto start = Clock::now();
  ORVANE_TRY_ASSIGN(const auto waves, compute_waves(pipeline_));
  log::info(log::kPipeline,
            "Submitting " + std::to_string(pipeline_.images.size()) +
                " images in " + std::to_string(waves.size()) +
                " waves as Slurm jobs");

  // Tags with vars substituted, by image; jobs, pulls and the dependency check all use these
  // values.
  std::map<std::string, std::vector<std::string>> tags_of;
  for (const auto& [name, image] : pipeline_.images) {
    for (const auto& tag : image.tags) {
      tags_of[name].push_back(substitute_vars(tag, pipeline_.vars));
    }
  }
  // Every dependency reaches its dependents through the registry, under its
  // tags.
  for (const auto& [name, image] : pipeline_.images) {
    for (const auto& dependency : image.depends_on) {
      if (tags_of[dependency].empty()) {
        return fail(PipelineError{
            "Image '" + name + "' depends on '" + dependency +
            "', which has no tags: Slurm jobs hand images to their "
            "dependents through the registry, under their tags"});
      }
    }
  }

  // The job files, in a directory only the user can enter.
  const fs::path run_dir =
      base_dir_ / (".orvane-slurm-" + image_build::next_build_id());
  // mkdir fails if the directory exists, and mode 0700 keeps other users out of the argument files
  // and scripts inside it.
  if (::mkdir(run_dir.c_str(), 0700) != 0) {
    return fail(IoError{OsError::from_errno(errno)});
  }
  // Removes the run directory on every return, errors included, after the final drain on success;
  // removal errors are ignored.
  struct RemoveRunDir {
    fs::path dir;
    ~RemoveRunDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_run_dir{run_dir};

  std::vector<Job> jobs;
  std::map<std::string, std::size_t> index;
  for (const auto& wave : waves) {
    for (const auto& name : wave) {
      const PipelineImage& image = *pipeline_.find(name);
      // Files are numbered in wave order, which is also the order of jobs and of submission.
      const std::string stem = "job-" + std::to_string(jobs.size());
      Job job;
      job.name = name;
      job.depends_on = image.depends_on;
      job.tags = tags_of[name];
      job.script = run_dir / (stem + ".sh");
      job.args = run_dir / (stem + ".args");
      job.log = run_dir / (stem + ".log");
      job.status = run_dir / (stem + ".status");

      JobPlan plan;
      plan.registry = options_.registry;
      plan.buildah = options_.buildah;
      plan.status = job.status;
      plan.tags = job.tags;
      // A dependency is pulled by its first tag and tagged locally under all of them.
      for (const auto& dependency : image.depends_on) {
        plan.pulls.push_back(
            {registry_reference(options_.registry, tags_of[dependency].front()),
             tags_of[dependency]});
      }
      // extra_bases adds more tag lists for this image; each is pulled by its first tag.
      if (const auto extra = options_.extra_bases.find(name);
          extra != options_.extra_bases.end()) {
        for (const auto& tags : extra->second) {
          plan.pulls.push_back(
              {registry_reference(options_.registry, tags.front()), tags});
        }
      }

      // Build arguments, secrets among them, only in a file of mode 0600.
      StringMap args = pipeline_.defaults.build_args;
      args.merge(image.build_args);
      std::string args_text;
      for (const auto& [key, value] : args) {
        // The file holds one key=value per line, so a line break would split one argument into
        // two. Example: value "a\nB=1" would add an argument B.
        if ((key + value).find_first_of("\r\n") != std::string::npos) {
          return fail(PipelineError{
              "Build argument " + key + " of image '" + name +
              "' holds a line break, which a job's argument file cannot "
              "carry"});
        }
        args_text += key + "=" + value + "\n";
      }
      ORVANE_TRY_VOID(write_private_file(job.args, args_text, 0600));

      const fs::path file = base_dir_ / image.file;
      // The manifest path and the context are resolved against base_dir_, and the context goes
      // last.
      plan.build = {options_.orvane_build.string(), "build", "--no-tui",
                    "-f", file.string()};
      for (const auto& tag : job.tags) {
        plan.build.insert(plan.build.end(), {"-t", tag});
      }
      plan.build.insert(plan.build.end(),
                        {"--build-arg-file", job.args.string()});
      // The image's format, when given, replaces the default format; the same holds for no_cache
      // below.
      const auto& format =
          image.format ? image.format : pipeline_.defaults.format;
      if (format) {
        plan.build.insert(plan.build.end(), {"--format", *format});
      }
      if (image.no_cache.value_or(pipeline_.defaults.no_cache)) {
        plan.build.push_back("--no-cache");
      }
      plan.build.insert(plan.build.end(), options_.build_options.begin(),
                        options_.build_options.end());
      plan.build.push_back((base_dir_ / image.context).string());
      ORVANE_TRY_VOID(write_private_file(job.script, job_script(plan), 0700));

      index[name] = jobs.size();
      jobs.push_back(std::move(job));
    }
  }

  Follower follower(jobs, *client_, options_);
  // Submitted in wave order, so that every dependency has its id already.
  for (auto& job : jobs) {
    // --parsable makes sbatch print only the id, and --kill-on-invalid-dep=yes lets Slurm end a
    // job whose dependency can no longer succeed.
    std::vector<std::string> sbatch{"--parsable",
                                    "--job-name=" + job_name(job.name),
                                    "--output=" + job.log.string(),
                                    "--kill-on-invalid-dep=yes"};
    if (pipeline_.scheduler.partition) {
      sbatch.push_back("--partition=" + *pipeline_.scheduler.partition);
    }
    if (!job.depends_on.empty()) {
      std::vector<std::string> ids;
      for (const auto& dependency : job.depends_on) {
        ids.push_back(jobs[index.at(dependency)].id);
      }
      // Dependencies were submitted in earlier waves, so their ids are already set; several ids
      // are joined by ':'.
      sbatch.push_back("--dependency=afterok:" + text::join(ids, ":"));
    }
    sbatch.insert(sbatch.end(), pipeline_.scheduler.sbatch_args.begin(),
                  pipeline_.scheduler.sbatch_args.end());
    sbatch.push_back(job.script.string());
    const auto submitted = client_->run("sbatch", sbatch);
    std::string id;
    if (submitted && submitted->success()) {
      id = std::string(text::trim_ascii(submitted->stdout_text));
      id = id.substr(0, id.find(';'));  // "id;cluster" on federations
    }
    // An id must be digits or underscores only. On refusal every job already submitted is
    // cancelled and drained before the error returns.
    if (id.empty() || id.find_first_not_of("0123456789_") != std::string::npos) {
      follower.cancel_all();
      return fail(PipelineError{
          "sbatch refused the job of image '" + job.name + "': " +
          (submitted ? std::string(text::trim_ascii(submitted->stderr_text))
                     : submitted.error().display())});
    }
    job.id = id;
    log::info(log::kPipeline,
              "[" + job.name + "] Submitted as Slurm job " + job.id);
  }

  PipelineResult result;
  const auto following = [&] {
    return std::any_of(jobs.begin(), jobs.end(), [](const Job& job) {
      return job.state == JobState::following;
    });
  };
  // Cancels and records the jobs that need a failed or skipped image.
  const auto skip_dependents = [&] {
    // Repeats until a pass changes nothing, so skips spread along chains: if A fails, B needs A
    // and C needs B, both B and C are skipped whatever their order in jobs.
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& job : jobs) {
        if (job.state != JobState::following) {
          continue;
        }
        std::vector<std::string> missing;
        for (const auto& dependency : job.depends_on) {
          const JobState state = jobs[index.at(dependency)].state;
          if (state == JobState::failed || state == JobState::skipped) {
            missing.push_back(dependency);
          }
        }
        if (missing.empty()) {
          continue;
        }
        follower.cancel({job.id});
        job.state = JobState::skipped;
        const std::string reason = "needs " + text::join(missing, ", ");
        log::warn(log::kPipeline, "[" + job.name + "] Skipped: " + reason);
        result.skipped[job.name] = reason;
        changed = true;
      }
    }
  };

  // Fail-fast: the jobs still followed are cancelled and the summary says
  // why; one that ended well before its cancel took effect counts as built.
  const auto stop_early = [&] {
    // The jobs are collected before cancel_all marks them skipped; a status file with exit 0 then
    // turns one back into succeeded.
    std::vector<Job*> stopped;
    for (auto& job : jobs) {
      if (job.state == JobState::following) {
        stopped.push_back(&job);
      }
    }
    follower.cancel_all();
    for (Job* job : stopped) {
      const auto status = read_status(job->status);
      if (status && status->exit_code == 0) {
        job->state = JobState::succeeded;
        result.succeeded[job->name] = image_build::BuildResult{
            status->image_id, job->tags, 0, status->ms};
        continue;
      }
      log::warn(log::kPipeline,
                "[" + job->name + "] Skipped: " + std::string(kStoppedEarly));
      result.skipped[job->name] = kStoppedEarly;
    }
  };

  // Each pass sleeps one interval, reads the logs, queries squeue once and then decides each job
  // still followed.
  while (following()) {
    if (follower.wait()) {
      follower.cancel_all();
      return fail(Interrupted{options_.cancellation->signal()});
    }
    follower.read_logs(false);
    const auto states = follower.queue_states();
    bool failed_now = false;
    for (auto& job : jobs) {
      if (job.state != JobState::following) {
        continue;
      }
      // The status file is the result the job wrote itself; squeue only matters while that file is
      // absent.
      auto status = read_status(job.status);
      if (!status) {
        // A job Slurm still lists as active is given more time, and its count of polls without a
        // state starts again.
        const auto state = states.find(job.id);
        if (state != states.end() && !is_ended_state(state->second)) {
          job.polls_gone = 0;
          continue;
        }
        job.slurm_state =
            state != states.end() ? state->second : "no longer listed";
        // The state file may reach this machine a little after the job
        // ends on a node.
        if (++job.polls_gone < 4) {
          continue;
        }
      }
      // The logs are read again so the job's last lines, and any ERROR among them, are in before
      // its outcome is recorded.
      follower.read_logs(false);
      if (status && status->exit_code == 0) {
        job.state = JobState::succeeded;
        log::info(log::kPipeline,
                  "[" + job.name + "] Build succeeded: " + status->image_id);
        result.succeeded[job.name] = image_build::BuildResult{
            status->image_id, job.tags, 0, status->ms};
        continue;
      }
      job.state = JobState::failed;
      // Example: "Slurm job 123 failed with exit code 1: disk full", or "Slurm job 123 ended (no
      // longer listed) without a result" when no status file ever appeared.
      std::string text =
          status ? "Slurm job " + job.id + " failed with exit code " +
                       std::to_string(status->exit_code)
                 : "Slurm job " + job.id + " ended (" + job.slurm_state +
                       ") without a result";
      if (!job.last_error.empty()) {
        text += ": " + job.last_error;
      }
      log::error(log::kPipeline, "[" + job.name + "] Build failed: " + text);
      result.failed[job.name] = text;
      skip_dependents();
      failed_now = true;
    }
    // The other jobs that ended in this poll keep their outcomes.
    if (failed_now && options_.fail_fast) {
      stop_early();
    }
  }
  // Waits until Slurm has let go of every job of the run, then flushes the last log lines before
  // the summary is returned.
  follower.drain();
  result.total_time_ms = elapsed_ms(start);
  return result;
}

}  // namespace orvane_builder::pipeline
