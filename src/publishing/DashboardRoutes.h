#pragma once

#include "model/SensorDatabase.h"
#include "platform/Preferences.h"
#include "platform/SettingsKeys.h"
#include "publishing/WebServerResponse.h"

#include <QHash>
#include <QPointer>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class SensorStore;

// The routes of the web server: the dashboard page and the JSON interface
// the page reads and writes (title, sensor names, battery levels, history,
// floor plan and pin positions). Called on the web server's pool threads,
// several at once. Its state lives in three preferences and one file in the
// documents folder.
class DashboardRoutes
{
public:
    using Series = QHash<QString, QList<SensorDatabase::DataPoint>>;

    // `mainThreadWait` bounds how long the battery route waits for the main
    // thread to read the live list.
    DashboardRoutes(SensorDatabase &database, SensorStore &store, Preferences &preferences,
                    std::chrono::milliseconds mainThreadWait = std::chrono::seconds(5));
    ~DashboardRoutes();
    DashboardRoutes(const DashboardRoutes &) = delete;
    DashboardRoutes &operator=(const DashboardRoutes &) = delete;

    // A GET of `target`. None: no answer could be made (the main thread did
    // not answer in time, or the routes are shutting down).
    std::optional<WebServerResponse> route(const QString &target);
    // The answer to a GET of `target` when it can be given at once, without
    // waiting for anything (the page, the kept names answer); none when the
    // request has to be handled on the pool.
    std::optional<WebServerResponse> routeAtOnce(const QString &target);
    // A POST of `target` with its body and the whole header text.
    WebServerResponse routePost(const QString &target, const QByteArray &body, const QString &header);

    // The battery answer, made on the main thread (the live list lives
    // there) and handed to `reply` there; none when the hub is gone. The
    // calling thread does not wait.
    void battery(std::function<void(std::optional<WebServerResponse>)> reply);

    // Ends every wait for the main thread now, and every later one at once.
    void cancelWaits();

    // The largest title and pin-positions text stored; a larger one is
    // refused with the route's error answer.
    static constexpr qsizetype maxTitleBytes = 1024;
    static constexpr qsizetype maxTitleBodyBytes = 64 * 1024;
    static constexpr qsizetype maxPositionsBytes = 1024 * 1024;

    // {"temperature":{name:[{"t":..,"v":..},..],..},"humidity":{..}}
    static QByteArray serializeJSON(const Series &temperature, const Series &humidity);

    // The answer to an upload whose announced body is over `limitBytes`.
    static WebServerResponse tooLarge(qint64 limitBytes);
    // The answer to an upload refused for want of room while others arrive.
    static WebServerResponse busy();

    // The type an uploaded floor plan is stored and served with: an
    // "image/<subtype>" type without parameters, never SVG; "image/jpeg" for
    // anything else.
    static QString floorPlanType(const QString &contentType);

    // Preference keys.
    static inline const QString &titleKey = SettingsKeys::dashboardTitle;
    static inline const QString &floorPlanTypeKey = SettingsKeys::floorplanContentType;
    static inline const QString &positionsKey = SettingsKeys::sensorPositions;
    // The floor-plan image's file name in the documents folder.
    static inline const QString floorPlanFileName = QStringLiteral("floorplan_image");

private:
    struct MainThreadHop
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };

    WebServerResponse title() const;
    WebServerResponse sensorNames() const;
    std::optional<WebServerResponse> batteryWaiting();
    WebServerResponse history(const QString &target, const QHash<QString, QString> &query) const;
    WebServerResponse floorPlan() const;
    WebServerResponse positions() const;
    static WebServerResponse notSaved();
    WebServerResponse postTitle(const QByteArray &body);
    WebServerResponse postFloorPlan(const QByteArray &body, const QString &header);
    WebServerResponse postPositions(const QByteArray &body);

    SensorDatabase &m_database;
    SensorStore &m_store;
    QPointer<SensorStore> m_storeGuard;
    Preferences &m_preferences;
    std::chrono::milliseconds m_mainThreadWait;
    std::shared_ptr<MainThreadHop> m_hop = std::make_shared<MainThreadHop>();

    // Rendered history answers by request target, all read at one database
    // version (the second of "now" and the generation of the rows). One is
    // reused only while the database is still at that version, when a fresh
    // read would give the very same bytes.
    struct HistoryAnswers
    {
        std::mutex mutex; // guards version and bodies
        std::optional<SensorDatabase::Version> version;
        QHash<QString, QByteArray> bodies;
        // Held while an answer is read and rendered, so requests that arrive
        // together wait for the first one instead of all reading at once.
        std::mutex rendering;
    };
    mutable HistoryAnswers m_historyAnswers;

    // The names answer, kept while the database's write generation is
    // unchanged (the names do not depend on the clock).
    struct NamesAnswer
    {
        std::mutex mutex; // guards generation and body
        std::optional<quint64> generation;
        QByteArray body;
    };
    mutable NamesAnswer m_namesAnswer;
};
