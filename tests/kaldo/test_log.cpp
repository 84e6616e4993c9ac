// Log records: filtering, text limits, and the exact lines an installed
// logger receives through its sink and over UDP on [::1].
#include "Network/Log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace KALDO;

namespace {

// Lines received by collect, in order. The sink is a plain function, so it keeps them here, and
// each test that reads the list clears it first.
std::vector<std::string> sunk;

void collect(const char* line)
{
    sunk.emplace_back(line);
}

// Fields that are not set stay at their defaults; the stamp this gives is "Mar 05 09:07:03", with
// the month numbered from 1.
Platform::LocalTime fixedTime()
{
    Platform::LocalTime t;
    t.month = 3;
    t.day = 5;
    t.hour = 9;
    t.minute = 7;
    t.second = 3;
    return t;
}

// Installs a logger for one test and removes it afterwards.
class InstalledLogger : public testing::Test {
protected:
    void SetUp() override
    {
        sunk.clear();
        logger.sink = collect;
        logger.clock = fixedTime;
        // Every record built while this logger is installed reaches collect with the fixed time.
        installLogger(&logger);
    }
    // Removing the logger matters: LogRecordBuild tests expect installedLogger() to be null.
    void TearDown() override { installLogger(nullptr); }

    Logger logger;
};

std::string templateText()
{
    // The record's text starts with this 31-character template that the emitter fills in; 31 plus
    // "Read error" (10) gives the length of 41 checked below.
    return "<000>MMM DD hh mm ss localhost ";
}

TEST(LogRecordBuild, RecordWithoutLoggerIsBuiltAndDropped)
{
    ASSERT_EQ(installedLogger(), nullptr);
    EXPECT_EQ(logFacility(), 0U);
    LogLine line;
    LogRecord::create(line, SEVERITY_ERROR, "Read error");
    ASSERT_TRUE(line.record);
    EXPECT_EQ(line.record->length, 41U);
    EXPECT_EQ(std::string(line.record->text), templateText() + "Read error");
    // pri 3 is severity 3 with facility 0, as logFacility() reports with no logger.
    EXPECT_EQ(line.record->pri, 3);
}

TEST(LogRecordBuild, SeveritiesFiveToSevenBuildNothing)
{
    // Each dropped value has low three bits of 5, 6 or 7 (14→6, 0x7F→7, -1→7). Each built value
    // below has low bits 0–4 (11→3).
    for (const int32_t severity : {5, 6, 7, 8 + 6, 0x7F, -1}) {
        LogLine line;
        // A null message is harmless only because it is never looked at.
        LogRecord::create(line, severity, nullptr).appendText("x").appendUnsigned(1).appendU16(2);
        EXPECT_FALSE(line.record) << severity;
    }
    for (const int32_t severity : {0, 1, 2, 3, 4, 8 + 3}) {
        LogLine line;
        LogRecord::create(line, severity, "m");
        EXPECT_TRUE(line.record) << severity;
    }
}

TEST(LogRecordBuild, NumbersInDecimal)
{
    LogLine line;
    // Numbers go in with no separators, so the expected text runs them together.
    LogRecord::create(line, SEVERITY_ERROR, "n=").appendUnsigned(4294967295U).appendText(",").appendU16(65535);
    ASSERT_TRUE(line.record);
    // Written as -2147483647 - 1 because 2147483648 does not fit in an int literal.
    line.record->appendInt(-2147483647 - 1);
    line.record->appendInt(0);
    line.record->appendU64(18446744073709551615ULL);
    line.record->appendString("|");
    // An empty string appends nothing.
    line.record->appendString("");
    EXPECT_EQ(std::string(line.record->text),
              templateText() + "n=4294967295,65535-2147483648018446744073709551615|");
    EXPECT_EQ(line.record->length, std::strlen(line.record->text));
}

TEST(LogRecordBuild, FormattedAppendsCutStringAppendsDrop)
{
    const std::string big(3000, 'x');
    LogLine cut;
    LogRecord::create(cut, SEVERITY_ERROR, "").appendText(big.c_str());
    ASSERT_TRUE(cut.record);
    // 31 + 3000 is over the limit, so the formatted append keeps the first 2047 characters.
    EXPECT_EQ(cut.record->length, 2047U);
    EXPECT_EQ(std::strlen(cut.record->text), 2047U);
    cut.record->appendUnsigned(7);  // nothing fits any more
    EXPECT_EQ(cut.record->length, 2047U);

    LogLine dropped;
    LogRecord::create(dropped, SEVERITY_ERROR, "");
    // appendString does not cut: a string that does not fit is left out whole, and the text stays
    // the bare template.
    dropped.record->appendString(big);
    EXPECT_EQ(dropped.record->length, 31U);
    EXPECT_EQ(std::string(dropped.record->text), templateText());

    // appendString takes at most 2046 bytes in all: one less than formatted appends.
    LogLine edge;
    LogRecord::create(edge, SEVERITY_ERROR, "");
    // 2016 bytes would bring the length to 2047, one past appendString's limit, so they are
    // dropped; 2015 bytes reach 2046 exactly.
    edge.record->appendString(std::string(2046 - 31 + 1, 'y'));
    EXPECT_EQ(edge.record->length, 31U);
    edge.record->appendString(std::string(2046 - 31, 'y'));
    EXPECT_EQ(edge.record->length, 2046U);
    EXPECT_EQ(edge.record->text[2046], '\0');
}

TEST(LogRecordBuild, MovedLineEmitsOnce)
{
    Logger logger;
    sunk.clear();
    logger.sink = collect;
    logger.clock = fixedTime;
    installLogger(&logger);
    {
        LogLine first;
        LogRecord::create(first, SEVERITY_ERROR, "once");
        // Only the last owner emits when it goes out of scope, so "once" appears a single time.
        LogLine second = std::move(first);
        LogLine third;
        third = std::move(second);
    }
    {
        LogLine replaced;
        LogRecord::create(replaced, SEVERITY_ERROR, "a");
        // Creating a second record on the same line emits the first one before it is replaced,
        // which is why "a" comes before "b".
        LogRecord::create(replaced, SEVERITY_ERROR, "b");  // the first record is not lost
    }
    installLogger(nullptr);
    EXPECT_EQ(sunk, (std::vector<std::string>{"<3>Mar 05 09:07:03 localhost once",
                                              "<3>Mar 05 09:07:03 localhost a",
                                              "<3>Mar 05 09:07:03 localhost b"}));
}

struct LineCase {
    const char* name;
    uint32_t facility;
    int32_t severity;
    const char* message;
    // nullptr means the sink must receive nothing.
    const char* line;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogLines : public InstalledLogger, public testing::WithParamInterface<LineCase> {};

TEST_P(LogLines, SinkReceivesExactLine)
{
    const LineCase& c = GetParam();
    logger.facility = c.facility;
    {
        LogLine line;
        // The line is emitted when it leaves this scope.
        LogRecord::create(line, c.severity, c.message);
    }
    if (c.line == nullptr) {
        EXPECT_TRUE(sunk.empty());
    } else {
        ASSERT_EQ(sunk.size(), 1U);
        EXPECT_EQ(sunk[0], c.line);
    }
}

// The priority is facility × 8 + severity: 1×8+3=11 and 23×8+3=187. For facility 33, 33×8+3=267
// leaves 11 in eight bits. A severity of 0x13 keeps its high bits and gives 19, and 2×8+4=20.
// Format characters pass through as plain text.
const LineCase LINE_CASES[] = {
    {"FacilityOneError", 1, 3, "Read error", "<11>Mar 05 09:07:03 localhost Read error"},
    {"FacilityZeroError", 0, 3, "Read error", "<3>Mar 05 09:07:03 localhost Read error"},
    {"ZeroPriority", 0, 0, "x", "<0>Mar 05 09:07:03 localhost x"},
    {"ThreeDigitPriority", 23, 3, "x", "<187>Mar 05 09:07:03 localhost x"},
    {"FacilityCutToEightBits", 33, 3, "x", "<11>Mar 05 09:07:03 localhost x"},
    {"SeverityHighBitsKept", 0, 0x13, "x", "<19>Mar 05 09:07:03 localhost x"},
    {"EmptyMessage", 2, 4, "", "<20>Mar 05 09:07:03 localhost "},
    {"FormatCharactersAreText", 0, 3, "%s%n%d", "<3>Mar 05 09:07:03 localhost %s%n%d"},
    {"InfoDropped", 1, SEVERITY_INFO, "x", nullptr},
    {"DebugDropped", 1, SEVERITY_DEBUG, "x", nullptr},
    {"NoticeDropped", 1, SEVERITY_NOTICE, "x", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogLines, testing::ValuesIn(LINE_CASES),
                         [](const testing::TestParamInfo<LineCase>& i) { return i.param.name; });

TEST_F(InstalledLogger, TimeStampFields)
{
    struct Case {
        Platform::LocalTime t;
        const char* stamp;
    };
    // Static, so the clock lambda can read it without capturing and still convert to the clock's
    // function type.
    static Platform::LocalTime current;
    logger.clock = [] { return current; };
    const Case cases[] = {
        {{1, 1, 0, 0, 0}, "Jan 01 00:00:00"},
        {{12, 31, 23, 59, 59}, "Dec 31 23:59:59"},
        {{5, 9, 12, 3, 4}, "May 09 12:03:04"},
        {{9, 15, 7, 30, 60}, "Sep 15 07:30:60"},  // leap second
    };
    for (const Case& c : cases) {
        sunk.clear();
        current = c.t;
        {
            LogLine line;
            LogRecord::create(line, SEVERITY_ERROR, "m");
        }
        ASSERT_EQ(sunk.size(), 1U);
        EXPECT_EQ(sunk[0], std::string("<3>") + c.stamp + " localhost m");
    }
}

// With the real clock and a non-English time locale, month names stay English.
TEST_F(InstalledLogger, SystemClockStampIsEnglish)
{
    // With no clock set, the logger reads the system time.
    logger.clock = nullptr;
    // Copied into a string because the next setlocale call may overwrite the text it returns.
    const std::string saved = std::setlocale(LC_TIME, nullptr);
    const bool localised = std::setlocale(LC_TIME, "de_DE.UTF-8") != nullptr ||
                           std::setlocale(LC_TIME, "fr_FR.UTF-8") != nullptr;
    {
        LogLine line;
        LogRecord::create(line, SEVERITY_ERROR, "now");
    }
    // The locale is restored before any assertion can end the test.
    std::setlocale(LC_TIME, saved.c_str());
    ASSERT_EQ(sunk.size(), 1U);
    const std::regex shape("<3>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                           "(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9] localhost now");
    EXPECT_TRUE(std::regex_match(sunk[0], shape)) << sunk[0];
    // The skip comes after the check, so the C-locale result is still asserted.
    if (!localised)
        GTEST_SKIP() << "no German or French locale installed; checked the C locale only";
}

// A UDP listener on [::1] with a port the system picks.
class UdpListener {
public:
    UdpListener()
    {
        // Binding to port 0 lets the system choose the port; getsockname reads it back. On any
        // failure port_ stays 0, which the test asserts against.
        fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin6_port);
    }
    ~UdpListener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }
    // One datagram, or nullopt after 5 s.
    std::optional<std::string> receive()
    {
        pollfd p{fd_, POLLIN, 0};
        // Waits up to 5000 ms for a single readable datagram.
        if (poll(&p, 1, 5000) != 1)
            return std::nullopt;
        char data[4096];
        const ssize_t n = recv(fd_, data, sizeof data, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(data, static_cast<size_t>(n));
    }
    bool nothingPending()
    {
        pollfd p{fd_, POLLIN, 0};
        // A zero timeout only checks for a datagram that is already queued.
        return poll(&p, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST_F(InstalledLogger, DatagramToServerOnLoopback)
{
    UdpListener listener;
    ASSERT_NE(listener.port(), 0);
    ASSERT_TRUE(logger.openSocket());
    logger.facility = 1;
    // The server is given as "address,port".
    ASSERT_TRUE(logger.server.parse("::1," + std::to_string(listener.port())));

    // The space and the UTF-8 bytes must arrive unchanged.
    const std::string path = "/music/a b/\xC3\xA4.flac";
    {
        LogLine line;
        LogRecord::create(line, SEVERITY_ERROR, "Cannot open ").appendText(path.c_str()).appendText(" size ").appendUnsigned(42);
    }
    {
        LogLine line;
        // An info record is neither sent nor sunk, so only two lines appear below.
        LogRecord::create(line, SEVERITY_INFO, "never sent");
    }
    {
        LogLine line;
        // Severity 0 with facility 1 gives priority 8.
        LogRecord::create(line, 0, "");
        // 2015 bytes fill the text to 2046, the most appendString takes.
        line.record->appendString(std::string(2046 - 31, 'z'));
    }

    const auto first = listener.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "<11>Mar 05 09:07:03 localhost Cannot open " + path + " size 42");
    const auto second = listener.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "<8>Mar 05 09:07:03 localhost " + std::string(2046 - 31, 'z'));
    // The record text is 2046 characters with the five-character "<000>"; "<8>" is two characters
    // shorter.
    EXPECT_EQ(second->size(), 2046U - 2);  // no NUL, no newline; one-digit priority starts at offset 2
    EXPECT_TRUE(listener.nothingPending());
    ASSERT_EQ(sunk.size(), 2U);
    // The sink gets the same line that went out as the datagram.
    EXPECT_EQ(sunk[0], *first);
    EXPECT_EQ(sunk[1], *second);
}

}  // namespace
