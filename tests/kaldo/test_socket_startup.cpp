// The socket layer's start-up failures (the Err line on standard output)
// and the datagram retry, both through the platform's replaceable calls.
#include "Network/Err.h"
#include "Network/Socket/Socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback_peer.h"

using namespace KALDO;

namespace {

// Restores the platform calls and the started flag after each test.
class PlatformCallsTest : public testing::Test {
protected:
    // Copies the whole platform call table and the started flag before each test, so a test may
    // swap any call or clear the flag without the change reaching the next test.
    void SetUp() override
    {
        saved_ = Platform::socketCalls();
        savedStarted_ = socketsStarted.load();
    }
    // Writes both copies back; gtest runs TearDown even when the test body stopped on a fatal
    // assertion, so the restore happens either way.
    void TearDown() override
    {
        Platform::socketCalls() = saved_;
        socketsStarted.store(savedStarted_);
    }

private:
    Platform::SocketCalls saved_{};
    bool savedStarted_ = false;
};

// File-level state shared by the two replacement calls below. Each test resets the counters and
// picks the results before it installs the replacements, because nothing else resets them between
// tests.
int startUps = 0;
int registrations = 0;
bool startUpResult = true;
bool registrationResult = true;

// Replaces the platform start-up call: it counts each call and answers with whatever the test put
// in startUpResult. countedRegistration does the same for the clean-up registration.
bool countedStartUp()
{
    ++startUps;
    return startUpResult;
}
bool countedRegistration()
{
    ++registrations;
    return registrationResult;
}

// One failure row: which of the two platform calls works, and the source line number that the
// thrown Err must carry and print.
struct StartupCase {
    const char* name;
    bool startUpWorks;
    bool registrationWorks;
    int32_t line;
};

class SocketStartup : public PlatformCallsTest, public testing::WithParamInterface<StartupCase> {};

// The started flag is cleared first, so the constructor goes through start-up again. In the row
// "BothFailRegistrationWins" both calls fail and the expected line is 87, the registration's line,
// so that failure is the one reported.
TEST_P(SocketStartup, FailurePrintsTheAssertionLineAndThrows)
{
    const StartupCase& c = GetParam();
    socketsStarted.store(false);
    startUps = registrations = 0;
    startUpResult = c.startUpWorks;
    registrationResult = c.registrationWorks;
    Platform::socketCalls().startUp = countedStartUp;
    Platform::socketCalls().registerCleanUp = countedRegistration;

    // Stdout is captured before the construction because Err prints its line as it is built, not
    // when it is caught.
    testing::internal::CaptureStdout();
    bool thrown = false;
    try {
        Socket s;
    } catch (const Err& e) {
        thrown = true;
        EXPECT_STREQ(e.file, "KALDO\\src\\Network\\Socket");
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.data, 0);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(out, "\nKALDO ASSERT[KALDO\\src\\Network\\Socket]Line:" + std::to_string(c.line) +
                       "[code:0 Data:0]\n");
    // The flag stays false after a failure. That is what makes the next construction run start-up
    // and registration again, which takes both counters from 1 to 2.
    EXPECT_FALSE(socketsStarted.load());
    // The clean-up is registered whatever the start-up gave.
    EXPECT_EQ(startUps, 1);
    EXPECT_EQ(registrations, 1);

    // The next construction tries again, and once it works nothing more is
    // started or registered.
    startUpResult = registrationResult = true;
    // One capture covers both constructions below, so an empty string shows that neither of them
    // printed anything.
    testing::internal::CaptureStdout();
    {
        Socket retried;
        EXPECT_EQ(retried.blocking, 1);
    }
    // `later` is built after start-up has worked, and the counters stay at 2: with the flag set,
    // construction calls neither platform call again.
    Socket later;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(socketsStarted.load());
    EXPECT_EQ(startUps, 2);
    EXPECT_EQ(registrations, 2);
}

// The lambda names each instance after its row, for example SocketStartup/Failures.StartUpFails.
INSTANTIATE_TEST_SUITE_P(
    Failures, SocketStartup,
    testing::Values(StartupCase{"RegistrationFails", true, false, 87},
                    StartupCase{"StartUpFails", false, true, 90},
                    StartupCase{"BothFailRegistrationWins", false, false, 87}),
    [](const testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

// An Err built directly from a line and a data value prints the same one-line format; code is 0
// and data appears signed.
TEST(ErrLine, PrintsFieldsOnALineOfItsOwn)
{
    testing::internal::CaptureStdout();
    const Err e(1234, -5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nKALDO ASSERT[KALDO\\src\\Network\\Socket]Line:1234[code:0 Data:-5]\n");
    EXPECT_EQ(e.data, -5);
}

// ---- datagram retry ----

constexpr int32_t TAKEN = 0;
constexpr int32_t PARTIAL = -1;  // taken, but fewer bytes than given

std::vector<int32_t> script;  // one answer per try; the last one repeats
size_t tries = 0;

// Plays the script. The try count picks the answer, clamped to the last entry, so a one-entry
// script repeats forever. TAKEN reports every byte sent. PARTIAL returns 0, as a success would,
// but reports half: 5 of a 10-byte datagram. Any other answer is returned as the error, with 0
// bytes sent.
int32_t scriptedSend(int, const uint8_t*, uint32_t size, const SocketAddress6&, uint64_t& sent)
{
    const int32_t answer = script[std::min(tries, script.size() - 1)];
    ++tries;
    sent = answer == TAKEN ? size : answer == PARTIAL ? size / 2 : 0;
    return answer == PARTIAL ? 0 : answer;
}

// One row: the scripted answers, the expected sendTo result, lastError afterwards, and whether
// exactly one try must have happened.
struct RetryCase {
    const char* name;
    std::vector<int32_t> answers;
    bool result;
    int32_t lastError;
    bool oneTryOnly;
};

class SocketSendToRetry : public PlatformCallsTest, public testing::WithParamInterface<RetryCase> {};

// A row that ends in success must have used every scripted answer. In "WouldBlockThenTaken" that
// means at least 3 tries, and lastError still holds WSAEWOULDBLOCK after the success. A row that
// gives up needs at least 2 tries, proving it retried before failing. A row marked oneTryOnly ends
// on its first answer.
TEST_P(SocketSendToRetry, RetriesOnlyMissingRoomAndOnlyForABoundedTime)
{
    const RetryCase& c = GetParam();
    Socket s;
    ASSERT_TRUE(s.open(KIND_UDP_V6));
    script = c.answers;
    tries = 0;
    Platform::socketCalls().sendDatagram = scriptedSend;
    const SocketAddress6 to = toSocketAddress(loopback::endpoint("::1", 9), 0);
    const std::string datagram = "0123456789";
    EXPECT_EQ(s.sendTo({reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()}, &to),
              c.result);
    EXPECT_EQ(s.lastError, c.lastError);
    if (c.oneTryOnly)
        EXPECT_EQ(tries, 1u);
    else
        EXPECT_GE(tries, c.result ? c.answers.size() : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SocketSendToRetry,
    testing::Values(
        RetryCase{"TakenAtOnce", {TAKEN}, true, 0, true},
        RetryCase{"WouldBlockThenTaken", {WSAEWOULDBLOCK, WSAEWOULDBLOCK, TAKEN}, true, WSAEWOULDBLOCK, false},
        RetryCase{"NoBuffersThenTaken", {WSAENOBUFS, TAKEN}, true, WSAENOBUFS, false},
        RetryCase{"PartialIsSentAgainWhole", {PARTIAL, TAKEN}, true, 0, false},
        RetryCase{"OtherErrorEndsAtOnce", {WSAECONNREFUSED, TAKEN}, false, WSAECONNREFUSED, true},
        RetryCase{"WouldBlockForeverGivesUp", {WSAEWOULDBLOCK}, false, WSAEWOULDBLOCK, false},
        RetryCase{"NoBuffersForeverGivesUp", {WSAENOBUFS}, false, WSAENOBUFS, false}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// The socket is made non-blocking by hand and its blocking field is set to match. A retry after a
// would-block then leaves both the field and the descriptor's O_NONBLOCK flag as they were.
TEST_F(PlatformCallsTest, RetryLeavesANonBlockingSocketNonBlocking)
{
    Socket s;
    ASSERT_TRUE(s.open(KIND_UDP_V6));
    const int fd = s.handle();
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    s.blocking = 0;
    script = {WSAEWOULDBLOCK, TAKEN};
    tries = 0;
    Platform::socketCalls().sendDatagram = scriptedSend;
    const SocketAddress6 to = toSocketAddress(loopback::endpoint("::1", 9), 0);
    const uint8_t byte = 1;
    EXPECT_TRUE(s.sendTo({&byte, 1}, &to));
    EXPECT_EQ(s.blocking, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
