// CSV tables for lssvm_data: reading a table whose first row names the
// columns, with every refusal naming the file, line and column; parsing and
// printing numbers so that they read back to the same double; writing CSV.
#ifndef LSSVM_COMPANION_TABLE_H
#define LSSVM_COMPANION_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

namespace table {

// Prints "ERROR <message>\n" on the error stream and throws binfile::Failure.
[[noreturn]] void refuse(const std::string& message);

struct Row {
  int line = 0;  // line number in the file, counting from 1
  std::vector<std::string> cells;
};

class Table {
 public:
  // Reads and checks a CSV file: a header row of column names, then one or
  // more data rows with exactly as many cells as the header. Blank lines are
  // skipped; cells may be quoted ("a,b", "say ""hi""") within one line.
  static Table read(const std::string& path);

  const std::string& path() const { return _path; }
  const std::vector<std::string>& names() const { return _names; }
  const std::vector<Row>& rows() const { return _rows; }
  std::size_t columnCount() const { return _names.size(); }
  std::size_t rowCount() const { return _rows.size(); }

  // The index of the column with this name; refuses an unknown name.
  std::size_t column(const std::string& name) const;
  bool has(const std::string& name) const;
  // The cell as a finite double; refuses anything else.
  double number(std::size_t row, std::size_t column) const;
  const std::string& cell(std::size_t row, std::size_t column) const {
    return _rows[row].cells[column];
  }
  // "<file>, line L, column C (name)" for messages.
  std::string where(std::size_t row, std::size_t column) const;
  std::string columnLabel(std::size_t column) const;

 private:
  std::string _path;
  std::vector<std::string> _names;
  std::vector<Row> _rows;
};

// Parses a whole string as a finite double, locale-independently: optional
// sign, digits with an optional decimal point, optional exponent. Returns
// false for anything else; `problem` then says what is wrong.
bool parseNumber(const std::string& text, double& value, std::string& problem);

// The shortest decimal form that reads back to exactly the same double.
std::string formatNumber(double value);

// One CSV cell, quoted when it holds a comma, quote or leading/trailing blank.
std::string csvCell(const std::string& text);
std::string csvLine(const std::vector<std::string>& cells);

}  // namespace table

#endif
