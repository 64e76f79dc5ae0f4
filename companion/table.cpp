/*
 * Loads a whole CSV file into memory, cuts it into lines and cells, and checks the table's shape
 * before handing it out; it also converts doubles to text and back and quotes cells for output.
 * Table::read builds the object, and the accessors then take zero-based row and column indexes,
 * while messages count from one. Bad input ends in refuse, which prints and throws, so nothing
 * behind a failed check runs. parseNumber instead reports through its result, and Table::number
 * turns that into a refusal with the cell's position.
 */
#include "table.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "binfile.h"

namespace table {

void refuse(const std::string& message) {
  binfile::fail("ERROR " + message + "\n");
}

namespace {

std::string trim(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
  return s.substr(begin, end - begin);
}

bool blank(const std::string& line) {
  return trim(line).empty();
}

std::string lineRef(const std::string& path, int line) {
  return path + ", line " + std::to_string(line);
}

// Splits one line into cells. Blanks around a cell are dropped; a cell that
// starts with a quote runs to the matching quote, "" standing for one quote.
std::vector<std::string> splitLine(const std::string& line, const std::string& path, int number) {
  std::vector<std::string> cells;
  std::size_t pos = 0;
  // Each round takes one cell and stops at the comma behind it. A trailing comma therefore starts
  // one more round with nothing left, so "a," gives two cells, the second empty.
  while (true) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    std::string cell;
    if (pos < line.size() && line[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < line.size()) {
        if (line[pos] == '"') {
          if (pos + 1 < line.size() && line[pos + 1] == '"') {
            cell += '"';
            pos += 2;
            continue;
          }
          ++pos;
          closed = true;
          break;
        }
        // Blanks and commas between the quotes are kept, since only unquoted cells go through
        // trim.
        cell += line[pos++];
      }
      if (!closed)
        refuse(lineRef(path, number) + ", column " + std::to_string(cells.size() + 1) +
               ": quote not closed on this line");
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      if (pos < line.size() && line[pos] != ',')
        refuse(lineRef(path, number) + ", column " + std::to_string(cells.size() + 1) +
               ": text after the closing quote");
    } else {
      // A quote that is not the first character of its cell is plain text here; only a comma or
      // the end of the line ends the cell.
      const std::size_t comma = line.find(',', pos);
      cell = trim(line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      pos = comma == std::string::npos ? line.size() : comma;
    }
    cells.push_back(cell);
    if (pos >= line.size()) break;
    ++pos;  // the comma
  }
  return cells;
}

}  // namespace

Table Table::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse("opening input file " + path + " !");
  std::stringstream buffer;
  buffer << in.rdbuf();
  // An empty file sets the fail bit of buffer, not the bad bit of in, so it passes here and is
  // refused below for its missing header.
  if (in.bad()) refuse("read failed : " + path + " !");
  std::string text = buffer.str();
  // A byte order mark left in place would become part of the first column's name, and lookups of
  // that name would fail.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  Table t;
  t._path = path;
  std::size_t start = 0;
  int number = 0;
  bool header = false;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines are counted before they are skipped, so the numbers in messages match the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (blank(line)) continue;
    std::vector<std::string> cells = splitLine(line, path, number);
    if (!header) {
      header = true;
      t._names = cells;
      std::map<std::string, std::size_t> seen;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        // Names must be unique because column returns the first match. The header a,b,a is refused
        // at column 3, pointing back to column 1.
        const auto found = seen.find(cells[c]);
        if (found != seen.end())
          refuse(lineRef(path, number) + ", column " + std::to_string(c + 1) + " (" + cells[c] +
                 "): the name of column " + std::to_string(found->second + 1) + " again");
        seen[cells[c]] = c;
      }
      continue;
    }
    // With a header of 3 names and a row of 2 cells, the message names column 3 and takes its name
    // from index 2, which exists because the row is the shorter one.
    if (cells.size() < t._names.size())
      refuse(lineRef(path, number) + ", column " + std::to_string(cells.size() + 1) + " (" +
             t._names[cells.size()] + "): missing cell; the row has " +
             std::to_string(cells.size()) + " cells and the header " +
             std::to_string(t._names.size()));
    if (cells.size() > t._names.size())
      refuse(lineRef(path, number) + ", column " + std::to_string(t._names.size() + 1) +
             ": extra cell; the row has " + std::to_string(cells.size()) +
             " cells and the header " + std::to_string(t._names.size()));
    // Both checks have passed, so the row has exactly one cell per name; cell relies on this, as
    // it does no bounds check of its own. The line number is stored because skipped lines make it
    // differ from the row index.
    t._rows.push_back(Row{number, std::move(cells)});
  }
  if (!header) refuse(lineRef(path, 1) + ": empty table, no header row");
  if (t._rows.empty())
    refuse(lineRef(path, number + 1) + ": empty table, no data rows below the header");
  return t;
}

bool Table::has(const std::string& name) const {
  for (const auto& n : _names)
    if (n == name) return true;
  return false;
}

std::size_t Table::column(const std::string& name) const {
  for (std::size_t c = 0; c < _names.size(); ++c)
    if (_names[c] == name) return c;
  refuse(lineRef(_path, 1) + ": no column named \"" + name + "\"");
}

std::string Table::columnLabel(std::size_t column) const {
  return "column " + std::to_string(column + 1) + " (" + _names[column] + ")";
}

std::string Table::where(std::size_t row, std::size_t column) const {
  return lineRef(_path, _rows[row].line) + ", " + columnLabel(column);
}

// Row and column must be in range; what is checked here is the text of the cell.
double Table::number(std::size_t row, std::size_t column) const {
  double value = 0;
  std::string problem;
  if (!parseNumber(cell(row, column), value, problem)) refuse(where(row, column) + ": " + problem);
  return value;
}

// On failure value keeps what it held before, as it is assigned only after the last check.
bool parseNumber(const std::string& text, double& value, std::string& problem) {
  if (text.empty()) {
    problem = "empty cell where a number belongs";
    return false;
  }
  // One leading plus is skipped, but not in front of a minus, so +-5 fails instead of reading as
  // -5. A lone plus fails too.
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes no leading plus sign; it never looks at the locale.
  const char* digits = first + (text[0] == '+' && text.size() > 1 && text[1] != '-' ? 1 : 0);
  double parsed = 0;
  const auto result = std::from_chars(digits, last, parsed, std::chars_format::general);
  // The range message needs the whole text to have the form of a number: 1e999 gets it, while
  // 1e999x falls through to the next check.
  if (result.ec == std::errc::result_out_of_range && result.ptr == last) {
    problem = "number out of the range of a double: \"" + text + "\"";
    return false;
  }
  if (result.ec != std::errc() || result.ptr != last) {
    problem = "not a number: \"" + text + "\"";
    return false;
  }
  // from_chars accepts inf and nan as valid input, so they have to be turned away separately.
  if (!std::isfinite(parsed)) {
    problem = "not a finite number: \"" + text + "\"";
    return false;
  }
  value = parsed;
  return true;
}

std::string formatNumber(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so its end pointer sets the length. The shortest form of
  // a double takes at most 24 characters and fits the buffer.
  return std::string(buffer, result.ptr);
}

std::string csvCell(const std::string& text) {
  // Outer blanks need quotes because splitLine would drop them on reading.
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                                        text.back() == ' ' || text.back() == '\t'));
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    // An inner quote is doubled, so a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csvLine(const std::vector<std::string>& cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += csvCell(cells[i]);
  }
  return line + "\n";
}

}  // namespace table
