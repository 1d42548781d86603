#pragma once

#include "integrations/MysaClient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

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
        QElapsedTimer timer;
        timer.start();
        while (!m_node.canReadLine() && timer.elapsed() < 15'000 && m_node.state() != QProcess::NotRunning)
            m_node.waitForReadyRead(200);
        port = QJsonDocument::fromJson(m_node.readLine()).object().value("port").toInt();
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
    QProcess m_node;
};
