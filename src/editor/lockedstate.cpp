#include "lockedstate.h"

#include "store/record.h"
#include "store/recordset.h"

#include <cstring>

namespace editor {

std::unique_ptr<store::SecureBytes> packTexts(const QStringList& texts)
{
    size_t size = 0;
    for (const QString& t : texts)
        size += sizeof(quint32) + size_t(t.size()) * sizeof(char16_t);
    auto packed = std::make_unique<store::SecureBytes>(size);
    unsigned char* out = packed->data();
    for (const QString& t : texts) {
        const quint32 n = quint32(t.size());
        std::memcpy(out, &n, sizeof n);
        out += sizeof n;
        std::memcpy(out, t.utf16(), size_t(n) * sizeof(char16_t));
        out += size_t(n) * sizeof(char16_t);
    }
    return packed;
}

QStringList unpackTexts(const store::SecureBytes& packed)
{
    QStringList texts;
    const unsigned char* in = packed.data();
    const unsigned char* end = in + packed.size();
    while (size_t(end - in) >= sizeof(quint32)) {
        quint32 n = 0;
        std::memcpy(&n, in, sizeof n);
        in += sizeof n;
        if (size_t(n) > size_t(end - in) / sizeof(char16_t))
            break; // never read past the guarded block
        QString t(qsizetype(n), Qt::Uninitialized);
        std::memcpy(t.data(), in, size_t(n) * sizeof(char16_t));
        in += size_t(n) * sizeof(char16_t);
        texts << t;
    }
    return texts;
}

void restoreTyped(store::Recordset& rs, const QStringList& typed)
{
    static const int fields[] = {store::FieldDomainName, store::FieldEMail, store::FieldAccountName,
                                 store::FieldPassword, store::FieldMoreInformation};
    for (qsizetype i = 0; i < typed.size() && i < qsizetype(std::size(fields)); ++i)
        if (typed[i] != rs.value(fields[i]).value_or(QString()))
            rs.setValue(fields[i], typed[i]);
}

std::unique_ptr<store::SecureBytes> packPendingExtras(const store::Recordset& rs)
{
    if (rs.pendingExtras().empty())
        return nullptr;
    // Three texts each: the name, "set" or "remove", the value.
    QStringList texts;
    for (const auto& [name, value] : rs.pendingExtras())
        texts << name << (value ? QStringLiteral("set") : QStringLiteral("remove")) << value.value_or(QString());
    auto packed = packTexts(texts);
    for (QString& t : texts)
        store::wipe(t);
    return packed;
}

void restorePendingExtras(store::Recordset& rs, const store::SecureBytes& packed)
{
    QStringList texts = unpackTexts(packed);
    for (qsizetype i = 0; i + 2 < texts.size(); i += 3) {
        if (texts[i + 1] == QLatin1String("set"))
            rs.setExtra(texts[i], texts[i + 2]);
        else
            rs.setExtra(texts[i], std::nullopt);
    }
    for (QString& t : texts)
        store::wipe(t);
}

void positionAfterLock(store::Recordset& rs, qint64 id)
{
    if (id < 0)
        return;
    int next = -1;
    for (int i = 0; i < rs.rowCount(); ++i) {
        if (rs.isDeleted(i))
            continue;
        if (rs.row(i).id == id) {
            rs.moveTo(i);
            return;
        }
        if (next < 0 && rs.row(i).id > id)
            next = i;
    }
    if (next >= 0) {
        rs.moveTo(next);
    } else if (rs.liveCount() > 0) {
        rs.moveLast(); // the record was the last: a delete would leave none current
        rs.moveNext();
    }
}

} // namespace editor
