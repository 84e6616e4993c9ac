// Placeholder until the interface listing is built.
#include "Network/LocalAddresses.h"

namespace KALDO {

bool getMyLocalAddresV6(AdapterMap& out, bool)
{
    out.clear();
    return false;
}

}  // namespace KALDO
