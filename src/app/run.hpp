#pragma once

namespace quelt::app {

/// The program: start-up, the event loop, shutdown. Returns the process exit code.
int run(int argc, char** argv);

}  // namespace quelt::app
