#pragma once

#include <string>
#include <vector>

namespace calm_nest::console_view {

// One column of a dashboard table: a title above a single value.
struct TableColumn {
  std::string title;
  std::string value;
};

// The dashboard's small tables. A column is w bytes wide, w being the longer of its title and its
// value; each cell is right-aligned after at least one blank, and a separator is exactly as long
// as a row:
//
//   -------------------------------       per column w + 2 dashes, then one more dash
//   | devices count| clients count|       per column "|" + text right-aligned in w + 1, then "|"
//   |             1|             0|
//   -------------------------------
//
// A plain value; pure text building.
class TextTable {
 public:
  explicit TextTable(std::vector<TableColumn> columns);

  std::string TitleRow() const;
  std::string ValueRow() const;
  // With its final dash and newline.
  std::string Separator() const;
  // The separator without its final dash and newline, for a tag to follow on the same line.
  std::string OpenSeparator() const;

 private:
  std::string Row(bool titles) const;

  std::vector<TableColumn> m_columns;
};

}  // namespace calm_nest::console_view
