// kelvorra-registry watch: prints the listed rows again whenever they change, until SIGINT or
// SIGTERM ends it (exit 0). It waits for a registry that does not exist yet and follows one that
// is replaced. [main] May allocate.
#pragma once

#include "stage/shm/Client.hpp"

#include <string>

namespace regtool {

// Polls every intervalSec; json prints each change as one JSON document on one line. Returns the
// exit status: 0 when interrupted, 1 when the registry is refused or the output is closed.
int watch(stage::shm::Client& client, const std::string& name, bool json, double intervalSec);

} // namespace regtool
