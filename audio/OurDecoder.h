// libFLAC decoder that fills a FlacDecodeResult: the format word and the
// Vorbis title and track from the metadata, the frames as interleaved
// little-endian PCM.
#pragma once

#include <cstdint>
#include <string>

#include <FLAC++/decoder.h>

#include "Buffer.h"
#include "StreamFormat.h"

class OurDecoder : public FLAC::Decoder::File {
public:
    OurDecoder(KALDO::StreamFormat* format, KALDO::Buffer* pcm, std::string* title, int32_t* track);
    ~OurDecoder() override;

    // The last stream information block seen by this decoder.
    bool sawStreamInfo = false;
    uint64_t totalSamples = 0;
    uint32_t sampleRate = 0;
    uint32_t channelCount = 0;
    uint32_t bitsPerSample = 0;

protected:
    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame* frame,
                                                    const FLAC__int32* const buffer[]) override;
    void metadata_callback(const ::FLAC__StreamMetadata* metadata) override;
    void error_callback(::FLAC__StreamDecoderErrorStatus status) override;

private:
    void readComments(const ::FLAC__StreamMetadata_VorbisComment& comments);

    KALDO::StreamFormat* const format;
    KALDO::Buffer* const pcm;
    std::string* const title;
    int32_t* const track;
};
