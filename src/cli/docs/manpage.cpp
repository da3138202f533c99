#include "cli/docs/manpage.hpp"

#include <optional>
#include <sstream>

namespace orvane_build {
namespace {

// Text for roff: backslashes and hyphens escaped, `code` in bold.
std::string roff_text(std::string_view text) {
  std::string out;
  bool code = false;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '`') {
      out += code ? "\\fR" : "\\fB";
      code = !code;
    } else {
      out += c;
    }
  }
  if (code) {
    out += "\\fR";
  }
  return out;
}

// A line of text must not start a request.
std::string roff_line(std::string_view text) {
  std::string out = roff_text(text);
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
    out.insert(0, "\\&");
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{}
                                         : text.substr(end + 1);
  }
  return lines;
}

std::size_t heading_level(std::string_view line) {
  std::size_t level = 0;
  while (level < line.size() && line[level] == '#') {
    ++level;
  }
  return level > 0 && level < line.size() && line[level] == ' ' ? level : 0;
}

// The README section under `heading`, converted: paragraphs, indented code
// blocks, bullets and sub-headings. Tables are kept as preformatted lines.
std::optional<std::string> readme_section(std::string_view readme,
                                          std::string_view heading) {
  const auto lines = split_lines(readme);
  std::size_t i = 0;
  std::size_t level = 0;
  for (; i < lines.size(); ++i) {
    const std::size_t l = heading_level(lines[i]);
    if (l > 0 && lines[i].substr(l + 1) == heading) {
      level = l;
      break;
    }
  }
  if (level == 0) {
    return std::nullopt;
  }
  std::ostringstream out;
  enum class Block { none, text, code, bullet } block = Block::none;
  const auto close = [&] {
    if (block == Block::code) {
      out << ".fi\n.RE\n";
    }
    block = Block::none;
  };
  bool first = true;
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t l = heading_level(line);
    if (l > 0 && l <= level) {
      break;
    }
    if (l > 0) {
      close();
      out << ".SS \"" << roff_text(line.substr(l + 1)) << "\"\n";
      first = true;
      continue;
    }
    if (line.find_first_not_of(' ') == std::string_view::npos) {
      if (block != Block::code) {
        close();
      } else {
        // A blank line may sit inside a code block; it ends it only when
        // the next line is not indented.
        if (i + 1 >= lines.size() || !lines[i + 1].starts_with("    ")) {
          close();
        } else {
          out << "\n";
        }
      }
      continue;
    }
    if (line.starts_with("    ") || line.starts_with("|")) {
      if (block != Block::code) {
        close();
        out << (first ? "" : ".PP\n") << ".RS 4\n.nf\n";
        block = Block::code;
      }
      const std::string_view code = line.starts_with("    ") ? line.substr(4) : line;
      std::string text;
      for (const char c : code) {
        text += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
      }
      if (!text.empty() && (text[0] == '.' || text[0] == '\'')) {
        text.insert(0, "\\&");
      }
      out << text << "\n";
      first = false;
      continue;
    }
    if (line.starts_with("- ")) {
      close();
      out << ".IP \\(bu 2\n" << roff_line(line.substr(2)) << "\n";
      block = Block::bullet;
      first = false;
      continue;
    }
    if (block == Block::none) {
      out << (first ? "" : ".PP\n");
      block = Block::text;
    } else if (block == Block::code) {
      close();
      out << ".PP\n";
      block = Block::text;
    }
    const std::size_t start = line.find_first_not_of(' ');
    out << roff_line(line.substr(start)) << "\n";
    first = false;
  }
  close();
  return out.str();
}

std::string option_label(const OptionInfo& o) {
  std::string label;
  for (const auto& name : o.names) {
    label += (label.empty() ? "" : ", ") + std::string("\\fB") +
             roff_text(name) + "\\fR";
  }
  if (!o.value_name.empty()) {
    label += (label.empty() ? "" : " ") + std::string("\\fI") +
             roff_text(o.value_name) + "\\fR";
  }
  return label;
}

std::string option_help(const OptionInfo& o) {
  std::string help = roff_line(o.help);
  // Listed unless the help text names them already.
  if (!o.values.empty() && o.help.find(o.values.front()) == std::string::npos) {
    std::string values;
    for (const auto& v : o.values) {
      values += (values.empty() ? "" : ", ") + roff_text(v);
    }
    help += " (" + values + ")";
  }
  return help;
}

std::string synopsis(const std::string& program, const CommandInfo& command) {
  std::string text = "\\fB" + roff_text(program) + " " + roff_text(command.name) +
                     "\\fR";
  bool has_options = false;
  for (const auto& o : command.options) {
    if (o.positional) {
      const std::string value = "\\fI" + roff_text(o.value_name) + "\\fR";
      text += o.required ? " " + value : " [" + value + "]";
    } else {
      has_options = true;
    }
  }
  if (has_options) {
    text.insert(text.find("\\fR") + 3, " [\\fIoptions\\fR]");
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> manual_page(
    const CommandInfo& grammar, std::string_view readme,
    const std::vector<ManSection>& sections, std::string_view date) {
  std::ostringstream out;
  std::string upper;
  for (const char c : grammar.name) {
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  out << ".\\\" Made from the command-line grammar and the README; do not edit.\n"
      << ".TH " << roff_text(upper) << " 1 " << date << " \""
      << roff_text(grammar.name) << " " << kVersion << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << roff_text(grammar.name) << " \\- " << roff_line(grammar.about) << "\n"
      << ".SH SYNOPSIS\n";
  bool first = true;
  for (const auto& sub : grammar.subcommands) {
    out << (first ? "" : ".br\n") << synopsis(grammar.name, sub) << "\n";
    first = false;
  }
  out << ".SH OPTIONS\n";
  for (const auto& o : grammar.options) {
    out << ".TP\n" << option_label(o) << "\n" << option_help(o) << "\n";
  }
  out << ".SH COMMANDS\n";
  for (const auto& sub : grammar.subcommands) {
    out << ".SS " << roff_text(sub.name) << "\n"
        << synopsis(grammar.name, sub) << "\n.PP\n"
        << roff_line(sub.about) << ".\n";
    for (const auto& o : sub.options) {
      out << ".TP\n" << option_label(o) << "\n" << option_help(o) << "\n";
    }
  }
  for (const auto& section : sections) {
    const auto text = readme_section(readme, section.heading);
    if (!text) {
      return std::unexpected("README has no section \"" + section.heading + "\"");
    }
    out << ".SH " << roff_text(section.title) << "\n" << *text;
  }
  out << ".SH SEE ALSO\n"
      << ".BR buildah (1),\n"
      << ".BR buildah\\-bud (1)\n";
  return out.str();
}

}  // namespace orvane_build
