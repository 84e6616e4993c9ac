// libFLAC callbacks: format word and tags from the metadata, interleaved
// little-endian PCM from every frame.
#include "OurDecoder.h"

#include <cstdio>
#include <cstring>

#include "TagText.h"

namespace {

// Writes the low Width bytes of the sample, least significant first. The cast to uint32_t keeps a
// negative value's two's-complement bytes, so -2 at Width 2 is stored as FE FF.
template <unsigned Width>
inline void storeSample(uint8_t* out, FLAC__int32 value)
{
    const auto v = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(v);
    if constexpr (Width > 1) out[1] = static_cast<uint8_t>(v >> 8);
    if constexpr (Width > 2) out[2] = static_cast<uint8_t>(v >> 16);
    if constexpr (Width > 3) out[3] = static_cast<uint8_t>(v >> 24);
}

// One frame's channels into interleaved samples of Width bytes; stereo and
// mono, by far the common cases, get loops of their own.
template <unsigned Width>
void interleave(const FLAC__int32* const buffer[], unsigned channels, unsigned samples, uint8_t* out)
{
    // Mono samples are stored one after another, so sample i lands at out + i * Width.
    if (channels == 1) {
        const FLAC__int32* mono = buffer[0];
        for (unsigned i = 0; i < samples; ++i, out += Width) storeSample<Width>(out, mono[i]);
    } else if (channels == 2) {
        const FLAC__int32* left = buffer[0];
        const FLAC__int32* right = buffer[1];
        // Each step writes the left sample and then the right one, so one stereo pair takes 2 *
        // Width bytes.
        for (unsigned i = 0; i < samples; ++i, out += 2 * Width) {
            storeSample<Width>(out, left[i]);
            storeSample<Width>(out + Width, right[i]);
        }
    } else {
        // Output is frame-major: channel j of sample i lands at (i * channels + j) * Width, the
        // same layout the mono and stereo loops produce.
        for (unsigned i = 0; i < samples; ++i)
            for (unsigned j = 0; j < channels; ++j, out += Width) storeSample<Width>(out, buffer[j][i]);
    }
}

// A return of 0 marks a depth with no sample code. For example, 20 bits gives 0, so write_callback
// aborts and metadata_callback merges nothing into the format.
uint64_t sampleCodeForDepth(uint32_t bits)
{
    switch (bits) {
    case 8: return KALDO::SAMPLE_PCM8;
    case 16: return KALDO::SAMPLE_PCM16;
    case 24: return KALDO::SAMPLE_PCM24;
    case 32: return KALDO::SAMPLE_PCM32;
    default: return 0;
    }
}

}  // namespace

// Only the pointers are kept. The callbacks write through them, so the objects they point to must
// outlive decoding.
OurDecoder::OurDecoder(KALDO::StreamFormat* format, KALDO::Buffer* pcm, std::string* title, int32_t* track)
    : format(format), pcm(pcm), title(title), track(track)
{
}

OurDecoder::~OurDecoder() = default;

::FLAC__StreamDecoderWriteStatus OurDecoder::write_callback(const ::FLAC__Frame* frame,
                                                            const FLAC__int32* const buffer[])
{
    // A stream information block without a total sample count (what flac
    // writes for piped input) is decoded like any other.
    // The bytes go out under the format word announced at opening; a frame
    // of another shape would be read by the host as noise.
    const unsigned channels = frame->header.channels;
    const unsigned depth = frame->header.bits_per_sample;
    // A frame must match both the last stream information block and the format word. While
    // channelCount is still 0, no frame that has channels can pass.
    if (channels != channelCount || depth != bitsPerSample || channels != format->channels()
        || depth != format->bitsPerSample() || sampleCodeForDepth(depth) == 0) {
        std::fprintf(stderr, "ERROR: frame of %u channels and %u bits in a stream of %u channels and %u bits\n",
                     channels, depth, channelCount, bitsPerSample);
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // This check runs before the resize, so a frame missing a channel buffer leaves pcm at its old
    // size.
    for (unsigned j = 0; j < channels; ++j)
        if (buffer[j] == nullptr) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;

    const unsigned samples = frame->header.blocksize;
    // Only depths of 8, 16, 24 and 32 pass the check above, so width is 1 to 4 and the default
    // case handles 4.
    const unsigned width = depth / 8;
    const uint64_t old = pcm->size();
    // The frame is appended after the bytes already there, and the product is taken in 64 bits.
    // For example, 4096 samples of 2 channels at 3 bytes add 24576 bytes.
    pcm->resize(old + uint64_t(samples) * channels * width);
    // The pointer is taken after the resize because the resize may move the data.
    uint8_t* out = pcm->data() + old;
    switch (width) {
    case 1: interleave<1>(buffer, channels, samples, out); break;
    case 2: interleave<2>(buffer, channels, samples, out); break;
    case 3: interleave<3>(buffer, channels, samples, out); break;
    default: interleave<4>(buffer, channels, samples, out); break;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void OurDecoder::metadata_callback(const ::FLAC__StreamMetadata* metadata)
{
    // Only these two block types are handled; any other metadata block is ignored.
    if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        readComments(metadata->data.vorbis_comment);
    } else if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const auto& info = metadata->data.stream_info;
        sawStreamInfo = true;
        totalSamples = info.total_samples;
        sampleRate = info.sample_rate;
        channelCount = info.channels;
        bitsPerSample = info.bits_per_sample;
        std::fputs("\n", stdout);
        std::fflush(stdout);
        // The channels and rate are always set, but the sample code is merged only for a depth
        // that has one.
        format->setChannels(static_cast<int>(channelCount));
        format->setSampleRate(sampleRate);
        if (const uint64_t code = sampleCodeForDepth(bitsPerSample)) format->merge(code);
    }
}

void OurDecoder::readComments(const ::FLAC__StreamMetadata_VorbisComment& comments)
{
    // Entries are read in order, so a repeated TITLE or TRACKNUMBER leaves the value of the last
    // one.
    for (uint32_t i = 0; i < comments.num_comments; ++i) {
        const auto& entry = comments.comments[i];
        if (entry.entry == nullptr) continue;
        const char* text = reinterpret_cast<const char*>(entry.entry);
        // An embedded NUL ends the comment early, so the bytes after it are never matched or
        // stored.
        const void* nul = std::memchr(text, 0, entry.length);
        const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : entry.length;
        const std::string comment(text, length);
        const size_t eq = comment.find('=');
        if (eq == std::string::npos) continue;
        // Only the name is upper-cased, so "title=x" matches; the value after the first '=' is
        // kept as written.
        const std::string name = upperAscii(comment.substr(0, eq));
        if (name == "TITLE") *title = comment.substr(eq + 1);
        else if (name == "TRACKNUMBER") *track = parseTrackNumber(comment.substr(eq + 1));
    }
}

void OurDecoder::error_callback(::FLAC__StreamDecoderErrorStatus status)
{
    // The status indexes the library's own table of status strings; this callback only logs it.
    std::fprintf(stderr, "Got error callback: %s\n", FLAC__StreamDecoderErrorStatusString[status]);
}
