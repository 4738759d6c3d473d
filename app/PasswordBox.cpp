// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/PasswordBox.h"

#include "upload/Protocol.h"

#include <QInputMethodEvent>
#include <QValidator>

namespace {

bool IsLatin1(QChar c) { return c.unicode() <= 0xFF; }

// Refuses any text holding a character that is not one byte on the wire: a
// key that types one adds nothing, and a paste holding one is refused whole.
class TLatin1Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        for (QChar c : input)
            if (!IsLatin1(c))
                return Invalid;
        return Acceptable;
    }
};

}  // namespace

TPasswordBox::TPasswordBox(QWidget* Parent) : QLineEdit(Parent)
{
    setEchoMode(QLineEdit::Password);
    setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    setMaxLength(static_cast<int>(Protocol::PasswordLimit));
    setValidator(new TLatin1Validator(this));
}

void TPasswordBox::inputMethodEvent(QInputMethodEvent* event)
{
    // An input method (a compose or language engine, an on-screen keyboard)
    // commits text as if each of its characters were typed: one that is not
    // Latin-1 is left out, as its key would add nothing, and the length
    // limit cuts the rest. What it is still composing is not shown: it would
    // be the password in clear.
    QString committed;
    for (QChar c : event->commitString())
        if (IsLatin1(c))
            committed += c;
    QInputMethodEvent typed;
    typed.setCommitString(committed, event->replacementStart(), event->replacementLength());
    QLineEdit::inputMethodEvent(&typed);
    event->setAccepted(typed.isAccepted());
}
