// The pointer's path of each mouse as a picture: the movement of every
// record the class driver received, added up from the start, with button
// presses and wheel steps marked where they happened.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "run_session.h"

namespace mousesim {

// An SVG document with one panel per mouse, in the order given.
std::string PlotPaths(const std::vector<std::string>& mice,
                      const std::map<std::string, std::vector<TimedRecord>>& records);

}  // namespace mousesim
