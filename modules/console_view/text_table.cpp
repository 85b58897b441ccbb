/*
 * Builds each line of a table from the same per-column width, so title row, value row and
 * separator line up whatever the cell lengths are.
 */
#include "text_table.h"

#include <algorithm>
#include <utility>

namespace calm_nest::console_view {

namespace {

size_t Width(const TableColumn& column) {
  return std::max(column.title.size(), column.value.size());
}

}  // namespace

TextTable::TextTable(std::vector<TableColumn> columns) : m_columns(std::move(columns)) {}

std::string TextTable::TitleRow() const { return Row(true); }

std::string TextTable::ValueRow() const { return Row(false); }

std::string TextTable::Row(bool titles) const {
  std::string row;
  for (const auto& column : m_columns) {
    const std::string& text = titles ? column.title : column.value;
    row += '|';
    // Pads on the left to w + 1: with "devices count" over "1", w is 13, so the title gets 1 blank
    // and the value 13.
    row.append(Width(column) + 1 - text.size(), ' ');
    row += text;
  }
  row += "|\n";
  return row;
}

std::string TextTable::OpenSeparator() const {
  std::string line;
  for (const auto& column : m_columns) line.append(Width(column) + 2, '-');
  return line;
}

std::string TextTable::Separator() const { return OpenSeparator() + "-\n"; }

}  // namespace calm_nest::console_view
