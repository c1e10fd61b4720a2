// SPDX-License-Identifier: GPL-3.0-or-later
#include "plan.h"

namespace autotype {

namespace {

// Turns parsed auto-type steps into a flat list of actions, walking them in order and asking the
// caller's lookup for record fields on the way. Literal and looked-up text alike go through
// appendText, which drops empty text and extends a text action at the end of the list, so two text
// actions never stand side by side.
void appendText(std::vector<Action>& actions, const QString& text)
{
    if (text.isEmpty())
        return;
    if (!actions.empty() && actions.back().kind == Action::Kind::Text)
        actions.back().text += text;
    else
        actions.push_back({Action::Kind::Text, text, 0});
}

} // namespace

std::vector<Action> plan(const std::vector<core::AutoTypeStep>& steps, const FieldLookup& field)
{
    using Step = core::AutoTypeStep::Kind;
    std::vector<Action> actions;
    for (const core::AutoTypeStep& step : steps) {
        switch (step.kind) {
        case Step::Text: appendText(actions, step.text); break;
        case Step::Field:
            if (const core::Value v = field(step.text); !core::holdsNothing(v))
                appendText(actions, *v);
            break;
        case Step::User: {
            core::Value v = field(QStringLiteral("AccountName"));
            if (core::holdsNothing(v))
                v = field(QStringLiteral("EMail"));
            if (!core::holdsNothing(v))
                appendText(actions, *v);
            break;
        }
        case Step::Tab: actions.push_back({Action::Kind::Tab, {}, 0}); break;
        case Step::Enter: actions.push_back({Action::Kind::Enter, {}, 0}); break;
        case Step::Delay:
            // A delay of zero or less adds no action, so texts around it still merge: "a", delay
            // 0, "b" gives one action "ab".
            if (step.delayMs > 0)
                actions.push_back({Action::Kind::Delay, {}, step.delayMs});
            break;
        }
    }
    return actions;
}

} // namespace autotype
