#include "log_bridge.h"

#include "glue.h"

namespace tavlo::py {

void install_log_bridge() {}
void reset_log_level_cache() {}

}  // namespace tavlo::py
