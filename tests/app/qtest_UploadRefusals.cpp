// Uploads that end before any audio is sent: bad or unusable sources,
// formats that differ or do not fit a frame, connections that cannot be
// made, nothing to send, and a stop before the start. Each row gives the
// exact messages and how many connections the host saw.
#include "UploadTestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <fcntl.h>

#include <functional>
#include <vector>

using namespace uploadtest;

namespace {

using Builder = std::function<QString(const QString& dir)>;

// One row of the table: build makes the fixture inside a fresh temporary folder, widened goes to
// the worker as its third argument, messages must match the recorder exactly and in order, and
// connections is how many accepted connections the host must report.
struct Refusal {
    const char* name;
    Builder build;  // returns the path to upload, or "" when the fixture failed
    // Every row here passes false, so formats that differ in bit depth are refused rather than
    // widened.
    bool widened;
    QStringList messages;
    int connections;
};

QString at(const QString& dir, const QString& name) { return dir + "/" + name; }

// Gives the path on success and an empty string when synth fails, so each builder can pass a
// fixture failure on to the QVERIFY2 in refusals.
QString wav(const QString& dir, const QString& name, int rate = 44100, int bits = 16, int channels = 2,
            const char* seconds = "0.3")
{
    return synth(at(dir, name), rate, bits, channels, seconds) ? at(dir, name) : QString();
}

// An MP4 file: it opens, yields tags only, and has no stream format.
bool typeless(const QString& path)
{
    // The output name ends in .m4a because no output format is given to ffmpeg, which then picks
    // the container from the extension. The rename then gives the MP4 data the caller's name, such
    // as a.wav.
    const QString m4a = path + ".m4a";
    return tool(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=0.05", "-ac", "2",
                                           "-c:a", "alac", m4a})
        && QFile::rename(m4a, path);
}

// Rows that end with these messages get as far as connecting, so they expect one connection, not
// zero.
const QStringList noFiles{"INFO|Host Connect", "ERROR|wavfiles Empty"};

const std::vector<Refusal>& rows()
{
    // The table is built once, so the row numbers made in refusals_data index the same rows in
    // refusals. In the frame-size row, 768000 Hz at 4 bytes and 8 channels is 24,576,000 bytes per
    // second.
    static const std::vector<Refusal> table = {
        {"missing path", [](const QString& d) { return at(d, "nothing.wav"); }, false,
         {"ERROR|wav read error"}, 0},
        {"link loop", [](const QString& d) {
             // A link that points at itself, so resolving it never ends; an empty result means the
             // link could not be made.
             return QFile::link(at(d, "loop"), at(d, "loop")) ? at(d, "loop") : QString();
         }, false, {"ERROR|folder read error"}, 0},
        {"name too long", [](const QString& d) { return at(d, QString(300, 'a')); }, false,
         {"ERROR|folder read error"}, 0},
        {"garbage beside audio", [](const QString& d) {
             // The folder itself is the source, so the 64 bytes of 'x' in bad.wav are read beside
             // the good file.
             return !wav(d, "good.wav").isEmpty() && writeBytes(at(d, "bad.wav"), QByteArray(64, 'x')) ? d
                                                                                                      : QString();
         }, false, {"ERROR|wav read error"}, 0},
        {"sub-folder named extra.dsf", [](const QString& d) {
             return !wav(d, "good.wav").isEmpty() && QDir(d).mkdir("extra.dsf") ? d : QString();
         }, false, {"ERROR|wav read error"}, 0},
        {"FIFO named x.wav", [](const QString& d) {
             return tool(QStringLiteral("mkfifo"), {at(d, "x.wav")}) ? d : QString();
         }, false, {"ERROR|wav read error"}, 0},
        {"22.05 kHz has no rate code", [](const QString& d) { return wav(d, "low.wav", 22050); }, false,
         {"ERROR|wav read error"}, 0},
        {"two rates", [](const QString& d) {
             // Both files are otherwise alike; only the rates 44100 and 48000 differ.
             return !wav(d, "a.wav", 44100).isEmpty() && !wav(d, "b.wav", 48000).isEmpty() ? d : QString();
         }, false, {"ERROR|wav format mismatch"}, 0},
        {"16 and 32 bit without widening", [](const QString& d) {
             return !wav(d, "a.wav", 44100, 16).isEmpty() && !wav(d, "b.wav", 44100, 32).isEmpty() ? d : QString();
         }, false, {"ERROR|wav format mismatch"}, 0},
        {"typeless file listed first or last", [](const QString& d) {
             // The names a.wav and z.wav sort before and after m.wav, so the typeless file sits at
             // both ends of the list.
             return !wav(d, "m.wav").isEmpty() && typeless(at(d, "a.wav")) && typeless(at(d, "z.wav")) ? d
                                                                                                     : QString();
         }, false, {"ERROR|wav format mismatch"}, 0},
        {"one second larger than a frame", [](const QString& d) { return wav(d, "big.wav", 768000, 32, 8, "0.01"); },
         false, {"ERROR|frame size Error"}, 0},
        {"empty folder", [](const QString& d) { return d; }, false, noFiles, 1},
        {"no matching names", [](const QString& d) {
             // Each name comes close to a .wav name without being one: a wrong extension, an extra
             // suffix, only the extension, and another format.
             for (const char* name : {"song.wave", "notes.wav.txt", ".wav", "song.aif"}) {
                 if (!writeBytes(at(d, name), QByteArray("not audio")))
                     return QString();
             }
             return d;
         }, false, noFiles, 1},
        {"typeless single file", [](const QString& d) {
             // Alone, a typeless file gives the no-files messages with one connection; beside a
             // good file it gives a format mismatch.
             return typeless(at(d, "tags.wav")) ? at(d, "tags.wav") : QString();
         }, false, noFiles, 1},
    };
    return table;
}

// The lowest descriptor numbers that are free right now.
std::vector<int> freeDescriptors(size_t count)
{
    std::vector<int> found;
    // Probes every number from 0 upward and stops at count or at 65536, so fewer than count can
    // come back; the caller checks the size.
    for (int fd = 0; found.size() < count && fd < 65536; ++fd) {
        // The code treats -1 as a number with no open descriptor; errno is not checked.
        if (fcntl(fd, F_GETFD) == -1)
            found.push_back(fd);
    }
    return found;
}

}  // namespace

class UploadRefusalsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qInstallMessageHandler(dropQtDebugLines);
        QVERIFY(dir.isValid());
        // This single good file serves refusedConnect, socketCannotOpen and stopBeforeStart.
        file = wav(dir.path(), "a.wav");
        QVERIFY(!file.isEmpty());
    }

    void refusals_data();
    void refusals();
    void refusedConnect();
    void socketCannotOpen();
    void stopBeforeStart();

private:
    QTemporaryDir dir;
    QString file;  // one good file for the rows that need one

    // A count that should be reached can be polled with QTRY_COMPARE until it appears. The absence
    // of a connection cannot be polled, so the zero case waits a fixed time and checks once.
    static void expectConnections(TestHost& host, int connections)
    {
        if (connections == 0) {
            // Room for a connect that should not have happened to show.
            QTest::qWait(200);
            QCOMPARE(acceptedConnections(host), 0);
        } else {
            QTRY_COMPARE(acceptedConnections(host), connections);
        }
    }
};

void UploadRefusalsTest::refusals_data()
{
    QTest::addColumn<int>("row");
    for (size_t i = 0; i < rows().size(); ++i)
        QTest::newRow(rows()[i].name) << static_cast<int>(i);
}

void UploadRefusalsTest::refusals()
{
    QFETCH(int, row);
    const Refusal& r = rows()[static_cast<size_t>(row)];
    // This local folder hides the member dir, so every row builds in an empty folder of its own.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = r.build(dir.path());
    QVERIFY2(!source.isEmpty(), "fixture");

    TestHost host;
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), source.toStdString(), r.widened, false);
    Recorder recorder;
    recorder.attach(worker);
    // process runs to its end on this thread, so the recorder holds every message once it returns.
    worker.process();
    QCOMPARE(recorder.messages(), r.messages);
    QCOMPARE(recorder.endCount(), 1);
    QVERIFY(!recorder.wrongMessage());
    expectConnections(host, r.connections);
}

void UploadRefusalsTest::refusedConnect()
{
    TestHost host;
    QVERIFY(host.started());
    // The host answers with one line, which is read as the port number handed to endpointOn.
    const QStringList port = host.ok("freeport");
    QCOMPARE(port.size(), 1);
    UploadWorker worker(TestHost::endpointOn(static_cast<uint16_t>(port[0].toUInt())), file.toStdString(), false,
                        false);
    Recorder recorder;
    recorder.attach(worker);
    worker.process();
    QCOMPARE(recorder.messages(), QStringList{"ERROR|Host Connect Error"});
    QCOMPARE(recorder.endCount(), 1);
}

// With one descriptor left, the file takes it and the socket finds none.
void UploadRefusalsTest::socketCannotOpen()
{
    TestHost host;
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), file.toStdString(), false, false);
    Recorder recorder;
    recorder.attach(worker);

    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    // For example, with 5 and 6 free the limit becomes 6: the file takes 5, and the socket would
    // need 6, which the limit forbids.
    const std::vector<int> free = freeDescriptors(2);
    QCOMPARE(free.size(), size_t{2});
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(free[1]);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    worker.process();
    // The limit is restored before any check, because a failing QCOMPARE returns at once and would
    // leave the process short of descriptors.
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &old), 0);

    QCOMPARE(recorder.messages(), QStringList{"ERROR|Socket Open Error"});
    expectConnections(host, 0);
}

void UploadRefusalsTest::stopBeforeStart()
{
    TestHost host;
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), file.toStdString(), false, false);
    Recorder recorder;
    recorder.attach(worker);
    // A stop that is already requested ends the upload at the connect step, which reports its
    // error without connecting.
    worker.requestStop();
    worker.process();
    QCOMPARE(recorder.messages(), QStringList{"ERROR|Host Connect Error"});
    QCOMPARE(recorder.endCount(), 1);
    expectConnections(host, 0);
}

QTEST_GUILESS_MAIN(UploadRefusalsTest)
#include "qtest_UploadRefusals.moc"
