// An app's own globals that happen to carry the names of the library's debug switches. This file
// does not include the library's headers, as an app's own code would not.
#include "AppGlobals.h"

int logLevel = 0;
bool blockHits = false;
bool customProcessPool = false;

int& appLogLevel() { return logLevel; }
bool& appBlockHits() { return blockHits; }
bool& appCustomProcessPool() { return customProcessPool; }
