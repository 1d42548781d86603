#pragma once

#include "integrations/mysa/MysaClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

// The thermostat cloud of tests/peers/cloud/fake-cloud.js (identity provider
// with real SRP-6a and the device API) on 127.0.0.1, as a child process.
class FakeMysaCloud
{
public:
    explicit FakeMysaCloud(const QJsonObject &config)
    {
        m_node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_node.start(QStringLiteral("node"),
                     {qEnvironmentVariable("KESTRUNE_PEERS_DIR") + QStringLiteral("/cloud/fake-cloud.js"),
                      QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))});
        port = readLine().value("port").toInt();
    }
    ~FakeMysaCloud()
    {
        m_node.closeWriteChannel();
        if (!m_node.waitForFinished(5000))
            m_node.kill();
        m_node.waitForFinished(5000);
    }
    FakeMysaCloud(const FakeMysaCloud &) = delete;
    FakeMysaCloud &operator=(const FakeMysaCloud &) = delete;

    // One command to the cloud's control channel and its answer.
    QJsonObject command(const QJsonObject &cmd)
    {
        m_node.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
        m_node.waitForBytesWritten(5000);
        return readLine();
    }
    // Answers for the next requests, in order, instead of the real ones.
    void script(const QJsonArray &answers) { command({{"cmd", "script"}, {"answers", answers}}); }
    // Lets held answers go.
    void release() { command({{"cmd", "release"}}); }
    QJsonArray requests() { return command({{"cmd", "requests"}}).value("requests").toArray(); }
    QStringList requestNames()
    {
        QStringList names;
        for (const QJsonValue &r : requests())
            names << r["name"].toString();
        return names;
    }

    // A client configuration that reaches this cloud.
    MysaClient::Config config() const
    {
        MysaClient::Config c;
        c.cognitoURL = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        c.mysaBaseURL = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
        return c;
    }

    int port = 0;

private:
    QJsonObject readLine()
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_node.canReadLine() && timer.elapsed() < 15'000 && m_node.state() != QProcess::NotRunning)
            m_node.waitForReadyRead(200);
        return QJsonDocument::fromJson(m_node.readLine()).object();
    }

    QProcess m_node;
};
