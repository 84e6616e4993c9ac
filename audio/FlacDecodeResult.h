// What the FLAC glue hands to a WAV reader: the stream format, the title and
// track from the Vorbis comments, and the PCM decoded so far. The full decode
// runs a request at a time, so the decoder that produces the PCM lives here
// between two reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Buffer.h"
#include "StreamFormat.h"

class OurDecoder;

struct FlacDecodeResult {
    KALDO::StreamFormat format;
    // Decoded frames not yet taken by the reader: channels interleaved, each
    // sample little-endian in bitsPerSample / 8 bytes.
    KALDO::Buffer pcm;
    std::string title;
    int32_t track = 0;
    // The running full decode; empty before it starts and once it has ended.
    std::unique_ptr<OurDecoder> decoder;

    FlacDecodeResult();
    ~FlacDecodeResult();
    FlacDecodeResult(const FlacDecodeResult&) = delete;
    FlacDecodeResult& operator=(const FlacDecodeResult&) = delete;

    // Empties pcm, gives its storage back and ends a running decode.
    void releasePcm();
    // Decodes further frames until pcm holds at least `bytes` bytes or the
    // stream has ended. False once nothing more will ever come.
    bool decodeUntil(uint64_t bytes);
};

// full false: reads the metadata only; false when no decoder can be made,
// when libFLAC cannot open the file or read its metadata, or when the file
// has no stream information block.
// full true: opens the file for the audio; the frames are then decoded by
// FlacDecodeResult::decodeUntil. False only when no decoder can be made; a
// file libFLAC cannot open simply yields no audio.
bool decodeFlac(FlacDecodeResult& result, const std::filesystem::path& file, bool full);
