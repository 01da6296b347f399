// Counts heap allocations of the whole process.
#pragma once

#include <cstddef>

namespace test_support {

// Allocations (malloc, calloc, realloc, operator new) made so far.
size_t allocations();

}  // namespace test_support
