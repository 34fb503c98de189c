// kelvorra-registry's commands: what an editor's buttons and row controls do, for templates and
// scripts. Each command reads the rows as an editor lists them, refuses what the editor's controls
// refuse (stage/shm/RowRules.hpp), posts through the registry's own posting functions, and waits
// (bounded) for the instance's answer in its published status. [main] May allocate.
#pragma once

namespace regtool {

// When argv names a command (capture-all, cancel-all, revert-all, capture, cancel, revert, lock,
// unlock, mode, rename, watch), runs it and returns true with its exit status in rc: 0 done, 1
// refused, failed or unanswered, 2 usage. False when argv holds no command (the listing), or asks
// for --help or --version.
bool dispatch(int argc, char** argv, int& rc);

} // namespace regtool
