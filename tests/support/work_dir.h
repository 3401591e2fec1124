// The scratch directory of one test process. ctest runs test cases as separate processes in
// parallel, so each process gets a directory of its own below the build's tests/work.
#pragma once

namespace test_support {
const char *WorkDir();
}
