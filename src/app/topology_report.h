// torvane-cli topology: the units and terminals of every VideoControl
// interface of the system's capture devices, or of a saved descriptors
// file, for bug reports.
#pragma once

#include <ostream>
#include <string>

namespace torvane {

// descriptorsFile empty: the system's capture devices. The result is the
// exit status: 0, or 1 when the file cannot be read or is no descriptor
// set (with a message on err).
int RunTopology(const std::string& descriptorsFile, bool json, std::ostream& out,
                std::ostream& err);

}  // namespace torvane
