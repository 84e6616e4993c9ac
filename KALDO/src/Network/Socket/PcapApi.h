// The state of an open raw Ethernet sender (a Socket of KIND_PCAP): the
// adapter opened through the packet library and the library's entry points.
// The discovery sends its raw frames through them itself:
//
//   api.pcap_sendpacket(api.adapter, frame, size)   // 0 on success
#pragma once

#include "Network/Socket/EthernetBuffer.h"
#include "Platform/PacketLibrary.h"

#include <cstdint>

namespace KALDO {

struct PcapApi {
    // The open adapter; null until pcap_open_live succeeds.
    Pcap::Handle* adapter = nullptr;

    // Looked up by these names, in this order; all nine must be found.
    Pcap::FindAllDevs pcap_findalldevs = nullptr;
    Pcap::OpenLive pcap_open_live = nullptr;
    Pcap::Close pcap_close = nullptr;
    Pcap::SendqueueAlloc pcap_sendqueue_alloc = nullptr;
    Pcap::SendqueueDestroy pcap_sendqueue_destroy = nullptr;
    Pcap::SendPacket pcap_sendpacket = nullptr;
    Pcap::SendqueueQueue pcap_sendqueue_queue = nullptr;
    Pcap::SendqueueTransmit pcap_sendqueue_transmit = nullptr;
    Pcap::GetErr pcap_geterr = nullptr;

    // Releases the device list once the adapter is chosen; may be missing.
    Pcap::FreeAllDevs pcap_freealldevs = nullptr;

    // 1 while failures are written to the log.
    uint8_t logErrors = 1;
};

// Looks the entry points up in the loaded library, the nine in their order
// and then pcap_freealldevs; false when any of the nine is missing.
bool lookUpPcapEntries(PcapApi& api);

// A fresh state (no adapter, logErrors 1) and its deleter, which closes the
// adapter when it is open. Socket::pcap holds it.
PcapApi* newPcapApi();
void deletePcapApi(PcapApi* api);

// The packets' bytes (data + offset, length long) as whole Ethernet frames:
// one by pcap_sendpacket, more through one send queue. Destinations are
// not used.
bool sendPcapFrames(PcapApi& api, const BufferList& list);

}  // namespace KALDO
