// SPDX-License-Identifier: GPL-3.0-or-later
#include "printsystem.h"

#include "core/error.h"
#include "core/regularfile.h"
#include "store/filesystem.h"
#include "ui/dialogs.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <cups/cups.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace report {

namespace {

// Asks the CUPS server about the copies it keeps of printed jobs, and follows single jobs until
// such a copy is gone. PrintSystem sends its requests over a connection opened on first use;
// RememberedJobs keeps unfinished jobs in a JSON file, identified by job id and server name. A
// KeptCopyPurge enters its job there, polls it with a fresh PrintSystem each time, purges it once
// done and takes the entry out. followUpRememberedJobs restarts such purges from the file, so the
// path has to be set before it runs.
constexpr int ConnectMs = 5000;
// How long one question may wait for its answer (libcups waits a minute by default).
constexpr double AnswerSeconds = 15.0;
const char* const Unreachable = "the print system could not be reached";

// Walks an answer about several jobs, job by job: CUPS ends each job's group of attributes with
// a nameless one. `attribute` sees each named attribute, `endOfJob` runs after each group.
template <class Attribute, class EndOfJob>
void eachJob(ipp_t* response, Attribute attribute, EndOfJob endOfJob)
{
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        if (const char* name = ippGetName(a))
            attribute(name, a);
        else
            endOfJob();
    }
    // The last group may have no nameless attribute behind it, so it is closed here. This also
    // runs for an empty answer: endOfJob must cope with a group that set nothing, as both callers
    // do by resetting to 0 or -1 and skipping such a group.
    endOfJob();
}
// A completed job that shows no kept files says the server keeps none only this soon after it
// completed: later, a short PreserveJobFiles may have run out.
constexpr qint64 FreshJobSeconds = 60;

// Frees IPP messages through unique_ptr. cupsDoRequest frees the request it is given, so requests
// are passed with release(); with get() they would be freed twice.
struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

QString plural(qint64 n, const char* one, const char* many)
{
    if (n == 1)
        return QString::fromLatin1(one);
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(many));
}

// Picks the largest unit that divides the time without a remainder, so nothing is rounded: 86400
// gives "for a day", 7200 "for 2 hours", and 5400, which is no whole number of hours, "for 90
// minutes". NoLimit is a marker and not a duration, so it is tested first.
QString forHowLong(qint64 seconds)
{
    if (seconds == KeptCopies::NoLimit)
        return QStringLiteral("with no time limit");
    if (seconds % 86400 == 0)
        return QStringLiteral("for ") + plural(seconds / 86400, "a day", "days");
    if (seconds % 3600 == 0)
        return QStringLiteral("for ") + plural(seconds / 3600, "an hour", "hours");
    if (seconds % 60 == 0)
        return QStringLiteral("for ") + plural(seconds / 60, "a minute", "minutes");
    return QStringLiteral("for ") + plural(seconds, "a second", "seconds");
}

// cupsd's own reading of a time value: a number with an optional unit (w, d, h, m, s).
std::optional<qint64> timeValue(const QString& text)
{
    // The anchors demand one whole number with at most one unit, so "1d 2h", "1.5h" and "-5" give
    // nullopt. "2d" becomes 2 * 86400 = 172800, and "300" without a unit counts as seconds.
    static const QRegularExpression form(QStringLiteral("^(\\d+)\\s*([wdhms]?)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const QChar unit = m.captured(2).isEmpty() ? QLatin1Char('s') : m.captured(2).at(0).toLower();
    const qint64 scale = unit == u'w' ? 604800 : unit == u'd' ? 86400 : unit == u'h' ? 3600 : unit == u'm' ? 60 : 1;
    return n * scale;
}

} // namespace

// Empty when nothing is kept. `seconds` means nothing then: a "no" in the settings clears `kept`
// and leaves `seconds` as it was.
QString keptCopiesLine(const KeptCopies& kept)
{
    if (!kept.kept)
        return QString();
    return QStringLiteral("This print system keeps a copy of printed pages %1; the copy holds the password.")
        .arg(forHowLong(kept.seconds));
}

// A text without the directive, an empty one included, keeps the default set at the start. Each
// valid top-level line overwrites the one before: "PreserveJobFiles No" followed by
// "PreserveJobFiles 1d" ends as kept for 86400 seconds.
KeptCopies keptCopiesFromConf(const QString& cupsdConf)
{
    KeptCopies out;
    out.kept = true; // CUPS's default, PreserveJobFiles 86400
    out.fromSettings = true;
    int depth = 0; // inside <Location>, <Policy>, ...: PreserveJobFiles is a top-level directive
    for (QString line : cupsdConf.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("</"))) {
            // A stray closing tag must not take the depth below 0, or the next block would only
            // bring it back to 0 and its lines would pass as top-level ones.
            depth = std::max(0, depth - 1);
            continue;
        }
        if (line.startsWith(QLatin1Char('<'))) {
            ++depth;
            continue;
        }
        if (depth > 0)
            continue;
        const int space = int(line.indexOf(QRegularExpression(QStringLiteral("\\s"))));
        if (space < 0 || line.left(space).compare(QLatin1String("PreserveJobFiles"), Qt::CaseInsensitive) != 0)
            continue;
        const QString value = line.mid(space).trimmed().toLower();
        if (value == QLatin1String("yes") || value == QLatin1String("on") || value == QLatin1String("true")) {
            out.kept = true;
            out.seconds = KeptCopies::NoLimit;
        } else if (value == QLatin1String("no") || value == QLatin1String("off") || value == QLatin1String("false")) {
            out.kept = false;
        } else if (const std::optional<qint64> seconds = timeValue(value)) {
            // A time of 0 means that nothing is kept. From INT_MAX (2147483647) up, a time counts
            // as "yes" does, without a limit.
            out.kept = *seconds > 0;
            out.seconds = *seconds >= INT_MAX ? KeptCopies::NoLimit : *seconds;
        }
        // Anything else cupsd itself would refuse; the last line it takes wins, as in cupsd.
    }
    return out;
}

// One attempt to reach the server, and the owner of its connection. The object exists even after a
// failed attempt, with `http` null, which lets connect() tell "not tried yet" from "failed".
struct PrintSystem::Connection {
    http_t* http = nullptr;
    bool local = false; // the server's domain socket
    QString host;       // for the URIs the server is asked about
    ~Connection()
    {
        if (http)
            httpClose(http);
    }
};

PrintSystem::PrintSystem() = default;
PrintSystem::~PrintSystem() = default;

// Tries once in the life of a PrintSystem: after a failure later calls return false at once
// instead of waiting ConnectMs again. A new try needs a new PrintSystem, which is why
// KeptCopyPurge::poll makes one each time. printerUri reads m_connection without calling this, so
// its callers must do so first.
bool PrintSystem::connect()
{
    if (m_connection)
        return m_connection->http != nullptr;
    m_connection = std::make_unique<Connection>();
    const char* server = cupsServer();
    m_connection->local = server && server[0] == '/';
    m_connection->host = m_connection->local ? QStringLiteral("localhost") : QString::fromUtf8(server);
    m_connection->http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, ConnectMs, nullptr);
    if (!m_connection->http) {
        m_lastError = QString::fromLatin1(Unreachable);
        return false;
    }
    // Every call here runs in the window's thread: a server that takes the request and never
    // answers must not hold the windows for libcups's default of a minute.
    httpSetTimeout(m_connection->http, AnswerSeconds, nullptr, nullptr);
    // On the local socket the server knows who asks from the socket itself: nobody is asked for a
    // password, and the owner of a job may delete it.
    if (m_connection->local)
        httpSetAuthString(m_connection->http, "PeerCred", cupsUser());
    return true;
}

// Made from the libcups settings alone, without a connection. Remembered jobs store it and it is
// compared as plain text, so the same machine under another name or port counts as another server.
QString PrintSystem::serverName()
{
    return QStringLiteral("%1:%2").arg(QString::fromUtf8(cupsServer())).arg(ippPort());
}

QString PrintSystem::printerUri(const QString& queue) const
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, m_connection->host.toUtf8().constData(),
                     ippPort(), "/printers/%s", queue.toUtf8().constData());
    return QString::fromUtf8(uri);
}

// Takes the best source it can reach: the server's own cupsd.conf, then its most recently
// completed job, then the CUPS default. Where neither of the first two settles it, the answer is
// `assumed`, so doubt errs towards a kept copy.
KeptCopies PrintSystem::keptCopies()
{
    KeptCopies assumed; // CUPS's default when nothing better can be learnt
    assumed.kept = true;
    if (!connect())
        return assumed;
    http_t* http = m_connection->http;

    // The server's settings, where this user may read them (root and the admin group may).
    httpClearFields(http);
    // httpClearFields has just wiped the request headers, so the authorization set up in connect()
    // is put in again by hand.
    if (m_connection->local)
        httpSetField(http, HTTP_FIELD_AUTHORIZATION, httpGetAuthString(http));
    if (httpGet(http, "/admin/conf/cupsd.conf") == 0) {
        http_status_t status;
        while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {}
        if (status == HTTP_STATUS_OK) {
            QByteArray conf;
            char buffer[8192];
            ssize_t n;
            while ((n = httpRead2(http, buffer, sizeof buffer)) > 0)
                conf.append(buffer, int(n));
            return keptCopiesFromConf(QString::fromUtf8(conf));
        }
        // The rest of a refusal must be read away, or its bytes would be taken for the answer to
        // the next request on this connection.
        httpFlush(http);
    }

    // Else the jobs it has just completed: does it still hold their documents?
    Ipp request(ippNewRequest(IPP_OP_GET_JOBS));
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, m_connection->host.toUtf8().constData(),
                     ippPort(), "/");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "completed");
    static const char* const wanted[] = {"job-id", "job-preserved", "time-at-completed"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    Ipp response(cupsDoRequest(http, request.release(), "/"));
    // No response at all and an error status are treated alike. IPP_STATUS_OK_EVENTS_COMPLETE is
    // the highest success code used here, so whatever lies above it is an error; the same test
    // recurs below.
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return assumed;
    qint64 newest = -1;
    bool newestPreserved = false;
    qint64 completed = -1;
    bool preserved = false;
    eachJob(
        response.get(),
        [&](const char* name, ipp_attribute_t* a) {
            if (!strcmp(name, "time-at-completed") && ippGetValueTag(a) == IPP_TAG_INTEGER)
                completed = ippGetInteger(a, 0);
            else if (!strcmp(name, "job-preserved") && ippGetValueTag(a) == IPP_TAG_BOOLEAN)
                preserved = ippGetBoolean(a, 0);
        },
        [&] {
            // Time and flag are taken together from the same job: completions at 1000 (preserved)
            // and 1060 (not preserved) leave 1060 and false. Both sides start at -1 and the test
            // is strict, so a group without a completion time cannot win.
            if (completed > newest) {
                newest = completed;
                newestPreserved = preserved;
            }
            completed = -1;
            preserved = false;
        });
    if (newest >= 0 && newestPreserved)
        return assumed; // it keeps them; for how long only its settings say
    // A job without files that completed 40 seconds ago shows that none are kept. One that
    // completed an hour ago proves nothing, and the default stands.
    if (newest >= 0 && QDateTime::currentSecsSinceEpoch() - newest <= FreshJobSeconds) {
        KeptCopies none;
        none.kept = false;
        return none;
    }
    return assumed;
}

namespace {

// This user's jobs on `printerUri` as (id, name), newest last.
std::vector<std::pair<int, QString>> myJobs(http_t* http, const QString& printerUri)
{
    // Stays empty both when the user has no jobs on the printer and when the request fails;
    // lastJobId and newestJobAfter return 0 in either case.
    std::vector<std::pair<int, QString>> out;
    Ipp request(ippNewRequest(IPP_OP_GET_JOBS));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri.toUtf8().constData());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    static const char* const wanted[] = {"job-id", "job-name"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    Ipp response(cupsDoRequest(http, request.release(), "/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE)
        return out;
    int id = 0;
    QString name;
    eachJob(
        response.get(),
        [&](const char* attr, ipp_attribute_t* a) {
            if (!strcmp(attr, "job-id") && ippGetValueTag(a) == IPP_TAG_INTEGER)
                id = ippGetInteger(a, 0);
            else if (!strcmp(attr, "job-name"))
                name = QString::fromUtf8(ippGetString(a, 0, nullptr));
        },
        [&] {
            if (id > 0)
                out.emplace_back(id, name);
            id = 0;
            name.clear();
        });
    // Pairs sort by id first and CUPS numbers its jobs upwards, so the newest ends at the back,
    // whatever order the server answered in. lastJobId takes that end and newestJobAfter walks
    // from it.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

int PrintSystem::lastJobId(const QString& queue)
{
    if (!connect())
        return 0;
    const auto jobs = myJobs(m_connection->http, printerUri(queue));
    return jobs.empty() ? 0 : jobs.back().first;
}

// Finds the highest id above `after` that bears the name. With `after` 41 and the jobs 42 "Report"
// and 43 "Letter", asking for "Report" passes over 43 and returns 42. 0 is no job id and means
// that none was found.
int PrintSystem::newestJobAfter(const QString& queue, int after, const QString& jobName)
{
    if (!connect())
        return 0;
    const auto jobs = myJobs(m_connection->http, printerUri(queue));
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
        if (it->first > after && it->second == jobName)
            return it->first;
    return 0;
}

// Callers must keep three outcomes apart: without `answered` nothing was learnt; `answered`
// without `found` means the server no longer knows the job; with both, `state` and `preserved`
// tell how it stands. Ids of 0 or less give the first outcome without asking.
PrintSystem::Job PrintSystem::job(int jobId)
{
    Job out;
    if (jobId <= 0 || !connect())
        return out;
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, m_connection->host.toUtf8().constData(),
                     ippPort(), "/jobs/%d", jobId);
    Ipp request(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const wanted[] = {"job-state", "job-preserved"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    Ipp response(cupsDoRequest(m_connection->http, request.release(), "/"));
    if (!response)
        return out;
    const ipp_status_t status = ippGetStatusCode(response.get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        out.answered = true; // gone: purged, or out of the job history
        return out;
    }
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE)
        return out;
    out.answered = out.found = true;
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM))
        out.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(response.get(), "job-preserved", IPP_TAG_BOOLEAN))
        out.preserved = ippGetBoolean(a, 0);
    return out;
}

// The optional holds the reason for a failure, so nullopt is success and `!purge(id)` reads as
// "deleted". poll() compares the reason with Unreachable to decide whether to ask again, so a
// failure worth another try must return exactly that text.
std::optional<QString> PrintSystem::purge(int jobId)
{
    if (!connect())
        return m_lastError;
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, m_connection->host.toUtf8().constData(),
                     ippPort(), "/jobs/%d", jobId);
    Ipp request(ippNewRequest(IPP_OP_CANCEL_JOB));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // This makes the server remove the job's files and history too; a plain cancel is meant for
    // jobs that have not finished.
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "purge-job", 1);
    Ipp response(cupsDoRequest(m_connection->http, request.release(), "/jobs/"));
    const ipp_status_t status = cupsLastError();
    // A job the server no longer knows needs no deleting, so not-found goes on to the last check
    // instead of being reported as a failure.
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
        switch (status) {
        case IPP_STATUS_ERROR_FORBIDDEN:
        case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        case IPP_STATUS_ERROR_NOT_AUTHENTICATED: return QStringLiteral("the print system does not let you delete it");
        case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
        case IPP_STATUS_ERROR_INTERNAL: return QString::fromLatin1(Unreachable);
        default:
            return QStringLiteral("the print system answered \"%1\"").arg(QString::fromUtf8(cupsLastErrorString()));
        }
    }
    // Gone, or kept without its document: either way no copy is left.
    const Job after = job(jobId);
    if (after.found && after.preserved)
        return QStringLiteral("the print system still holds it");
    return std::nullopt;
}

// --- the jobs remembered across a quit ----------------------------------------------------

namespace {

// Holds the one path shared by the functions below. It is empty until RememberedJobs::setFile
// gives one; until then load() finds nothing and saveJobs() writes nothing.
QString& jobsFile()
{
    static QString path;
    return path;
}

void saveJobs(const QList<RememberedJobs::Job>& jobs)
{
    const QString path = jobsFile();
    if (path.isEmpty())
        return;
    // An empty list is stored as no file at all, which load() reads back as an empty list.
    if (jobs.isEmpty()) {
        store::FileSystem::current().remove(path);
        return;
    }
    // load() accepts only format 1 with valid values in all four fields, so writer and reader must
    // change together. Times are written in UTC, so a change of time zone does not shift them.
    QJsonArray list;
    for (const RememberedJobs::Job& j : jobs)
        list.append(QJsonObject{{QStringLiteral("id"), j.id},
                                {QStringLiteral("queue"), j.queue},
                                {QStringLiteral("server"), j.server},
                                {QStringLiteral("sent"), j.sent.toUTC().toString(Qt::ISODate)}});
    // Best effort: a job that cannot be remembered is still followed while Tresk runs.
    store::writeFileAtomically(path,
                               QJsonDocument(QJsonObject{{QStringLiteral("format"), 1}, {QStringLiteral("jobs"), list}})
                                   .toJson(QJsonDocument::Indented));
}

// A list that cannot be read counts as empty. add() then writes a new file with just its own job,
// while remove() finds nothing to take out and leaves the file alone.
QList<RememberedJobs::Job> loadOrNone()
{
    try {
        return RememberedJobs::load();
    } catch (const core::Error&) {
        return {}; // said at the start; not in the way of new jobs
    }
}

// What the print system holds of a job in `state`, for a sentence.
QString whatIsThere(int state)
{
    // These are IPP job states: 7 canceled, 8 aborted, 9 completed. 0 is not among them and gets a
    // wording that leaves open whether the job printed. The texts start in lower case because they
    // are set into the middle of sentences.
    switch (state) {
    case 9: return QStringLiteral("a copy of the printed pages");
    case 7: return QStringLiteral("the file of a print job that was canceled before it printed");
    case 8: return QStringLiteral("the file of a print job that the print system stopped before it printed");
    case 0: return QStringLiteral("the file of the print job");
    default: return QStringLiteral("the file of a print job that has not printed yet");
    }
}

} // namespace

void RememberedJobs::setFile(const QString& path)
{
    jobsFile() = path;
}

QString RememberedJobs::file()
{
    return jobsFile();
}

// All or nothing: one entry with a missing or invalid field throws, and the good entries before it
// are dropped with it. No path or no file is an empty list, not an error.
QList<RememberedJobs::Job> RememberedJobs::load()
{
    const QString path = jobsFile();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return {};
    const QString what =
        QStringLiteral("Tresk's list of unfinished print jobs \"%1\"").arg(QDir::toNativeSeparators(path));
    const QByteArray bytes = core::readRegularFile(path, what, 1 << 20);
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    const auto damaged = [&] {
        return core::Error(QStringLiteral("%1 is damaged; the print jobs it named are not followed up.").arg(what),
                           core::Error::Kind::Corrupt);
    };
    if (!doc.isObject() || doc.object().value(QLatin1String("format")).toInt() != 1
        || !doc.object().value(QLatin1String("jobs")).isArray())
        throw damaged();
    QList<Job> out;
    for (const QJsonValue& v : doc.object().value(QLatin1String("jobs")).toArray()) {
        const QJsonObject o = v.toObject();
        Job j;
        j.id = o.value(QLatin1String("id")).toInt();
        j.queue = o.value(QLatin1String("queue")).toString();
        j.server = o.value(QLatin1String("server")).toString();
        j.sent = QDateTime::fromString(o.value(QLatin1String("sent")).toString(), Qt::ISODate);
        if (j.id <= 0 || j.queue.isEmpty() || j.server.isEmpty() || !j.sent.isValid())
            throw damaged();
        out.append(j);
    }
    return out;
}

// Job ids are unique only within one server, so id and server together identify a job. A job
// already listed keeps its first entry and sent time, which lets a KeptCopyPurge add a job that
// came from the list itself.
void RememberedJobs::add(const Job& job)
{
    QList<Job> jobs = loadOrNone();
    for (const Job& j : std::as_const(jobs))
        if (j.id == job.id && j.server == job.server)
            return;
    jobs.append(job);
    saveJobs(jobs);
}

void RememberedJobs::remove(int id, const QString& server)
{
    QList<Job> jobs = loadOrNone();
    const qsizetype before = jobs.size();
    jobs.removeIf([&](const Job& j) { return j.id == id && j.server == server; });
    if (jobs.size() != before)
        saveJobs(jobs);
}

// Loops over its own copy of the list, so removals change the file without disturbing the
// iteration. A job of another server is reported and dropped, a job with nothing left is dropped
// silently, and the others are handed to a KeptCopyPurge.
void followUpRememberedJobs(QObject* owner, ui::Dialogs& dialogs)
{
    QList<RememberedJobs::Job> jobs;
    try {
        jobs = RememberedJobs::load();
    } catch (const core::Error& e) {
        dialogs.msgBox(e.text(), ui::MB_ICONERROR, QStringLiteral("Print"));
        return;
    }
    const QString server = PrintSystem::serverName();
    for (const RememberedJobs::Job& j : std::as_const(jobs)) {
        const QString sent = QLocale().toString(j.sent.toLocalTime(), QLocale::ShortFormat);
        if (j.server != server) {
            // The three texts go in through one arg() call, which fills them in a single pass, so
            // a percent sign in a queue name is not taken for a placeholder.
            dialogs.msgBox(QStringLiteral("Print job %1 on \"%2\", sent on %3, went to the print system \"%4\", "
                                          "which this session does not use: Tresk cannot see whether it still "
                                          "holds the job's file, which holds the password. Ask whoever runs that "
                                          "print system to delete it.")
                               .arg(j.id)
                               .arg(j.queue, sent, j.server),
                           ui::MB_ICONERROR, QStringLiteral("Print"));
            RememberedJobs::remove(j.id, j.server);
            continue;
        }
        PrintSystem system;
        const PrintSystem::Job now = system.job(j.id);
        if (now.answered && (!now.found || (now.done() && !now.preserved))) {
            RememberedJobs::remove(j.id, j.server); // nothing of it is left
            continue;
        }
        // A server that does not answer gets no box here: the purge started below goes on asking
        // and reports when it gives up.
        if (now.answered && !now.done())
            dialogs.msgBox(QStringLiteral("Print job %1 on \"%2\", sent on %3, has still not printed; the print "
                                          "system holds its file, which holds the password. Tresk deletes the file "
                                          "once the job has printed.")
                               .arg(j.id)
                               .arg(j.queue, sent),
                           ui::MB_ICONINFORMATION, QStringLiteral("Print"));
        // With `kept` set, a server that stays silent until the purge gives up leads to an error
        // box; without it the purge would end without a word.
        KeptCopies kept;
        kept.kept = true; // it was kept when Tresk ended
        KeptCopyPurge::start(owner, dialogs, j.queue, j.id, kept, j.sent);
    }
}

// --- following one job ----------------------------------------------------------------------

KeptCopyPurge* KeptCopyPurge::start(QObject* owner, ui::Dialogs& dialogs, const QString& queue, int jobId,
                                    const KeptCopies& kept, const QDateTime& sent)
{
    // The object belongs to `owner` as its QObject parent and also deletes itself in finish(), so
    // a caller must not delete it or use the pointer after `finished`.
    return new KeptCopyPurge(owner, dialogs, queue, jobId, kept, sent);
}

KeptCopyPurge::KeptCopyPurge(QObject* owner, ui::Dialogs& dialogs, const QString& queue, int jobId,
                             const KeptCopies& kept, const QDateTime& sent)
    : QObject(owner), m_dialogs(&dialogs), m_queue(queue), m_jobId(jobId), m_kept(kept),
      m_server(PrintSystem::serverName())
{
    setObjectName(QStringLiteral("KeptCopyPurge"));
    // Entered before the first look, so the job is still on the list if the program ends abruptly.
    // Without a positive id there is nothing to look up later, and nothing is stored.
    if (m_jobId > 0)
        RememberedJobs::add({m_jobId, m_queue, m_server, sent});
    if (owner)
        owner->installEventFilter(this);
    m_timer.setInterval(PollMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, &KeptCopyPurge::poll);
    // Looked at once the printing call has returned, then until the job is done.
    QTimer::singleShot(0, this, &KeptCopyPurge::poll);
}

// Reached unfinished when the owner goes away with the job still followed. It takes one last look,
// without a box, and drops the entry if the job is unknown, done without a copy, or done with a
// copy that can be deleted now. A failed deletion leaves the entry for the next start. The
// requests block until answered or timed out.
KeptCopyPurge::~KeptCopyPurge()
{
    if (m_finished || m_jobId <= 0)
        return;
    PrintSystem system;
    const PrintSystem::Job job = system.job(m_jobId);
    // Still waiting (or not known): it stays remembered for the next start.
    if (job.answered && (!job.found || (job.done() && (!job.preserved || !system.purge(m_jobId)))))
        RememberedJobs::remove(m_jobId, m_server);
}

// Each purge has its own filter on the owner and can see the same Close event. Ignoring the event
// and returning true keeps the window open; otherwise the event goes on to the next filter.
bool KeptCopyPurge::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched == parent() && !askBeforeQuitting()) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool KeptCopyPurge::askBeforeQuitting()
{
    // One question for every job still followed: the first of them asks it.
    QList<KeptCopyPurge*> waiting;
    for (KeptCopyPurge* p : parent()->findChildren<KeptCopyPurge*>(Qt::FindDirectChildrenOnly))
        if (!p->m_finished && p->m_jobId > 0)
            waiting.append(p);
    // Only the first waiting purge asks; the others return true, which lets the event travel on to
    // it. Finished purges that still await deletion, and those without a job id, do not count.
    if (waiting.isEmpty() || waiting.front() != this)
        return true;
    QStringList names;
    for (const KeptCopyPurge* p : std::as_const(waiting))
        names << QStringLiteral("%1 on \"%2\"").arg(p->m_jobId).arg(p->m_queue);
    const QString jobs = waiting.size() == 1
                             ? QStringLiteral("Print job %1 has").arg(names.front())
                             : QStringLiteral("Print jobs %1 have").arg(names.join(QStringLiteral(", ")));
    return m_dialogs->msgBox(QStringLiteral("%1 not printed yet (a held queue or a stopped printer); the print system "
                                            "holds the file, which holds the password. Tresk deletes it once printed. "
                                            "If you quit now, Tresk looks at it again when it next starts. Quit "
                                            "anyway?")
                                 .arg(jobs),
                             ui::MB_YESNO_QUESTION, QStringLiteral("Print"))
           == ui::IDYES;
}

// One look at the job, which ends either with the timer started again or with finish(). A job
// still waiting restarts the timer, a done job without a copy finishes silently, and a done job
// with a copy is purged first.
void KeptCopyPurge::poll()
{
    m_timer.stop();
    if (m_jobId <= 0) {
        if (m_kept.kept)
            finish(false,
                   QStringLiteral("The print system keeps a copy of printed pages, and Tresk could not find the "
                                  "print job on \"%1\" to delete it. The copy holds the password: ask whoever runs "
                                  "the print system to delete it.")
                       .arg(m_queue),
                   ui::MB_ICONERROR);
        else
            finish(true, QString(), 0);
        return;
    }
    PrintSystem system;
    const PrintSystem::Job job = system.job(m_jobId);
    if (!job.answered) {
        unanswered();
        return;
    }
    // Kept for the wording of later messages, when the server may be silent and the state can no
    // longer be asked.
    if (job.found)
        m_lastState = job.state;
    if (job.found && !job.done()) {
        // An answer about a waiting job ends a spell of silence. When a done job's deletion gets
        // no answer the clock runs on, so the two requests cannot alternate without end.
        m_unanswered.invalidate();
        m_timer.start();
        return;
    }
    if (!job.found || !job.preserved) {
        finish(true, QString(), 0); // nothing of it is left in the spool
        return;
    }
    if (const std::optional<QString> why = system.purge(m_jobId)) {
        if (*why == QLatin1String(Unreachable))
            unanswered(); // no answer to the deletion either: asked again, job and all
        else
            notPurged(*why);
        return;
    }
    finish(true,
           m_lastState == 9 ? QStringLiteral("The print system's copy of the printed pages has been deleted.")
                            : QStringLiteral("The print system held %1 (print job %2 on \"%3\"); it has been deleted.")
                                  .arg(whatIsThere(m_lastState))
                                  .arg(m_jobId)
                                  .arg(m_queue),
           ui::MB_ICONINFORMATION);
}

// The clock starts at the first missing answer and polling goes on until GiveUpMs has passed.
// After that `kept` decides: if copies are kept the user is told that one remains, otherwise the
// following ends without a box.
void KeptCopyPurge::unanswered()
{
    // Busy or restarting: not knowing is not "nothing kept". Ask again, for a while.
    if (!m_unanswered.isValid())
        m_unanswered.start();
    if (m_unanswered.elapsed() < GiveUpMs) {
        m_timer.start();
        return;
    }
    if (m_kept.kept)
        notPurged(QString::fromLatin1(Unreachable));
    else
        finish(true, QString(), 0);
}

// The placeholders are filled by number and not by place: %4 is what the server holds, %5 the
// subject of the second sentence. State 9 gives "The copy holds the password", other states "It
// holds the password".
void KeptCopyPurge::notPurged(const QString& why)
{
    finish(false,
           QStringLiteral("The print system keeps %4, and Tresk could not delete it: %1. "
                          "%5 holds the password: ask whoever runs the print system to delete print job %2 "
                          "on \"%3\".")
               .arg(why)
               .arg(m_jobId)
               .arg(m_queue)
               .arg(whatIsThere(m_lastState))
               .arg(m_lastState == 9 ? QStringLiteral("The copy") : QStringLiteral("It")),
           ui::MB_ICONERROR);
}

// m_finished is set first, so a Close event or the destructor reached while the box is open leaves
// this job alone. The entry goes even after a failed deletion: the user has been told, and the
// next start does not take it up again. deleteLater() waits for the event loop, because poll() is
// still running on this object.
void KeptCopyPurge::finish(bool purged, const QString& message, int flags)
{
    m_finished = true;
    if (m_jobId > 0)
        RememberedJobs::remove(m_jobId, m_server);
    if (!message.isEmpty())
        m_dialogs->msgBox(message, flags, QStringLiteral("Print"));
    emit finished(purged);
    deleteLater();
}

} // namespace report
