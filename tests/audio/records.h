// A logger for a test's length (or a digest's) that keeps the message of
// every record, the text behind the time stamp and host name.
#pragma once

#include <string>
#include <vector>

#include "Network/Log.h"

namespace opentest {

class Records {
public:
    Records() {
        lines().clear();
        logger.sink = &Records::sink;
        KALDO::installLogger(&logger);
    }
    ~Records() { KALDO::installLogger(nullptr); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    const std::vector<std::string>& all() const { return lines(); }
    void clear() { lines().clear(); }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> kept;
        return kept;
    }
    static void sink(const char* line) {
        std::string text(line);
        const std::string host = " localhost ";
        const size_t at = text.find(host);
        lines().push_back(at == std::string::npos ? text : text.substr(at + host.size()));
    }

    KALDO::Logger logger;
};

}  // namespace opentest
