/*
 * Carries text between the hidden automation edit and outside tools. OutputData writes text that
 * begins with "<<". Every text change, whether from code or from outside, goes through
 * DoTextChanged. It copies the text into the native window title and passes text beginning with
 * ">>", minus those two characters, to the input callback.
 */
#include "app/DataExchangeCtrl.h"

#include <QRect>
#include <QWidget>
#include <QWindow>

TDataExchangeCtrl::TDataExchangeCtrl(QWidget* ParentContainer) : QLineEdit(ParentContainer) {
    setObjectName(QStringLiteral("DataExchangeCtrl"));
    // A window of its own, so that its title can carry the text to X tools.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setFocusPolicy(Qt::NoFocus);
    // Creates the native window now, so windowHandle() already exists when the first text change
    // needs a title to set.
    winId();
    connect(this, &QLineEdit::textChanged, this, [this](const QString& t) { DoTextChanged(t); });
}

void TDataExchangeCtrl::Display(const QRect& ARect) {
    setGeometry(ARect);
    show();
}

void TDataExchangeCtrl::Display() {
    setGeometry(10, 10, 2, 2);
    hide();
}

void TDataExchangeCtrl::OutputData(const std::string& data) {
    setText(QStringLiteral("<<") + QString::fromStdString(data));
}

void TDataExchangeCtrl::DoTextChanged(const QString& AText) {
    if (QWindow* window = windowHandle()) window->setTitle(AText);
    if (AText.startsWith(QStringLiteral(">>")) && FOnInputData) FOnInputData(AText.mid(2).toStdString());
}
