// The process-wide receiver of log records: a datagram socket with the log
// server's endpoint, and a local sink. The program installs none; tests do.
#pragma once

#include "Network/Endpoint.h"
#include "Network/Socket/Socket.h"
#include "Platform/LocalTime.h"

#include <cstdint>

namespace KALDO {

class Logger {
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Opens the datagram socket lines are sent on, dual stack so a server
    // held as ::ffff:a.b.c.d is reached too; without it lines reach only the
    // sink.
    bool openSocket();

    Socket socket;
    uint32_t facility = 0;
    void (*sink)(const char* line) = nullptr;
    Endpoint server;
    // Where the time stamp comes from; null = the system's local time.
    Platform::LocalTime (*clock)() = nullptr;
};

}  // namespace KALDO
