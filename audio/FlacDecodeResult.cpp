// Runs libFLAC over a file: once for the metadata at opening, then frame by
// frame as the reader asks for audio, so only a little more than one request
// of PCM is ever held.
#include "FlacDecodeResult.h"

#include <cstdio>

#include "OurDecoder.h"

namespace {

void printOutcome(OurDecoder& decoder, bool ok)
{
    std::fprintf(stderr, "decoding: %s\n", ok ? "succeeded" : "FAILED");
    std::fprintf(stderr, "   state: %s\n", decoder.get_state().resolved_as_cstring(decoder));
}

}  // namespace

FlacDecodeResult::FlacDecodeResult() = default;
FlacDecodeResult::~FlacDecodeResult() = default;

void FlacDecodeResult::releasePcm()
{
    pcm.clear();
    decoder.reset();
}

bool FlacDecodeResult::decodeUntil(uint64_t bytes)
{
    while (decoder && pcm.size() < bytes) {
        const FLAC__StreamDecoderState state = decoder->get_state();
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
            printOutcome(*decoder, true);
            decoder.reset();
        } else if (state >= FLAC__STREAM_DECODER_OGG_ERROR || !decoder->process_single()) {
            printOutcome(*decoder, false);
            decoder.reset();
        }
    }
    return decoder != nullptr;
}

bool decodeFlac(FlacDecodeResult& result, const std::filesystem::path& file, bool full)
{
    result.decoder.reset();
    auto decoder = std::make_unique<OurDecoder>(&result.format, &result.pcm, &result.title, &result.track);
    if (!decoder->is_valid()) return false;
    decoder->set_md5_checking(true);
    // Only the blocks read: libFLAC allocates every block it hands over at
    // the size the file declares, up to 16 MiB, and skips the others.
    decoder->set_metadata_ignore_all();
    decoder->set_metadata_respond(FLAC__METADATA_TYPE_STREAMINFO);
    decoder->set_metadata_respond(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    const FLAC__StreamDecoderInitStatus status = decoder->init(file.string());
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        std::fprintf(stderr, "ERROR: initializing decoder: %s\n", FLAC__StreamDecoderInitStatusString[status]);
        return full;
    }
    if (full) {
        result.decoder = std::move(decoder);
        return true;
    }
    const bool ok = decoder->process_until_end_of_metadata();
    printOutcome(*decoder, ok);
    return ok && decoder->sawStreamInfo;
}
