// SPDX-License-Identifier: GPL-3.0-or-later
#include "autotypesequence.h"

#include "error.h"

#include <algorithm>

namespace core {

namespace {

// Turns an auto-type sequence into a list of steps in one pass from left to right. Each turn of
// the loop consumes a run of plain text, an escaped brace or a whole placeholder, and moves the
// index past it. Any mistake goes through refuse, which throws, so a caller gets either the full
// list or nothing.
[[noreturn]] void refuse(const QString& why)
{
    throw Error(QStringLiteral("The auto-type sequence is not valid: %1.").arg(why), Error::Kind::BadInput);
}

// Joins neighbouring text, so a{{}b becomes the single Text step "a{b" and not three steps.
void appendText(std::vector<AutoTypeStep>& steps, const QString& text)
{
    if (!steps.empty() && steps.back().kind == AutoTypeStep::Kind::Text)
        steps.back().text += text;
    else
        steps.push_back({AutoTypeStep::Kind::Text, text, 0});
}

} // namespace

std::vector<AutoTypeStep> parseAutoTypeSequence(const QString& sequence)
{
    if (sequence.isEmpty())
        refuse(QStringLiteral("it is empty"));
    if (sequence.size() > MaxAutoTypeSequence)
        refuse(QStringLiteral("it is longer than %1 characters").arg(MaxAutoTypeSequence));

    std::vector<AutoTypeStep> steps;
    qsizetype i = 0;
    while (i < sequence.size()) {
        const QChar c = sequence.at(i);
        if (c == u'}') {
            // Positions in messages count from 1: in "ab}" the brace is at index 2 and reported as
            // 3.
            refuse(QStringLiteral("a lone \"}\" at position %1 (write {}} for the brace itself)").arg(i + 1));
        }
        if (c != u'{') {
            // The character at i is no brace, so the run holds at least one character and the loop
            // always advances.
            const qsizetype next = [&] {
                qsizetype j = i;
                while (j < sequence.size() && sequence.at(j) != u'{' && sequence.at(j) != u'}')
                    ++j;
                return j;
            }();
            appendText(steps, sequence.mid(i, next - i));
            i = next;
            continue;
        }
        // "{{}" and "{}}": the one place a brace may stand inside braces.
        if (i + 2 < sequence.size() && sequence.at(i + 2) == u'}'
            && (sequence.at(i + 1) == u'{' || sequence.at(i + 1) == u'}')) {
            appendText(steps, QString(sequence.at(i + 1)));
            i += 3;
            continue;
        }
        const qsizetype close = sequence.indexOf(u'}', i + 1);
        const qsizetype reopen = sequence.indexOf(u'{', i + 1);
        // A second brace opening before the close means the first was left open: in {TAB{ENTER}
        // the close is at 10 but a new brace is at 4, so position 1 is reported.
        if (close < 0 || (reopen >= 0 && reopen < close))
            refuse(QStringLiteral("the \"{\" at position %1 is not closed").arg(i + 1));
        const QString name = sequence.mid(i + 1, close - i - 1);
        // Used only for matching; messages quote the name as written.
        const QString upper = name.toUpper();
        if (upper == u"USERNAME")
            steps.push_back({AutoTypeStep::Kind::User, {}, 0});
        else if (upper == u"ACCOUNTNAME")
            steps.push_back({AutoTypeStep::Kind::Field, QStringLiteral("AccountName"), 0});
        else if (upper == u"EMAIL")
            steps.push_back({AutoTypeStep::Kind::Field, QStringLiteral("EMail"), 0});
        else if (upper == u"PASSWORD")
            steps.push_back({AutoTypeStep::Kind::Field, QStringLiteral("Password"), 0});
        else if (upper == u"DOMAINNAME")
            steps.push_back({AutoTypeStep::Kind::Field, QStringLiteral("DomainName"), 0});
        else if (upper == u"TOTP")
            steps.push_back({AutoTypeStep::Kind::Field, QString::fromLatin1(AutoTypeTotpField), 0});
        else if (upper == u"TAB")
            steps.push_back({AutoTypeStep::Kind::Tab, {}, 0});
        else if (upper == u"ENTER")
            steps.push_back({AutoTypeStep::Kind::Enter, {}, 0});
        else if (upper.startsWith(u"DELAY ")) {
            bool ok = false;
            // Skips the six characters of "DELAY ", so {delay 250} leaves "250".
            const QString digits = name.mid(6);
            const int ms = digits.toInt(&ok);
            // toInt accepts a sign and spaces; a delay is plain digits.
            const bool plain = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](QChar d) {
                // isDigit also accepts digits of other scripts; the bound keeps to ASCII.
                return d.isDigit() && d.unicode() < 128;
            });
            // An empty or overflowing number fails through ok, and a minus sign through plain, so
            // only the upper limit needs comparing: 10000 passes, 10001 does not.
            if (!ok || !plain || ms > MaxAutoTypeDelayMs)
                refuse(QStringLiteral("{%1} needs a delay of 0 to %2 milliseconds").arg(name).arg(MaxAutoTypeDelayMs));
            steps.push_back({AutoTypeStep::Kind::Delay, {}, ms});
        } else {
            // A bare {} at the end of the sequence also lands here, with an empty name.
            refuse(QStringLiteral("{%1} is not a placeholder Tresk knows").arg(name));
        }
        i = close + 1;
    }
    return steps;
}

} // namespace core
