// Holder of one log record; destroying it emits the record. Move-only, so a
// record is emitted exactly once.
#pragma once

#include "Network/LogRecord.h"

#include <cstdint>
#include <memory>

namespace KALDO {

class LogLine {
public:
    LogLine() = default;
    ~LogLine();
    LogLine(LogLine&& other) noexcept = default;
    LogLine& operator=(LogLine&& other) noexcept;
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    // Chainable; do nothing on a line without record.
    LogLine& appendText(const char* text);
    LogLine& appendUnsigned(uint32_t value);
    LogLine& appendU16(uint16_t value);

    // Emits the record held, if any, and takes the new one.
    void reset(LogRecord* newRecord);

    std::unique_ptr<LogRecord> record;
};

}  // namespace KALDO
