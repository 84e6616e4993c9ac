// One discovered sink as the dialog lists it in its host list.
#pragma once

#include "Network/Endpoint.h"

#include <cstdint>
#include <string>

struct TargetRecord {
    KALDO::Endpoint endpoint{};   // host address and scope with the sink's TCP port
    uint16_t sinkNumber = 0;      // the sink's number within its host
    std::string name;             // host name, or host name ":" sink name
    bool duplicateName = false;   // another listed record shows the same name
};
