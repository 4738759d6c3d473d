// SPDX-License-Identifier: GPL-3.0-or-later
#include "MyComponents/ipADDEdit/UEditIPAddr.h"

#include "MyComponents/ipADDEdit/UIPAddrUtils.h"
#include "platform/qt/Application.h"
#include "platform/qt/Dialogs.h"
#include "platform/posix/SysUtils.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QProxyStyle>

#include <functional>
#include <utility>

namespace {

// A refused address names this source file and a fixed line, so that the
// report reads the same whatever this file looks like.
constexpr const char* SourcePath = "MyComponents/ipADDEdit/UEditIPAddr.cpp";
constexpr int BadAddressAssertLine = 179;
constexpr const char* BadAddressMessage = "Bad IP address string given to component";
constexpr const char* OutOfRangeMessage =
    " is not a valid entry. Please specify a value between 0 and 255 for this field.";

constexpr int MaxOctet = 255;
constexpr int FieldLength = 3;
constexpr int FieldWidth = 25;
constexpr int DotWidth = 3;
constexpr int DefaultWidth = 100;
constexpr int DefaultHeight = 21;

// Virtual key codes of the keys the key filter tells apart.
enum VirtualKey : int {
    VK_UNKNOWN = 0,
    VK_BACK = 8,
    VK_SHIFT = 16,
    VK_CONTROL = 17,
    VK_SPACE = 32,
    VK_LEFT = 37,
    VK_RIGHT = 39,
    VK_DELETE = 46,
    VK_0 = 48,
    VK_9 = 57,
    VK_NUMPAD0 = 96,
    VK_NUMPAD9 = 105,
    VK_DECIMAL = 110,
    VK_LSHIFT = 160,
    VK_RCONTROL = 163,
    VK_OEM_PERIOD = 190,
};

// Qt names keys by what they produce and marks the keypad with a modifier;
// the key filter thinks in key codes.
int VirtualKeyCode(const QKeyEvent& event)
{
    const int key = event.key();
    const bool keypad = event.modifiers().testFlag(Qt::KeypadModifier);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return (keypad ? VK_NUMPAD0 : VK_0) + (key - Qt::Key_0);
    switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Period: return keypad ? VK_DECIMAL : VK_OEM_PERIOD;
    case Qt::Key_Comma: return keypad ? VK_DECIMAL : VK_UNKNOWN;  // keypad separator of some layouts
    default: return VK_UNKNOWN;
    }
}

// The key code of the key that types a character, for text an input method
// commits: a digit, the period or the space bar; any other character is a key
// the control has no use for.
int VirtualKeyCode(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return VK_0 + (c.unicode() - '0');
    if (c == QLatin1Char('.'))
        return VK_OEM_PERIOD;
    if (c == QLatin1Char(' '))
        return VK_SPACE;
    return VK_UNKNOWN;
}

bool IsShiftOrCtrl(int key)
{
    return key == VK_SHIFT || key == VK_CONTROL || (key >= VK_LSHIFT && key <= VK_RCONTROL);
}

bool ChangesText(int key)
{
    return (key >= VK_0 && key <= VK_9) || key == VK_BACK || key == VK_DELETE;
}

std::string Bytes(const QString& text) { return text.toLatin1().toStdString(); }

// A screen reader hears the control, and the panel that draws its box, as
// groups around the four fields; a plain widget would be announced as an
// unnamed filler and the panel as a frame, which is a window's role.
QAccessibleInterface* GroupAccessible(const QString&, QObject* object)
{
    // The panel is the control's one child frame; it may be asked for before
    // the control has stored it.
    auto* widget = qobject_cast<QWidget*>(object);
    const bool isControl = dynamic_cast<CEditIPAddr*>(widget) != nullptr;
    const bool isPanel = qobject_cast<QFrame*>(widget) != nullptr &&
                         dynamic_cast<CEditIPAddr*>(widget->parentWidget()) != nullptr;
    if (!isControl && !isPanel)
        return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Grouping);
}

void InstallGroupAccessible()
{
    static const bool installed = [] {
        QAccessible::installFactory(GroupAccessible);
        return true;
    }();
    (void)installed;
}

// A line edit shows its caret whenever text gets selected, with or without the
// focus, as far as the style lets it blink in selected text; a field lets it
// do so only while it has the focus.
class TFieldStyle : public QProxyStyle {
public:
    explicit TFieldStyle(QObject* Owner) { setParent(Owner); }

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_BlinkCursorWhenTextSelected && widget != nullptr && !widget->hasFocus())
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Tells its owner of every mouse button press anywhere in the program.
class TPressWatch : public QObject {
public:
    TPressWatch(QObject* Owner, std::function<void()> OnPress) : QObject(Owner), FOnPress(std::move(OnPress))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            FOnPress();
        return false;
    }

private:
    std::function<void()> FOnPress;
};

}  // namespace

// ---------------------------------------------------------------- TIPField

TIPField::TIPField(int tag, QWidget* parent) : QLineEdit(parent), Tag(tag)
{
    connect(this, &QLineEdit::textChanged, this, [this] { TextChanged(); });
    setStyle(new TFieldStyle(this));
    // Digits only: an input method (an on-screen keyboard, a compose or
    // language engine) has nothing to offer here, and what it commits would
    // reach the field as text, past the key rules. Without one the keys come
    // as keys, on X11 and on Wayland alike.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setInputMethodHints(Qt::ImhDigitsOnly);
    ShowSelection(false);
}

void TIPField::Assign(const QString& value)
{
    if (value == text())
        return;
    FAssigning = true;
    setText(value);
    setCursorPosition(0);
    FAssigning = false;
    if (OnChange)
        OnChange(this);
}

int TIPField::Caret() const { return hasSelectedText() ? selectionStart() : cursorPosition(); }

template <typename Call>
bool TIPField::Report(Call&& call)
{
    // The handlers run inside the line edit's own processing, which must not
    // be unwound by an error: an error that leaves a handler goes to the
    // program's top-level error box from here, as it would from any other
    // event handler, and the rest of the event is dropped.
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        Application::ShowException(error);
        return false;
    }
}

void TIPField::TextChanged()
{
    if (!FAssigning && OnChange)
        Report([this] { OnChange(this); });
}

template <typename Call>
void TIPField::RunRefusingEdits(Call&& call)
{
    // The line edit's own read-only mode refuses exactly what a locked field
    // must refuse; it is on only while the key is processed, so that the caret
    // stays visible while the field is locked.
    if (!FLocked) {
        call();
        return;
    }
    setReadOnly(true);
    call();
    setReadOnly(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);  // which a writable line edit turns on
}

bool TIPField::event(QEvent* event)
{
    // A line edit without the focus drops its selection when its window is
    // activated, which the window manager does as the program starts: field
    // 0 would lose the selection that writing the address made, and the first
    // Tab into it would find its text unselected. This field keeps it.
    if (event->type() == QEvent::WindowActivate)
        return QWidget::event(event);
    return QLineEdit::event(event);
}

void TIPField::keyPressEvent(QKeyEvent* event)
{
    // Tab and Shift+Tab belong to the window's focus navigation.
    if (event->key() != Qt::Key_Tab && event->key() != Qt::Key_Backtab && OnKeyDown) {
        int key = VirtualKeyCode(*event);
        if (!Report([&] { OnKeyDown(this, key, event->modifiers()); }))
            return;
    }
    // The key goes on in this field even when the handler moved the focus.
    RunRefusingEdits([&] { QLineEdit::keyPressEvent(event); });
}

void TIPField::keyReleaseEvent(QKeyEvent* event)
{
    if (OnKeyUp)
        Report([this] { OnKeyUp(this); });
    QLineEdit::keyReleaseEvent(event);
}

void TIPField::inputMethodEvent(QInputMethodEvent* event)
{
    // The field asks for no input method; text one commits all the same is
    // typed as the keys that type it. Each character goes to the field that
    // has the focus when its turn comes, as the next key press would; what
    // is left when the focus has gone elsewhere is dropped. A composition
    // still under way is never shown.
    event->accept();
    TIPField* target = this;
    for (const QChar c : event->commitString()) {
        target->TypeCharacter(c);
        auto* next = dynamic_cast<TIPField*>(QApplication::focusWidget());
        if (next == nullptr || next->parentWidget() != parentWidget())
            return;
        target = next;
    }
}

QVariant TIPField::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // Asked even while the line edit's own switch for input methods is on
    // for a moment (see RunRefusingEdits).
    if (query == Qt::ImEnabled)
        return false;
    return QLineEdit::inputMethodQuery(query);
}

void TIPField::TypeCharacter(QChar c)
{
    // A key press of the key that types c, with no modifier: its key-down,
    // the character unless the key-down locked the field, its key-up.
    int key = VirtualKeyCode(c);
    if (OnKeyDown && !Report([&] { OnKeyDown(this, key, Qt::NoModifier); }))
        return;
    if (!FLocked)
        insert(QString(c));
    if (OnKeyUp)
        Report([this] { OnKeyUp(this); });
}

void TIPField::focusInEvent(QFocusEvent* event)
{
    // A line edit selects all of its text when Tab brings the focus and
    // nothing is selected; this field keeps its caret where it was instead.
    const Qt::FocusReason reason = event->reason();
    const bool tabbed = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                        reason == Qt::ShortcutFocusReason;
    const bool keepCaret = tabbed && !hasSelectedText();
    const int caret = cursorPosition();
    ShowSelection(true);
    QLineEdit::focusInEvent(event);
    if (keepCaret)
        setCursorPosition(caret);
    if (OnEnter)
        Report([&] { OnEnter(this, reason); });
}

void TIPField::focusOutEvent(QFocusEvent* event)
{
    // A line edit drops its selection when the focus moves to another control
    // and keeps it when its window loses the focus; this field always keeps
    // it, out of sight, for when the focus returns.
    const bool hadSelection = hasSelectedText();
    const int start = selectionStart();
    const int length = static_cast<int>(selectedText().size());
    const bool caretAtStart = cursorPosition() == start;
    QLineEdit::focusOutEvent(event);
    if (event->reason() == Qt::PopupFocusReason)  // its own context menu, say
        return;
    if (hadSelection && !hasSelectedText()) {
        if (caretAtStart)
            setSelection(start + length, -length);
        else
            setSelection(start, length);
    }
    ShowSelection(false);
}

void TIPField::ShowSelection(bool show)
{
    // Out of focus the selection is drawn in the colours of plain text.
    static constexpr std::array<QPalette::ColorGroup, 3> Groups = {
        QPalette::Active, QPalette::Inactive, QPalette::Disabled};
    if (show == FSelectionShown)
        return;
    FSelectionShown = show;
    QPalette p = palette();
    for (const QPalette::ColorGroup group : Groups) {
        if (show) {
            p.setBrush(group, QPalette::Highlight, FShownColours.brush(group, QPalette::Highlight));
            p.setBrush(group, QPalette::HighlightedText,
                       FShownColours.brush(group, QPalette::HighlightedText));
        } else {
            FShownColours.setBrush(group, QPalette::Highlight, p.brush(group, QPalette::Highlight));
            FShownColours.setBrush(group, QPalette::HighlightedText,
                                   p.brush(group, QPalette::HighlightedText));
            p.setBrush(group, QPalette::Highlight, p.brush(group, QPalette::Base));
            p.setBrush(group, QPalette::HighlightedText, p.brush(group, QPalette::Text));
        }
    }
    setPalette(p);
}

// ------------------------------------------------------------- CEditIPAddr

CEditIPAddr::CEditIPAddr(QWidget* Owner) : QWidget(Owner)
{
    setFocusPolicy(Qt::NoFocus);  // not a tab stop; field 0 is
    InstallGroupAccessible();
    setAccessibleName(QStringLiteral("IP address"));

    FPanel = new QFrame(this);
    FPanel->setFrameStyle(QFrame::Box | QFrame::Plain);
    FPanel->setLineWidth(1);
    FPanel->setForegroundRole(QPalette::Dark);  // colour of the border
    FPanel->setBackgroundRole(QPalette::Base);
    FPanel->setAutoFillBackground(true);
    FPanel->setCursor(Qt::IBeamCursor);
    FPanel->setFocusPolicy(Qt::NoFocus);
    FPanel->installEventFilter(this);

    for (int i = 0; i < 4; ++i)
        FFields[i] = CreateField(i);
    for (int i = 0; i < 3; ++i)
        FDots[i] = CreateDot(i);

    // Focus given to the control goes to field 0; Tab finds field 0 only.
    setFocusProxy(FFields[0]);
    FFocusWatch = connect(qApp, &QApplication::focusChanged, this,
                          [this](QWidget*, QWidget* now) { FocusChanged(now); });
    // A click anywhere ends the move after a third digit.
    FPressWatch = new TPressWatch(this, [this] { FAdvancedTo = -1; });

    setMinimumWidth(DefaultWidth);
    resize(DefaultWidth, DefaultHeight);
    FPanel->setGeometry(rect());
    PackParts();
}

CEditIPAddr::~CEditIPAddr()
{
    // The parts outlive this object by a little while the base class deletes
    // them: no focus news and no handler calls reach it meanwhile.
    disconnect(FFocusWatch);
    delete FPressWatch;
    for (TIPField* field : FFields) {
        field->OnKeyDown = nullptr;
        field->OnKeyUp = nullptr;
        field->OnChange = nullptr;
        field->OnEnter = nullptr;
    }
}

TIPField* CEditIPAddr::CreateField(int i)
{
    auto* field = new TIPField(i, FPanel);
    field->setFrame(false);
    field->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
    field->setMaxLength(FieldLength);
    field->setAlignment(Qt::AlignCenter);
    field->setAccessibleName(QStringLiteral("IP address, field %1 of 4").arg(i + 1));
    field->OnKeyDown = [this](TIPField* s, int& key, Qt::KeyboardModifiers shift) { FieldKeyDown(s, key, shift); };
    field->OnKeyUp = [this](TIPField* s) { FieldKeyUp(s); };
    field->OnChange = [this](TIPField* s) { FieldChange(s); };
    field->OnEnter = [this](TIPField* s, Qt::FocusReason reason) { FieldEnter(s, reason); };
    return field;
}

QLabel* CEditIPAddr::CreateDot(int i)
{
    auto* dot = new QLabel(QStringLiteral("."), FPanel);
    dot->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    dot->setMargin(0);
    dot->setIndent(0);
    dot->setAccessibleName(QStringLiteral("IP address, dot %1").arg(i + 1));
    dot->installEventFilter(this);
    return dot;
}

void CEditIPAddr::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FPanel->setGeometry(rect());  // the panel covers the control at any size
}

void CEditIPAddr::PackParts()
{
    // From the left edge of the panel's inside, without gaps: field 0, dot 0,
    // field 1, ... field 3, each the full inner height. What does not fit is
    // cut off on the right.
    const QRect inner = FPanel->contentsRect();
    int x = inner.left();
    for (int i = 0; i < 4; ++i) {
        FFields[i]->setGeometry(x, inner.top(), FieldWidth, inner.height());
        x += FieldWidth;
        if (i < 3) {
            FDots[i]->setGeometry(x, inner.top(), DotWidth, inner.height());
            x += DotWidth;
        }
    }
}

bool CEditIPAddr::eventFilter(QObject* watched, QEvent* event)
{
    const bool isDot = watched == FDots[0] || watched == FDots[1] || watched == FDots[2];
    if (watched == FPanel && event->type() == QEvent::Resize)
        PackParts();
    if (watched != FPanel && !isDot)
        return QWidget::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        return isDot;  // a click on a dot is the dot's, not the panel's
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const auto* widget = static_cast<QWidget*>(watched);
        if (mouse->button() == Qt::LeftButton && widget->rect().contains(mouse->position().toPoint())) {
            if (isDot)
                DotClick(watched);
            else
                PanelClick(watched);
        }
        return isDot;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void CEditIPAddr::FocusField(int i)
{
    FMovingFocus = true;
    FFields[i]->setFocus(Qt::OtherFocusReason);
    FMovingFocus = false;
}

void CEditIPAddr::FocusChanged(QWidget* now)
{
    // Any change of the focus ends the move after a third digit, the window's
    // own losing it included.
    if (FAdvancedTo >= 0 && now != FFields[FAdvancedTo])
        FAdvancedTo = -1;
    // The panel is left when the focus moves from one of its fields to another
    // control of the same window; a message box or another window taking the
    // focus for a while does not count.
    if (!now || now->window() != window())
        return;
    const bool inside = FPanel->isAncestorOf(now);
    if (FFocusInPanel && !inside) {
        FFocusInPanel = false;
        PanelExit();
    } else if (inside) {
        FFocusInPanel = true;
    }
}

// ------------------------------------------------------------------- Text

std::string CEditIPAddr::Text()
{
    bool allEmpty = true;
    for (TIPField* field : FFields)
        allEmpty = allEmpty && field->text().isEmpty();
    if (allEmpty)
        return {};

    std::string result;
    for (TIPField* field : FFields) {
        const std::string t = Bytes(field->text());
        if (t.empty())
            field->Assign(QStringLiteral("0"));
        else if (!FOctalAccepted)
            field->Assign(QString::number(StrToInt(t)));
        if (!result.empty())
            result += '.';
        result += Bytes(field->text());
    }
    return result;
}

void CEditIPAddr::SetText(const std::string& Value)
{
    if (Value.empty()) {
        for (TIPField* field : FFields)
            field->Assign(QString());
        return;
    }
    try {
        ValidateIPStr(Value);
    } catch (const Exception&) {
        throw EAssertionFailed(BadAddressMessage, SourcePath, BadAddressAssertLine);
    }
    for (int n = 1; n <= 4; ++n)
        FFields[n - 1]->Assign(QString::number(GetIPOctet(Value, static_cast<std::uint8_t>(n))));
    FFields[0]->selectAll();
}

// --------------------------------------------------------------- Handlers

void CEditIPAddr::FieldKeyDown(TIPField* Sender, int& Key, Qt::KeyboardModifiers Shift)
{
    if (IsShiftOrCtrl(Key))
        return;
    if (Key >= VK_NUMPAD0 && Key <= VK_NUMPAD9)
        Key -= VK_NUMPAD0 - VK_0;
    else if (Key == VK_DECIMAL)
        Key = VK_OEM_PERIOD;

    const int i = Sender->Tag;
    // Straight after the third digit moved on to this field: a period or
    // space is the separator of that move, not a second one; a Backspace goes
    // back to correct that digit and leaves this field's text alone.
    const bool justAdvanced = FAdvancedTo == i;
    FAdvancedTo = -1;
    const bool confirmsMove = justAdvanced && (Key == VK_OEM_PERIOD || Key == VK_SPACE);
    if (justAdvanced && Key == VK_BACK)
        Sender->setCursorPosition(0);
    const int caret = Sender->Caret();
    const int length = static_cast<int>(Sender->text().size());
    if (Key == VK_RIGHT && i < 3 && caret == length) {
        FocusField(i + 1);
        FFields[i + 1]->setCursorPosition(0);
    } else if (Key == VK_LEFT && i > 0 && caret == 0) {
        FocusField(i - 1);
        FFields[i - 1]->end(false);
    } else if (Key == VK_BACK && i > 0 && caret == 0) {
        TIPField* previous = FFields[i - 1];
        FocusField(i - 1);
        if (!previous->text().isEmpty())
            previous->Assign(previous->text().chopped(1));
        previous->end(false);
    } else if ((Key == VK_OEM_PERIOD || Key == VK_SPACE) && length > 0 && i < 3 && !confirmsMove) {
        FocusField(i + 1);
        FFields[i + 1]->selectAll();
    }

    const bool modifierDown =
        Shift & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (modifierDown || !ChangesText(Key))
        Sender->SetLocked(true);
}

void CEditIPAddr::FieldKeyUp(TIPField*)
{
    for (TIPField* field : FFields)
        field->SetLocked(false);
}

void CEditIPAddr::FieldChange(TIPField* Sender)
{
    const std::string t = Bytes(Sender->text());
    const int i = Sender->Tag;
    if (!t.empty() && StrToInt(t) > MaxOctet) {
        Sender->Assign(QString::number(MaxOctet));
        Sender->selectAll();
        Dialogs::ShowError(t + OutOfRangeMessage);
        return;
    }
    if (i < 3 && t.size() == FieldLength && Sender->Caret() == FieldLength) {
        // The next field's old text is selected, so that what is typed next
        // replaces it: typing a whole address over the shown one gives that
        // address.
        FocusField(i + 1);
        FFields[i + 1]->selectAll();
        FAdvancedTo = i + 1;
    }
}

void CEditIPAddr::FieldEnter(TIPField* Sender, Qt::FocusReason Reason)
{
    // Field 0 is the control's focus proxy: focus that code (or a label's
    // shortcut) gives to the control arrives here.
    if (Sender == FFields[0] && !FMovingFocus &&
        (Reason == Qt::OtherFocusReason || Reason == Qt::ShortcutFocusReason))
        ReceiveFocus();
}

void CEditIPAddr::ReceiveFocus() { FFields[0]->selectAll(); }

void CEditIPAddr::PanelExit() { FFields[0]->selectAll(); }

void CEditIPAddr::PanelClick(QObject* Sender)
{
    if (Sender != FPanel)
        return;
    FocusField(3);
    FFields[3]->end(false);
}

void CEditIPAddr::DotClick(QObject* Sender)
{
    for (int j = 0; j < 3; ++j) {
        if (Sender == FDots[j]) {
            FocusField(j);
            FFields[j]->end(false);
        }
    }
}
