#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "folders/folders.hpp"

using namespace quillomar;
using namespace quillomar::folders;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

// Saves ever-changing stores of different sizes until it is killed.
[[noreturn]] void save_forever(const fs::path& store) {
    Folders f;
    for (unsigned i = 0;; ++i) {
        {
            std::lock_guard lock(f.bindings_mu);
            f.bindings.clear();
            for (unsigned k = 0; k <= i % 300; ++k)
                f.bindings["binding-" + std::to_string(k)] = {"/home/u/projects/folder-number-" + std::to_string(k),
                                                              "folder " + std::to_string(i), i};
        }
        persist(f, store);
    }
}

}  // namespace

TEST(FoldersStoreCrash, AKilledSaveNeverLeavesATornStore) {
    TempDir tmp;
    auto store = store_path(tmp.path());
    {
        Folders first;
        first.bindings["seed"] = {"/seed", "seed", 1};
        persist(first, store);
    }
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(200, 20000);
    for (int round = 0; round < 40; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) save_forever(*store);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::ifstream in(*store, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_TRUE(parse_json(text.str())) << "round " << round << ": " << text.str().size() << " bytes";
        Folders loaded;
        load(loaded, store);
        ASSERT_FALSE(loaded.bindings.empty()) << "round " << round;
    }
}
