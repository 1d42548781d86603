/*
 * Stands in for service publishing, in memory. publish stores a shared Record and returns a
 * Publication holding that same Record and the shared State. updateTxt and the publication's
 * destruction then mark the record, and tests read it through count, last and lastTxt. rename
 * plays a network rename of the latest record and calls that record's handler.
 */
#pragma once

#include "platform/Bonjour.h"

#include <QList>

#include <memory>
#include <mutex>

// Bonjour in memory: records what is published and lets a test play a name
// conflict on the network.
class FakeBonjour final : public Bonjour
{
public:
    struct Record
    {
        Service service;
        RenameHandler onRenamed;
        bool withdrawn = false;
        int txtUpdates = 0;
    };

    std::unique_ptr<BonjourPublication> publish(const Service &service, RenameHandler onRenamed) override
    {
        auto record = std::make_shared<Record>(Record{service, std::move(onRenamed)});
        std::lock_guard lock(m_state->mutex);
        m_state->records.append(record);
        return std::make_unique<Publication>(m_state, record);
    }

    int count() const
    {
        std::lock_guard lock(m_state->mutex);
        return int(m_state->records.size());
    }
    // A copy of the latest publication.
    Record last() const
    {
        std::lock_guard lock(m_state->mutex);
        // With nothing published, gives a default Record: empty service, not withdrawn, no TXT
        // updates.
        return m_state->records.isEmpty() ? Record{} : *m_state->records.last();
    }
    QByteArray lastTxt(const QByteArray &key) const
    {
        // Gives the first value under the key, or an empty array when the key is absent.
        for (const auto &[k, v] : last().service.txt)
            if (k == key)
                return v;
        return {};
    }
    // The network made the latest service take `name`.
    void rename(const QString &name)
    {
        // The handler is copied under the lock and called after it is released, so a handler that
        // publishes again or updates the TXT record does not deadlock on this non-recursive mutex.
        RenameHandler handler;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->records.isEmpty())
                return;
            m_state->records.last()->service.name = name;
            handler = m_state->records.last()->onRenamed;
        }
        if (handler)
            handler(name);
    }

private:
    struct State
    {
        std::mutex mutex;
        QList<std::shared_ptr<Record>> records;
    };

    class Publication final : public BonjourPublication
    {
    public:
        Publication(std::shared_ptr<State> state, std::shared_ptr<Record> record)
            : m_state(std::move(state))
            , m_record(std::move(record))
        {
        }
        ~Publication() override
        {
            std::lock_guard lock(m_state->mutex);
            m_record->withdrawn = true;
        }
        void updateTxt(const TxtRecord &txt) override
        {
            std::lock_guard lock(m_state->mutex);
            m_record->service.txt = txt;
            ++m_record->txtUpdates;
        }

    private:
        // Sharing the state lets a publication be destroyed after the fake itself, since the mutex
        // and records stay alive with it.
        std::shared_ptr<State> m_state;
        std::shared_ptr<Record> m_record;
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
};
