// Logger socket set-up.
#include "Network/Logger.h"

namespace KALDO {

bool Logger::openSocket()
{
    return socket.open(KIND_UDP_DUAL);
}

}  // namespace KALDO
