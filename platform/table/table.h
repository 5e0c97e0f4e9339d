// Terminal tables in the light box-drawing style: outer border, a rule between columns and under the
// header, one blank of padding in each cell, header texts in upper case, columns as wide as their widest
// line on screen (wide East Asian characters and emoji count two, combining marks none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::table {

// The number of terminal columns the text takes, per grapheme cluster.
int DisplayWidth(std::string_view s);

// The text in upper case, character by character.
std::string Upper(std::string_view s);

// Renders the table without a final line end; no headers give empty text. A cell of several lines takes
// as many lines in its row; rows shorter than the header get empty cells.
std::string Render(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

}  // namespace platform::table
