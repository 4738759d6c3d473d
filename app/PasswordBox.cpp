// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/PasswordBox.h"

#include "upload/Protocol.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QValidator>

namespace Protocol = KelvoUpload::Protocol;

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

void TPasswordBox::keyPressEvent(QKeyEvent* event)
{
    // The line edit types the text of a key held with Alt or Meta (and of
    // some held with Ctrl). Such a key goes on without its text: the
    // editing keys (Ctrl+A, Ctrl+Z, Ctrl+Left, ...) are known by their key
    // and modifiers and work as before, and nothing is typed.
    constexpr Qt::KeyboardModifiers Chording =
        Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier;
    if ((event->modifiers() & Chording) && !event->text().isEmpty()) {
        QKeyEvent textless(event->type(), event->key(), event->modifiers(),
                           event->nativeScanCode(), event->nativeVirtualKey(),
                           event->nativeModifiers(), QString(), event->isAutoRepeat(),
                           static_cast<quint16>(event->count()), event->device());
        QLineEdit::keyPressEvent(&textless);
        event->setAccepted(textless.isAccepted());
        return;
    }
    QLineEdit::keyPressEvent(event);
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
