// One log record: priority and the text "<PRI>Mmm DD hh:mm:ss localhost "
// followed by the message, built behind a fixed 31-byte template.
#pragma once

#include <cstdint>
#include <string>

namespace KALDO {

class LogLine;

class LogRecord {
public:
    static constexpr size_t TEXT_SIZE = 2048;
    static constexpr uint64_t TEMPLATE_LENGTH = 31;

    // Severities 5 to 7 (low three bits) build nothing: out is left empty and
    // message is not looked at.
    static LogLine& create(LogLine& out, int32_t severity, const char* message);
    // Stamps and sends the record to the installed logger, if any.
    static void emit(LogRecord* record);

    void appendInt(int32_t value);
    void appendUnsigned(uint32_t value);
    void appendU64(uint64_t value);
    void appendText(const char* text);
    // The bytes whole, or nothing when they do not fit.
    void appendString(const std::string& text);

    uint8_t pri = 0;
    char text[TEXT_SIZE];
    uint64_t length = 0;

private:
    LogRecord() = default;
    void afterFormat();
};

}  // namespace KALDO
