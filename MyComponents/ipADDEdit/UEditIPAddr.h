// SPDX-License-Identifier: GPL-3.0-or-later
// The IP address edit control: four entry fields of up to three digits with
// dots between them, on a panel that makes the whole look like one text box.
//
// Its Text gives and takes the address as dotted text ("192.168.1.173"). The
// key filter lets only digits, Backspace and Delete change a field, and turns
// arrows, period and space at the edge of a field into moves between fields;
// the third digit typed at the end of a field moves on to the next one; a
// value above 255 becomes 255 with a message.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

#include <array>
#include <functional>
#include <string>

// One entry field. A frameless one-line box that behaves as the control's
// handlers expect of a text box:
//  - it keeps its selection while it does not have the focus, hides it then,
//    and shows it again when the focus returns;
//  - a locked field refuses what a key press would add, delete or paste, while
//    the keys that move the caret or the selection still work;
//  - text set with Assign leaves the caret at 0 before the change is reported;
//  - key-down, key-up and every change of the text reach the owner's handlers;
//  - it takes no part in input methods, so that typed digits, periods and
//    spaces arrive as the keys the handlers judge; text an input method
//    commits all the same is taken as those keys, one character at a time.
class TIPField : public QLineEdit {
public:
    // Key is a virtual key code (8 Backspace, 32 Space, 37 Left, 39 Right,
    // 46 Delete, 48-57 digits, 96-105 keypad digits, 110 keypad decimal point,
    // 190 period, 16 Shift, 17 Ctrl, 0 any key the control has no use for).
    using KeyEvent = std::function<void(TIPField* Sender, int& Key, Qt::KeyboardModifiers Shift)>;
    using NotifyEvent = std::function<void(TIPField* Sender)>;
    using EnterEvent = std::function<void(TIPField* Sender, Qt::FocusReason Reason)>;

    TIPField(int Tag, QWidget* Parent);

    const int Tag;  // the field's index in its control
    KeyEvent OnKeyDown;
    NotifyEvent OnKeyUp;
    NotifyEvent OnChange;  // after every change of the text
    EnterEvent OnEnter;    // after the field got the focus, its selection restored

    bool Locked() const { return FLocked; }
    void SetLocked(bool Value) { FLocked = Value; }

    // Sets the text from code: nothing happens when the text is the same;
    // otherwise the caret goes to 0 and then OnChange runs.
    void Assign(const QString& Value);

    // The start of the selection, or the caret position when nothing is selected.
    int Caret() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void ShowSelection(bool show);
    void TypeCharacter(QChar c);
    void TextChanged();
    template <typename Call>
    void RunRefusingEdits(Call&& call);
    template <typename Call>
    bool Report(Call&& call);

    bool FLocked = false;
    bool FAssigning = false;
    bool FSelectionShown = true;
    QPalette FShownColours;  // the selection colours while the field has the focus
};

class CEditIPAddr : public QWidget {
public:
    explicit CEditIPAddr(QWidget* Owner = nullptr);
    ~CEditIPAddr() override;

    // Reading rewrites the fields: an empty field becomes "0" and, unless
    // AcceptOctal, a number loses its leading zeros. Four empty fields read as
    // the empty text. Raises EConvertError for a field that holds no integer.
    std::string Text();
    // The empty text clears the fields; any other text must be a well-formed
    // dotted address, or EAssertionFailed is raised and the fields stay as
    // they were. Afterwards the whole text of field 0 is selected.
    void SetText(const std::string& Value);

    bool AcceptOctal() const { return FOctalAccepted; }
    void SetAcceptOctal(bool Value) { FOctalAccepted = Value; }

    // The parts, reachable for the form and for tests. Field i stands left of
    // dot i; the panel covers the control and holds them all.
    QFrame* FPanel = nullptr;
    std::array<TIPField*, 4> FFields{};
    std::array<QLabel*, 3> FDots{};

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TIPField* CreateField(int i);
    QLabel* CreateDot(int i);
    void PackParts();
    void FocusField(int i);
    void FocusChanged(QWidget* now);

    void FieldKeyDown(TIPField* Sender, int& Key, Qt::KeyboardModifiers Shift);
    void FieldKeyUp(TIPField* Sender);
    void FieldChange(TIPField* Sender);
    void FieldEnter(TIPField* Sender, Qt::FocusReason Reason);
    void ReceiveFocus();
    void PanelExit();
    void PanelClick(QObject* Sender);
    void DotClick(QObject* Sender);

    bool FOctalAccepted = false;
    bool FFocusInPanel = false;  // the window's focus was last inside the panel
    bool FMovingFocus = false;   // a handler is moving the focus between fields
    int FAdvancedTo = -1;        // the field the last digit moved on to, until the next key, click or focus move
    QMetaObject::Connection FFocusWatch;
    QObject* FPressWatch = nullptr;  // sees every mouse press of the program
};
