// The status tool: asks a running service for its health report and prints
// it for an operator, the status in colour. Everything it prints, errors
// included, goes to `out`; only the option parser writes to standard error.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qp::tools {

// Runs the tool with the arguments after the program name and returns the
// exit status: 0 when the report was printed (whatever its status), 1 when
// the service could not be asked or answered badly, 2 for a bad option.
int RunSvcprobe(const std::vector<std::string>& args, std::ostream& out);

}  // namespace qp::tools
