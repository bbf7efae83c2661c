// SPDX-License-Identifier: MIT

#include "help_lines.hpp"

#include <string_view>

namespace imagegate {
namespace {

// Characters, not bytes: a UTF-8 continuation byte takes no column of its own.
size_t Columns(std::string_view text) {
  size_t columns = 0;
  for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return columns;
}

// The byte at which the text's first `columns` characters end.
size_t ByteAtColumn(std::string_view text, size_t columns) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == columns) break;
  }
  return at;
}

// An option list's line ("  --db FILE   Authorized ...") or its continuation hangs under the
// description column; any other line under its own indent.
size_t HangingIndent(std::string_view line, size_t descriptionColumn) {
  const size_t indent = line.find_first_not_of(' ');
  if (indent >= descriptionColumn) return descriptionColumn;
  const bool listed = indent == 2 && line.size() > descriptionColumn && line[descriptionColumn - 1] == ' ' &&
                      line[descriptionColumn] != ' ';
  return listed ? descriptionColumn : indent;
}

void AppendWrapped(std::string& out, std::string_view line, size_t width, size_t descriptionColumn) {
  const size_t hang = HangingIndent(line, descriptionColumn);
  // The usage line names the program as it was called, and is read back as one line (the man
  // page's synopsis). A hang that leaves no room for words would put each on a line of its own.
  if (line.starts_with("Usage: ") || hang + 20 > width) {
    out.append(line).push_back('\n');
    return;
  }
  // On the first line the break comes after the hang (never inside an option's name); on the
  // next ones, which start at the hang, after the first word.
  size_t taken = 0, floor = hang;
  for (;;) {
    const size_t room = width - taken;
    if (Columns(line) <= room) break;
    size_t cut = line.rfind(' ', ByteAtColumn(line, room));
    if (cut == std::string_view::npos || cut <= floor) cut = line.find(' ', ByteAtColumn(line, room));
    const size_t next = cut == std::string_view::npos ? cut : line.find_first_not_of(' ', cut);
    if (next == std::string_view::npos) break;  // one last word wider than the room
    size_t end = cut;
    while (end > 0 && line[end - 1] == ' ') --end;
    out.append(line.substr(0, end)).push_back('\n');
    out.append(hang, ' ');
    line.remove_prefix(next);
    taken = hang;
    floor = 0;
  }
  out.append(line).push_back('\n');
}

}  // namespace

std::string WrappedHelp(const std::string& help, size_t width, size_t descriptionColumn) {
  std::string out;
  out.reserve(help.size() + help.size() / 8);
  std::string_view rest = help;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    AppendWrapped(out, line, width, descriptionColumn);
    if (end == std::string_view::npos) {
      out.pop_back();  // the help's last line had no line break of its own
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace imagegate
