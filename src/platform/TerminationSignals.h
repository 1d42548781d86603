#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM (logout, shutdown, kill), SIGINT (Ctrl+C) and SIGHUP (a closed
// terminal) as a Qt signal on the main thread, so the program ends through
// its ordinary quit path instead of dying where it stands. The handler only
// writes one byte to a socket pair, which is async-signal-safe; the event
// loop reads it. One instance per process.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    // Gives the three signals back their default action.
    ~TerminationSignals() override;

signals:
    // One of the three arrived; `name` is "SIGTERM", "SIGINT" or "SIGHUP".
    void received(const QString &name);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
};
