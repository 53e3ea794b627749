// The process entry: builds the application and runs its event loop.
#pragma once

namespace quillomar {

int run(int argc, char** argv);

}  // namespace quillomar
