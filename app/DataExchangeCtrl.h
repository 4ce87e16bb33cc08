// The automation control: a tiny hidden single-line edit inside the main
// window into which the client writes "<<" + step|status at every exam step.
// An outside automation tool reads it; text written into it that begins with
// ">>" is passed to OnInputData.
//
// On Linux the control is its own native (X11) child window whose window
// title mirrors its text, so ordinary X tools read it:
//   xdotool search --name '^<<' getwindowname
//   xprop -id <window id> _NET_WM_NAME
#pragma once

#include <QLineEdit>

#include <functional>
#include <string>

class QRect;
class QWidget;

using TInputDataEvent = std::function<void(const std::string& data)>;

class TDataExchangeCtrl : public QLineEdit {
  public:
    explicit TDataExchangeCtrl(QWidget* ParentContainer);

    // Places the control at ARect and shows it.
    void Display(const QRect& ARect);
    // Places it at 10,10 with size 2 x 2 and hides it.
    void Display();

    // Sets the text to "<<" + data.
    void OutputData(const std::string& data);

    const TInputDataEvent& OnInputData() const { return FOnInputData; }
    void SetOnInputData(TInputDataEvent AValue) { FOnInputData = std::move(AValue); }

  private:
    void DoTextChanged(const QString& AText);

    TInputDataEvent FOnInputData;
};
