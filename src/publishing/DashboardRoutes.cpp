#include "publishing/DashboardRoutes.h"

#include "hub/SensorStore.h"
#include "platform/AtomicFile.h"
#include "platform/Diagnostics.h"
#include "platform/Paths.h"
#include "publishing/DashboardPage.h"
#include "publishing/JsonText.h"
#include "publishing/RouteParsing.h"
#include "publishing/WebServerFramer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

const QString &defaultTitle = SettingsKeys::dashboardTitle.defaultValue;
// What a floor plan's type that is not an image type becomes.
const QString &defaultImageType = SettingsKeys::floorplanContentType.defaultValue;

WebServerResponse notFound()
{
    return WebServerResponse::plain("404 Not Found", "Not Found");
}

// The UTF-8 text of a body, or none when it is not UTF-8.
std::optional<QString> utf8Text(const QByteArray &body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The JSON object a body holds, or none when it holds anything else.
std::optional<QJsonObject> jsonObject(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// The title of a body of the one shape the page posts: {"title": text}.
std::optional<QString> postedTitle(const QString &text)
{
    const std::optional<QJsonObject> object = jsonObject(text);
    if (!object || object->size() != 1 || !object->value(QStringLiteral("title")).isString())
        return std::nullopt;
    return object->value(QStringLiteral("title")).toString();
}

// Whether a body is of the one shape the page posts for pin positions: an
// object of sensor name -> {"x": number, "y": number}, finite numbers.
bool arePositions(const QString &text)
{
    const std::optional<QJsonObject> object = jsonObject(text);
    if (!object)
        return false;
    for (const QJsonValue &value : *object) {
        const QJsonObject point = value.toObject();
        if (!value.isObject() || point.size() != 2)
            return false;
        for (const QString &axis : {QStringLiteral("x"), QStringLiteral("y")}) {
            const QJsonValue coordinate = point.value(axis);
            if (!coordinate.isDouble() || !std::isfinite(coordinate.toDouble()))
                return false;
        }
    }
    return true;
}

QString floorPlanPath()
{
    const QString folder = Paths::documentsDir();
    return folder.isEmpty() ? QString() : folder + u'/' + DashboardRoutes::floorPlanFileName;
}

bool isTokenCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
        || QStringView(u"!#$%&'*+-.^_`|~").contains(c);
}

void appendSeries(QByteArray &out, const DashboardRoutes::Series &series)
{
    out += '{';
    bool firstName = true;
    for (auto it = series.cbegin(); it != series.cend(); ++it) {
        if (!firstName)
            out += ',';
        firstName = false;
        JsonText::appendQuoted(out, it.key());
        out += ":[";
        bool firstPoint = true;
        for (const SensorDatabase::DataPoint &point : it.value()) {
            out += firstPoint ? "{\"t\":" : ",{\"t\":";
            firstPoint = false;
            out += QByteArray::number(point.timestamp.toSecsSinceEpoch());
            out += ",\"v\":";
            JsonText::appendOneDecimal(out, point.value);
            out += '}';
        }
        out += ']';
    }
    out += '}';
}

} // namespace

DashboardRoutes::DashboardRoutes(SensorDatabase &database, SensorStore &store, Preferences &preferences,
                                 std::chrono::milliseconds mainThreadWait)
    : m_database(database)
    , m_store(store)
    , m_storeGuard(&store)
    , m_preferences(preferences)
    , m_mainThreadWait(mainThreadWait)
{
}

DashboardRoutes::~DashboardRoutes()
{
    cancelWaits();
}

void DashboardRoutes::cancelWaits()
{
    std::lock_guard lock(m_hop->mutex);
    m_hop->cancelled = true;
    m_hop->changed.notify_all();
}

std::optional<WebServerResponse> DashboardRoutes::route(const QString &target)
{
    const RouteParsing::Target parts = RouteParsing::splitURI(target);
    const QString &path = parts.path;
    if (path == u"/" || path == u"/index.html")
        return WebServerResponse{"200 OK", "text/html; charset=utf-8", dashboardPage(), {}};
    if (auto script = dashboardScript(path))
        return WebServerResponse{"200 OK", dashboardScriptType, std::move(*script), {}};
    if (path == u"/api/title")
        return title();
    if (path == u"/api/sensors")
        return sensorNames();
    if (path == u"/api/battery")
        return batteryWaiting();
    if (path == u"/api/data")
        return history(target, parts.query);
    if (path == u"/api/floorplan")
        return floorPlan();
    if (path == u"/api/floorplan/positions")
        return positions();
    return notFound();
}

std::optional<WebServerResponse> DashboardRoutes::routeAtOnce(const QString &target)
{
    const QString path = RouteParsing::splitURI(target).path;
    if (path == u"/api/sensors") {
        // Mostly the database is held by another I/O thread asking the same
        // (a few system calls long): a few more tries cost less than the
        // hand-off to a pool thread and back. A longer operation (the minute
        // log, a year read) still sends the request to the pool.
        std::optional<quint64> generation = m_database.generationIfFree();
        for (int retry = 0; retry < 3 && !generation; ++retry) {
            std::this_thread::yield();
            generation = m_database.generationIfFree();
        }
        std::lock_guard lock(m_namesAnswer.mutex);
        if (generation && m_namesAnswer.generation == generation)
            return WebServerResponse::json(m_namesAnswer.body);
        return std::nullopt;
    }
    // These read the settings file, the database or the main thread's list,
    // any of which may be busy; the rest (the page, its scripts, unknown
    // paths) are built from memory.
    for (const QStringView waits :
         {u"/api/title", u"/api/data", u"/api/floorplan", u"/api/floorplan/positions", u"/api/battery"}) {
        if (path == waits)
            return std::nullopt;
    }
    return route(target);
}

WebServerResponse DashboardRoutes::routePost(const QString &target, const QByteArray &body,
                                             const QString &header)
{
    const QString path = RouteParsing::splitURI(target).path;
    if (path == u"/api/title")
        return postTitle(body);
    if (path == u"/api/floorplan")
        return postFloorPlan(body, header);
    if (path == u"/api/floorplan/positions")
        return postPositions(body);
    return notFound();
}

WebServerResponse DashboardRoutes::title() const
{
    QString stored = m_preferences.stringValue(titleKey);
    QByteArray body = "{\"title\":";
    JsonText::appendQuoted(body, stored.isEmpty() ? defaultTitle : stored);
    body += '}';
    return WebServerResponse::json(body);
}

WebServerResponse DashboardRoutes::sensorNames() const
{
    // The generation is read before the names: a write in between leaves a
    // newer list under an older generation, which is never reused.
    const quint64 generation = m_database.version().generation;
    {
        std::lock_guard lock(m_namesAnswer.mutex);
        if (m_namesAnswer.generation == generation)
            return WebServerResponse::json(m_namesAnswer.body);
    }
    QByteArray body = "{\"sensors\":[";
    bool first = true;
    for (const QString &name : m_database.allSensorNames()) {
        if (!first)
            body += ',';
        first = false;
        JsonText::appendQuoted(body, name);
    }
    body += "]}";
    {
        std::lock_guard lock(m_namesAnswer.mutex);
        m_namesAnswer.generation = generation;
        m_namesAnswer.body = body;
    }
    return WebServerResponse::json(body);
}

void DashboardRoutes::battery(std::function<void(std::optional<WebServerResponse>)> reply)
{
    // The task holds only what it needs, so it is harmless when it runs
    // after the routes are gone.
    m_store.scheduler().post([reply = std::move(reply), store = m_storeGuard] {
        if (!store) {
            reply(std::nullopt);
            return;
        }
        QByteArray body = "{\"sensors\":[";
        bool first = true;
        for (const SensorReading &sensor : store->sensors()) {
            if (sensor.battery < 0)
                continue;
            body += first ? "{\"name\":" : ",{\"name\":";
            first = false;
            JsonText::appendQuoted(body, sensor.displayName());
            body += ",\"battery\":";
            body += QByteArray::number(sensor.battery);
            body += '}';
        }
        body += "]}";
        reply(WebServerResponse::json(std::move(body)));
    });
}

std::optional<WebServerResponse> DashboardRoutes::batteryWaiting()
{
    // For callers that want the answer in hand (the server itself never
    // waits): a bounded wait for the main thread.
    struct Answer
    {
        bool done = false;
        std::optional<WebServerResponse> response;
    };
    auto answer = std::make_shared<Answer>();
    auto hop = m_hop;
    battery([hop, answer](std::optional<WebServerResponse> response) {
        std::lock_guard lock(hop->mutex);
        answer->done = true;
        answer->response = std::move(response);
        hop->changed.notify_all();
    });
    std::unique_lock lock(hop->mutex);
    hop->changed.wait_for(lock, m_mainThreadWait, [&] { return answer->done || hop->cancelled; });
    if (!answer->done)
        return std::nullopt;
    return answer->response;
}

WebServerResponse DashboardRoutes::history(const QString &target, const QHash<QString, QString> &query) const
{
    HistoryAnswers &answers = m_historyAnswers;
    const auto reuse = [&]() -> std::optional<QByteArray> {
        const SensorDatabase::Version now = m_database.version();
        std::lock_guard lock(answers.mutex);
        if (answers.version != now)
            return std::nullopt;
        const auto found = answers.bodies.constFind(target);
        return found == answers.bodies.cend() ? std::nullopt : std::optional(*found);
    };
    if (auto body = reuse())
        return WebServerResponse::json(*body);
    std::lock_guard rendering(answers.rendering);
    if (auto body = reuse())
        return WebServerResponse::json(*body);

    const SensorDatabase::TimeRange range =
        RouteParsing::timeRange(query.value(QStringLiteral("range"), QStringLiteral("day")));
    std::optional<QString> sensor;
    if (auto raw = query.find(QStringLiteral("sensor")); raw != query.end())
        sensor = RouteParsing::percentDecoded(*raw);
    SensorDatabase::Version readAt;
    const SensorDatabase::SeriesPair series = m_database.fetchBoth(range, sensor, &readAt);
    QByteArray body = serializeJSON(series.temperature, series.humidity);

    // Kept for the rest of this version only; a bounded number of targets.
    constexpr qsizetype maxAnswers = 32;
    if (readAt.second > 0) {
        std::lock_guard lock(answers.mutex);
        if (answers.version != readAt) {
            answers.version = readAt;
            answers.bodies.clear();
        }
        if (answers.bodies.size() < maxAnswers)
            answers.bodies.insert(target, body);
    }
    return WebServerResponse::json(std::move(body));
}

QByteArray DashboardRoutes::serializeJSON(const Series &temperature, const Series &humidity)
{
    QByteArray out;
    out.reserve(64);
    out += "{\"temperature\":";
    appendSeries(out, temperature);
    out += ",\"humidity\":";
    appendSeries(out, humidity);
    out += '}';
    return out;
}

WebServerResponse DashboardRoutes::floorPlan() const
{
    // Sent from the open file as the socket drains: never copied whole per
    // client. A replacement written meanwhile takes the old one's place
    // without changing what this answer sends.
    auto image = WebServerFileBody::open(floorPlanPath());
    if (!image)
        return WebServerResponse::plain("404 Not Found", "No floor plan uploaded");
    // Checked again on the way out: the stored preference is outside input too.
    const QString type = floorPlanType(m_preferences.stringValue(floorPlanTypeKey));
    return WebServerResponse{"200 OK", type.toLatin1(), {}, std::move(image)};
}

WebServerResponse DashboardRoutes::positions() const
{
    const QString stored = m_preferences.stringValue(positionsKey);
    return WebServerResponse::json(
        (stored.isEmpty() ? SettingsKeys::sensorPositions.defaultValue : stored).toUtf8());
}

// The settings file could not be written (the line saying why is out); the
// page tells the user that nothing changed.
WebServerResponse DashboardRoutes::notSaved()
{
    return {"500 Internal Server Error",
            "application/json",
            QByteArrayLiteral("{\"error\":\"The setting could not be saved\"}"),
            {}};
}

WebServerResponse DashboardRoutes::postTitle(const QByteArray &body)
{
    // No body this large can hold an acceptable title beside what the page
    // sends with it; it is refused before it is read.
    if (body.size() > maxTitleBodyBytes)
        return WebServerResponse::plain("400 Bad Request", "Missing title");
    const std::optional<QString> text = utf8Text(body);
    const std::optional<QString> title = text ? postedTitle(*text) : std::nullopt;
    // The title is sent with every page load: a long one is refused whole.
    if (!title || title->isEmpty() || title->toUtf8().size() > maxTitleBytes)
        return WebServerResponse::plain("400 Bad Request", "Missing title");
    if (!m_preferences.setValue(titleKey, *title))
        return notSaved();
    QByteArray answer = "{\"title\":";
    JsonText::appendQuoted(answer, *title);
    answer += '}';
    return WebServerResponse::json(answer);
}

WebServerResponse DashboardRoutes::tooLarge(qint64 limitBytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    const QByteArray limit = limitBytes % mebibyte == 0 ? QByteArray::number(limitBytes / mebibyte) + " MiB"
                                                        : QByteArray::number(limitBytes) + " bytes";
    return {"413 Content Too Large",
            "application/json",
            "{\"error\":\"The floor plan image is larger than the " + limit
                + " limit.\",\"limitBytes\":" + QByteArray::number(limitBytes) + "}",
            {}};
}

WebServerResponse DashboardRoutes::busy()
{
    return {"503 Service Unavailable",
            "application/json",
            QByteArrayLiteral("{\"error\":\"The hub is receiving other uploads. Try again in a moment.\"}"),
            {}};
}

QString DashboardRoutes::floorPlanType(const QString &contentType)
{
    const QString type = contentType.section(u';', 0, 0).trimmed();
    const qsizetype slash = type.indexOf(u'/');
    if (slash < 0 || type.left(slash).compare(u"image", Qt::CaseInsensitive) != 0)
        return defaultImageType;
    const QStringView subtype = QStringView(type).mid(slash + 1);
    if (subtype.isEmpty() || subtype.startsWith(u"svg", Qt::CaseInsensitive))
        return defaultImageType;
    for (QChar c : subtype)
        if (!isTokenCharacter(c))
            return defaultImageType;
    return type;
}

WebServerResponse DashboardRoutes::postFloorPlan(const QByteArray &body, const QString &header)
{
    if (body.isEmpty())
        return WebServerResponse::plain("400 Bad Request", "Invalid data");
    const QString type = floorPlanType(
        WebServerFramer::headerValue(QStringLiteral("Content-Type"), header).value_or(defaultImageType));
    // The image and its type change together or not at all: the image is
    // staged beside the old one, the type stored, and only then does the
    // staged image take the old one's place (a download that overlaps sees
    // the old or the new one). Uploads take their turn.
    static std::mutex uploading;
    const std::lock_guard turn(uploading);
    const QString path = floorPlanPath();
    const QString staged = path + QStringLiteral(".upload");
    QString error;
    if (path.isEmpty())
        error = QStringLiteral("no documents folder");
    else if (!QDir().mkpath(Paths::documentsDir()))
        error = QStringLiteral("cannot create ") + Paths::documentsDir();
    const auto failed = [&] {
        if (!path.isEmpty())
            QFile::remove(staged);
        Diagnostics::log(LogArea::Web, QStringLiteral("Failed to save floor plan: ") + error);
        return WebServerResponse::plain("500 Internal Server Error", "Failed to save floor plan");
    };
    if (!error.isEmpty() || !AtomicFile::write(staged, body, &error))
        return failed();
    const std::optional<QVariant> previousType = m_preferences.contains(floorPlanTypeKey)
        ? std::optional(m_preferences.value(floorPlanTypeKey))
        : std::nullopt;
    if (!m_preferences.setValue(floorPlanTypeKey, type)) {
        QFile::remove(staged);
        return notSaved();
    }
    if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        // The old image stays; so does its type (a failed write says so in its line).
        (void)(previousType ? m_preferences.setValue(floorPlanTypeKey, *previousType)
                            : m_preferences.remove(floorPlanTypeKey));
        return failed();
    }
    return WebServerResponse::json(QByteArrayLiteral("{\"ok\":true}"));
}

WebServerResponse DashboardRoutes::postPositions(const QByteArray &body)
{
    if (body.size() > maxPositionsBytes)
        return WebServerResponse::plain("400 Bad Request", "Invalid data");
    // Stored as posted, once it is known to be what every page can read back.
    const std::optional<QString> text = utf8Text(body);
    if (!text || !arePositions(*text))
        return WebServerResponse::plain("400 Bad Request", "Invalid data");
    if (!m_preferences.setValue(positionsKey, *text))
        return notSaved();
    return WebServerResponse::json(QByteArrayLiteral("{\"ok\":true}"));
}
