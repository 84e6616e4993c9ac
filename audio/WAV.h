// The reader of one audio file: type detection, headers and tags at open, and
// the per-format state the block readers (PCM, DSD, FLAC) work on. Each
// container has a file of its own holding its opening, its tag walk and its
// block reader (WAVRiff, WAVAiff, WAVDsf, WAVDff, WAVFlac, WAVMp4); WAV.cpp
// picks the container by its magic, WAVPcm.cpp holds the block step the PCM
// containers share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <string>

#include "Buffer.h"
#include "FlacDecodeResult.h"
#include "StreamFormat.h"

class BoundedReader;

enum FILE_TYPE : int32_t {
    FILE_NONE = 0,
    FILE_WAV = 1,
    FILE_DSF = 2,
    FILE_DFF = 3,
    FILE_FLAC = 4,
    FILE_AIFF = 5,
};

// Called by the DSDIFF walker with the stream at the next sound byte and the
// count of sound bytes left; it consumes from the front and lowers the count by
// what it consumed. A count of 0 means the form has ended.
using DffCallback = std::function<bool(std::istream&, uint64_t&)>;

class WAV {
public:
    struct ReadRese;  // the DSD bit packer (ReadRese.h)

    WAV() = default;
    ~WAV() = default;
    WAV(const WAV&) = delete;
    WAV& operator=(const WAV&) = delete;

    // Opens and parses the file; never throws. False: the file cannot be used
    // and nothing may be read from this reader.
    bool open(const std::filesystem::path& file, bool pcm2ch32b);

    // Block readers (one block per call, `out` always replaced).
    bool readWAV(KALDO::Buffer& out, uint64_t bytes);
    bool readAIFF(KALDO::Buffer& out, uint64_t bytes);
    bool readDSF(KALDO::Buffer& out, uint64_t bytes, ReadRese& packer);
    bool readDFF(KALDO::Buffer& out, uint64_t bytes, ReadRese& packer);
    bool readFLAC(KALDO::Buffer& out, uint64_t bytes);
    void widenPcm2ch32b(KALDO::Buffer& block, bool unsignedBytes);

    // DSDIFF chunk walker: walks on from where the last call stopped until it
    // has handed sound data to the callback or reached the end of the form.
    // The walks of the open take the title and track of the "ID3 " chunks;
    // the reading walk passes over the same chunks again with `takeTags`
    // false, so what is sent is what the open found, also when a file's
    // reading stops before the chunks behind its sound data.
    bool scanDFF(DffCallback callback, bool takeTags = true);
    bool runDffCallback(DffCallback& callback);

    // Byte readers on `stream` at its position. A read that fails logs
    // "Read error" (once, when the stream was still good) and gives 0.
    uint8_t readU8();
    uint16_t readU16LE();
    uint16_t readU16BE();
    uint32_t readU32LE();
    uint32_t readU32BE();
    uint64_t readU64LE();
    uint64_t readU64BE();
    // Forward-only skip on `stream` by the one skip every walk uses
    // (BoundedReader::skipStream): n beyond the end of the file goes to the
    // end and fails the stream.
    bool skip(uint64_t n);

    // Fields, in the order of the data model.
    std::ifstream stream;
    KALDO::StreamFormat format{};
    KALDO::StreamFormat outFormat{};
    uint32_t chunkLeft = 0;
    uint64_t dsfDataLeft = 0;
    int32_t type = FILE_NONE;
    bool atEnd = false;
    int32_t dsfBlock = 0;
    uint64_t dsfBitsLeft = 0;
    int32_t dsfChannels = 0;
    KALDO::Buffer blockBuf;
    uint64_t blockLeft = 0;
    // DSF audio is read ahead in whole block groups, many per read: the bytes
    // loaded into blockBuf, where the next group starts and where the group
    // being packed starts.
    uint64_t blockFill = 0;
    uint64_t blockNext = 0;
    uint64_t blockAt = 0;
    std::string title;
    int32_t track = 0;
    bool pcm2ch32b = false;
    uint64_t formLeft = 0;
    uint32_t formType = 0;
    uint64_t chunkLeft64 = 0;
    uint64_t dsdLeft = 0;
    uint64_t flacPos = 0;
    FlacDecodeResult flac;
    bool flacPending = true;
    std::filesystem::path path;
    // Size of the open file: the bound of every skip and tag read.
    uint64_t fileSize = 0;
    // Pad byte still to pass over behind the current RIFF or AIFF audio chunk.
    uint8_t chunkPad = 0;
    // The current RIFF or AIFF audio chunk declares kSizePast4GiB: the file
    // ends with it.
    bool lastChunk = false;
    // Storage a widened block is built in: it changes places with the block,
    // so a second of audio is neither allocated nor zeroed for every block.
    KALDO::Buffer widenSpare;

    // Largest DSF block per channel that is accepted.
    static constexpr uint64_t kMaxDsfBlock = 1024 * 1024;
    // Bytes of DSF audio read at once (at least one block group).
    static constexpr uint64_t kDsfReadAhead = 1024 * 1024;
    // The size a recorder leaves on a RIFF "data" or AIFF "SSND" chunk once
    // the recording went past 4 GiB. The audio goes on behind it to the end
    // of the file, so nothing there is a chunk header: the tag walk and the
    // reader stop at such a chunk.
    static constexpr uint32_t kSizePast4GiB = 0xFFFFFFFF;

private:
    // How a PCM container lays out its audio: the step that walks to its
    // next audio chunk (false at the end of the file; it sets chunkLeft and
    // chunkPad), the byte order of its samples and whether its 8-bit samples
    // are unsigned.
    struct PcmLayout {
        bool (*nextChunk)(WAV& wav, BoundedReader& walk);
        bool bigEndian;
        bool unsignedBytes;
    };

    // Shared by the containers (WAV.cpp).
    uint64_t readNumber(int size, bool bigEndian);
    uint64_t streamPos();
    void restoreStream(uint64_t position);
    // A reader over the file from `from` to its end.
    BoundedReader rest(uint64_t from);
    bool openFile();
    void widenDecision();
    bool checkFormat(bool dsd);
    bool closingSteps();

    // The PCM block step (WAVPcm.cpp): the request in stored bytes, then the
    // whole frames of the current audio chunk, widened where asked.
    uint64_t storedBytes(uint64_t bytes) const;
    bool readPcm(KALDO::Buffer& out, uint64_t bytes, const PcmLayout& layout);

    // One opener per container, each in its container's file, chosen by the
    // magic table of WAV.cpp; `in` stands at the container's first byte.
    bool openRiff(BoundedReader& in);
    bool openAiff(BoundedReader& in);
    bool openDsf(BoundedReader& in);
    bool openDff(BoundedReader& in);
    bool openFlac(BoundedReader& in);
    bool openMp4(BoundedReader& in);
    int64_t scanMP4(BoundedReader& box, int depth);
};

// The callback `WAV::open` hands the DSDIFF walker: it seeks over the sound
// data and sets `done` at the end of the form.
DffCallback dffSkipCallback(WAV& wav, bool& done);
