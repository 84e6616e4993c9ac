// The library's syslog-style log client: severities, the installed logger,
// records and the lines that hold them.
//
//   LogLine line;
//   LogRecord::create(line, SEVERITY_ERROR, "Read error ").appendText(path);
//
// Values always go in as arguments of the appenders, never as a format.
#pragma once

#include "Network/LogLine.h"
#include "Network/LogRecord.h"
#include "Network/Logger.h"

#include <cstdint>

namespace KALDO {

constexpr int32_t SEVERITY_ERROR = 3;
constexpr int32_t SEVERITY_NOTICE = 5;
constexpr int32_t SEVERITY_INFO = 6;
constexpr int32_t SEVERITY_DEBUG = 7;

// The program never installs a logger; tests install one to see records.
// The logger must outlive its installation.
void installLogger(Logger* logger);
Logger* installedLogger();

// Facility of the installed logger, 0 without one.
uint32_t logFacility();

}  // namespace KALDO
