// Logger socket ownership.
#include "Network/Logger.h"

#include "Platform/LogSocket.h"

namespace KALDO {

Logger::~Logger()
{
    closeSocket();
}

bool Logger::openSocket()
{
    closeSocket();
    socket = Platform::openLogSocket();
    return socket != Platform::INVALID_LOG_SOCKET;
}

void Logger::closeSocket()
{
    Platform::closeLogSocket(socket);
    socket = Platform::INVALID_LOG_SOCKET;
}

}  // namespace KALDO
