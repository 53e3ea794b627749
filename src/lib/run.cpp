#include "lib/run.hpp"

#include <cstdio>

namespace quillomar {

int run(int, char**) {
    // The desktop window comes with the framework layer.
    std::fputs("quillomar: the application window is not available yet\n", stderr);
    return 1;
}

}  // namespace quillomar
