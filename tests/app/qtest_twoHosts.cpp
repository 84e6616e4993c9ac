// Two hosts: one on this machine (::1) and one behind a veth link in a
// namespace of its own, the test process inside the client's namespace.
// Which sink the dialog selects after each discovery, what happens to a
// control worker that is replaced while its host is still talking, and what
// the window shows while the connect to a newly picked host hangs.
#include "DialogProbe.h"
#include "DropDebugLines.h"
#include "HostSession.h"
#include "NetNamespace.h"
#include "QuillonControllerGUI.h"
#include "TestHost.h"

#include "Network/Socket/Socket.h"

#include <QPointer>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>

namespace {

const QString localTarget = QStringLiteral("::1,1111 3 Local Speaker");
const QString remoteTarget = QStringLiteral("fe80::b,1234 5 Remote Speaker");
// How long a connect nobody answers hangs before the worker gives up.
constexpr int kConnectHangMs = static_cast<int>(KALDO::Socket::CONNECT_TIMEOUT_NS / 1'000'000);

}  // namespace

class TwoHostsTest : public QObject {
    Q_OBJECT

    std::optional<netns::Namespace> client;
    std::optional<netns::Namespace> peer;

    // Each host hears its discovery at the address the dialog asks it at:
    // ::1, or the group on the client's end of the link.
    std::unique_ptr<TestHost> startLocal()
    {
        return startedHearing(
            [] {
                return std::make_unique<TestHost>(QStringList{"--discovery-port", "19642", "--name", "Local",
                                                              "--status", "Pause", "--target", localTarget});
            },
            "::1");
    }
    std::unique_ptr<TestHost> startRemote()
    {
        return startedHearing(
            [this] {
                return std::make_unique<TestHost>(QStringList{"--bind", "fe80::b%vp", "--discovery-port", "19642",
                                                              "--name", "Remote", "--status", "Pause", "--target",
                                                              remoteTarget},
                                                  QString::fromStdString(peer->name()));
            },
            "ff02::1", "vc");
    }

private slots:
    void initTestCase()
    {
        qInstallMessageHandler(dropQtDebugLines);
        client.emplace(netns::uniqueName("qc"));
        peer.emplace(netns::uniqueName("qp"));
        QVERIFY2(client->ok(), client->why().c_str());
        QVERIFY2(peer->ok(), peer->why().c_str());
        std::string why;
        QVERIFY2(netns::link(*client, "vc", "fe80::a", *peer, "vp", "fe80::b", why), why.c_str());
        // Every thread and process started from here on lives in the
        // client's namespace: the dialog's discovery and workers, the local
        // host.
        QVERIFY2(client->enter(why), why.c_str());
    }

    // Gives the link back what a test took away from it.
    void cleanup()
    {
        std::string why;
        peer->ip("-6 addr replace fe80::b/64 dev vp nodad", why);
        client->ip("neigh flush dev vc nud all", why);   // the pinned entry too
    }

    void cleanupTestCase()
    {
        if (client)
            client->leave();
        peer.reset();
        client.reset();
    }

    void selectionRule()
    {
        auto local = startLocal();
        auto remote = startRemote();
        QVERIFY(local && remote);
        QuillonControllerGUI dlg{std::string()};
        DialogProbe probe(dlg);
        auto* list = probe.widget<QComboBox>("targetList");

        // No selection before: the sink on this machine.
        QCOMPARE(probe.hosts(), (QStringList{"Local (current)", "Remote"}));
        QCOMPARE(list->currentIndex(), 0);
        servedBy(*local, 0);
        QTRY_COMPARE(probe.targets(), QStringList{localTarget});
        QCOMPARE(remote->ok("accepted"), QStringList{"0"});

        // The user picks the other one: its connection replaces the first.
        list->setCurrentIndex(1);
        servedBy(*remote, 0);
        QVERIFY(local->ok("control waitclosed").isEmpty());
        QTRY_COMPARE(probe.targets(), QStringList{remoteTarget});

        // Found again, it stays selected at its row.
        probe.click("findButton");
        QCOMPARE(probe.hosts(), (QStringList{"Local (current)", "Remote"}));
        QCOMPARE(list->currentIndex(), 1);
        QTRY_COMPARE(probe.targets(), QStringList{remoteTarget});
        QTRY_VERIFY(probe.playbackEnabled());
        // Not the pause button: row 1 starts a worker that the rebuild drops
        // at once, and its late "start" may disable that button after the
        // current worker's status enabled it.
        probe.click("frontButton");
        QTRY_COMPARE(remote->ok("control requests").value(2), requestHex("Seek=Front"));

        // Gone: this machine's sink again.
        vanish(*remote);
        remote.reset();
        QTRY_COMPARE(probe.status(), QStringLiteral("control : Socket Error"));
        probe.click("findButton");
        QCOMPARE(probe.hosts(), QStringList{"Local (current)"});
        QCOMPARE(list->currentIndex(), 0);
        servedBy(*local, 1);

        // This machine's host gone and the other back: the first row.
        vanish(*local);
        local.reset();
        remote = startRemote();
        QVERIFY(remote);
        probe.click("findButton");
        QCOMPARE(probe.hosts(), QStringList{"Remote"});
        QCOMPARE(list->currentIndex(), 0);
        servedBy(*remote, 0);
        QTRY_COMPARE(probe.targets(), QStringList{remoteTarget});
    }

    // The worker of the first sink has a stream of replies under way when
    // the user picks the second sink: nothing of it reaches the lists, its
    // connection closes, and the controls talk to the second host.
    void replacedWorkerIsSilenced()
    {
        auto local = startLocal();
        auto remote = startRemote();
        QVERIFY(local && remote);
        QuillonControllerGUI dlg{std::string()};
        DialogProbe probe(dlg);
        servedBy(*local, 0);
        QTRY_COMPARE(probe.targets(), QStringList{localTarget});

        QVERIFY(local->ok("control stream 0 TargetList=::1,9 9 Stale\\r\\nTag=0:0:\\r\\nTag=1:63:Stale title\\r\\n")
                    .isEmpty());
        QTRY_VERIFY(probe.targets().size() > 5);
        // Without handling events here the stale worker's messages pile up
        // in the queue, ahead of anything the new worker will send.
        QThread::msleep(200);
        probe.widget<QComboBox>("targetList")->setCurrentIndex(1);
        QCOMPARE(probe.targets(), QStringList{});
        QCOMPARE(probe.titles(), QStringList{});

        servedBy(*remote, 0);
        QTRY_COMPARE(probe.targets(), QStringList{remoteTarget});
        QVERIFY(local->ok("control waitclosed").isEmpty());
        local->ok("control streamstop");
        QTest::qWait(300);   // anything still queued has arrived by now
        QCOMPARE(probe.targets(), QStringList{remoteTarget});
        QCOMPARE(probe.titles(), QStringList{});
        QTRY_COMPARE(dlg.findChildren<QThread*>().size(), 1);   // the old thread has ended

        QTRY_VERIFY(probe.playbackEnabled());
        probe.click("pauseButton");
        probe.click("frontButton");
        QCOMPARE(remote->ok("control waitrequests 4").mid(2), (QStringList{requestHex("Play="), requestHex("Seek=Front")}));
        QCOMPARE(local->ok("control requests"), (QStringList{statusRequest, targetListRequest}));
    }

    // The user picks the other host, but its address has gone since the
    // discovery, so the connect hangs (for up to 20 s). Until that
    // connection stands the window shows nothing of the first host, whether
    // that one was still connected or had been lost, and offers no control.
    void pickedHostWhoseConnectHangs_data()
    {
        QTest::addColumn<bool>("firstHostLost");
        QTest::newRow("the first host connected") << false;
        QTest::newRow("the first host lost") << true;
    }

    void pickedHostWhoseConnectHangs()
    {
        QFETCH(bool, firstHostLost);
        auto local = startLocal();
        auto remote = startRemote();
        QVERIFY(local && remote);
        QuillonControllerGUI dlg{std::string()};
        DialogProbe probe(dlg);
        QCOMPARE(probe.hosts(), (QStringList{"Local (current)", "Remote"}));
        servedBy(*local, 0);
        QVERIFY(local->ok("control reply Status=Play\\r\\n").isEmpty());
        QTRY_COMPARE(probe.pause(), QStringLiteral("playing on"));
        QVERIFY(probe.playbackEnabled());
        QCOMPARE(probe.status(), QStringLiteral("control : Host Connect"));
        if (firstHostLost) {
            vanish(*local);
            QTRY_COMPARE(probe.status(), QStringLiteral("control : Socket Error"));
        }

        // Nothing answers at the link address the client last knew for it,
        // and the client keeps sending there, as it does until its
        // neighbour entry runs out.
        std::string why;
        QVERIFY2(peer->ip("-6 addr del fe80::b/64 dev vp", why), why.c_str());
        QVERIFY2(client->ip("neigh replace fe80::b dev vc lladdr 02:00:00:00:00:0b nud permanent", why), why.c_str());
        // The first worker's thread, if it has not gone yet with its lost
        // connection.
        const QList<QThread*> before = dlg.findChildren<QThread*>();
        QVERIFY(before.size() <= 1);
        const QPointer<QThread> first = before.value(0);
        probe.widget<QComboBox>("targetList")->setCurrentIndex(1);
        if (!firstHostLost)
            QVERIFY(local->ok("control waitclosed").isEmpty());
        // Once the first worker's thread is gone, every message it sent has
        // been handled. What follows holds while the new connect hangs, so
        // the wait takes no more than half of the connect's bound.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), kConnectHangMs / 2);
        QCOMPARE(dlg.findChildren<QThread*>().size(), 1);   // the new worker's, still connecting

        QCOMPARE(probe.status(), QStringLiteral("Status"));
        QVERIFY(probe.playbackDisabled());
        QCOMPARE(probe.pause(), QStringLiteral("disconnected off"));
        QCOMPARE(probe.targets(), QStringList{});
        QCOMPARE(remote->ok("accepted"), QStringList{"0"});   // the connect still hangs
    }
};

QTEST_MAIN(TwoHostsTest)
#include "qtest_twoHosts.moc"
