#pragma once
// The app's globals of AppGlobals.cpp, reached without naming them here.
int& appLogLevel();
bool& appBlockHits();
bool& appCustomProcessPool();
