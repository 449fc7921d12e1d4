#pragma once
// Typed readers over parsed JSON values, used by the command layer for every argument:
// `read_value<T>(json)` gives the value or the reader's error text without position. The
// readers themselves are the record toolkit's codecs (record.hpp).

#include "records/record.hpp"
