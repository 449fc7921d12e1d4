#include "app/run.hpp"

namespace quelt::app {

int run(int, char**) { return 0; }

}  // namespace quelt::app
