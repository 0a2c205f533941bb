#pragma once

// The vesk-server command line: serve, add-user, add-app, set-quota.

namespace vesk {

// Runs the command line; the result is the process exit code
// (0 success, 1 failure, 2 usage error).
int runCommandLine(int argc, char** argv);

} // namespace vesk
