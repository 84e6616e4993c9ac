// Opening an audio file: the reset, a leading ID3v2 tag, the choice of the
// container by its magic, the widening decision and the title and track rules
// that close every open; and the byte readers the containers share.
#include "WAV.h"

#include <cstring>
#include <system_error>

#include "AudioLog.h"
#include "BoundedReader.h"
#include "Id3Reader.h"

using KALDO::StreamFormat;

namespace {

// Track digits at the head of a text of at least 2 bytes.
int32_t leadingDigits(const std::string& text) {
    if (text.size() < 2 || text[0] < '0' || text[0] > '9')
        return 0;
    const int32_t first = text[0] - '0';
    if (text[1] < '0' || text[1] > '9')
        return first;
    return 10 * first + (text[1] - '0');
}

}  // namespace

bool WAV::open(const std::filesystem::path& file, bool widen) {
    if (stream.is_open())
        stream.close();
    stream.clear();
    title.clear();
    blockBuf.clear();
    flac.releasePcm();
    KALDO::Buffer().swap(widenSpare);
    pcm2ch32b = widen;
    track = 0;
    atEnd = false;
    format = StreamFormat{};
    try {
        path = file;
        return openFile();
    } catch (...) {
        // Bad content never throws; only a failed allocation can get here.
        return false;
    }
}

bool WAV::openFile() {
    std::error_code ec;
    // Anything but a regular file (a folder, a FIFO, a device) would block or
    // fail at the first read.
    if (!std::filesystem::is_regular_file(path, ec)) {
        logError("file open error");
        return false;
    }
    stream.open(path, std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
        logError("file open error");
        return false;
    }
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(0);
    if (end < 0 || stream.fail()) {
        logError("file open error");
        return false;
    }
    fileSize = static_cast<uint64_t>(end);

    BoundedReader in = rest(0);
    char magic[8] = {};
    if (!in.read(magic, 4)) {
        logError("Read error");
        return false;
    }
    uint64_t start = 0;
    if (std::memcmp(magic, "ID3", 3) == 0) {
        if (!Id3Reader::leading(in, static_cast<uint8_t>(magic[3]), title, track))
            return false;
        start = in.position();
        // A stale byte of the tag magic must not complete a short read.
        if (!in.read(magic, 4))
            std::memset(magic, 0, 4);
    }

    // The containers by their magic, in the order they are tried. MP4 has
    // none of its own: its first box names its type, "ftyp", at bytes 4-7.
    struct Container {
        const char* magic;
        int at;
        bool (WAV::*open)(BoundedReader& in);
    };
    static constexpr Container kContainers[] = {
        {"RIFF", 0, &WAV::openRiff}, {"DSD ", 0, &WAV::openDsf},  {"FRM8", 0, &WAV::openDff},
        {"fLaC", 0, &WAV::openFlac}, {"FORM", 0, &WAV::openAiff}, {"ftyp", 4, &WAV::openMp4},
    };
    bool secondWord = false;
    for (const Container& c : kContainers) {
        if (c.at == 4 && !secondWord) {
            secondWord = !in.failed() && in.read(magic + 4, 4);
            if (!secondWord)
                break;
        }
        if (BoundedReader::sameId(magic + c.at, c.magic)) {
            // Each container reads its header from its own first byte.
            restoreStream(start);
            BoundedReader container = rest(start);
            return (this->*c.open)(container);
        }
    }
    logError("Not a RIFF format ", path.string());
    return false;
}

void WAV::widenDecision() {
    if (!pcm2ch32b)
        return;
    pcm2ch32b = false;
    if (outFormat.isPCM() && outFormat.isIntegerPCM() && outFormat.bitsPerSample() < 32 &&
        outFormat.channels() <= 2) {
        outFormat.merge(KALDO::SAMPLE_PCM32);
        outFormat.setChannels(2);
        pcm2ch32b = true;
    }
}

bool WAV::checkFormat(bool dsd) {
    // A word without channel code, rate or sample type would make the host
    // read the audio as something it is not.
    const bool channelsSet = format.channelCode() != 0;
    const bool sampleSet = dsd ? format.isDSD() : format.isPCM();
    if (channelsSet && format.sampleRate() != 0 && sampleSet)
        return true;
    logError("Unsupported format");
    return false;
}

bool WAV::closingSteps() {
    const std::string stem = path.stem().string();
    if (track == 0)
        track = leadingDigits(title);
    if (track == 0)
        track = leadingDigits(stem);
    if (title.empty())
        title = stem;
    return true;
}

BoundedReader WAV::rest(uint64_t from) {
    return BoundedReader(stream, from, from <= fileSize ? fileSize - from : 0, fileSize);
}

void WAV::restoreStream(uint64_t position) {
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(position));
}

uint64_t WAV::streamPos() {
    if (stream.fail())
        return fileSize;
    const std::streamoff p = stream.tellg();
    return p < 0 ? fileSize : static_cast<uint64_t>(p);
}

uint64_t WAV::readNumber(int size, bool bigEndian) {
    uint8_t b[8] = {};
    const bool wasGood = !stream.fail();
    stream.read(reinterpret_cast<char*>(b), size);
    if (stream.fail() || stream.gcount() != size) {
        if (wasGood)
            logError("Read error");
        return 0;
    }
    return BoundedReader::decode(b, size, bigEndian);
}

uint8_t WAV::readU8() {
    return static_cast<uint8_t>(readNumber(1, false));
}
uint16_t WAV::readU16LE() {
    return static_cast<uint16_t>(readNumber(2, false));
}
uint16_t WAV::readU16BE() {
    return static_cast<uint16_t>(readNumber(2, true));
}
uint32_t WAV::readU32LE() {
    return static_cast<uint32_t>(readNumber(4, false));
}
uint32_t WAV::readU32BE() {
    return static_cast<uint32_t>(readNumber(4, true));
}
uint64_t WAV::readU64LE() {
    return readNumber(8, false);
}
uint64_t WAV::readU64BE() {
    return readNumber(8, true);
}

bool WAV::skip(uint64_t n) {
    if (stream.fail())
        return false;
    return BoundedReader::skipStream(stream, streamPos(), n, fileSize);
}
