#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace vardelin::encfile {

enum class MessageIcon { Error = 16, Information = 64 };

// What a command needs from whoever runs it: the window, the command line
// or a test. Commands never touch a widget.
class CommandHost {
public:
    virtual ~CommandHost() = default;

    virtual QString fileNameText() = 0;
    virtual QString passwordText() = 0;
    // The chosen destination, or nothing when the user cancelled.
    virtual std::optional<QString> askSaveFileName() = 0;
    virtual void showMessage(const QString &text, MessageIcon icon, const QString &title) = 0;
    // Called as work proceeds, total being kBusyTotal while the amount is
    // unknown (key derivation). Returning false cancels the command.
    static constexpr qint64 kBusyTotal = -1;
    virtual bool progress(qint64 done, qint64 total)
    {
        Q_UNUSED(done);
        Q_UNUSED(total);
        return true;
    }
};

} // namespace vardelin::encfile
