#pragma once
// Makes a directory read-only for the calling process only, as a read-only mount or a locked-down
// disk would be, so that a test can run the same also as root (who ignores file permissions).
//
// Call it in a child process (qvtest::ChildProcess): as root it enters a private mount namespace
// and bind-mounts the directory read-only over itself; otherwise it tries the same inside a new
// user namespace. Neither changes what the parent or any other process sees. As a last resort
// for a user without namespaces it takes the write permission away (chmod 0500), which the
// parent's TempLibrary gives back when it cleans up. Returns false, with the reason in `why`,
// when none of these is possible.
#include <string>

namespace qvtest {

bool makeDirectoryReadOnly(const std::string& directory, std::string& why);

}  // namespace qvtest
