// SPDX-License-Identifier: GPL-3.0-or-later
#include "fieldlimit.h"

#include <QLineEdit>
#include <QValidator>

#include <utility>

namespace editor {

namespace {

// Holds a line edit to a limit counted in code points and words the refusal. validate() counts the
// text the box would get and keeps the count when it is over; the inputRejected handler in
// limitLine() then takes that count and passes the message on.
class LengthValidator : public QValidator {
public:
    LengthValidator(int limit, QObject* parent) : QValidator(parent), m_limit(limit) {}
    State validate(QString& input, int&) const override
    {
        const qsizetype count = characterCount(input);
        if (count <= m_limit)
            return Acceptable;
        m_refusedCount = count;
        return Invalid;
    }
    int limit() const { return m_limit; }
    qsizetype takeRefused() { return std::exchange(m_refusedCount, 0); }

private:
    int m_limit;
    mutable qsizetype m_refusedCount = 0;
};

} // namespace

qsizetype characterCount(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair counts once, a lone half also as one: a letter and an emoji are 3
        // units, the skip over the low half makes them 2.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

QString tooLongMessage(const QString& box, int limit, qsizetype wouldBe)
{
    return QStringLiteral("%1 holds at most %2 characters; this would make it %3. Nothing was changed and nothing "
                          "was cut: type or paste less.")
        .arg(box)
        .arg(limit)
        .arg(wouldBe);
}

void limitLine(QLineEdit* box, int limit, std::function<void(const QString&)> refused)
{
    // The box's own maxLength would cut a paste silently: the validator refuses it whole instead.
    box->setMaxLength(32767);
    auto* validator = new LengthValidator(limit, box);
    box->setValidator(validator);
    QObject::connect(box, &QLineEdit::inputRejected, box, [box, validator, refused = std::move(refused)] {
        const qsizetype wouldBe = validator->takeRefused();
        // The count is 0 when validate() refused nothing, so a rejection for another reason stays
        // silent.
        if (wouldBe > validator->limit() && refused)
            refused(tooLongMessage(box->accessibleName(), validator->limit(), wouldBe));
    });
}

} // namespace editor
