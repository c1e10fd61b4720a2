// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace ui {
class Dialogs;
}

namespace report {

// What the print system keeps of a printed job's pages once the job is done. CUPS keeps every
// job's files for a day unless told otherwise (PreserveJobFiles), so a printed password stays in
// its spool, readable by the print system and root.
struct KeptCopies {
    bool kept = false;
    qint64 seconds = DefaultSeconds; // how long; NoLimit: as long as the job history keeps the job
    bool fromSettings = false;       // read from the server's own settings, not assumed or guessed

    static constexpr qint64 DefaultSeconds = 86400;
    static constexpr qint64 NoLimit = -1;
};

// The line the print dialog shows when the print system keeps copies; empty when it keeps none.
QString keptCopiesLine(const KeptCopies& kept);
// The value of PreserveJobFiles in a cupsd.conf text (CUPS's default when the file does not set it).
KeptCopies keptCopiesFromConf(const QString& cupsdConf);

// The CUPS server that the print dialog's queues come from (CUPS_SERVER, client.conf or the local
// socket), asked over IPP. No call here asks the person for a password, except where the server
// wants one to delete a job's files.
class PrintSystem {
public:
    PrintSystem();
    ~PrintSystem();
    PrintSystem(const PrintSystem&) = delete;
    PrintSystem& operator=(const PrintSystem&) = delete;

    // Whether the server keeps jobs' files: from its settings where it lets this user read them,
    // else from the jobs it completed in the last minute, else CUPS's default (a day).
    KeptCopies keptCopies();

    // This user's newest job on the queue (any state), or 0.
    int lastJobId(const QString& queue);
    // This user's newest job on the queue named `jobName` with an id above `after`, or 0.
    int newestJobAfter(const QString& queue, int after, const QString& jobName);

    struct Job {
        // The server answered: the job is there (found) or it said there is no such job. False
        // when it could not be asked (not reachable, busy, an error): nothing is known then.
        bool answered = false;
        bool found = false;
        int state = 0;          // IPP job-state: 3 pending ... 7 canceled, 8 aborted, 9 completed
        bool preserved = false; // the server still holds the job's document
        bool done() const { return state >= 7; }
    };
    Job job(int jobId);

    // The server the queues come from, as CUPS names it ("/run/cups/cups.sock:631", "host:631"):
    // a job id means something only on its own server.
    static QString serverName();

    // Asks the server to delete the job and its files (Cancel-Job with purge-job, as `cancel -x`).
    // Returns the server's reason when it would not or could not; nothing when the files are gone.
    std::optional<QString> purge(int jobId);

private:
    struct Connection;
    bool connect();
    QString printerUri(const QString& queue) const;

    std::unique_ptr<Connection> m_connection;
    QString m_lastError;
};

// The print jobs Tresk follows until their kept copy is deleted, remembered in a file of their own
// beside the settings while they are followed: a job that had not printed when Tresk ended is
// followed up at the next start. Only what names the job is kept, never anything it printed.
class RememberedJobs {
public:
    struct Job {
        int id = 0;
        QString queue;
        QString server; // PrintSystem::serverName() when it was sent
        QDateTime sent;
    };

    // Where the jobs are kept; empty (the default) keeps nothing.
    static void setFile(const QString& path);
    static QString file();
    // The jobs in the file; throws core::Error when it is there and damaged.
    static QList<Job> load();
    static void add(const Job& job);
    static void remove(int id, const QString& server);
};

// At start: follows each remembered job of this session's print system again. A job that has not
// printed yet is said to be waiting; a job of another print system is named and forgotten.
void followUpRememberedJobs(QObject* owner, ui::Dialogs& dialogs);

// Waits, without blocking the windows, for a printed job to be done, then asks the print system to
// delete the copy it kept and tells the person whether it could. Deletes itself when finished.
class KeptCopyPurge : public QObject {
    Q_OBJECT
public:
    // `jobId` 0: the job could not be found after printing (the person is told so when the
    // server keeps copies). `dialogs` must outlive `owner` (the main window, may be null).
    // Closing `owner` (the main window) while the job has not printed asks the person first.
    static KeptCopyPurge* start(QObject* owner, ui::Dialogs& dialogs, const QString& queue, int jobId,
                                const KeptCopies& kept, const QDateTime& sent = QDateTime::currentDateTimeUtc());

    // Closed before the job was done (the main window went): a job done by now is still purged.
    ~KeptCopyPurge() override;

    int jobId() const { return m_jobId; }

    static constexpr int PollMs = 200;
    // How long a print system that does not answer is waited for before the person is told.
    static constexpr int GiveUpMs = 60000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // After the person was told (or there was nothing to tell); `purged` when no copy is left.
    void finished(bool purged);

private:
    KeptCopyPurge(QObject* owner, ui::Dialogs& dialogs, const QString& queue, int jobId, const KeptCopies& kept,
                  const QDateTime& sent);
    bool askBeforeQuitting();
    void poll();
    void finish(bool purged, const QString& message, int flags);
    void notPurged(const QString& why);
    void unanswered();

    ui::Dialogs* m_dialogs;
    QString m_queue;
    int m_jobId;
    KeptCopies m_kept;
    QString m_server;
    int m_lastState = 0; // the job's IPP state when last asked
    QTimer m_timer;
    QElapsedTimer m_unanswered; // since the print system stopped answering; invalid while it does
    bool m_finished = false;
};

} // namespace report
