// Compiled in every build with -fsanitize=undefined (engine/tools/CMakeLists.txt):
// the tool table's checks are constant expressions, and g++ takes fewer
// expressions for constants under the sanitizer than without it, so a check
// that only `make sanitize` would refuse fails the ordinary build too.
#include "engine/tools/tools.hpp"
