// A host that never answers a frame, or answers it with the wrong number or
// too late, against one upload of a 2.5 s file: the wait gives up after 2 s
// of silence with "Timeout RcvChk" and the step's error text.
#include "UploadTestSupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <vector>

using namespace uploadtest;

namespace {

const QStringList dataTimeout{"INFO|Timeout RcvChk", "ERROR|rev_check Error"};
const QStringList tagTimeout{"INFO|Timeout RcvChk", "ERROR|tag send Error"};

const std::vector<Misbehaviour>& rows()
{
    static const std::vector<Misbehaviour> table = {
        {"format frame unanswered", {"noack=0"}, joined(beforeAudio(), dataTimeout), 1},
        {"audio frame unanswered", {"noack=5"}, joined(duringFile(), dataTimeout), 6},
        {"title unanswered", {"noack=7"}, joined(duringFile(), tagTimeout), 8},
        {"quit marker unanswered", {"noack=8"}, joined(duringFile(), tagTimeout), 9},
        {"last silence unanswered", {"noack=11"}, joined(duringFile(), dataTimeout), 12},
        {"wrong number", {"wrong=5"}, joined(duringFile(), dataTimeout), 6},
        {"wrong number for the title", {"wrong=7"}, joined(duringFile(), tagTimeout), 8},
        {"key in lower case", {"ack=lower"}, joined(beforeAudio(), dataTimeout), 1},
        {"late beyond the limit", {"late=5:2.6"}, joined(duringFile(), dataTimeout), 6},
        // The frame behind the acknowledgement of frame 4 acknowledges frame
        // 5 in advance; kept, it would let frame 6 go out.
        {"frame behind the match dropped", {"trail=4", "noack=5"}, joined(duringFile(), dataTimeout), 6},
    };
    return table;
}

}  // namespace

class UploadHostSilenceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qInstallMessageHandler(dropQtDebugLines);
        QVERIFY(files.make());
    }

    void silences_data()
    {
        QTest::addColumn<int>("row");
        for (size_t i = 0; i < rows().size(); ++i)
            QTest::newRow(rows()[i].name) << static_cast<int>(i);
    }

    void silences()
    {
        QFETCH(int, row);
        runMisbehaviour(rows()[static_cast<size_t>(row)], files.song);
    }

private:
    HostTestFiles files;
};

QTEST_GUILESS_MAIN(UploadHostSilenceTest)
#include "qtest_UploadHostSilence.moc"
