#pragma once
// Changes what the calling process sees of one directory, as a read-only or a full disk would,
// so that a test can run the same also as root (who ignores file permissions).
//
// Call these in a child process (qvtest::ForkedChild): as root they enter a private mount
// namespace; otherwise they try the same inside a new user namespace. Neither changes what the
// parent or any other process sees. Both return false, with the reason in `why`, when this is
// not possible.
#include <cstddef>
#include <string>

namespace qvtest {

// Bind-mounts `directory` read-only over itself. As a last resort for a user without
// namespaces it takes the write permission away (chmod 0500), which the parent's TempLibrary
// gives back when it cleans up.
bool makeDirectoryReadOnly(const std::string& directory, std::string& why);

// Mounts an empty file system of `bytes` bytes (tmpfs) over `directory`.
bool mountSmallFileSystem(const std::string& directory, std::size_t bytes, std::string& why);

}  // namespace qvtest
