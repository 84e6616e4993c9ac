// Opening an audio file: type detection by magic, the container headers, the
// widening decision and the title and track rules that close every open.
#include "WAV.h"

#include <cmath>
#include <cstring>
#include <system_error>

#include "AudioLog.h"
#include "BoundedReader.h"
#include "Id3Reader.h"

using KALDO::StreamFormat;

namespace {

// The AIFF sample rate: an 80-bit extended number, sign ignored. A value that
// is not finite or does not fit 32 bits is no rate at all.
uint64_t aiffRate(uint16_t exponentWord, uint64_t mantissa) {
    const int e = exponentWord & 0x7FFF;
    if (e == 0x7FFF || e < 16383)
        return 0;
    const double rate = std::ldexp(static_cast<double>(mantissa), e - 16383 - 63);
    if (!std::isfinite(rate) || rate >= 4294967296.0)
        return 0;
    return static_cast<uint64_t>(rate);
}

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
    char magic[4] = {};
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

    if (BoundedReader::sameId(magic, "RIFF"))
        return openRiff(in);
    if (BoundedReader::sameId(magic, "DSD "))
        return openDsf(in);
    if (BoundedReader::sameId(magic, "FRM8"))
        return openDff(in, start);
    if (BoundedReader::sameId(magic, "fLaC"))
        return openFlac();
    if (BoundedReader::sameId(magic, "FORM"))
        return openAiff(in);

    char box[4] = {};
    if (!in.failed() && in.read(box, 4) && BoundedReader::sameId(box, "ftyp")) {
        // The magic was the size of the "ftyp" box.
        const auto ftypSize = static_cast<uint32_t>(
            BoundedReader::decode(reinterpret_cast<const uint8_t*>(magic), 4, true));
        mp4BoxWalk(in, ftypSize);
        return true;
    }
    logError("Not a RIFF format ", path.string());
    return false;
}

bool WAV::openRiff(BoundedReader& in) {
    type = FILE_WAV;
    in.u32le();  // RIFF size, not used
    char header[8] = {};
    if (!in.read(header, 8)) {
        logError("Read error");
        return false;
    }
    if (std::memcmp(header, "WAVEfmt ", 8) != 0) {
        logError("Not a WAVEfmt format");
        return false;
    }
    // A size cut short reads as 0 and is refused as too short.
    const uint32_t fmtSize = in.u32le();
    if (fmtSize < 16) {
        logError("Length of WAVEfmt must be 16\n");
        return false;
    }
    BoundedReader fmt = in.sub(fmtSize);
    const uint16_t tag = fmt.u16le();
    const uint16_t channels = fmt.u16le();
    const uint32_t rate = fmt.u32le();
    fmt.u32le();  // bytes per second
    const uint16_t blockAlign = fmt.u16le();
    fmt.u16le();  // bits per sample
    if (fmt.failed())
        return false;

    // Integer PCM, float, or the extensible form whose SubFormat says which;
    // A-law, mu-law and the compressed codecs are not raw samples.
    bool isFloat = tag == 3;
    if (tag == 0xFFFE) {
        uint8_t ext[24] = {};
        if (fmtSize < 40 || !fmt.read(ext, sizeof ext) || ext[9] != 0 ||
            (ext[8] != 1 && ext[8] != 3)) {
            logError("Not a WAVEfmt format");
            return false;
        }
        isFloat = ext[8] == 3;
    } else if (tag != 1 && tag != 3) {
        logError("Not a WAVEfmt format");
        return false;
    }

    format.setChannels(channels);
    const unsigned width = channels != 0 ? blockAlign / channels : 0;
    if (isFloat) {
        // Only 32-bit floats are deliverable; a float of another width is
        // never to be sent as integer samples.
        if (width == 4)
            format.merge(KALDO::SAMPLE_FLOAT32);
    } else if (width == 1) {
        format.merge(KALDO::SAMPLE_PCM8);
    } else if (width == 2) {
        format.merge(KALDO::SAMPLE_PCM16);
    } else if (width == 3) {
        format.merge(KALDO::SAMPLE_PCM24);
    } else if (width == 4) {
        format.merge(KALDO::SAMPLE_PCM32);
    }
    format.setSampleRate(rate);
    outFormat = format;
    widenDecision();

    in.skipTo(fmt.end());
    if (fmtSize & 1)
        in.skip(1);  // pad byte of an odd chunk
    chunkLeft = 0;
    dsfBlock = 0;
    dsfChannels = 0;
    blockLeft = 0;
    blockFill = 0;
    blockNext = 0;
    blockAt = 0;
    dsfDataLeft = 0;
    if (!checkFormat(false))
        return false;
    riffTagWalk(in.position());
    return closingSteps();
}

bool WAV::openDsf(BoundedReader& in) {
    type = FILE_DSF;
    pcm2ch32b = false;
    const uint64_t headerSize = in.u64le();
    if (headerSize != 28) {
        logError("chsize must be 28\n");
        return false;
    }
    in.u64le();  // total file size
    in.u64le();  // metadata offset: the tag walk finds the tag by itself
    char id[4] = {};
    if (!in.read(id, 4)) {
        logError("Read error");
        return false;
    }
    if (!BoundedReader::sameId(id, "fmt ")) {
        logError("Not a WAVEfmt format");
        return false;
    }
    const uint64_t fmtSize = in.u64le();
    if (fmtSize != 52) {
        logError("cfsize must be 52\n");
        return false;
    }
    in.u32le();  // format version
    in.u32le();  // format id
    in.u32le();  // channel type
    const uint32_t channels = in.u32le();
    const uint32_t rate = in.u32le();
    const uint32_t bits = in.u32le();
    const uint64_t samples = in.u64le();
    const uint32_t block = in.u32le();
    in.u32le();  // reserved
    if (in.failed())
        return false;
    if (bits != 1)
        logError("bit must be 1\n");

    if (channels <= INT32_MAX)
        format.setChannels(static_cast<int>(channels));
    format.merge(KALDO::FORMAT_DSD_WORD32);
    format.setSampleRate(rate);
    // setChannels has refused every count the packer cannot take. A block
    // group larger than the whole file cannot hold audio, and sizing the
    // buffer for it would allocate what the file never backs.
    if (block == 0 || block > kMaxDsfBlock || uint64_t{block} * channels > fileSize) {
        logError("Unsupported format");
        return false;
    }
    if (!checkFormat(true))
        return false;

    chunkLeft = 0;
    dsfBitsLeft = samples;
    dsfBlock = static_cast<int32_t>(block);
    dsfChannels = static_cast<int32_t>(channels);
    blockBuf.resize(uint64_t{block} * channels);
    blockLeft = 0;
    blockFill = 0;
    blockNext = 0;
    blockAt = 0;
    dsfDataLeft = 0;
    if (!dsfTagWalk(in.position()))
        return false;
    return closingSteps();
}

bool WAV::openDff(BoundedReader& in, uint64_t formStart) {
    pcm2ch32b = false;
    const uint64_t size = in.u64be();
    char typeBytes[4] = {};
    in.read(typeBytes, 4);
    if (in.failed()) {
        logError("Read error");
        return false;
    }
    if (size < 4) {
        logError("FRM8 size must be 4 or more");
        return false;
    }
    formLeft = size - 4;
    std::memcpy(&formType, typeBytes, 4);

    const uint64_t keptFormLeft = formLeft;
    const uint32_t keptFormType = formType;
    const uint64_t keptChunkLeft = chunkLeft64;
    const uint64_t keptDsdLeft = dsdLeft;

    // The walk goes on through the stream from just behind the form header.
    bool done = false;
    while (!done) {
        if (!scanDFF(dffSkipCallback(*this, done)))
            return false;
    }
    format.merge(KALDO::FORMAT_DSD_WORD32);
    type = FILE_DFF;
    if (!checkFormat(true))
        return false;

    // Behind a leading tag the form starts later than byte 0 of the file.
    restoreStream(formStart + 16);
    formLeft = keptFormLeft;
    formType = keptFormType;
    chunkLeft64 = keptChunkLeft;
    dsdLeft = keptDsdLeft;
    return closingSteps();
}

bool WAV::openFlac() {
    // libFLAC opens the file itself and skips a leading ID3v2 tag on its own.
    stream.close();
    flac.format = StreamFormat{};
    flac.title.clear();
    flac.track = 0;
    if (!decodeFlac(flac, path, false))
        return false;
    format = flac.format;
    title = flac.title;
    track = flac.track;
    type = FILE_FLAC;
    outFormat = format;
    widenDecision();
    if (!checkFormat(false))
        return false;
    return closingSteps();
}

bool WAV::openAiff(BoundedReader& in) {
    type = FILE_AIFF;
    in.u32be();  // FORM size, not used: the chunks are walked to the end of the file
    char formTypeBytes[4] = {};
    if (!in.read(formTypeBytes, 4))
        logError("Read error");  // and refused below: no form type
    if (!BoundedReader::sameId(formTypeBytes, "AIFF")) {
        logError("aiff CckID error");
        return false;
    }
    // COMM may stand behind other chunks (sox writes COMT first, ffmpeg NAME).
    const uint64_t firstChunk = in.position();
    bool found = false;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint64_t rate = 0;
    while (!found) {
        char id[4] = {};
        if (!in.id(id))
            break;
        const uint32_t size = in.u32be();
        if (in.failed())
            break;
        BoundedReader chunk = in.sub(size);
        if (BoundedReader::sameId(id, "COMM")) {
            if (size < 18)
                break;
            channels = chunk.u16be();
            chunk.u32be();  // sample frames
            bits = chunk.u16be();
            const uint16_t exponent = chunk.u16be();
            const uint64_t mantissa = chunk.u64be();
            if (chunk.failed())
                return false;
            rate = aiffRate(exponent, mantissa);
            found = true;
        }
        in.skipTo(chunk.end());
        if (size & 1)
            in.skip(1);
    }
    if (!found) {
        logError("aiff CckID error");
        return false;
    }

    format.setChannels(channels);
    if (bits == 8)
        format.merge(KALDO::SAMPLE_PCM8);
    else if (bits == 16)
        format.merge(KALDO::SAMPLE_PCM16);
    else if (bits == 24)
        format.merge(KALDO::SAMPLE_PCM24);
    else if (bits == 32)
        format.merge(KALDO::SAMPLE_PCM32);
    format.setSampleRate(rate);
    outFormat = format;
    widenDecision();
    if (!checkFormat(false))
        return false;
    // The tags and then the audio reader walk all chunks from the first one,
    // so an SSND in front of COMM is found as well.
    if (!aiffTagWalk(firstChunk))
        return false;
    chunkLeft = 0;
    blockLeft = 0;
    return closingSteps();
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
    uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | b[bigEndian ? i : size - 1 - i];
    return v;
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
