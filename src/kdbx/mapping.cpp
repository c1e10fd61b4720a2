// SPDX-License-Identifier: GPL-3.0-or-later
#include "kdbx/mapping.h"

#include "core/error.h"
#include "kdbx/crypto.h"
#include "otp/otpsetting.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace kdbx {

using core::Error;
using store::AccountRecord;

namespace {

// Translates between the node tree of a KeePass file and vault records, in both directions.
// Reading walks the group tree, takes the fields a record has room for, and keeps the full entry
// with its chain of groups as text in the record's extra. Writing starts again from that kept
// entry, applies just the fields that differ, and rebuilds the tree from the chains. Attachments
// are moved inside an entry before it is turned into text, and back into the file's shared pool
// after it has been updated. The functions at the end offer the same steps for a single entry.
const QString OtpName = QString::fromLatin1(store::ExtraOtp);
const QString KdbxName = QString::fromLatin1(ExtraKdbx);

// Strings that say how codes are made, in the forms KeePassXC and KeePass 2 write them.
const QStringList OtpKeys{QStringLiteral("otp"),
                          QStringLiteral("TimeOtp-Secret-Base32"),
                          QStringLiteral("TimeOtp-Length"),
                          QStringLiteral("TimeOtp-Period"),
                          QStringLiteral("TimeOtp-Algorithm"),
                          QStringLiteral("TOTP Seed"),
                          QStringLiteral("TOTP Settings")};

// Reading and updating both pick the email string through this test, so an entry that spells its
// key "e-mail" is read from and written back to that same string.
bool isEmailKey(const QString& key)
{
    return key.compare(QLatin1String("EMail"), Qt::CaseInsensitive) == 0
           || key.compare(QLatin1String("E-mail"), Qt::CaseInsensitive) == 0;
}

// An entry's strings by key.
std::map<QString, QString> stringsOf(const Node& entry)
{
    // Where a key occurs twice, emplace keeps the first, which is also the one stringNode finds,
    // so reads and writes meet at the same node. Iteration over the result goes by key, not by
    // document order.
    std::map<QString, QString> out;
    for (const Node& s : entry.children)
        if (s.name == QLatin1String("String"))
            out.emplace(s.childText(u"Key"), s.childText(u"Value"));
    return out;
}

// The pointer leads into entry.children, so inserting or erasing a child there makes it invalid.
Node* stringNode(Node& entry, const QString& key)
{
    for (Node& s : entry.children)
        if (s.name == QLatin1String("String") && s.childText(u"Key") == key)
            return &s;
    return nullptr;
}

// The protectedValue flag counts only when the string has to be created; an existing string keeps
// whatever attributes it came with and gets just the new text.
void setString(Node& entry, const QString& key, const QString& value, bool protectedValue)
{
    Node* s = stringNode(entry, key);
    if (!s) {
        // After the last string, where KeePass keeps them.
        auto at = entry.children.end();
        for (auto it = entry.children.begin(); it != entry.children.end(); ++it)
            if (it->name == QLatin1String("String"))
                at = it + 1;
        // Reached when there is no string yet, or when the last string is also the last child. The
        // new one then goes before the first attachment, auto-type or history node, or at the end
        // if there is none.
        if (at == entry.children.end())
            at = std::find_if(entry.children.begin(), entry.children.end(), [](const Node& c) {
                return c.name == QLatin1String("Binary") || c.name == QLatin1String("AutoType")
                       || c.name == QLatin1String("History");
            });
        Node n(QStringLiteral("String"));
        n.children.emplace_back(QStringLiteral("Key"), key);
        n.children.emplace_back(QStringLiteral("Value"));
        // Inserting can move the children in memory, so the pointer is taken from what insert
        // returns and not from anything found earlier.
        s = &*entry.children.insert(at, std::move(n));
        if (protectedValue)
            s->ensure(QStringLiteral("Value")).setAttribute(QStringLiteral("Protected"), QStringLiteral("True"));
    }
    s->ensure(QStringLiteral("Value")).text = value;
}

// Removes every string with this key, duplicates included; a key that is absent is no error.
void removeString(Node& entry, const QString& key)
{
    entry.children.erase(
        std::remove_if(entry.children.begin(), entry.children.end(),
                       [&](const Node& c) { return c.name == QLatin1String("String") && c.childText(u"Key") == key; }),
        entry.children.end());
}

QString entryName(const Node& entry)
{
    const auto strings = stringsOf(entry);
    const auto title = strings.find(QStringLiteral("Title"));
    if (title != strings.end() && !title->second.isEmpty())
        return QStringLiteral("The entry \"%1\"").arg(title->second);
    return QStringLiteral("The entry %1").arg(entry.childText(u"UUID"));
}

// The one two-factor setting an entry's strings describe, newest form first.
std::optional<QString> otpOf(const std::map<QString, QString>& strings, const Node& entry)
{
    // A missing string reads as empty, so the tests below treat absent and blank alike.
    const auto get = [&](const char* key) {
        const auto it = strings.find(QLatin1String(key));
        return it == strings.end() ? QString() : it->second;
    };
    // The first form that is not blank decides, even when it turns out to be unusable: that throws
    // instead of falling through to an older form. All forms end as a URI from toUri, which lets
    // entryFor compare two settings as plain strings.
    try {
        if (!get("otp").trimmed().isEmpty())
            return otp::OtpSetting::fromUri(get("otp")).toUri();
        if (!get("TimeOtp-Secret-Base32").trimmed().isEmpty())
            return otp::OtpSetting::fromKeePass2(get("TimeOtp-Secret-Base32"), get("TimeOtp-Length"),
                                                 get("TimeOtp-Period"), get("TimeOtp-Algorithm"))
                .toUri();
        if (!get("TOTP Seed").trimmed().isEmpty())
            return otp::OtpSetting::fromKeePassXcLegacy(get("TOTP Seed"), get("TOTP Settings")).toUri();
    } catch (const core::Error& e) {
        throw Error(QStringLiteral("%1 has a two-factor setting Tresk cannot use: %2").arg(entryName(entry), e.text()),
                    Error::Kind::BadInput);
    }
    return std::nullopt;
}

// The record's fields as an entry gives them.
AccountRecord fieldsOf(const Node& entry)
{
    const auto strings = stringsOf(entry);
    const auto get = [&](const QString& key) {
        const auto it = strings.find(key);
        return it == strings.end() ? QString() : it->second;
    };
    AccountRecord r;
    const QString title = get(QStringLiteral("Title"));
    // An entry without a title but with the URL "a.example" gets "a.example" as its domain name.
    // entryFor reads the original through this same fallback, so such an entry does not count as
    // changed.
    r.values[store::FieldDomainName] = title.isEmpty() ? get(QStringLiteral("URL")) : title;
    QString email;
    // With several matching keys the first in key order wins, even if its value is empty: "E-mail"
    // comes before "EMail". entryFor searches in the same order and has to keep doing so.
    for (const auto& [key, value] : strings)
        if (isEmailKey(key)) {
            email = value;
            break;
        }
    r.values[store::FieldEMail] = email;
    r.values[store::FieldAccountName] = get(QStringLiteral("UserName"));
    r.values[store::FieldPassword] = get(QStringLiteral("Password"));
    r.values[store::FieldMoreInformation] = get(QStringLiteral("Notes"));
    if (const auto otp = otpOf(strings, entry))
        r.extras[OtpName] = *otp;
    return r;
}

// Throws at the first field that is too long; a length equal to the limit still passes, and a
// field with no value is skipped. Lengths are QString sizes, so they count UTF-16 units.
void checkLimits(const AccountRecord& r, const Node& entry)
{
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
        const store::Value& v = r.values[size_t(f)];
        const int limit = f == store::FieldMoreInformation ? store::NotesFieldLimit : store::TextFieldLimit;
        if (v && v->size() > limit)
            throw Error(QStringLiteral("%1 has a %2 of %3 characters, but at most %4 fit; nothing was imported.")
                            .arg(entryName(entry), store::fieldNames()[f])
                            .arg(v->size())
                            .arg(limit),
                        Error::Kind::BadInput);
    }
}

// Attachments inside the entry (and its History) rather than by index, so that the entry stands
// on its own in the record's extra.
void inlineBinaries(Node& n, const std::vector<Attachment>& pool)
{
    // A Binary whose Value has no Ref is left as it is, so running this twice over an entry does
    // no harm.
    if (n.name == QLatin1String("Binary"))
        if (Node* v = n.child(u"Value"); v && !v->attribute(u"Ref").isEmpty()) {
            bool ok = false;
            const qsizetype i = v->attribute(u"Ref").toLongLong(&ok);
            // With two attachments in the pool, Ref 0 and 1 are accepted, while 2, -1 and text
            // that is not a number are rejected before the pool is indexed.
            if (!ok || i < 0 || i >= qsizetype(pool.size()))
                throw Error(QStringLiteral("The KeePass file is damaged: an entry refers to an attachment that is not "
                                           "there."),
                            Error::Kind::Corrupt);
            v->removeAttribute(u"Ref");
            // The protection flag belongs to the pool's item, which the entry leaves behind, so it
            // travels in the attribute's value for poolBinaries to restore.
            v->setAttribute(QStringLiteral("Inline"),
                            pool[size_t(i)].protectedInMemory ? QStringLiteral("Protected") : QStringLiteral("True"));
            v->text = QString::fromLatin1(pool[size_t(i)].data.toBase64());
        }
    for (Node& c : n.children)
        inlineBinaries(c, pool);
}

// Looks at every depth, History included, so that recordsFromFile copies an entry only when it has
// something to inline.
bool hasBinary(const Node& n)
{
    if (n.name == QLatin1String("Binary"))
        return true;
    for (const Node& c : n.children)
        if (hasBinary(c))
            return true;
    return false;
}

// The reverse of inlineBinaries. The map holds indexes into this very pool, so the two must be
// passed together from one call to the next; a map filled for another pool would give wrong Refs.
void poolBinaries(Node& n, std::vector<Attachment>& pool, std::map<QByteArray, size_t>& seen)
{
    if (n.name == QLatin1String("Binary"))
        if (Node* v = n.child(u"Value"); v && !v->attribute(u"Inline").isEmpty()) {
            const bool prot = v->attribute(u"Inline") == QLatin1String("Protected");
            const QByteArray data = QByteArray::fromBase64(v->text.toLatin1());
            // The flag is put in front of the data, so equal bytes with different protection stay
            // two attachments.
            const QByteArray id = char(prot ? 1 : 0) + data;
            auto it = seen.find(id);
            if (it == seen.end()) {
                // The size before the push is the index the new attachment will have: with two in
                // the pool, the third gets Ref 2.
                it = seen.emplace(id, pool.size()).first;
                pool.push_back(Attachment{data, prot});
            }
            v->removeAttribute(u"Inline");
            v->text.clear();
            v->setAttribute(QStringLiteral("Ref"), QString::number(it->second));
        }
    for (Node& c : n.children)
        poolBinaries(c, pool, seen);
}

// A group's own settings, without the groups and entries inside it.
Node ownPart(const Node& group)
{
    // Keeps the text stored with each record from repeating the whole tree below the group;
    // fileFromRecords puts entries and subgroups back.
    Node g(group.name);
    g.attributes = group.attributes;
    for (const Node& c : group.children)
        if (c.name != QLatin1String("Group") && c.name != QLatin1String("Entry"))
            g.children.push_back(c);
    return g;
}

// The time as KDBX 4 writes it: seconds since the start of year 1 in UTC, as eight little-endian
// bytes in base64. One second after that start is "AQAAAAAAAAA=".
QString nowKdbx4()
{
    static const QDateTime epoch(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    QByteArray b(8, Qt::Uninitialized);
    qToLittleEndian<qint64>(epoch.secsTo(QDateTime::currentDateTimeUtc()), b.data());
    return QString::fromLatin1(b.toBase64());
}

QString newUuid()
{
    QByteArray b = randomBytes(16);
    // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top
    // two bits of byte 8 become 10, so 0xFF turns into 0x4F and 0xBF.
    b[6] = char((b[6] & 0x0F) | 0x40);
    b[8] = char((b[8] & 0x3F) | 0x80);
    return QString::fromLatin1(b.toBase64());
}

Node newTimes()
{
    // Read once so that the times of a new node agree exactly. The expiry time is filled in too,
    // but Expires is False below.
    const QString now = nowKdbx4();
    Node t(QStringLiteral("Times"));
    t.children.emplace_back(QStringLiteral("CreationTime"), now);
    t.children.emplace_back(QStringLiteral("LastModificationTime"), now);
    t.children.emplace_back(QStringLiteral("LastAccessTime"), now);
    t.children.emplace_back(QStringLiteral("ExpiryTime"), now);
    t.children.emplace_back(QStringLiteral("Expires"), QStringLiteral("False"));
    t.children.emplace_back(QStringLiteral("UsageCount"), QStringLiteral("0"));
    t.children.emplace_back(QStringLiteral("LocationChanged"), now);
    return t;
}

// Each call makes a different UUID, so a caller that wants one shared group must keep the result,
// as fileFromRecords does through its top group.
Node newGroup(const QString& name)
{
    Node g(QStringLiteral("Group"));
    g.children.emplace_back(QStringLiteral("UUID"), newUuid());
    g.children.emplace_back(QStringLiteral("Name"), name);
    g.children.emplace_back(QStringLiteral("Notes"));
    g.children.emplace_back(QStringLiteral("IconID"), QStringLiteral("48"));
    g.children.push_back(newTimes());
    g.children.emplace_back(QStringLiteral("IsExpanded"), QStringLiteral("True"));
    return g;
}

// Makes an unset value and an empty one equal, so that going from one to the other does not count
// as a change in entryFor.
QString text(const store::Value& v)
{
    return v.value_or(QString());
}

// The entry for a record: the one it came from with what the person changed, or a new one.
Node entryFor(const AccountRecord& r, const Node* original)
{
    if (!original) {
        Node e(QStringLiteral("Entry"));
        e.children.emplace_back(QStringLiteral("UUID"), newUuid());
        e.children.emplace_back(QStringLiteral("IconID"), QStringLiteral("0"));
        e.children.push_back(newTimes());
        // A record has one domain name, so a new entry carries it as both Title and URL.
        const QString domain = text(r.values[store::FieldDomainName]);
        setString(e, QStringLiteral("Title"), domain, false);
        setString(e, QStringLiteral("UserName"), text(r.values[store::FieldAccountName]), false);
        setString(e, QStringLiteral("Password"), text(r.values[store::FieldPassword]), true);
        setString(e, QStringLiteral("URL"), domain, false);
        setString(e, QStringLiteral("Notes"), text(r.values[store::FieldMoreInformation]), false);
        if (const QString email = text(r.values[store::FieldEMail]); !email.isEmpty())
            setString(e, QStringLiteral("EMail"), email, false);
        if (const auto otp = r.extras.find(OtpName); otp != r.extras.end())
            setString(e, QStringLiteral("otp"), otp->second, true);
        return e;
    }
    // Working on a copy of the original keeps what a record has no field for, such as custom
    // strings, attachments and earlier History.
    Node e = *original;
    // The comparison is against the original read through fieldsOf, not against its raw strings.
    // Otherwise a value that came from a fallback, such as the URL standing in for an empty title,
    // would be written back as if someone had edited it.
    const AccountRecord before = fieldsOf(*original);
    bool changed = false;
    const auto differs = [&](store::Field f) { return text(before.values[f]) != text(r.values[f]); };
    if (differs(store::FieldDomainName)) {
        setString(e, QStringLiteral("Title"), text(r.values[store::FieldDomainName]), false);
        changed = true;
    }
    if (differs(store::FieldEMail)) {
        // Reuses the key the entry already has. Adding "EMail" next to an existing "E-mail" would
        // leave two strings, and fieldsOf would go on reading the old one.
        QString key = QStringLiteral("EMail");
        for (const auto& [k, v] : stringsOf(*original))
            if (isEmailKey(k)) {
                key = k;
                break;
            }
        setString(e, key, text(r.values[store::FieldEMail]), false);
        changed = true;
    }
    const std::pair<store::Field, const char*> plain[] = {{store::FieldAccountName, "UserName"},
                                                          {store::FieldPassword, "Password"},
                                                          {store::FieldMoreInformation, "Notes"}};
    for (const auto& [field, key] : plain)
        if (differs(field)) {
            setString(e, QLatin1String(key), text(r.values[field]), field == store::FieldPassword);
            changed = true;
        }
    const auto otpBefore = before.extras.find(OtpName);
    const auto otpNow = r.extras.find(OtpName);
    const bool hadOtp = otpBefore != before.extras.end(), hasOtp = otpNow != r.extras.end();
    // Changed means added, removed, or present on both sides with a different URI.
    if (hadOtp != hasOtp || (hasOtp && otpBefore->second != otpNow->second)) {
        // Every form goes, not just the one that was read: a leftover "TOTP Seed" would be picked
        // up by otpOf at the next read and bring back a setting that was removed.
        for (const QString& key : OtpKeys)
            removeString(e, key);
        if (hasOtp)
            setString(e, QStringLiteral("otp"), otpNow->second, true);
        changed = true;
    }
    if (changed) {
        // As KeePass does: the version replaced goes to the entry's History, the time moves on.
        Node old = *original;
        // The old version goes in without its own History; otherwise each change would nest all
        // earlier versions once more. It is appended, so the newest replaced version is last.
        old.children.erase(std::remove_if(old.children.begin(), old.children.end(),
                                          [](const Node& c) { return c.name == QLatin1String("History"); }),
                           old.children.end());
        e.ensure(QStringLiteral("History")).children.push_back(std::move(old));
        Node& times = e.ensure(QStringLiteral("Times"));
        times.ensure(QStringLiteral("LastModificationTime")).text = nowKdbx4();
    }
    return e;
}

} // namespace

// Gives one record per entry, in document order, and an empty list when the file has no top group.
// An unusable two-factor setting, an overlong field or a bad attachment reference throws, and then
// no records are returned.
std::vector<AccountRecord> recordsFromFile(const File& file)
{
    std::vector<AccountRecord> out;
    const Node* meta = file.document.child(u"Meta");
    // A missing RecycleBinEnabled counts as True. When the bin is off, or has no UUID, this stays
    // empty and no group is skipped.
    const QString bin = meta
                                && meta->childText(u"RecycleBinEnabled", QStringLiteral("True"))
                                           .compare(QLatin1String("False"), Qt::CaseInsensitive)
                                       != 0
                            ? meta->childText(u"RecycleBinUUID")
                            : QString();
    const Node* root = file.document.child(u"Root");
    const Node* top = root ? root->child(u"Group") : nullptr;
    if (!top)
        return out;
    // Serves as a stack during the walk: a group adds its own text before its children and takes
    // it off after them. An entry in Mail below Root is thus stored with the groups Root, Mail,
    // outermost first. The skipped bin returns before adding anything, so the stack stays
    // balanced.
    QJsonArray path;
    std::function<void(const Node&)> walk = [&](const Node& group) {
        if (!bin.isEmpty() && group.childText(u"UUID") == bin)
            return; // deleted in KeePass; not brought back
        path.append(elementToText(ownPart(group)));
        for (const Node& c : group.children) {
            if (c.name == QLatin1String("Entry")) {
                std::optional<Node> withBinaries;
                // Refs mean something only together with this file's pool, so attachments must be
                // inside the entry before it is turned into text below.
                if (hasBinary(c)) {
                    withBinaries = c;
                    inlineBinaries(*withBinaries, file.binaries);
                }
                const Node& entry = withBinaries ? *withBinaries : c;
                AccountRecord r = fieldsOf(entry);
                checkLimits(r, entry);
                QJsonObject keep{{QStringLiteral("entry"), elementToText(entry)}, {QStringLiteral("groups"), path}};
                r.extras[KdbxName] = QString::fromUtf8(QJsonDocument(keep).toJson(QJsonDocument::Compact));
                out.push_back(std::move(r));
            } else if (c.name == QLatin1String("Group")) {
                walk(c);
            }
        }
        path.removeLast();
    };
    walk(*top);
    return out;
}

File fileFromRecords(const std::vector<AccountRecord>& records, const File& like)
{
    File f;
    // Files are written as version 4 or later: a 3.1 model gives 4.0, and a 4.1 model stays 4.1.
    f.major = std::max<quint16>(like.major, 4);
    f.minor = like.major >= 4 ? like.minor : 0;
    f.cipher = like.cipher;
    f.kdf = like.kdf;
    f.compressed = like.compressed;

    Node doc(QStringLiteral("KeePassFile"));
    Node meta(QStringLiteral("Meta"));
    meta.children.emplace_back(QStringLiteral("Generator"), QStringLiteral("Tresk"));
    meta.children.emplace_back(QStringLiteral("DatabaseName"), QStringLiteral("Tresk"));
    meta.children.emplace_back(QStringLiteral("DatabaseNameChanged"), nowKdbx4());
    Node protection(QStringLiteral("MemoryProtection"));
    for (const char* p : {"ProtectTitle", "ProtectUserName", "ProtectPassword", "ProtectURL", "ProtectNotes"})
        protection.children.emplace_back(QLatin1String(p), QLatin1String(p) == QLatin1String("ProtectPassword")
                                                               ? QStringLiteral("True")
                                                               : QStringLiteral("False"));
    meta.children.push_back(std::move(protection));
    meta.children.emplace_back(QStringLiteral("RecycleBinEnabled"), QStringLiteral("False"));

    // Groups by UUID as the records name them, the first record's top group as the file's.
    struct GroupSlot {
        Node node;
        // Children are held by UUID and joined up in build, because a group can gain entries and
        // subgroups from any later record.
        std::vector<QString> children; // group UUIDs in order
        std::vector<Node> entries;
    };
    std::map<QString, GroupSlot> groups;
    QString top;
    std::map<QByteArray, size_t> seenBinaries; // the same attachment once in the pool
    // The first record to name a group settles its settings; a later record with other text for
    // the same UUID just joins the existing slot.
    const auto slotFor = [&](const Node& g) -> QString {
        const QString id = g.childText(u"UUID");
        if (!groups.count(id))
            groups[id] = GroupSlot{g, {}, {}};
        return id;
    };
    for (const AccountRecord& r : records) {
        std::optional<Node> original;
        std::vector<QString> chain;
        // A record without this extra, or whose extra holds no entry, leaves original and chain
        // empty and is written as a new entry in the top group.
        if (const auto keep = r.extras.find(KdbxName); keep != r.extras.end()) {
            const QJsonObject o = QJsonDocument::fromJson(keep->second.toUtf8()).object();
            if (o.contains(QStringLiteral("entry"))) {
                original = elementFromText(o.value(QStringLiteral("entry")).toString());
                for (const QJsonValue& g : o.value(QStringLiteral("groups")).toArray())
                    chain.push_back(slotFor(elementFromText(g.toString())));
            }
        }
        if (chain.empty()) {
            if (top.isEmpty())
                top = slotFor(newGroup(QStringLiteral("Tresk")));
            chain.push_back(top);
        }
        // With the chains A, B and then C, D, the top becomes A and the second chain is extended
        // to A, C, D, so the file keeps a single top group.
        if (top.isEmpty())
            top = chain.front();
        else if (chain.front() != top)
            chain.insert(chain.begin(), top); // an entry of another file's top group goes below ours
        // Links each group to the one before it in the chain. Many records share the same chain,
        // so a link already there is not added again, and a group is not made its own child.
        for (size_t i = 1; i < chain.size(); ++i) {
            auto& kids = groups[chain[i - 1]].children;
            if (std::find(kids.begin(), kids.end(), chain[i]) == kids.end() && chain[i] != chain[i - 1])
                kids.push_back(chain[i]);
        }
        Node entry = entryFor(r, original ? &*original : nullptr);
        // Has to follow entryFor, since the version it may have put into History carries inlined
        // attachments too. A file found in both the entry and its History then takes one place in
        // the pool.
        poolBinaries(entry, f.binaries, seenBinaries);
        groups[chain.back()].entries.push_back(std::move(entry));
    }
    // Without any records the file still gets a top group.
    if (top.isEmpty())
        top = slotFor(newGroup(QStringLiteral("Tresk")));
    std::set<QString> built; // a group placed twice (extras that disagree) is placed once
    std::function<Node(const QString&)> build = [&](const QString& id) {
        // Marked before the children are visited, so chains that form a loop, such as A below C
        // and C below A, still come to an end.
        built.insert(id);
        GroupSlot& s = groups[id];
        Node g = s.node;
        // Entries are moved out of the slot, which works because each group is built once. They
        // come before the subgroups.
        for (Node& e : s.entries)
            g.children.push_back(std::move(e));
        for (const QString& c : s.children)
            if (!built.count(c))
                g.children.push_back(build(c));
        return g;
    };
    Node root(QStringLiteral("Root"));
    root.children.push_back(build(top));
    root.children.emplace_back(QStringLiteral("DeletedObjects"));
    doc.children.push_back(std::move(meta));
    doc.children.push_back(std::move(root));
    f.document = std::move(doc);
    return f;
}

AccountRecord entryFields(const Node& entry)
{
    return fieldsOf(entry);
}

// A null original gives a new entry with a fresh UUID. With an original, the result is an
// unchanged copy unless a field or the two-factor setting differs, and just then do History and
// the modification time move on.
Node updatedEntry(const AccountRecord& record, const Node* original)
{
    return entryFor(record, original);
}

void checkEntryLimits(const AccountRecord& fields, const Node& entry)
{
    checkLimits(fields, entry);
}

// Works on a copy, so the caller's entry keeps its Refs. The pool must be the one from the entry's
// own file.
Node inlinedEntry(const Node& entry, const std::vector<Attachment>& pool)
{
    Node e = entry;
    inlineBinaries(e, pool);
    return e;
}

// Changes the entry in place. Use one pool and one map for all entries of a file, so that equal
// attachments are shared.
void poolEntry(Node& entry, std::vector<Attachment>& pool, std::map<QByteArray, size_t>& seen)
{
    poolBinaries(entry, pool, seen);
}

// Writes the same form recordsFromFile stores, with groups as texts from the outermost inwards.
// Pass an entry that has been through inlinedEntry, as Refs would lose their meaning away from
// their file.
QString keptEntryText(const Node& entry, const QStringList& groups)
{
    const QJsonObject keep{{QStringLiteral("entry"), elementToText(entry)},
                           {QStringLiteral("groups"), QJsonArray::fromStringList(groups)}};
    return QString::fromUtf8(QJsonDocument(keep).toJson(QJsonDocument::Compact));
}

std::optional<Node> keptEntry(const AccountRecord& record)
{
    const auto keep = record.extras.find(KdbxName);
    if (keep == record.extras.end())
        return std::nullopt;
    // Text that is not JSON gives an empty object here, so it ends as no entry, like a missing
    // extra. Attachments in the entry returned are still inline and need poolEntry before it goes
    // into a file.
    const QJsonObject o = QJsonDocument::fromJson(keep->second.toUtf8()).object();
    if (!o.contains(QStringLiteral("entry")))
        return std::nullopt;
    return elementFromText(o.value(QStringLiteral("entry")).toString());
}

} // namespace kdbx
