// BufferedSocket: receives completed by the pending bytes.
#include "Network/Socket/BufferedSocket.h"

namespace KALDO {

bool BufferedSocket::receive(Buffer& out)
{
    if (!Socket::receive(out))
        return false;
    if (pending.size() != 0) {
        // The content only: spare bytes of pending's storage are not data.
        const uint8_t* first = pending.data();
        out.insert(out.begin(), first, first + pending.size());
        pending.clear();
    }
    return true;
}

}  // namespace KALDO
