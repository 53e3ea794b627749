/*
 * Checks that resolve_file turns a binding id and a relative path into the canonical path of an
 * existing regular file. It also checks the fixed error text for an unknown id, a directory, a
 * path that leaves the folder by `..` or through a symlink, a missing file, and a binding whose
 * root does not exist.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "localfiles/resolve_file.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;

TEST(ResolveFile, ErrorsAndSuccess) {
    test::TempDir tmp;
    auto root = tmp.path() / "proj";
    std::filesystem::create_directories(root / "sub");
    std::ofstream(root / "sub" / "a.txt") << "x";
    std::filesystem::create_symlink("/etc/hostname", root / "out");
    folders::Folders f;
    f.bindings["b1"] = folders::Binding{root, "proj", 1};
    f.bindings["gone"] = folders::Binding{tmp.path() / "missing", "missing", 1};
    struct Case {
        const char* id;
        const char* rel;
        const char* err;
    };
    const Case cases[] = {
        {"nope", "sub/a.txt", "unknown folder"},
        {"b1", "sub", "not a file"},
        {"b1", "sub/../sub/a.txt", "path must stay inside the folder"},
        {"b1", "out", "path must stay inside the folder"},
        {"b1", "sub/none.txt", "file not found"},
        {"gone", "a.txt", "folder not found"},
    };
    for (const auto& c : cases) {
        auto r = localfiles::resolve_file(f, c.id, c.rel);
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error(), c.err) << c.rel;
    }
    // A leading `./` is accepted, and the result must equal the canonical path, not the joined
    // one.
    auto ok = localfiles::resolve_file(f, "b1", "./sub/a.txt");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, std::filesystem::canonical(root / "sub" / "a.txt"));
}
