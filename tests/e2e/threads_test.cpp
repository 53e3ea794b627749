// The running app's threads against the thread map of the runtime.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "e2e/harness.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

// Thread name -> how many threads carry it.
std::map<std::string, int> threads_of(pid_t pid) {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string name = read_text(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.empty()) ++out[name];  // a thread that ended meanwhile has no name to read
    }
    return out;
}

TEST(E2eThreads, EveryThreadOfTheAppIsAnEntryOfTheThreadMap) {
    Session s;
    const pid_t pid = s.start_app();
    // Start-up is over once the page talks: every start step ran and the loops are started.
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    const std::vector<std::string> loops = {"loop-sync", "loop-activity", "loop-agent-poll", "loop-updates"};
    std::map<std::string, int> threads;
    ASSERT_TRUE(eventually(
        [&] {
            threads = threads_of(pid);
            for (const auto& l : loops)
                if (!threads.contains(l)) return false;
            return true;
        },
        20s));
    std::string unknown;
    for (const auto& [name, count] : threads)
        if (!rt::thread_kind(name)) unknown += "\"" + name + "\" x" + std::to_string(count) + " ";
    EXPECT_TRUE(unknown.empty()) << "threads outside the map: " << unknown;
    // The main thread keeps the process's name.
    EXPECT_EQ(read_text(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) / "comm"),
              "quillomar\n");
    for (const auto& l : loops) EXPECT_EQ(threads[l], 1) << l;
}

}  // namespace
}  // namespace quillomar::e2e
