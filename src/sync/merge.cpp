// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge.h"

#include "store/database.h"
#include "store/extras.h"
#include "store/history.h"
#include "store/schema.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include <sys/stat.h>

namespace syncing {

using core::Error;

using namespace store;

namespace {

using Values = std::array<Value, FieldCount>;

// A record's identity as a value: 16 random bytes, so its first eight are a good hash.
struct Uuid {
    std::array<char, 16> bytes{};
    static Uuid of(QByteArrayView b)
    {
        Uuid u;
        if (b.size() == 16)
            memcpy(u.bytes.data(), b.data(), 16);
        return u;
    }
    QByteArray toBytes() const { return QByteArray(bytes.data(), 16); }
    bool operator==(const Uuid&) const = default;
};

struct UuidHash {
    size_t operator()(const Uuid& u) const
    {
        size_t h;
        memcpy(&h, u.bytes.data(), sizeof h);
        return h;
    }
};

// One live record; its five values and then its extras (as History's JSON, empty for none) are a
// span of the side's byte arena, each as a 4-byte length (0xffffffff for Null) and its UTF-8, so
// that two versions compare with one memcmp and no string is made for the records that are
// equal, which is nearly all of them.
struct Version {
    Uuid uuid;
    qint64 id = 0;
    qint64 modified = 0;
    size_t begin = 0;
    size_t end = 0;
};

struct Side {
    std::vector<char> arena;
    std::vector<Version> live; // table order
    std::unordered_map<Uuid, size_t, UuidHash> liveIndex;
    std::vector<std::pair<Uuid, qint64>> tombstones;
    std::unordered_map<Uuid, qint64, UuidHash> tombIndex;
    std::vector<HistoryEntry> historyRows;
    QSet<QByteArray> historyKeys;

    bool sameValues(const Version& v, const Side& other, const Version& w) const
    {
        return v.end - v.begin == w.end - w.begin
               && memcmp(arena.data() + v.begin, other.arena.data() + w.begin, v.end - v.begin) == 0;
    }
    Values values(const Version& v) const
    {
        Values out{};
        const char* p = arena.data() + v.begin;
        for (int f = FieldDomainName; f < FieldCount; ++f) {
            quint32 n;
            memcpy(&n, p, 4);
            p += 4;
            if (n != 0xffffffffu) {
                out[size_t(f)] = QString::fromUtf8(p, qsizetype(n));
                p += n;
            }
        }
        return out;
    }
    Extras extras(const Version& v) const
    {
        const char* p = arena.data() + v.begin;
        for (int f = FieldDomainName; f < FieldCount; ++f) {
            quint32 n;
            memcpy(&n, p, 4);
            p += 4 + (n == 0xffffffffu ? 0 : n);
        }
        quint32 n;
        memcpy(&n, p, 4);
        return n ? extrasFromJson(QString::fromUtf8(p + 4, qsizetype(n))) : Extras();
    }
};

// One version of one record, whatever History row holds it: the same version kept on two devices
// is kept once.
QByteArray versionKey(const QByteArray& uuid, qint64 modified, const Values& values, const Extras& extras)
{
    QByteArray k = uuid;
    k += QByteArray::number(modified);
    for (int f = FieldDomainName; f < FieldCount; ++f) {
        const Value& v = values[size_t(f)];
        if (!v) {
            k += '\x01';
        } else {
            const QByteArray utf8 = v->toUtf8();
            k += '\x02' + QByteArray::number(utf8.size()) + ':' + utf8;
        }
    }
    if (!extras.empty())
        k += '\x03' + extrasToJson(extras).toUtf8();
    return k;
}

QByteArray extrasBytes(const Extras& extras)
{
    return extras.empty() ? QByteArray() : extrasToJson(extras).toUtf8();
}

// A total order on versions saved at the same millisecond, so both merge directions agree.
bool lessVersion(const Values& a, const Extras& aExtras, const Values& b, const Extras& bExtras)
{
    for (int f = FieldDomainName; f < FieldCount; ++f) {
        const Value& x = a[size_t(f)];
        const Value& y = b[size_t(f)];
        if (x == y)
            continue;
        if (!x || !y)
            return !x;
        return x->compare(*y, Qt::CaseSensitive) < 0;
    }
    return aExtras < bExtras;
}

// A counter-based one-time-password setting's counter, and the address without it; nothing for
// any other value. Two copies of one setting differ only there (each device writes the address
// the same way), so the rest of the text is compared as it is.
struct HotpCounter {
    quint64 counter = 0;
    QString rest;
};

std::optional<HotpCounter> hotpCounter(const QString& uri)
{
    static const QRegularExpression hotp(QStringLiteral("^otpauth://hotp/"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression counter(QStringLiteral("([?&])counter=([0-9]{1,20})(?=&|$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (!hotp.match(uri).hasMatch())
        return std::nullopt;
    const QRegularExpressionMatch m = counter.match(uri);
    if (!m.hasMatch() || counter.match(uri, m.capturedEnd()).hasMatch())
        return std::nullopt;
    bool ok = false;
    HotpCounter c;
    c.counter = m.captured(2).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    c.rest = uri.left(m.capturedStart(2)) + uri.mid(m.capturedEnd(2));
    return c;
}

// A code once used must not come back: when both versions hold the same HOTP setting, both take
// the higher of their counters before the newer is chosen, whichever that turns out to be.
void keepHigherCounter(Extras& a, Extras& b)
{
    const QString name = QString::fromLatin1(ExtraOtp);
    const auto x = a.find(name);
    const auto y = b.find(name);
    if (x == a.end() || y == b.end() || x->second == y->second)
        return;
    const std::optional<HotpCounter> cx = hotpCounter(x->second);
    const std::optional<HotpCounter> cy = hotpCounter(y->second);
    if (!cx || !cy || cx->rest != cy->rest)
        return;
    if (cx->counter < cy->counter)
        x->second = y->second;
    else
        y->second = x->second;
}

Side readSide(Database& db, bool historyRows)
{
    Side side;
    // Both tables in rowid order, walked side by side: two sequential scans instead of one
    // index look-up per record.
    Statement meta(db, "SELECT ID, Uuid, Modified FROM RecordMeta");
    Statement live(db, "SELECT ID, DomainName, EMail, AccountName, Password, MoreInformation FROM Info");
    // Few records have extras: one read of them all, then a look-up per record that has any.
    const std::map<QByteArray, Extras> extras = RecordExtras(db).everyRecord();
    bool haveMeta = meta.step();
    while (live.step()) {
        Version v;
        v.id = live.integer(0);
        while (haveMeta && meta.integer(0) < v.id)
            haveMeta = meta.step();
        if (!haveMeta || meta.integer(0) != v.id)
            continue; // no identity: not a record the triggers know of
        v.uuid = Uuid::of(meta.blobBytes(1));
        v.modified = meta.integer(2);
        v.begin = side.arena.size();
        for (int c = 1; c < 6; ++c) {
            const std::optional<QByteArrayView> text = live.textBytes(c);
            const quint32 n = text ? quint32(text->size()) : 0xffffffffu;
            const char* len = reinterpret_cast<const char*>(&n);
            side.arena.insert(side.arena.end(), len, len + 4);
            if (text)
                side.arena.insert(side.arena.end(), text->data(), text->data() + n);
        }
        QByteArray json;
        if (!extras.empty())
            if (const auto e = extras.find(QByteArray::fromRawData(v.uuid.bytes.data(), 16)); e != extras.end())
                json = extrasBytes(e->second);
        const quint32 n = quint32(json.size());
        const char* len = reinterpret_cast<const char*>(&n);
        side.arena.insert(side.arena.end(), len, len + 4);
        side.arena.insert(side.arena.end(), json.constData(), json.constData() + json.size());
        v.end = side.arena.size();
        side.liveIndex.emplace(v.uuid, side.live.size());
        side.live.push_back(v);
    }
    Statement tombs(db, "SELECT Uuid, Deleted FROM Tombstone");
    while (tombs.step()) {
        const Uuid u = Uuid::of(tombs.blobBytes(0));
        side.tombstones.emplace_back(u, tombs.integer(1));
        side.tombIndex.emplace(u, tombs.integer(1));
    }
    Statement hist(db, historySelect(db).constData());
    while (hist.step()) {
        HistoryEntry h = historyRow(hist);
        side.historyKeys.insert(versionKey(h.uuid, h.modified, h.values, h.extras));
        if (historyRows)
            side.historyRows.push_back(std::move(h));
    }
    return side;
}

// A page cache large enough for the whole merge, so that its writes never spill to the file (each
// spill syncs the journal) and its reads are not decrypted twice; the usual size afterwards.
class LargeCache {
public:
    explicit LargeCache(Database& db) : m_db(db)
    {
        Statement size(db, "PRAGMA cache_size");
        m_old = size.step() ? size.integer(0) : -2000;
        db.exec("PRAGMA cache_size = -131072");
    }
    ~LargeCache()
    {
        const QByteArray sql = "PRAGMA cache_size = " + QByteArray::number(m_old);
        m_db.execQuietly(sql.constData());
    }

private:
    Database& m_db;
    qint64 m_old = -2000;
};

void requireIdentity(Database& db, const char* what)
{
    if (db.schema() >= SchemaWithIdentity)
        return;
    throw Error(QStringLiteral("Could not merge %1 \"%2\": it was made by an older version of Tresk and is read-only, "
                               "so its records have no identities yet. Open it once where it can be written.")
                    .arg(QLatin1String(what), QDir::toNativeSeparators(db.fileName())),
                Error::Kind::ReadOnly);
}

// The writes a merge or a restore makes, prepared once.
class Writer {
public:
    explicit Writer(Database& db)
        : m_db(db), m_history(db), m_extras(db), m_insInfo(db, InsertInfo),
          m_setMeta(db, "UPDATE RecordMeta SET Uuid = ?, Modified = ? WHERE ID = ?"),
          m_updInfo(db, "UPDATE Info SET DomainName = ?, EMail = ?, AccountName = ?, Password = ?, "
                        "MoreInformation = ? WHERE ID = ?"),
          m_setModified(db, "UPDATE RecordMeta SET Modified = ? WHERE ID = ?"),
          m_delInfo(db, "DELETE FROM Info WHERE ID = ?"),
          m_setTomb(db, "INSERT OR REPLACE INTO Tombstone (Uuid, Deleted) VALUES (?, ?)"),
          m_delTomb(db, "DELETE FROM Tombstone WHERE Uuid = ?"), m_now(nowMs())
    {
    }

    // Keeps a version in History unless that very version is there already (or the record's
    // limit would drop it at once).
    bool keep(QSet<QByteArray>& keys, const QByteArray& uuid, qint64 modified, const Values& values,
              const Extras& extras, Cause cause, qint64 replaced = 0)
    {
        const QByteArray key = versionKey(uuid, modified, values, extras);
        if (keys.contains(key))
            return false;
        keys.insert(key);
        return m_history.add(uuid, modified, values, extras, replaced ? replaced : m_now, cause);
    }

    // A new Info row with the given identity; modified 0 stamps it now.
    qint64 insert(const QByteArray& uuid, qint64 modified, const Values& values, const Extras& extras)
    {
        const qint64 id = insertInfo(m_db, m_insInfo, values);
        m_delTomb.reset();
        m_delTomb.bindBlob(1, uuid);
        m_delTomb.step();
        m_setMeta.reset();
        m_setMeta.bindBlob(1, uuid);
        m_setMeta.bind(2, modified ? modified : m_now);
        m_setMeta.bind(3, id);
        m_setMeta.step();
        if (!extras.empty()) {
            m_extras.replace(uuid, extras);
            setModified(id, modified ? modified : m_now); // the version's own time, not the triggers'
        }
        return id;
    }

    // modified 0 leaves the triggers' time (a later one than the version replaced).
    void update(qint64 id, const QByteArray& uuid, qint64 modified, const Values& values, const Extras& extras)
    {
        m_updInfo.reset();
        for (int f = FieldDomainName; f < FieldCount; ++f)
            m_updInfo.bind(f, values[size_t(f)]);
        m_updInfo.bind(6, id);
        m_updInfo.step();
        m_extras.replace(uuid, extras);
        if (modified)
            setModified(id, modified);
    }

    void setModified(qint64 id, qint64 modified)
    {
        m_setModified.reset();
        m_setModified.bind(1, modified);
        m_setModified.bind(2, id);
        m_setModified.step();
    }

    void remove(qint64 id, const QByteArray& uuid, qint64 deleted)
    {
        m_delInfo.reset();
        m_delInfo.bind(1, id);
        m_delInfo.step();
        setTombstone(uuid, deleted);
    }

    void setTombstone(const QByteArray& uuid, qint64 deleted)
    {
        m_setTomb.reset();
        m_setTomb.bindBlob(1, uuid);
        m_setTomb.bind(2, deleted);
        m_setTomb.step();
    }

    // Before the commit: each record that gained a version keeps no more than its limit.
    void finish() { m_history.prune(); }

    qint64 now() const { return m_now; }

private:
    Database& m_db;
    HistoryWriter m_history;
    RecordExtras m_extras;
    Statement m_insInfo, m_setMeta, m_updInfo, m_setModified, m_delInfo, m_setTomb, m_delTomb;
    qint64 m_now;
};

} // namespace

MergeResult merge(Database& into, Database& from, MergeMode mode)
{
    requireIdentity(from, "the copy");
    requireIdentity(into, "into the vault");
    LargeCache fromCache(from), intoCache(into);
    Side theirs;
    {
        Transaction read(from, Transaction::Kind::Deferred); // one consistent read of the other copy
        theirs = readSide(from, true);
        read.commit();
    }

    const bool full = mode == MergeMode::Full;
    MergeResult result;
    Transaction tx(into);
    Side ours = readSide(into, false);
    Writer w(into);

    for (const Version& r : theirs.live) {
        const QByteArray uuid = r.uuid.toBytes();
        if (const auto it = ours.liveIndex.find(r.uuid); it != ours.liveIndex.end()) {
            const Version& l = ours.live[it->second];
            if (ours.sameValues(l, theirs, r)) {
                if (r.modified > l.modified) {
                    w.setModified(l.id, r.modified);
                    result.changed = true;
                }
                continue;
            }
            const Values mine = ours.values(l);
            const Values other = theirs.values(r);
            const Extras mineStored = ours.extras(l);
            const Extras otherStored = theirs.extras(r);
            Extras mineExtras = mineStored;
            Extras otherExtras = otherStored;
            keepHigherCounter(mineExtras, otherExtras);
            if (mine == other && mineExtras == otherExtras) {
                // Only a counter differed: a use of a code, not a version for History.
                if (mineExtras != mineStored || r.modified > l.modified) {
                    w.update(l.id, uuid, std::max(l.modified, r.modified), mine, mineExtras);
                    result.changed = true;
                }
                continue;
            }
            const bool theirsWins = r.modified > l.modified
                                    || (r.modified == l.modified && lessVersion(mine, mineExtras, other, otherExtras));
            if (theirsWins) {
                result.kept += w.keep(ours.historyKeys, uuid, l.modified, mine, mineStored, Cause::Merge);
                w.update(l.id, uuid, r.modified, other, otherExtras);
                ++result.updated;
                result.changed = true;
            } else {
                if (mineExtras != mineStored) {
                    w.update(l.id, uuid, l.modified, mine, mineExtras);
                    result.changed = true;
                }
                if (full && w.keep(ours.historyKeys, uuid, r.modified, other, otherStored, Cause::Merge)) {
                    ++result.kept;
                    result.changed = true;
                }
            }
        } else if (const auto t = ours.tombIndex.find(r.uuid); t != ours.tombIndex.end()) {
            if (r.modified > t->second) {
                w.insert(uuid, r.modified, theirs.values(r), theirs.extras(r));
                ++result.added;
                result.changed = true;
            } else if (full
                       && w.keep(ours.historyKeys, uuid, r.modified, theirs.values(r), theirs.extras(r),
                                 Cause::Merge)) {
                ++result.kept;
                result.changed = true;
            }
        } else {
            w.insert(uuid, r.modified, theirs.values(r), theirs.extras(r));
            ++result.added;
            result.changed = true;
        }
    }

    for (const auto& [id, deleted] : theirs.tombstones) {
        if (theirs.liveIndex.count(id))
            continue; // not both at once; the live version was merged above
        const QByteArray uuid = id.toBytes();
        if (const auto it = ours.liveIndex.find(id); it != ours.liveIndex.end()) {
            const Version& l = ours.live[it->second];
            if (deleted >= l.modified) { // a deletion wins a tie, in both directions
                result.kept += w.keep(ours.historyKeys, uuid, l.modified, ours.values(l), ours.extras(l), Cause::Merge);
                w.remove(l.id, uuid, deleted);
                ++result.deleted;
                result.changed = true;
            }
        } else if (const auto t = ours.tombIndex.find(id); t != ours.tombIndex.end()) {
            if (deleted > t->second) {
                w.setTombstone(uuid, deleted);
                result.changed = true;
            }
        } else {
            // Remembered, so a third copy that still holds the record does not bring it back.
            w.setTombstone(uuid, deleted);
            result.changed = true;
        }
    }

    for (const HistoryEntry& h : theirs.historyRows)
        if (w.keep(ours.historyKeys, h.uuid, h.modified, h.values, h.extras, h.cause, h.replaced))
            result.changed = true;

    w.finish();
    tx.commit();
    return result;
}

MergeResult mergeFile(Database& into, const QString& file, const core::SecureBytes::Ptr& key)
{
    const QString shown = QDir::toNativeSeparators(file);
    struct stat a {
    }, b{};
    if (::stat(QFile::encodeName(file).constData(), &a) == 0
        && ::stat(QFile::encodeName(into.fileName()).constData(), &b) == 0 && a.st_dev == b.st_dev
        && a.st_ino == b.st_ino)
        throw Error(QStringLiteral("Could not merge \"%1\": it is the vault itself.").arg(shown),
                    Error::Kind::BadInput);
    ConnectionSettings other = into.connection();
    other.databaseFile = QFileInfo(file).absoluteFilePath();
    if (key) {
        other.key = key;
        other.previousKeys.clear();
    }
    std::unique_ptr<Database> copy;
    try {
        copy = Database::open(other);
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::WrongKey)
            throw Error(QStringLiteral("Could not merge \"%1\": it does not open with this vault's database password. "
                                       "It is another vault, or it was given a new key (tresk-cli passwd "
                                       "--new-database-key) on another device.")
                            .arg(shown),
                        Error::Kind::WrongKey);
        throw;
    }
    return merge(into, *copy);
}

void followReplacedFiles()
{
    Database::setCarryOver([](Database& fresh, Database& old) { merge(fresh, old, MergeMode::CarryOver); });
}

} // namespace syncing
