/*
 * Serializes the parsed Dockerfile model into one indented JSON text. to_json walks the global
 * ARGs and then each stage, and passes every instruction variant to the InstructionJson visitor,
 * which builds an object tagged by an "instruction" key. Small helpers turn optional strings and
 * durations into a value or null, maps into objects, commands into an "exec" or "shell" object,
 * and mounts and image references into objects tagged by "type" or "kind". ordered_json keeps keys
 * in insertion order, so the order in which fields are written here is the order in the output.
 */
#include "builder/dockerfile/json.hpp"

#include <nlohmann/json.hpp>

namespace orvane_builder::dockerfile {
namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes JSON null, not a missing key, so objects of one kind carry the same keys
// whether or not the field was set.
Json opt(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Writes the duration's tick count as a plain number, or null when absent; every caller labels
// these keys with an "_ns" suffix.
Json opt_ns(const std::optional<Duration>& value) {
  return value ? Json(value->count()) : Json(nullptr);
}

// Entries come out in the iteration order of the StringMap, since ordered_json keeps insertion
// order.
Json map(const StringMap& m) {
  Json out = Json::object();
  // The keys are distinct already; appending skips the object's own
  // duplicate search, which would make a large map quadratic.
  auto& members = out.get_ref<Json::object_t&>();
  // Reserving once avoids repeated reallocation of the member vector while appending.
  members.reserve(m.size());
  for (const auto& [key, value] : m) {
    members.emplace_back(key, value);
  }
  return out;
}

// The result always has exactly one key: "exec" holding the argv array, or "shell" holding the
// command string.
Json command(const ShellOrExec& c) {
  if (const auto* exec = std::get_if<ShellOrExec::Exec>(&c.form)) {
    return Json{{"exec", exec->argv}};
  }
  return Json{{"shell", std::get<ShellOrExec::Shell>(c.form).command}};
}

// A value outside the three enumerators, such as one cast from an integer, falls through the
// switch and is written as "locked".
const char* sharing_name(CacheSharing s) {
  switch (s) {
    case CacheSharing::locked:
      return "locked";
    case CacheSharing::shared:
      return "shared";
    case CacheSharing::private_:
      return "private";
  }
  return "locked";
}

// Each mount kind is tagged by "type" and writes only its own fields; Ssh is the alternative taken
// when none of the others matches. Unset optional numbers such as a tmpfs size or a secret's mode,
// uid and gid are written as null.
Json mount(const RunMount& m) {
  if (const auto* b = std::get_if<RunMount::Bind>(&m.value)) {
    return Json{{"type", "bind"},
                {"target", b->target},
                {"source", opt(b->source)},
                {"from", opt(b->from)},
                {"readonly", b->readonly}};
  }
  if (const auto* c = std::get_if<RunMount::Cache>(&m.value)) {
    return Json{{"type", "cache"},
                {"target", c->target},
                {"id", opt(c->id)},
                {"sharing", sharing_name(c->sharing)},
                {"readonly", c->readonly}};
  }
  if (const auto* t = std::get_if<RunMount::Tmpfs>(&m.value)) {
    return Json{{"type", "tmpfs"},
                {"target", t->target},
                {"size", t->size ? Json(*t->size) : Json(nullptr)}};
  }
  if (const auto* s = std::get_if<RunMount::Secret>(&m.value)) {
    return Json{{"type", "secret"},
                {"target", s->target},
                {"id", s->id},
                {"required", s->required},
                {"mode", s->mode ? Json(*s->mode) : Json(nullptr)},
                {"uid", s->uid ? Json(*s->uid) : Json(nullptr)},
                {"gid", s->gid ? Json(*s->gid) : Json(nullptr)}};
  }
  const auto& s = std::get<RunMount::Ssh>(m.value);
  return Json{{"type", "ssh"},
              {"target", s.target},
              {"id", opt(s.id)},
              {"required", s.required}};
}

struct InstructionJson {
  // "mounts" is always an array, empty when the RUN has none. "network" and "security" are null
  // when not given; any network other than host or none is written as "default", and any security
  // other than insecure as "sandbox".
  Json operator()(const RunInstruction& r) const {
    Json mounts = Json::array();
    for (const auto& m : r.mounts) {
      mounts.push_back(mount(m));
    }
    Json network = nullptr;
    if (r.network) {
      network = *r.network == RunNetwork::host   ? "host"
                : *r.network == RunNetwork::none ? "none"
                                                 : "default";
    }
    Json security = nullptr;
    if (r.security) {
      security = *r.security == RunSecurity::insecure ? "insecure" : "sandbox";
    }
    return Json{{"instruction", "RUN"},
                {"command", command(r.command)},
                {"mounts", std::move(mounts)},
                {"network", std::move(network)},
                {"security", std::move(security)}};
  }
  // The "heredocs" key is added only when there is at least one body, so COPY and ADD without
  // here-documents lack the key entirely rather than holding null or an empty array.
  static void add_heredocs(Json& out,
                           const std::vector<HeredocSource>& heredocs) {
    if (heredocs.empty()) {
      return;
    }
    Json docs = Json::array();
    for (const auto& doc : heredocs) {
      docs.push_back(Json{{"name", doc.name},
                          {"content", doc.content},
                          {"expand", doc.expand}});
    }
    out["heredocs"] = std::move(docs);
  }
  Json operator()(const CopyInstruction& c) const {
    Json out{{"instruction", "COPY"},
             {"sources", c.sources},
             {"destination", c.destination},
             {"from", opt(c.from)},
             {"chown", opt(c.chown)},
             {"chmod", opt(c.chmod)},
             {"link", c.link},
             {"exclude", c.exclude}};
    add_heredocs(out, c.heredocs);
    return out;
  }
  Json operator()(const AddInstruction& a) const {
    Json out{
        {"instruction", "ADD"},         {"sources", a.sources},
        {"destination", a.destination}, {"chown", opt(a.chown)},
        {"chmod", opt(a.chmod)},        {"link", a.link},
        {"checksum", opt(a.checksum)},  {"keep_git_dir", a.keep_git_dir}};
    add_heredocs(out, a.heredocs);
    return out;
  }
  Json operator()(const EnvInstruction& e) const {
    return Json{{"instruction", "ENV"}, {"vars", map(e.vars)}};
  }
  Json operator()(const WorkdirInstruction& w) const {
    return Json{{"instruction", "WORKDIR"}, {"path", w.path}};
  }
  // A non-empty text is written as is, and then port and protocol are left out; otherwise the port
  // is written with its protocol, where anything other than udp is written as "tcp".
  Json operator()(const ExposeInstruction& e) const {
    if (!e.text.empty()) {
      return Json{{"instruction", "EXPOSE"}, {"text", e.text}};
    }
    return Json{
        {"instruction", "EXPOSE"},
        {"port", e.port},
        {"protocol", e.protocol == ExposeProtocol::udp ? "udp" : "tcp"}};
  }
  // "author" appears only when set, unlike the optional fields elsewhere that are written as null.
  Json operator()(const LabelInstruction& l) const {
    Json out{{"instruction", "LABEL"}, {"labels", map(l.labels)}};
    if (l.author) {
      out["author"] = *l.author;
    }
    return out;
  }
  Json operator()(const UserInstruction& u) const {
    return Json{{"instruction", "USER"}, {"user", u.user}};
  }
  Json operator()(const EntrypointInstruction& e) const {
    return Json{{"instruction", "ENTRYPOINT"}, {"command", command(e.command)}};
  }
  Json operator()(const CmdInstruction& c) const {
    return Json{{"instruction", "CMD"}, {"command", command(c.command)}};
  }
  Json operator()(const VolumeInstruction& v) const {
    return Json{{"instruction", "VOLUME"}, {"paths", v.paths}};
  }
  Json operator()(const ShellInstruction& s) const {
    return Json{{"instruction", "SHELL"}, {"argv", s.argv}};
  }
  Json operator()(const ArgInstruction& a) const {
    return Json{{"instruction", "ARG"},
                {"name", a.name},
                {"default", opt(a.default_value)}};
  }
  Json operator()(const StopsignalInstruction& s) const {
    return Json{{"instruction", "STOPSIGNAL"}, {"signal", s.signal}};
  }
  // Any alternative of the health check other than Check is written with "check" set to null.
  Json operator()(const HealthcheckInstruction& h) const {
    const auto* check = std::get_if<HealthcheckInstruction::Check>(&h.value);
    if (check == nullptr) {
      return Json{{"instruction", "HEALTHCHECK"}, {"check", nullptr}};
    }
    return Json{
        {"instruction", "HEALTHCHECK"},
        {"check", Json{{"command", command(check->command)},
                       {"interval_ns", opt_ns(check->interval)},
                       {"timeout_ns", opt_ns(check->timeout)},
                       {"start_period_ns", opt_ns(check->start_period)},
                       {"start_interval_ns", opt_ns(check->start_interval)},
                       {"retries", check->retries ? Json(*check->retries)
                                                  : Json(nullptr)}}}};
  }
  // The trigger is the nested instruction's object, built by this same visitor, or null when the
  // ONBUILD holds no instruction.
  Json operator()(const OnbuildInstruction& o) const {
    // The reader never nests ONBUILD, so this recursion is one level deep.
    return Json{
        {"instruction", "ONBUILD"},
        {"trigger", o.instruction ? std::visit(*this, o.instruction->value)
                                  : Json(nullptr)}};
  }
};

// Every reference gets a "kind" tag and its own fields, then a "text" key from ref.to_string(),
// which always comes last.
Json image(const ImageRef& ref) {
  Json out;
  if (const auto* r = std::get_if<ImageRef::Registry>(&ref.value)) {
    out = Json{{"kind", "registry"},
               {"image", r->image},
               {"tag", opt(r->tag)},
               {"digest", opt(r->digest)}};
  } else if (const auto* s = std::get_if<ImageRef::Stage>(&ref.value)) {
    out = Json{{"kind", "stage"}, {"stage", s->name}};
  } else {
    out = Json{{"kind", "scratch"}};
  }
  out["text"] = ref.to_string();
  return out;
}

// Global ARGs use the shape of the ARG instruction without its "instruction" key.
Json arg(const ArgInstruction& a) {
  return Json{{"name", a.name}, {"default", opt(a.default_value)}};
}

}  // namespace

// Stages keep their model order. Each stage writes its index, name, base image, platform and
// instructions, with null for an absent name or platform.
std::string to_json(const Dockerfile& dockerfile) {
  Json args = Json::array();
  for (const auto& a : dockerfile.global_args) {
    args.push_back(arg(a));
  }
  Json stages = Json::array();
  for (const auto& stage : dockerfile.stages) {
    Json instructions = Json::array();
    for (const auto& instruction : stage.instructions) {
      instructions.push_back(std::visit(InstructionJson{}, instruction.value));
    }
    stages.push_back(Json{{"index", stage.index},
                          {"name", opt(stage.name)},
                          {"base_image", image(stage.base_image)},
                          {"platform", opt(stage.platform)},
                          {"instructions", std::move(instructions)}});
  }
  const Json document{{"global_args", std::move(args)},
                      {"stages", std::move(stages)}};
  // Every text is valid UTF-8 (the reader only takes UTF-8), so dumping
  // cannot fail; replace keeps that true for models built elsewhere.
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvane_builder::dockerfile
