// The bridge that hands the module's log records to Python's logging.
#pragma once

namespace tavlo::py {

// Imports logging and installs the bridge as the process's log sink. Fatal
// when logging cannot be imported or a sink is already installed.
void install_log_bridge();

// Forgets every cached logger and level (reset_rust_log_filter).
void reset_log_level_cache();

}  // namespace tavlo::py
