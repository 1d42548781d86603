// npm hap-controller's pairing code as the controller, talking straight to the
// pairing handlers (no HTTP).
#include "hap/PairSetup.h"
#include "hap/PairVerify.h"
#include "hap/Pairings.h"
#include "pair_test_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

struct PeerRun
{
    QString outcome; // "done" or "error <message>"
    std::optional<HapSessionKeys> verified;
    QByteArray controllerToAccessory, accessoryToController; // as the peer derived them
    QJsonObject list;
};

PeerRun runPeer(FakePairingStore &store, const QString &setupCode)
{
    PeerRun run;
    const QString node = QStandardPaths::findExecutable("node");
    const QString peers = qEnvironmentVariable("KESTRUNE_PEERS_DIR");
    if (node.isEmpty() || peers.isEmpty()) {
        run.outcome = "node or KESTRUNE_PEERS_DIR missing";
        return run;
    }
    PairSetup setup(store);
    PairVerify verify(store);
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(node, {peers + "/hap/vectors-pairing.js", setupCode});
    if (!peer.waitForStarted(10000)) {
        run.outcome = "peer did not start";
        return run;
    }
    for (int step = 0; step < 20; ++step) {
        while (!peer.canReadLine())
            if (!peer.waitForReadyRead(30000)) {
                run.outcome = "peer went silent";
                peer.kill();
                peer.waitForFinished(5000);
                return run;
            }
        const QString line = QString::fromUtf8(peer.readLine()).trimmed();
        const QString word = line.section(' ', 0, 0);
        const QByteArray argument = line.section(' ', 1).toLatin1();
        QByteArray answer;
        if (word == "setup") {
            answer = setup.handle(1, QByteArray::fromHex(argument));
        } else if (word == "verify") {
            answer = verify.handle(QByteArray::fromHex(argument));
            run.verified = verify.result();
        } else if (word == "pairings" && run.verified) {
            answer =
                Pairings::handle(store, run.verified->controllerId, QByteArray::fromHex(argument)).response;
        } else if (word == "keys") {
            run.controllerToAccessory = QByteArray::fromHex(line.section(' ', 1, 1).toLatin1());
            run.accessoryToController = QByteArray::fromHex(line.section(' ', 2, 2).toLatin1());
            continue;
        } else if (word == "list") {
            run.list = QJsonDocument::fromJson(argument).object();
            continue;
        } else {
            run.outcome = line;
            break;
        }
        peer.write(answer.toHex() + '\n');
    }
    peer.waitForFinished(10000);
    return run;
}

} // namespace

TEST(PairPeer, HapControllerPairsVerifiesAndManagesPairings)
{
    FakePairingStore store;
    const PeerRun run = runPeer(store, store.setupCode());
    ASSERT_EQ(run.outcome, "done");
    ASSERT_TRUE(run.verified);
    EXPECT_EQ(run.verified->controllerToAccessory.toHex(), run.controllerToAccessory.toHex());
    EXPECT_EQ(run.verified->accessoryToController.toHex(), run.accessoryToController.toHex());
    EXPECT_TRUE(run.verified->admin);

    const QJsonArray list = run.list.value("list").toArray();
    ASSERT_EQ(list.size(), 2);
    const auto controller = store.pairing(run.verified->controllerId);
    ASSERT_TRUE(controller);
    EXPECT_EQ(list[0].toObject().value("identifier").toString().toUtf8(), controller->identifier);
    EXPECT_EQ(list[0].toObject().value("publicKey").toString().toLatin1(), controller->publicKey.toHex());
    EXPECT_EQ(list[0].toObject().value("permissions").toInt(), 1);
    EXPECT_EQ(list[1].toObject().value("identifier").toString(), "guest");
    EXPECT_EQ(list[1].toObject().value("publicKey").toString(), run.list.value("guestKey").toString());
    EXPECT_EQ(list[1].toObject().value("permissions").toInt(), 0);

    // The guest was removed again; the controller stays paired.
    EXPECT_EQ(store.pairings().size(), 1);
    EXPECT_FALSE(store.pairing("guest"));
}

TEST(PairPeer, HapControllerWithAWrongCodeIsRefused)
{
    FakePairingStore store;
    const PeerRun run = runPeer(store, "518-08-583");
    EXPECT_EQ(run.outcome, "error M4: Error: 2");
    EXPECT_FALSE(store.isPaired());
}
