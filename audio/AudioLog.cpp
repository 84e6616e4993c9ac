// Severity-3 records of the audio readers.
#include "AudioLog.h"

#include "Network/Log.h"

// The text alone as one error-severity record; the overload below appends its tail to that same
// record.
void logError(const char* text) {
    KALDO::LogLine line;
    KALDO::LogRecord::create(line, KALDO::SEVERITY_ERROR, text);
}

// The tail goes in as a C string, so a path holding a NUL byte is cut there.
void logError(const char* text, const std::string& tail) {
    KALDO::LogLine line;
    KALDO::LogRecord::create(line, KALDO::SEVERITY_ERROR, text).appendText(tail.c_str());
}
