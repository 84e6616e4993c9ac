// Building and emitting log records.
#include "Network/LogRecord.h"

#include "Network/Log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace KALDO {

namespace {

// The placeholders before "localhost" are overwritten at emission: the priority right-aligned
// against '>' and the stamp over bytes 5 to 20.
constexpr char TEMPLATE[] = "<000>MMM DD hh mm ss localhost ";
static_assert(sizeof TEMPLATE - 1 == LogRecord::TEMPLATE_LENGTH);

constexpr size_t PRI_END = 4;     // offset of the template's '>'
constexpr size_t STAMP_AT = 5;    // the 16 bytes "Mmm DD hh:mm:ss "
constexpr size_t STAMP_SIZE = 16;

// Fixed English names: the C locale follows the user once Qt is up, so
// strftime("%b") would not do.
constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Atomic, so installing a logger and emitting records may happen on different threads.
std::atomic<Logger*> installed{nullptr};

int clampField(int value, int low, int high)
{
    return value < low ? low : value > high ? high : value;
}

void writeStamp(char* at, const Platform::LocalTime& t)
{
    const char* month = t.month >= 1 && t.month <= 12 ? MONTHS[t.month - 1] : "???";
    char stamp[STAMP_SIZE + 1];
    // Clamping keeps each number at two digits so the text is exactly 16 bytes; the memcpy leaves
    // out the NUL, so the byte after the stamp stays.
    std::snprintf(stamp, sizeof stamp, "%s %02d %02d:%02d:%02d ", month, clampField(t.day, 0, 99),
                  clampField(t.hour, 0, 99), clampField(t.minute, 0, 99), clampField(t.second, 0, 99));
    std::memcpy(at, stamp, STAMP_SIZE);
}

// Writes "<PRI" right-aligned against the '>' and returns where the line starts.
size_t writePriority(char* text, uint8_t pri)
{
    size_t at = PRI_END;
    unsigned value = pri;
    do {
        // pri 11 puts '1' at offsets 3 and 2 and '<' at 1, so the line starts at offset 1 as
        // "<11>"; a uint8_t has at most three digits, so at stays in range.
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    text[--at] = '<';
    return at;
}

}  // namespace

void installLogger(Logger* logger)
{
    installed.store(logger);
}

Logger* installedLogger()
{
    return installed.load();
}

uint32_t logFacility()
{
    const Logger* logger = installedLogger();
    return logger != nullptr ? logger->facility : 0;
}

LogLine& LogRecord::create(LogLine& out, int32_t severity, const char* message)
{
    const uint32_t facility = logFacility();
    // Only the low three bits are read as severity; 5 to 7 leave out empty.
    if ((severity & 7) > 4) {
        out.reset(nullptr);
        return out;
    }
    LogRecord* record = new LogRecord;
    // Facility 1 with SEVERITY_ERROR gives pri 1 * 8 | 3 = 11.
    record->pri = static_cast<uint8_t>(static_cast<uint32_t>(severity) | facility * 8);
    std::memcpy(record->text, TEMPLATE, sizeof TEMPLATE);
    record->length = TEMPLATE_LENGTH;
    record->appendText(message);
    out.reset(record);
    return out;
}

void LogRecord::afterFormat()
{
    // snprintf stops at TEXT_SIZE - 1 bytes, so recounting keeps length right after a cut append,
    // and later appends then add nothing.
    length = std::strlen(text);
}

void LogRecord::appendInt(int32_t value)
{
    std::snprintf(text + length, TEXT_SIZE - length, "%d", value);
    afterFormat();
}

void LogRecord::appendUnsigned(uint32_t value)
{
    std::snprintf(text + length, TEXT_SIZE - length, "%u", value);
    afterFormat();
}

void LogRecord::appendU64(uint64_t value)
{
    std::snprintf(text + length, TEXT_SIZE - length, "%llu", static_cast<unsigned long long>(value));
    afterFormat();
}

void LogRecord::appendText(const char* value)
{
    if (value == nullptr)
        return;
    std::snprintf(text + length, TEXT_SIZE - length, "%s", value);
    afterFormat();
}

void LogRecord::appendString(const std::string& value)
{
    // All or nothing, unlike the snprintf appenders, which cut the text short.
    if (value.size() >= TEXT_SIZE - 1 - length)  // length + size + 1 < TEXT_SIZE
        return;
    std::memcpy(text + length, value.data(), value.size());
    length += value.size();
    text[length] = '\0';
}

void LogRecord::emit(LogRecord* record)
{
    Logger* logger = installedLogger();
    if (logger == nullptr || record == nullptr)
        return;
    // Priority and time are filled in only now, so the stamp shows the send time; the template
    // bytes before start are skipped.
    const size_t start = writePriority(record->text, record->pri);
    writeStamp(record->text + STAMP_AT, logger->clock ? logger->clock() : Platform::localTimeNow());
    const char* line = record->text + start;
    // The send result is ignored; the sink gets the same line whether or not anything was sent.
    if (logger->socket.handle() != Platform::INVALID_HANDLE || logger->socket.kind == KIND_PCAP) {
        const SocketAddress6 to = toSocketAddress(logger->server, logger->server.scope);
        (void)logger->socket.sendTo(BufferView{reinterpret_cast<const uint8_t*>(line), record->length - start},
                                    &to);
    }
    if (logger->sink != nullptr)
        logger->sink(line);
}

}  // namespace KALDO
