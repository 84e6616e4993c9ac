// Error records of the audio readers, sent through the base library's log
// client at severity 3.
#pragma once

#include <string>

void logError(const char* text);
// The text followed by a byte string (a path, for example).
void logError(const char* text, const std::string& tail);
