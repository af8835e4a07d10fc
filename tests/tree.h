// Builds file trees on the host for the tests, the fuzz targets and the
// benchmarks. Plain calls without GoogleTest: each reports success, and the
// caller decides what a failure means to it.
#ifndef VIDAVE_TEST_TREE_H
#define VIDAVE_TEST_TREE_H

#include <string>

namespace tree {

// A fresh folder /tmp/PREFIX-XXXXXX, as a canonical path; "" on failure.
std::string make_temp_dir(const char *prefix);
// Creates or replaces the file PATH with CONTENT.
bool put_file(const std::string &path, const std::string &content);
bool put_dir(const std::string &path);
// A symbolic link at PATH that reads TARGET.
bool put_link(const std::string &target, const std::string &path);
bool put_fifo(const std::string &path);
// Removes PATH and everything below it; links are removed, not followed.
void remove_all(const std::string &path);

}  // namespace tree

#endif  // VIDAVE_TEST_TREE_H
