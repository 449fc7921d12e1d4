#pragma once
// The commands reach the checks of texts that name things outside the program (`refuse_nul`)
// through this header; the checks live in `base/text_checks.hpp`, since the transfer queue
// applies them too when it reads its journal back.

#include "base/text_checks.hpp"
