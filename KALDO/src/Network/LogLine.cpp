// Emission at the end of a log line's life.
#include "Network/LogLine.h"

namespace KALDO {

LogLine::~LogLine()
{
    // A line still holding a record emits it when destroyed.
    reset(nullptr);
}

LogLine& LogLine::operator=(LogLine&& other) noexcept
{
    // The self check keeps the held record from being emitted and then deleted; otherwise this
    // line's old record is emitted before it takes other's.
    if (this != &other)
        reset(other.record.release());
    return *this;
}

void LogLine::reset(LogRecord* newRecord)
{
    if (record)
        LogRecord::emit(record.get());
    record.reset(newRecord);
}

LogLine& LogLine::appendText(const char* text)
{
    if (record)
        record->appendText(text);
    return *this;
}

LogLine& LogLine::appendUnsigned(uint32_t value)
{
    if (record)
        record->appendUnsigned(value);
    return *this;
}

LogLine& LogLine::appendU16(uint16_t value)
{
    if (record)
        record->appendUnsigned(value);
    return *this;
}

}  // namespace KALDO
