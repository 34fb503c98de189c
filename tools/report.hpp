// Text helpers shared by the command-line tools: dB figures, mode words and aligned tables.
#pragma once

#include "stage/analysis.hpp"

#include <string>
#include <vector>

namespace report {

const char* modeWord(stage::Mode m);
std::string fmt(const char* format, double v);
std::string plainDb(double v);   // "-18.0 dB"
std::string signedDb(double v);  // "+2.9 dB", never "-0.0 dB"
// The class heard, with ", close call" when the measurement sits near the line.
std::string heardText(const stage::Analysis& a);
// Prints rows of cells in aligned columns (right[c]: right-aligned), a rule under the first row.
void printTable(const std::vector<std::vector<std::string>>& cells, const std::vector<bool>& right);

}  // namespace report
