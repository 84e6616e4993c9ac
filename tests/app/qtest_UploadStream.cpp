// Whole uploads to the test host over loopback: what the host received,
// file by file, against the independent decoding of each file (sox or flac
// for PCM, a bit-by-bit model for DSD), with the frame sizes, the
// acknowledgement numbers, the titles and the markers.
#include "dsd_builder.h"
#include "UploadTestSupport.h"

#include <QDir>
#include <QtEndian>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <vector>

using namespace uploadtest;

namespace {

struct ExpectedFile {
    QString title;
    QByteArray audio;
};

struct Expectation {
    QString source;          // the folder or file to upload
    QString formatHex;       // the word as the host shows it
    uint64_t bytesPerSecond = 0;
    uint8_t silence = 0;
    std::vector<ExpectedFile> files;  // in play order
    QByteArray remainder;    // the DSD packer's last group, if any
};

using Builder = std::function<bool(const QString& dir, bool widened, Expectation& expected)>;

struct Row {
    const char* name;
    Builder build;
    bool widened;
    bool loop;
};

QString at(const QString& dir, const QString& name) { return dir + "/" + name; }

// Stems decide the order: "1-z" is track 1, "03-a" track 3; names without a
// leading digit are track 0 and come first, in name order ("0-empty" is
// track 0 too: its second byte is no digit).
bool wavFolder(const QString& dir, bool widened, Expectation& expected)
{
    const struct {
        const char* name;
        const char* seconds;
    } files[] = {{"03-a.wav", "1.0"}, {"1-z.wav", "2.5"}, {"2-m.wav", "0.3"}, {"SONG.WAV", "0.2"}};
    for (const auto& file : files) {
        if (!synth(at(dir, file.name), 44100, 16, 2, file.seconds))
            return false;
    }
    // Names the collection passes over; opening any of them would fail.
    for (const char* decoy : {"song.wave", "notes.wav.txt", ".wav", "song.aif"}) {
        if (!writeBytes(at(dir, decoy), QByteArray("not audio")))
            return false;
    }
    // Its data chunk is empty: its reader's first block is empty.
    if (!writeBytes(at(dir, "0-empty.wav"), silentWav(0)))
        return false;
    expected.source = dir;
    expected.formatHex = widened ? "020800000a000000" : "020200000a000000";
    expected.bytesPerSecond = widened ? 352800 : 176400;
    expected.files.push_back({"0-empty", {}});
    for (const char* name : {"SONG.WAV", "1-z.wav", "2-m.wav", "03-a.wav"}) {
        const QString stem = QString::fromLatin1(name).section('.', 0, 0);
        expected.files.push_back({stem, soxDecoding(at(dir, name), widened, 2)});
    }
    return true;
}

// A 16-bit and a 32-bit file at one rate share a format only when widened.
bool mixedWidthFolder(const QString& dir, bool widened, Expectation& expected)
{
    if (!synth(at(dir, "a.wav"), 44100, 16, 2, "0.5") || !synth(at(dir, "b.wav"), 44100, 32, 2, "0.5"))
        return false;
    expected.source = dir;
    expected.formatHex = "020800000a000000";
    expected.bytesPerSecond = 352800;
    expected.files.push_back({"a", soxDecoding(at(dir, "a.wav"), widened, 2)});
    expected.files.push_back({"b", soxDecoding(at(dir, "b.wav"), false, 2)});
    return true;
}

bool flacFolder(const QString& dir, bool widened, Expectation& expected)
{
    const struct {
        const char* name;
        const char* seconds;
        QStringList tags;
    } files[] = {
        {"x", "1.2", {"-T", "TITLE=Second", "-T", "TRACKNUMBER=2"}},
        {"y", "0.4", {"-T", "TITLE=Zero"}},
        {"z", "2.0", {"-T", "TITLE=First", "-T", "TRACKNUMBER=1/3"}},
        {"b", "0.3", {}},
        {"A", "0.6", {}},
    };
    for (const auto& file : files) {
        const QString wav = at(dir, QString::fromLatin1(file.name) + ".source");
        if (!synth(wav + ".wav", 48000, 24, 2, file.seconds))
            return false;
        QStringList arguments{"-s", "-f"};
        arguments << file.tags << "-o" << at(dir, QString::fromLatin1(file.name) + ".flac") << wav + ".wav";
        if (!tool(QStringLiteral("flac"), arguments))
            return false;
    }
    // The sources sit in a folder of their own so that only the FLAC files
    // are collected.
    QDir(dir).mkdir("album");
    for (const auto& file : files) {
        const QString name = QString::fromLatin1(file.name) + ".flac";
        if (!QFile::rename(at(dir, name), at(dir, "album/" + name)))
            return false;
    }
    expected.source = at(dir, "album");
    expected.formatHex = widened ? "020800000c000000" : "020400000c000000";
    expected.bytesPerSecond = widened ? 384000 : 288000;
    const struct {
        const char* name;
        const char* title;
    } order[] = {{"A", "A"}, {"b", "b"}, {"y", "Zero"}, {"z", "First"}, {"x", "Second"}};
    for (const auto& file : order) {
        const QString path = at(dir, "album/" + QString::fromLatin1(file.name) + ".flac");
        expected.files.push_back({file.title, widened ? soxDecoding(path, true, 2) : flacDecoding(path)});
    }
    return true;
}

bool singleAiff(const QString& dir, bool widened, Expectation& expected)
{
    const QString path = at(dir, "voice.aiff");
    if (!synth(path, 44100, 16, 1, "1.7"))
        return false;
    expected.source = path;
    expected.formatHex = widened ? "020800000a000000" : "010200000a000000";
    expected.bytesPerSecond = widened ? 352800 : 88200;
    expected.files.push_back({"voice", soxDecoding(path, widened, 1)});
    return true;
}

// A file that ends in part of a frame: the data chunk of a sox file grows
// by `extra` bytes (and the pad byte an odd chunk takes), as a recorder
// leaves it that went on past 4 GiB and wrote 0xFFFFFFFF as the size.
bool appendPartFrame(const QString& path, int extra)
{
    QByteArray bytes = readBytes(path);
    const qsizetype at = bytes.indexOf("data");
    if (at < 0 || bytes.size() < at + 8)
        return false;
    auto* size = reinterpret_cast<uchar*>(bytes.data() + at + 4);
    const uint32_t grown = qFromLittleEndian<uint32_t>(size) + static_cast<uint32_t>(extra);
    qToLittleEndian(grown, size);
    bytes.append(QByteArray(extra, '\x7F'));
    if (grown % 2)
        bytes.append('\0');
    return writeBytes(path, bytes);
}

// A folder of a 24-bit stereo file whose data chunk ends half a frame
// after 1.5 s, then a whole one: each arrives as its whole frames, so the
// second file's bytes are those it has alone.
bool partFrameFolder(const QString& dir, bool widened, Expectation& expected)
{
    const QString a = at(dir, "a.wav"), b = at(dir, "b.wav");
    if (!synth(a, 48000, 24, 2, "1.5") || !synth(b, 48000, 24, 2, "0.7"))
        return false;
    expected.files.push_back({"a", soxDecoding(a, widened, 2)});
    expected.files.push_back({"b", soxDecoding(b, widened, 2)});
    if (!appendPartFrame(a, 3))
        return false;
    expected.source = dir;
    expected.formatHex = widened ? "020800000c000000" : "020400000c000000";
    expected.bytesPerSecond = widened ? 384000 : 288000;
    return true;
}

// One file of a DSD album: the samples per channel it holds, its bytes as
// built from them, how many of them it delivers, and its title where that
// is not its stem.
struct DsdFile {
    size_t samples;
    std::function<dsdtest::Bytes(const dsdtest::Bits&)> build;
    size_t delivered;
    QString title = {};
};

// DSD: the words of one file are the groups completed while its samples
// were packed, so a file's first frame may hold the previous file's tail.
bool dsdFiles(const QString& dir, const char* ext, Expectation& expected, const std::vector<DsdFile>& files)
{
    const int channels = 2;
    dsdtest::Bits all(channels);
    std::vector<size_t> ends;
    for (size_t i = 0; i < files.size(); ++i) {
        const DsdFile& file = files[i];
        dsdtest::Bits bits = dsdtest::randomBits(channels, file.samples, 17 + static_cast<uint32_t>(i));
        const QString name = QStringLiteral("d%1.%2").arg(i + 1).arg(QLatin1String(ext));
        if (!writeBytes(at(dir, name), file.build(bits)))
            return false;
        for (auto& channel : bits)
            channel.resize(file.delivered);
        all = dsdtest::concat(all, bits);
        ends.push_back(all[0].size());
    }
    const dsdtest::Bytes packed = dsdtest::referencePack(all, true);
    const size_t group = 4 * channels;
    size_t from = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        const size_t to = ends[i] / 32 * group;
        const QString title = files[i].title.isEmpty() ? QStringLiteral("d%1").arg(i + 1) : files[i].title;
        expected.files.push_back({title, QByteArray(reinterpret_cast<const char*>(packed.data() + from),
                                                    static_cast<qsizetype>(to - from))});
        from = to;
    }
    expected.remainder = QByteArray(reinterpret_cast<const char*>(packed.data() + from),
                                    static_cast<qsizetype>(packed.size() - from));
    expected.source = dir;
    expected.formatHex = "0200610202020000";
    expected.bytesPerSecond = 705600;
    expected.silence = 0x96;
    return true;
}

// Whole files built the plain way, each delivering all its samples.
bool dsdAlbum(const QString& dir, bool dff, Expectation& expected, const std::vector<size_t>& samples)
{
    std::vector<DsdFile> files;
    for (size_t n : samples) {
        files.push_back({n, [dff](const dsdtest::Bits& bits) {
                             return dff ? dsdtest::buildDff(bits) : dsdtest::buildDsf(bits);
                         }, n});
    }
    return dsdFiles(dir, dff ? "dff" : "dsf", expected, files);
}

// Sample counts that are not whole words: the packer carries bits from one
// file into the next, and the last file leaves a remainder.
bool dsfAlbum(const QString& dir, bool, Expectation& expected)
{
    return dsdAlbum(dir, false, expected, {2822400 + 8 * 1001 + 3, 19, 400000 + 5});
}

// DSDIFF stores whole bytes: counts of 8 that are not of 32.
bool dffAlbum(const QString& dir, bool, Expectation& expected)
{
    return dsdAlbum(dir, true, expected, {1411200 + 8, 2822400 + 8 * 3, 8});
}

dsdtest::Bytes wholeDsf(const dsdtest::Bits& bits) { return dsdtest::buildDsf(bits); }

// DSF files shorter than one block group beside a whole one: an empty data
// chunk with a title behind it, and one cut 4096 + 904 bytes into its data
// (904 columns whole in both channels).
bool dsfWithoutSamples(const QString& dir, bool, Expectation& expected)
{
    return dsdFiles(dir, "dsf", expected,
                    {{0, [](const dsdtest::Bits& bits) { return dsdtest::buildDsf(bits, {.tag = true}); }, 0, "Song"},
                     {400000 + 5, wholeDsf, 400000 + 5}});
}

bool dsfCutInItsFirstGroup(const QString& dir, bool, Expectation& expected)
{
    return dsdFiles(dir, "dsf", expected,
                    {{4096 * 8,
                      [](const dsdtest::Bits& bits) { return dsdtest::buildDsf(bits, {.cutEnd = 8192 - (4096 + 904)}); },
                      904 * 8},
                     {400000 + 5, wholeDsf, 400000 + 5}});
}

// DSDIFF titles are those the open found: a file with a tag in front of its
// sound data and one behind it, whose last piece (one frame) completes no
// word group; then one whose trailing title holds only a NUL.
bool dffTitlesAsOpened(const QString& dir, bool, Expectation& expected)
{
    return dsdFiles(dir, "dff", expected,
                    {{2822400 + 8,
                      [](const dsdtest::Bits& bits) {
                          return dsdtest::buildDff(bits, {.tagInFront = dsdtest::id3Tag("Front"),
                                                          .tagBehind = dsdtest::id3Tag("Back")});
                      },
                      2822400 + 8, "Back"},
                     {8 * 37,
                      [](const dsdtest::Bits& bits) {
                          return dsdtest::buildDff(bits, {.tagBehind = dsdtest::id3Tag(std::string(1, '\0'))});
                      },
                      8 * 37}});
}

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        {"wav folder in track order", wavFolder, false, false},
        {"wav folder widened, looped", wavFolder, true, true},
        {"16 and 32 bit widened", mixedWidthFolder, true, false},
        {"flac folder", flacFolder, false, true},
        {"flac folder widened", flacFolder, true, false},
        {"single aiff mono", singleAiff, false, false},
        {"single aiff mono widened", singleAiff, true, true},
        {"dsf album", dsfAlbum, false, false},
        {"dsf album looped", dsfAlbum, false, true},
        {"dsdiff album", dffAlbum, false, true},
        {"wav ending in part of a frame, then a whole one", partFrameFolder, false, false},
        {"dsf of 0 samples beside a whole one", dsfWithoutSamples, false, false},
        {"dsf cut in its first block group beside a whole one", dsfCutInItsFirstGroup, false, false},
        {"dsdiff titles as the open found them", dffTitlesAsOpened, false, false},
    };
    return table;
}

QStringList switches(const QString& record)
{
    return {"--upload", "record=" + record, "--upload", "raw=1"};
}

QList<qint64> lengths(const QJsonArray& frames)
{
    QList<qint64> out;
    for (const QJsonValue& value : frames)
        out << value.toInteger();
    return out;
}

bool allSilence(const QByteArray& bytes, uint8_t value)
{
    return std::all_of(bytes.begin(), bytes.end(), [value](char c) { return static_cast<uint8_t>(c) == value; });
}

}  // namespace

class UploadStreamTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(dropQtDebugLines); }

    void uploads_data();
    void uploads();
    void workedExample();
    void titleLikeAMarker();
};

void UploadStreamTest::uploads_data()
{
    QTest::addColumn<int>("row");
    for (size_t i = 0; i < rows().size(); ++i)
        QTest::newRow(rows()[i].name) << static_cast<int>(i);
}

void UploadStreamTest::uploads()
{
    QFETCH(int, row);
    const Row& r = rows()[static_cast<size_t>(row)];
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir(dir.path()).mkdir("fixtures");
    QDir(dir.path()).mkdir("host");
    Expectation expected;
    QVERIFY(r.build(dir.path() + "/fixtures", r.widened, expected));

    TestHost host(switches(dir.path() + "/host"));
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), expected.source.toStdString(), r.widened, r.loop);
    Recorder recorder;
    recorder.attach(worker);
    worker.process();

    QCOMPARE(recorder.messages(), finishedMessages(static_cast<int>(expected.files.size())));
    QCOMPARE(recorder.endCount(), 1);
    QVERIFY(!recorder.wrongMessage());

    const QJsonObject summary = hostSummary(host);
    QVERIFY2(!summary.isEmpty(), "no summary from the host");
    QCOMPARE(summary["faults"].toArray().size(), 0);
    QCOMPARE(summary["end"].toString(), QStringLiteral("client closed"));
    QCOMPARE(summary["format"].toString(), expected.formatHex);
    QCOMPARE(static_cast<uint64_t>(summary["format_info"].toObject()["bytes_per_second"].toInteger()),
             expected.bytesPerSecond);

    const QJsonArray sections = summary["sections"].toArray();
    const qsizetype markers = r.loop ? 2 : 1;
    const qsizetype remainder = expected.remainder.isEmpty() ? 0 : 1;
    QCOMPARE(sections.size(), 1 + static_cast<qsizetype>(expected.files.size()) + remainder + markers);
    const auto checkSilence = [&](const QJsonObject& section) {
        const qint64 second = static_cast<qint64>(expected.bytesPerSecond);
        QCOMPARE(lengths(section["frames"].toArray()), QList<qint64>({second, second, second}));
        QVERIFY(section["silence_ok"].toBool());
    };
    QCOMPARE(sections[0].toObject()["kind"].toString(), QStringLiteral("leadin"));
    checkSilence(sections[0].toObject());

    for (size_t i = 0; i < expected.files.size(); ++i) {
        const QJsonObject section = sections[static_cast<qsizetype>(1 + i)].toObject();
        const ExpectedFile& file = expected.files[i];
        QCOMPARE(section["kind"].toString(), QStringLiteral("file"));
        QCOMPARE(section["title"].toString(), file.title);
        const QByteArray received = section.contains("raw_path")
            ? readBytes(section["raw_path"].toString()) : QByteArray();
        QCOMPARE(received.size(), file.audio.size());
        QVERIFY2(received == file.audio, qPrintable("audio differs: " + file.title));
        // One second per frame, the file's last frame shorter.
        const QJsonArray frames = section["frames"].toArray();
        for (qsizetype f = 0; f + 1 < frames.size(); ++f)
            QCOMPARE(static_cast<uint64_t>(frames[f].toInteger()), expected.bytesPerSecond);
        if (!frames.isEmpty()) {
            QVERIFY(frames.last().toInteger() > 0);
            QVERIFY(static_cast<uint64_t>(frames.last().toInteger()) <= expected.bytesPerSecond);
        }
    }

    qsizetype next = 1 + static_cast<qsizetype>(expected.files.size());
    if (remainder) {
        const QJsonObject section = sections[next++].toObject();
        QCOMPARE(section["kind"].toString(), QStringLiteral("remainder"));
        QCOMPARE(lengths(section["frames"].toArray()), QList<qint64>({expected.remainder.size()}));
        QVERIFY(!allSilence(expected.remainder, expected.silence));
    }
    QStringList expectedMarkers;
    if (r.loop)
        expectedMarkers << "@@Sorvane-TAG-LOOP@@";
    expectedMarkers << "@@Sorvane-TAG-QUIT@@";
    for (const QString& marker : expectedMarkers) {
        const QJsonObject section = sections[next++].toObject();
        QCOMPARE(section["kind"].toString(), QStringLiteral("silence"));
        QCOMPARE(section["marker"].toString(), marker);
        checkSilence(section);
    }

    // Acknowledgement numbers: one more for every data frame, a tag's the
    // number of the data frame before it.
    int64_t number = -1;
    for (const QJsonValue& value : summary["frames"].toArray()) {
        const QJsonObject frame = value.toObject();
        if (frame["type"].toInt() == 0) {
            ++number;
            QCOMPARE(frame["length"].toInteger(), 9 + frame["audio"].toInteger());
        }
        QCOMPARE(frame["ack"].toInteger(), number);
    }
}

// One 2.5 s file of 44.1 kHz, 16-bit stereo, no widening, no loop: every
// frame's length and acknowledgement number.
void UploadStreamTest::workedExample()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString song = dir.path() + "/Song.wav";
    QVERIFY(synth(song, 44100, 16, 2, "2.5"));
    TestHost host(switches(dir.path()));
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), song.toStdString(), false, false);
    Recorder recorder;
    recorder.attach(worker);
    worker.process();
    QCOMPARE(recorder.messages(), finishedMessages(1));

    const QJsonObject summary = hostSummary(host);
    QStringList frames;
    for (const QJsonValue& value : summary["frames"].toArray()) {
        const QJsonObject frame = value.toObject();
        frames << QStringLiteral("%1 L=%2 ack=%3 %4")
                      .arg(frame["type"].toInt())
                      .arg(frame["length"].toInteger())
                      .arg(frame["ack"].toInteger())
                      .arg(frame["text"].toString());
    }
    const QStringList expected{
        "0 L=9 ack=0 ",      "0 L=176409 ack=1 ", "0 L=176409 ack=2 ", "0 L=176409 ack=3 ",
        "0 L=176409 ack=4 ", "0 L=176409 ack=5 ", "0 L=88209 ack=6 ",  "2 L=5 ack=6 Song",
        "2 L=21 ack=6 @@Sorvane-TAG-QUIT@@",       "0 L=176409 ack=7 ", "0 L=176409 ack=8 ",
        "0 L=176409 ack=9 ",
    };
    QCOMPARE(frames, expected);
}

// A file cannot end the stream early by its title: one that begins like a
// marker arrives without its first two bytes.
void UploadStreamTest::titleLikeAMarker()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.path() + "/@@Sorvane-TAG-QUIT@@.wav";
    QVERIFY(synth(file, 44100, 16, 2, "0.5"));
    TestHost host(switches(dir.path()));
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), file.toStdString(), false, true);
    Recorder recorder;
    recorder.attach(worker);
    worker.process();
    QCOMPARE(recorder.messages(), finishedMessages(1));
    const QJsonObject summary = hostSummary(host);
    QCOMPARE(summary["titles"].toArray(), QJsonArray({"Sorvane-TAG-QUIT@@"}));
    QCOMPARE(summary["markers"].toArray(), QJsonArray({"@@Sorvane-TAG-LOOP@@", "@@Sorvane-TAG-QUIT@@"}));
}

QTEST_GUILESS_MAIN(UploadStreamTest)
#include "qtest_UploadStream.moc"
